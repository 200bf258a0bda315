/*
 * Runs one worker process from spawn to shutdown on the event loop, trading framed JSON with it
 * over two pipes while its output goes through a drain to a log sink. A session is spawned, then
 * greeted or abandoned; after the greeting, frames leave through the writer and arrive through the
 * reader until the session is closed. The orderly stop and the release after a failure both set
 * `closed_` first, run shielded from the caller's cancellation, and finish by releasing the pipes
 * and running `on_close`. The destructor does a shorter ending if `closed_` is still false.
 * `ended_` is separate: the frame stream ran out, but the session still needs closing.
 */
#include "ks_core/ipc/session.hpp"

#include "ks_core/background/unstopped.hpp"
#include "ks_core/logs.hpp"
#include "ks_sdk/protocol.hpp"
#include "ks_sdk/pytext.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <system_error>

namespace ks_core::ipc {
namespace asio = boost::asio;

namespace {

// Runs `work` as a task of its own that the caller's cancellation does not
// reach; the caller waits for it to finish, and a cancellation that came
// meanwhile takes effect afterwards.
template <class T>
asio::awaitable<T> shielded(asio::awaitable<T> work) {
  auto executor = co_await asio::this_coro::executor;
  // A caller cancelled already must still get here and wait for the work.
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  std::exception_ptr failure;
  // An optional cannot hold void, so work without a result is recorded as a bool that is not
  // returned.
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await asio::co_spawn(executor, std::move(work), background::unstopped());
      result = true;
    } else {
      result = co_await asio::co_spawn(executor, std::move(work), background::unstopped());
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // This setting belongs to the whole chain of awaiting coroutines, so it is put back before
  // anything is thrown; otherwise the caller's later awaits would stop reacting to cancellation.
  co_await asio::this_coro::throw_if_cancelled(throwing);
  if (failure) std::rethrow_exception(failure);
  // The work's own failure has already won by here. If the work succeeded but the caller was
  // cancelled meanwhile, the result is dropped: a cancelled `close` has still ended the worker,
  // but its exit status is not returned.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw std::system_error(std::make_error_code(std::errc::operation_canceled));
  if constexpr (!std::is_void_v<T>) co_return std::move(*result);
}

}  // namespace

Sink worker_sink(std::optional<std::string> run_id) {
  const std::string run = run_id && !run_id->empty() ? *run_id : std::string(logs::NO_RUN);
  // Drain threads have no run scope of their own: the id travels with the sink.
  return [run](std::string_view stream, std::string_view line) { logs::worker_line(run, stream, line); };
}

WorkerSession::WorkerSession(asio::any_io_executor executor, WorkerProcess worker, SessionOptions options)
    : process_(std::move(worker.process)),
      writer_(executor, std::move(worker.writer)),
      reader_(executor, worker.reader.release()),
      drain_(options.log_sink ? options.log_sink : worker_sink()),
      address_(std::move(options.address)),
      on_close_(std::move(options.on_close)),
      grace_(options.grace) {
  std::vector<std::pair<std::string, UniqueFd>> streams;
  if (worker.stdout_pipe.valid()) streams.emplace_back("stdout", std::move(worker.stdout_pipe));
  if (worker.stderr_pipe.valid()) streams.emplace_back("stderr", std::move(worker.stderr_pipe));
  // Draining starts before the handshake is read, because a worker that fills an unread output
  // pipe would block and might never get to greet.
  drain_.start(executor, std::move(streams));
}

WorkerSession::~WorkerSession() {
  if (closed_) return;
  // Dropped without a close: end the worker here rather than leak it.
  release_pipes();
  // No terminate and no grace here: a destructor cannot await, so it kills outright and blocks its
  // thread for at most half a second.
  process_->kill();
  process_->wait_for(std::chrono::milliseconds(500));
  // An exception leaving a destructor would end the program, so one from `on_close` is swallowed.
  try {
    run_on_close();
  } catch (...) {
  }
}

std::unique_ptr<WorkerSession> WorkerSession::spawn(const asio::any_io_executor& executor,
                                                    std::vector<std::string> command, SessionOptions options) {
  try {
    WorkerProcess worker = spawn_worker(command, &options.env_extra, true);
    // Read out before `options` is moved from; the constructor does not take it over, so it is set
    // on the session afterwards.
    const double handshake_timeout = options.handshake_timeout;
    std::unique_ptr<WorkerSession> session(new WorkerSession(executor, std::move(worker), std::move(options)));
    session->handshake_timeout_ = handshake_timeout;
    return session;
  } catch (...) {
    // The spawn cleaned up after itself (a started child dies with its
    // handle); what was leased for it is released.
    if (options.on_close) options.on_close();
    throw;
  }
}

asio::awaitable<void> WorkerSession::greet() {
  // The failure is carried out of the handlers because `co_await` is not allowed inside a catch
  // block, and the clean-up has to be awaited.
  std::exception_ptr failure;
  try {
    auto frame = co_await read_message_async(reader_, *process_, handshake_timeout_, grace_);
    if (!frame) throw HandshakeError("worker exited before saying anything");
    handshake_ = ks_sdk::messages::parse_handshake(*frame);
  } catch (const WorkerSilent&) {
    failure = std::make_exception_ptr(
        HandshakeError("worker said nothing within " + ks_sdk::pytext::repr(handshake_timeout_) + "s"));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await shielded(release_after_failure());
    std::rethrow_exception(failure);
  }
}

asio::awaitable<void> WorkerSession::abandon() {
  if (closed_) co_return;
  co_await shielded(release_after_failure());
}

asio::awaitable<std::unique_ptr<WorkerSession>> WorkerSession::open(std::vector<std::string> command,
                                                                    SessionOptions options) {
  auto session = spawn(co_await asio::this_coro::executor, std::move(command), std::move(options));
  // If this throws, `closed_` is already set, so destroying the session on the way out does not
  // end the worker or run `on_close` a second time.
  co_await session->greet();
  co_return session;
}

asio::awaitable<void> WorkerSession::release_after_failure() {
  // Set before the first wait, so that an `abandon` or `close` arriving meanwhile does not start a
  // second ending.
  closed_ = true;
  std::exception_ptr failure;
  try {
    co_await async_force_kill(*process_, grace_.soft, grace_.hard);
    co_await drain_.stop(STOP_TIMEOUT);
  } catch (...) {
    failure = std::current_exception();
  }
  release_pipes();
  run_on_close();
  if (failure) std::rethrow_exception(failure);
}

void WorkerSession::send_control(const std::string& action, const Json& fields) {
  ks_sdk::messages::Fields extra;
  for (const auto& [key, value] : fields.items()) extra.emplace_back(key, value);
  writer_.send(ks_sdk::messages::control(action, address_, extra));
}

bool WorkerSession::send_control_if_there(const std::string& action, const Json& fields) {
  try {
    send_control(action, fields);
    return true;
  } catch (const std::system_error& e) {
    // Other errors still throw, among them no_buffer_space, which the writer raises when a live
    // worker leaves too much input unread. True means the writer took the frame, not that the
    // worker read it: part of it may still be queued.
    if (e.code() == std::errc::broken_pipe || e.code() == std::errc::bad_file_descriptor) return false;
    throw;
  }
}

std::string WorkerSession::encoded_control(const std::string& action, Json fields) const {
  ks_sdk::messages::Fields extra;
  // The values are moved out of the by-value `fields`, so large ones are not copied. Apart from
  // its arguments this reads just `address_`, which does not change after construction; that is
  // what allows it off the loop.
  for (auto& [key, value] : fields.items()) extra.emplace_back(key, std::move(value));
  return ks_sdk::encode_frame(ks_sdk::messages::control(action, address_, extra));
}

bool WorkerSession::send_encoded_if_there(std::string frame) {
  try {
    writer_.send_encoded(std::move(frame));
    return true;
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::broken_pipe || e.code() == std::errc::bad_file_descriptor) return false;
    throw;
  }
}

