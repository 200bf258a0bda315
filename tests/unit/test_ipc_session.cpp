/*
 * Drives worker sessions against real child processes and real pipes, awaiting them as coroutines
 * on an event loop. A typical case opens a session on a worker started in some mode, exchanges
 * frames, closes it and hands plain values out of the coroutine, so the expectations run once the
 * loop has finished. The on_close callback raises a counter that has to end at one per session,
 * whether the open succeeded, failed or was cancelled. The last cases go below the session: they
 * feed pipes by hand to the frame readers, to control when data, an exit and a busy loop meet.
 */
#include "ipc_helpers.hpp"
#include "ks_core/ipc/session.hpp"
#include "ks_core/background/json_aside.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <future>
#include <latch>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace asio = boost::asio;
using namespace ks_core::ipc;
using ks_test::run_on_loop;
using ks_test::worker_command;

namespace {

// Keeps the worker's output lines as pairs of stream and line. The sink holds a pointer to this
// object, so it has to outlive the session that was given the sink.
struct Captured {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> lines;
  Sink sink() {
    return [this](std::string_view stream, std::string_view line) {
      // The lock lets a sink called off the loop's thread append too. Both views are copied into
      // strings because a view owns no bytes and the lines are read long after the call.
      std::lock_guard lock(mutex);
      lines.emplace_back(std::string(stream), std::string(line));
    };
  }
};

// The callback writes through closes, so the counter must outlive the session. The short grace
// keeps the cases that end in a kill quick, and the address is what frames from the worker must
// later carry as "from".
SessionOptions options_for(int* closes, Sink sink = {}) {
  SessionOptions options;
  options.address = "run:abc";
  options.on_close = [closes] { ++*closes; };
  options.log_sink = std::move(sink);
  options.grace = {0.3, 0.3};
  return options;
}

}  // namespace

TEST(WorkerSession, HandshakeThenStopEndsCleanly) {
  int closes = 0;
  Captured output;
  auto [status, sdk, pid_matches] = run_on_loop([&]() -> asio::awaitable<std::tuple<int, std::string, bool>> {
    auto session = co_await WorkerSession::open(worker_command("obey"), options_for(&closes, output.sink()));
    // Compares the pid the worker reports of itself with that of the process the session started;
    // a wrapper left between the two would make them differ.
    const bool same = session->handshake().pid == session->pid();
    const std::string sdk = session->handshake().sdk_version;
    int status = co_await session->close();
    co_return std::tuple{status, sdk, same};
  });
  // On a failure the captured lines are printed too, since what the worker wrote may explain its
  // status.
  EXPECT_EQ(status, 0) << testing::PrintToString(output.lines);
  EXPECT_EQ(sdk, "fixture");
  EXPECT_TRUE(pid_matches);
  EXPECT_EQ(closes, 1);
  EXPECT_THAT(output.lines, testing::Contains(std::pair<std::string, std::string>("stdout", "ready on stdout")));
}

// The worker outlives the stop request, so close has to go on to a kill once its 0.3 have passed.
// A death by signal shows as the negated signal number: SIGKILL is 9, hence -9.
TEST(WorkerSession, AWorkerThatIgnoresStopIsKilledAfterItsGrace) {
  int closes = 0;
  int status = run_on_loop([&]() -> asio::awaitable<int> {
    auto session = co_await WorkerSession::open(worker_command("ignore_stop"), options_for(&closes));
    co_return co_await session->close(0.3);
  });
  EXPECT_EQ(status, -9);
  EXPECT_EQ(closes, 1);
}

TEST(WorkerSession, AForcedKillEndsAWorkerThatIgnoresEverythingAndItsStream) {
  int closes = 0;
  auto [ended, status] = run_on_loop([&]() -> asio::awaitable<std::pair<bool, int>> {
    auto options = options_for(&closes);
    options.grace.soft = 0.2;
    auto session = co_await WorkerSession::open(worker_command("ignore_stop"), options);
    session->send_control("stop");
    co_await session->force_kill();
    co_await session->force_kill();  // once gone, nothing more
    // Receiving with nullopt sets no deadline, so a stream that did not end with the kill would
    // hang here. The end is an empty optional, not an exception.
    const bool ended = !(co_await session->receive(std::nullopt)).has_value();
    // Closing a session whose worker is already dead still yields the status of the kill, and
    // on_close still runs just once.
    co_return std::pair{ended, co_await session->close(0.1)};
  });
  EXPECT_TRUE(ended);
  EXPECT_EQ(status, -9);
  EXPECT_EQ(closes, 1);
}

TEST(WorkerSession, AWorkerThatDiesMidRunIsSeenAtOnce) {
  int closes = 0;
  auto [frame, after, status] = run_on_loop([&]() -> asio::awaitable<std::tuple<Json, bool, int>> {
    auto session = co_await WorkerSession::open(worker_command("crash_mid_run"), options_for(&closes));
    // No deadline: a crash must show as the end of the stream, not as silence.
    auto frame = co_await session->receive(std::nullopt);
    // Asked twice after the one frame: the end of the stream must be a lasting answer, not
    // something reported once and then waited for again.
    auto after = co_await session->receive(std::nullopt);
    auto again = co_await session->receive(std::nullopt);
    int status = co_await session->close();
    // A missing frame becomes a null Json, so it fails the expectations below instead of throwing
    // inside the coroutine.
    co_return std::tuple{frame.value_or(Json()), after.has_value() || again.has_value(), status};
  });
  EXPECT_EQ(frame["records"][0]["key"], "a");
  EXPECT_EQ(frame["from"], "run:abc");
  EXPECT_FALSE(after);
  // A positive status is the worker's own exit code. A kill by the close would have shown as a
  // negative number.
  EXPECT_EQ(status, 3);
  EXPECT_EQ(closes, 1);
}

// The worker's child inherited the write end, so the pipe does not reach its end when the worker
// dies. The end of the stream has to be concluded from the exit of the process instead.
TEST(WorkerSession, AWorkerThatDiesWhileItsChildHoldsThePipeIsSeenAsEnded) {
  int closes = 0;
  auto [got_frame, ended, status] = run_on_loop([&]() -> asio::awaitable<std::tuple<bool, bool, int>> {
    auto session = co_await WorkerSession::open(worker_command("orphan"), options_for(&closes));
    auto frame = co_await session->receive(std::nullopt);
    auto after = co_await session->receive(std::nullopt);
    int status = co_await session->close();
    co_return std::tuple{frame.has_value(), !after.has_value(), status};
  });
  EXPECT_TRUE(got_frame);
  EXPECT_TRUE(ended);
  EXPECT_EQ(status, 3);
  EXPECT_EQ(closes, 1);
}

TEST(WorkerSession, FramesGoBothWaysWithTheSenderStamped) {
  int closes = 0;
  Json echoed = run_on_loop([&]() -> asio::awaitable<Json> {
    auto session = co_await WorkerSession::open(worker_command("echo"), options_for(&closes));
    // The accented letters take more than one byte in UTF-8, so a length counted in characters
    // would cut the frame short.
    session->send_control("viewers", {{"count", 2}, {"text", "ünï"}});
    auto frame = co_await session->receive(30.0);
    co_await session->close();
    co_return frame.value_or(Json());
  });
  EXPECT_EQ(echoed["from"], "run:abc");  // the worker wrote "core" there
  // The class, sender and receiver are put around the given fields by send_control. The whole
  // object is compared, so a field too many fails as well as one too few.
  const Json expected = {{"class", "control"}, {"from", "core"}, {"to", "run:abc"},
                         {"action", "viewers"}, {"count", 2},   {"text", "ünï"}};
  EXPECT_EQ(echoed["params"]["got"], expected);
}