asio::awaitable<std::optional<Json>> WorkerSession::receive(std::optional<double> timeout) {
  if (ended_ || !reader_.is_open()) co_return std::nullopt;
  // Reset so that a read failing before a valid header does not leave the previous frame's length.
  // The length excludes the header: a 10-byte body gives 10, though 14 bytes crossed the pipe.
  last_frame_bytes_ = 0;
  auto frame = co_await read_message_async(reader_, *process_, timeout, grace_, &last_frame_bytes_);
  if (!frame) {
    ended_ = true;
    co_return std::nullopt;
  }
  // The frame read is the session's own: it is stamped where it lies, not
  // copied whole with its records to be stamped.
  (*frame)[std::string(ks_sdk::messages::FROM_KEY)] = address_;
  co_return std::move(frame);
}

bool WorkerSession::frame_waiting() {
  if (ended_ || !reader_.is_open()) return false;
  boost::system::error_code error;
  asio::posix::descriptor_base::bytes_readable readable(true);
  reader_.io_control(readable, error);
  // Less than a whole header does not count: with 3 of its 4 bytes in the pipe the answer is still
  // false.
  return !error && readable.get() >= ks_sdk::HEADER_SIZE;
}

asio::awaitable<bool> WorkerSession::frame_within(double seconds) {
  if (frame_waiting()) co_return true;
  // Written as a negation so that NaN is turned away along with zero and negative times, before it
  // reaches the duration cast.
  if (ended_ || !reader_.is_open() || !(seconds > 0.0)) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(seconds)));
  co_return co_await frame_before(timer);
}