TEST(WorkerSession, SilenceEndsTheWorker) {
  int closes = 0;
  std::string message = run_on_loop([&]() -> asio::awaitable<std::string> {
    auto session = co_await WorkerSession::open(worker_command("obey"), options_for(&closes));
    std::string message;
    try {
      co_await session->receive(0.2);
    } catch (const TimeoutError& silent) {
      message = silent.what();
    }
    // Read before the close: the status must already be known when receive throws, which shows
    // that the timeout ended the worker and not the close that follows.
    const bool gone = session->exit_status().has_value();
    co_await session->close();
    co_return gone ? message : "still running";
  });
  // The pid differs from run to run, so the text is matched by a pattern, which has to cover the
  // whole message.
  EXPECT_THAT(message, testing::MatchesRegex("worker pid=[0-9]+ said nothing within 0.2s and was killed"));
  EXPECT_EQ(closes, 1);
}

// Unlike receive, frame_within neither ends a silent worker nor takes the frame it sees. The
// second wait answers true, and the receive after it still gets that same frame.
TEST(WorkerSession, AShortWaitForAFrameEndsNothingAndSeesOneSent) {
  int closes = 0;
  const auto seen = run_on_loop([&]() -> asio::awaitable<std::tuple<bool, bool, bool, Json>> {
    auto session = co_await WorkerSession::open(worker_command("echo"), options_for(&closes));
    const bool quiet = co_await session->frame_within(0.05);
    const bool alive = !session->exit_status().has_value();
    session->send_control("viewers", {{"count", 1}});
    const bool came = co_await session->frame_within(30.0);
    auto frame = co_await session->receive(30.0);
    co_await session->close();
    co_return std::tuple{quiet, alive, came, frame.value_or(Json())};
  });
  // Despite its name, quiet holds the answer of the first wait: false, since no frame came within
  // 0.05.
  EXPECT_FALSE(std::get<0>(seen));
  EXPECT_TRUE(std::get<1>(seen));
  EXPECT_TRUE(std::get<2>(seen));
  EXPECT_EQ(std::get<3>(seen)["params"]["got"]["action"], "viewers");
  EXPECT_EQ(closes, 1);
}

// The mode picks the worker's behaviour and also names the generated case, so modes must be unique
// and hold just letters, digits and underscores, as GoogleTest asks of such names.
struct HandshakeCase {
  std::string mode;
  std::string message;
};

class FailedHandshake : public testing::TestWithParam<HandshakeCase> {};

// When open throws, the caller gets no session and so has nothing to close. The failed open itself
// must end the worker and run on_close, once.
TEST_P(FailedHandshake, EndsTheWorkerAndReleasesOnce) {
  int closes = 0;
  SessionOptions options = options_for(&closes);
  // The silent worker waits this out in full, and the number comes back in its message as "2.5s".
  options.handshake_timeout = 2.5;
  std::string message = run_on_loop([&]() -> asio::awaitable<std::string> {
    try {
      co_await WorkerSession::open(worker_command(GetParam().mode), std::move(options));
    } catch (const HandshakeError& error) {
      co_return error.what();
    }
    // An open that succeeds by mistake yields this text, which equals none of the expected
    // messages.
    co_return "opened";
  });
  EXPECT_EQ(message, GetParam().message);
  EXPECT_EQ(closes, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedHandshake,
    testing::Values(HandshakeCase{"silent", "worker said nothing within 2.5s"},
                    HandshakeCase{"exit_early", "worker exited before saying anything"},
                    HandshakeCase{"bad_version", "protocol mismatch: worker speaks 2, core speaks 1"},
                    HandshakeCase{"not_handshake", "first frame is not a handshake: ['class', 'to']"}),
    [](const testing::TestParamInfo<HandshakeCase>& info) { return info.param.mode; });

TEST(WorkerSession, AProgramThatCannotStartFailsTheOpenAndReleases) {
  int closes = 0;
  const std::vector<std::string> command{"/nonexistent/ks-core"};
  bool refused = run_on_loop([&]() -> asio::awaitable<bool> {
    bool missing = false;
    try {
      co_await WorkerSession::open(command, options_for(&closes));
    } catch (const std::system_error& error) {
      // Keeps the reason and not just the failure: the caller must be able to tell a program that
      // does not exist from other system errors.
      missing = error.code() == std::errc::no_such_file_or_directory;
    }
    co_return missing;
  });
  EXPECT_TRUE(refused);
  // No worker ever ran, yet the release is still owed: what the caller set aside for the session
  // is given back through on_close.
  EXPECT_EQ(closes, 1);
}

TEST(WorkerSpawn, TheChildHoldsExactlyItsStreamsAndPipeEnds) {
  // A descriptor of the core without close-on-exec must not leak.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  ::fcntl(leaky, F_SETFD, 0);
  int closes = 0;
  SessionOptions options = options_for(&closes);
  // One new variable and two that the core sets itself. The new one must pass through, while the
  // core's values must win over "latin-1" and "99"; a worker that believed the 99 would read from
  // the wrong descriptor.
  options.env_extra = {{"KS_EXTRA", "yes"}, {"PYTHONIOENCODING", "latin-1"}, {"KS_IPC_READ_FD", "99"}};
  Json seen = run_on_loop([&]() -> asio::awaitable<Json> {
    auto session = co_await WorkerSession::open(worker_command("audit"), std::move(options));
    auto frame = co_await session->receive(30.0);
    co_await session->close();
    co_return frame.value_or(Json())["params"];
  });
  ::close(leaky);
  // The numbers of the pipe ends are not fixed, so they are taken from the worker's own
  // environment.
  const int read_fd = std::stoi(seen["env"]["KS_IPC_READ_FD"].get<std::string>());
  const int write_fd = std::stoi(seen["env"]["KS_IPC_WRITE_FD"].get<std::string>());
  // Three standard streams and two pipe ends, nothing else. The descriptor opened above had its
  // close-on-exec flag cleared, so it would appear in the worker's list unless the spawn closed
  // it.
  std::vector<int> expected{0, 1, 2, read_fd, write_fd};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen["fds"].get<std::vector<int>>(), expected);
  EXPECT_NE(read_fd, 99);
  EXPECT_EQ(seen["env"]["PYTHONIOENCODING"], "utf-8");
  EXPECT_EQ(seen["env"]["KS_EXTRA"], "yes");
  EXPECT_EQ(closes, 1);
}

TEST(WorkerSession, FiftyLiveWorkersLeaveTheLoopFree) {
  // Reads are asynchronous on the loop: no thread is held per worker, and a
  // timer on the same loop fires while all fifty are alive and quiet.
  constexpr int COUNT = 50;
  const auto command = worker_command("echo");
  asio::io_context io;
  // Sized before the coroutines start, so they store into slots of their own and the vector never
  // moves under them.
  std::vector<std::unique_ptr<WorkerSession>> sessions(COUNT);
  int opened = 0, failed = 0, echoed = 0, closed_clean = 0, closes = 0;
  std::string first_failure;
  bool timer_fired_while_alive = false;
  for (int i = 0; i < COUNT; ++i)
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      sessions[i] = co_await WorkerSession::open(command, options_for(&closes));
    }, [&](std::exception_ptr error) {
      // The error pointer is null when the coroutine ended normally. Both outcomes are counted,
      // which lets the loop below stop once opened and failed add up to fifty.
      if (!error) return void(++opened);
      ++failed;
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        if (first_failure.empty()) first_failure = e.what();
      }
    });
  // A loop out of work has nothing more to open: stop waiting then too.
  while (opened + failed < COUNT && io.run_one() > 0) {
  }
  // An assertion and not an expectation: the code below dereferences every slot, and that of a
  // failed open is null.
  ASSERT_EQ(opened, COUNT) << failed << " workers did not open; the first: " << first_failure;
  // Created after the last open, so its 20 ms run while the fifty workers sit idle.
  asio::steady_timer timer(io, std::chrono::milliseconds(20));
  timer.async_wait([&](const boost::system::error_code&) {
    timer_fired_while_alive = std::all_of(sessions.begin(), sessions.end(),
                                          [](const auto& s) { return !s->exit_status().has_value(); });
  });
  for (auto& session : sessions)
    asio::co_spawn(io, [&, s = session.get()]() -> asio::awaitable<void> {
      // These coroutines begin in io.run, when the liveness check is already queued on the timer,
      // so no session is asked to close before the wait. as_tuple makes an error of the wait a
      // value instead of an exception.
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      s->send_control("viewers");
      auto frame = co_await s->receive(30.0);
      if (frame) ++echoed;
      if (co_await s->close() == 0) ++closed_clean;
    }, asio::detached);
  // Returns once the loop has no work left, which is when the last session has closed.
  io.run();
  EXPECT_TRUE(timer_fired_while_alive);
  EXPECT_EQ(echoed, COUNT);
  EXPECT_EQ(closed_clean, COUNT);
  EXPECT_EQ(closes, COUNT);
}