asio::awaitable<bool> WorkerSession::frame_before(asio::steady_timer& alarm) {
  using namespace asio::experimental::awaitable_operators;
  // Gone off already: the frame is not wanted any more, waiting or not.
  if (alarm.expiry() <= asio::steady_timer::clock_type::now()) co_return false;
  if (frame_waiting()) co_return true;
  if (ended_ || !reader_.is_open()) co_return false;
  // Readable is a frame begun, or the end of the stream: `receive` waits
  // for the rest of the one and tells the other.
  const auto woke = co_await (
      reader_.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable)) ||
      alarm.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Both waits return their error instead of throwing, so the first to finish decides and the
  // other is cancelled. Index 0 without an error is a readable pipe. Index 0 with an error, such
  // as the reader being closed meanwhile, and index 1, the alarm expired or cancelled, answer
  // false.
  co_return woke.index() == 0 && !std::get<0>(std::get<0>(woke));
}

asio::awaitable<int> WorkerSession::close(double timeout) {
  if (closed_) throw std::runtime_error("worker session closed already");
  co_return co_await shielded(close_inside(timeout));
}

asio::awaitable<void> WorkerSession::force_kill() {
  if (process_->returncode()) co_return;
  auto process = process_;  // kept alive for the whole wait
  // `closed_` stays as it was: the pipes and `on_close` are still left to `close`, `abandon` or
  // the destructor.
  co_await async_force_kill(*process, grace_.soft, grace_.hard);
}

asio::awaitable<int> WorkerSession::close_inside(double timeout) {
  closed_ = true;
  try {
    send_control("stop");
  } catch (const std::system_error&) {
    // Gone already (broken pipe): the end of input and the wait still follow.
  }
  // Comes before the wait, so that a worker reading its input to the end can exit by itself. Bytes
  // still queued, the "stop" included, are dropped here.
  writer_.close();
  int status = -1;
  std::exception_ptr failure;
  try {
    // `timeout` applies to each step, not to the whole close: with the defaults, 5 s for the exit
    // and then 5 + 5 s of forced ending can pass before the drain is given its own 5 s.
    auto exited = co_await async_wait_exit(*process_, timeout);
    if (!exited) {
      co_await async_force_kill(*process_, grace_.soft, grace_.hard);
      exited = process_->poll();
    }
    status = exited.value_or(-1);
    co_await drain_.stop(timeout);
  } catch (...) {
    failure = std::current_exception();
  }
  release_pipes();
  run_on_close();
  if (failure) std::rethrow_exception(failure);
  co_return status;
}

void WorkerSession::run_on_close() {
  // Emptied before the call, so the callback cannot run twice even if it throws or leads back
  // here. The explicit null is needed because a moved-from std::function may still hold its
  // target.
  auto taken = std::move(on_close_);
  on_close_ = nullptr;
  if (taken) taken();
}

void WorkerSession::release_pipes() {
  // Can be repeated: closing the writer again does nothing, and the reader is checked first.
  // Closing the reader also cancels a read still pending on it.
  writer_.close();
  boost::system::error_code ignored;
  if (reader_.is_open()) reader_.close(ignored);
}

}  // namespace ks_core::ipc