TEST(WorkerSession, CancellingTheHandshakeEndsTheWorkerAndReleasesOnce) {
  int closes = 0;
  // A worker that says nothing keeps the open suspended in its handshake, the place where the
  // cancellation has to strike.
  const auto command = worker_command("silent");
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::exception_ptr failure;
  bool opened = false;
  asio::co_spawn(io, WorkerSession::open(command, options_for(&closes)),
                 asio::bind_cancellation_slot(cancel.slot(),
                                              [&](std::exception_ptr error, std::unique_ptr<WorkerSession> session) {
                                                failure = error;
                                                opened = session != nullptr;
                                              }));
  asio::steady_timer soon(io, std::chrono::milliseconds(300));
  // Terminal is the kind of cancellation that a coroutine started with co_spawn accepts by
  // default.
  soon.async_wait([&](const boost::system::error_code&) { cancel.emit(asio::cancellation_type::terminal); });
  io.run();
  // The open ends with an error and a null session, so the caller could not release anything
  // itself; the count of one shows that the open did.
  EXPECT_TRUE(failure);
  EXPECT_FALSE(opened);
  EXPECT_EQ(closes, 1);
}

TEST(WorkerSession, CancellingACloseStillFinishesIt) {
  int closes = 0;
  const auto command = worker_command("ignore_stop");
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::unique_ptr<WorkerSession> session;
  std::optional<int> exit_seen;
  bool closed_with_error = false;
  std::exception_ptr open_failure;
  asio::co_spawn(io, WorkerSession::open(command, options_for(&closes)),
                 [&](std::exception_ptr error, std::unique_ptr<WorkerSession> opened) {
                   if (error) {
                     open_failure = error;
                     return;
                   }
                   session = std::move(opened);
                   // The close is started from the open's completion handler, with a slot of its
                   // own, so the signal reaches the close and not the open.
                   asio::co_spawn(io, session->close(0.2),
                                  asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error, int) {
                                    closed_with_error = error != nullptr;
                                    // Taken at the moment the close completes. If it had given up
                                    // at the cancellation, the worker would still be running and
                                    // this would be empty.
                                    exit_seen = session->exit_status();
                                  }));
                   // Posted after the close was spawned, so the signal fires when the coroutine is
                   // there to receive it, during its 0.2 wait.
                   asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
                 });
  io.run();
  ASSERT_FALSE(open_failure) << "the worker did not open";
  EXPECT_TRUE(closed_with_error);  // the cancellation arrives, but only afterwards
  EXPECT_EQ(exit_seen, -9);
  EXPECT_EQ(closes, 1);
}

TEST(WorkerSession, AMalformedFrameIsAProtocolErrorAndLeavesTheWorkerRunning) {
  // The kind, the start of the message, and whether the worker must still be alive. The oversize
  // frame is one byte over the limit: 10 * 1024 * 1024 is 10485760. For the truncated stream
  // nothing is claimed about the worker, since a cut stream can come from its exit.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"oversize", "message too large: 10485761 bytes (max 10485760)", true},
      {"truncated", "stream ended mid-frame: got 4 of 10 bytes", false},
      {"utf8", "frame is not valid UTF-8 JSON", true},
      {"array", "frame must be a JSON object, got list", true},
  };
  for (const auto& [kind, message, running] : cases) {
    SCOPED_TRACE(kind);
    int closes = 0;
    const auto command = worker_command("malformed", {kind});
    auto [error, alive] = run_on_loop([&]() -> asio::awaitable<std::pair<std::string, bool>> {
      auto session = co_await WorkerSession::open(command, options_for(&closes));
      std::string error;
      try {
        co_await session->receive(5.0);
      } catch (const ProtocolError& refused) {
        error = refused.what();
      } catch (const std::exception& other) {
        // The prefix makes an exception of another type fail the comparison, with its text shown.
        error = std::string("other: ") + other.what();
      }
      const bool alive = !session->exit_status().has_value();
      co_await session->close();
      co_return std::pair{error, alive};
    });
    EXPECT_THAT(error, testing::StartsWith(message)) << kind;
    if (running) {
      EXPECT_TRUE(alive) << kind;
    }
    EXPECT_EQ(closes, 1);
  }
}

// The event loop can report a descriptor ready for a wait that belonged to a
// descriptor it has since recycled. A process handle that reads as ready is
// such a report here: the child is alive, so neither the frame wait nor the
// wait for the exit may take it for gone.
TEST(ProcessHandle, AReadyHandleOfALiveChildIsNoExit) {
  // The shell runs a trap only between commands, so the loop sleeps in short steps of 0.05 to
  // notice the signal soon. Exit code 7 can come from the trap alone.
  const SpawnedProcess child = spawn_process(
      {.command = {"/bin/sh", "-c", "trap 'sleep 0.3; exit 7' TERM; while :; do sleep 0.05; done"}});
  const auto readable_without_exit = [] {
    auto [read_end, write_end] = make_cloexec_pipe();
    EXPECT_EQ(::write(write_end.get(), "x", 1), 1);
    return std::move(read_end);  // the write end may go: a pipe at its end reads as ready too
  };
  // A second handle on the same child, given a readable pipe in place of a real process handle.
  // Its descriptor says "ready" from the start although the child lives.
  ChildProcess hinted(child.process->pid(), readable_without_exit());
  auto [frame_pipe, frame_writer] = make_cloexec_pipe();
  const auto [frame, status] = run_on_loop([&]() -> asio::awaitable<std::pair<std::optional<Json>, std::optional<int>>> {
    auto executor = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor in(executor, frame_pipe.release());
    // The frame comes well after the handle read as ready.
    asio::steady_timer later(executor, std::chrono::milliseconds(600));
    later.async_wait([&](const boost::system::error_code&) {
      const std::string body = R"({"class": "log", "key": "k"})";
      // The length goes first, as four bytes with the lowest one leading. The body has 28 bytes,
      // so the head is 28, 0, 0, 0.
      const char head[4] = {static_cast<char>(body.size()), 0, 0, 0};
      EXPECT_EQ(::write(frame_writer.get(), head, 4), 4);
      EXPECT_EQ(::write(frame_writer.get(), body.data(), body.size()), static_cast<ssize_t>(body.size()));
    });
    auto frame = co_await read_message_async(in, hinted, 10.0);
    // Told to end, the child takes 0.3 s and leaves with 7: not killed at once.
    co_await async_force_kill(hinted, 5.0, 5.0);
    // Seven shows the child was left to finish its trap; taking the ready handle for an exit would
    // have given no status or a kill's.
    co_return std::pair{frame, hinted.returncode()};
  });
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ((*frame)["key"], "k");
  EXPECT_EQ(status, 7);
  child.process->poll();  // reaped by the other handle: this one sends nothing more
}

// A worker gone while something else holds its pipe: what it wrote is read
// out, however late the loop comes round. Here the loop is held up (a wait
// for a database lock) while a whole frame arrives, longer than the pause
// after which such a stream counts as ended.
TEST(ProcessHandle, AFrameOfAGoneWorkerIsReadWholeWhenTheLoopComesRoundLate) {
  const SpawnedProcess child = spawn_process({.command = {"/bin/sh", "-c", "exit 0"}});
  while (!child.process->poll()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The write end stays open in this process, so the pipe gives no end of file although the worker
  // is gone.
  auto [frame_pipe, frame_writer] = make_cloexec_pipe();
  std::thread writer;
  const auto frame = run_on_loop([&]() -> asio::awaitable<std::optional<Json>> {
    auto executor = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor in(executor, frame_pipe.release());
    asio::steady_timer held(executor, std::chrono::milliseconds(20));
    held.async_wait([&](const boost::system::error_code&) {
      // The handler starts the writer and then blocks the loop's thread for 400 ms. The frame is
      // written about 50 ms in, so it has long been in the pipe when the loop gets to look.
      writer = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::string body = R"({"class": "log", "key": "k"})";
        // The braces build a string of four characters, zeros included; a plain C string would
        // stop at the first zero.
        const std::string whole = std::string{static_cast<char>(body.size()), 0, 0, 0} + body;
        EXPECT_EQ(::write(frame_writer.get(), whole.data(), whole.size()), static_cast<ssize_t>(whole.size()));
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    });
    co_return co_await read_message_async(in, *child.process, std::nullopt);
  });
  // Joined before the assertion, which can return early: destroying a thread that is still
  // joinable ends the program.
  writer.join();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ((*frame)["key"], "k");
}

// A run's big frame is read beside big request bodies, never behind them:
// with every thread that reads bodies held, a frame of 100 KB is still read.
TEST(FrameReading, ABigFrameIsReadWhileEveryBodyReaderIsHeld) {
  namespace bg = ks_core::background;
  std::latch held(bg::JSON_ASIDE_THREADS);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (unsigned k = 0; k < bg::JSON_ASIDE_THREADS; ++k)
    asio::post(bg::body_pool(), [&held, released] {
      held.count_down();
      released.wait();
    });
  // Goes on only when a task sits in every body thread, so none of them is free to help with the
  // frame.
  held.wait();
  const Json sent = {{"class", "log"}, {"key", "k"}, {"text", std::string(100'000, 'x')}};
  const std::string whole = ks_sdk::frame_of_payload(ks_sdk::write_json(sent));
  // Guards the case itself: a frame under this size would not count as a big one, and reading it
  // would prove nothing.
  ASSERT_GE(whole.size(), bg::JSON_ASIDE_FROM);
  auto [frame_pipe, frame_writer] = make_cloexec_pipe();
  // Written from a thread of its own, because 100 KB is more than a pipe holds by default on Linux
  // and the write would block before the reader starts. Partial writes go on from where they
  // stopped.
  std::thread writer([&, fd = frame_writer.get()] {
    for (std::size_t at = 0; at < whole.size();) {
      const ssize_t n = ::write(fd, whole.data() + at, whole.size() - at);
      ASSERT_GT(n, 0);
      at += static_cast<std::size_t>(n);
    }
  });
  const auto frame = run_on_loop([&]() -> asio::awaitable<std::optional<Json>> {
    asio::posix::stream_descriptor in(co_await asio::this_coro::executor, frame_pipe.release());
    co_return co_await read_frame(in);
  });
  // The body threads are let go after the frame was read; released earlier, they could have done
  // the reading.
  release.set_value();
  writer.join();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(*frame, sent);
}
