/*
 * Carries picture jobs from the core's threads to child processes and brings the answers back. In
 * the core, submit queues a job and may start a thread; each such thread spawns one child, then
 * takes jobs off the shared queue and trades them over two pipes. The child loops on the other
 * ends: read a job, decode, write an answer. Both directions send a JSON header whose "bytes"
 * gives the length of the raw body after it. State's mutex guards the queue and counters, and is
 * released before callbacks run.
 */
#include "ks_core/thumbs/pool.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <future>
#include <set>
#include <thread>

#include "ks_core/frozen.hpp"
#include "ks_core/ipc/spawn.hpp"
#include "ks_core/thumbs/generator.hpp"
#include "ks_core/thumbs/pictures.hpp"
#include "ks_sdk/protocol.hpp"

namespace ks_core::thumbs {

using ks_sdk::Json;

namespace {

// These words cross the pipe and must match the ones answer_for compares, or the job is answered
// with "unknown job kind".
const char* kind_name(JobKind kind) {
  switch (kind) {
    case JobKind::thumb: return "thumb";
    case JobKind::frame: return "frame";
    case JobKind::cover: return "cover";
  }
  return "thumb";
}

// A pipe may take only part of a write: of 100 bytes it may accept 60, and the next turn offers
// the 40 from offset 60. Zero accepted bytes throws, since the loop would otherwise never advance.
void write_all(ks_sdk::ByteWriter& out, std::string_view bytes) {
  std::size_t put = 0;
  while (put < bytes.size()) {
    const std::size_t n = out.write_some(bytes.data() + put, bytes.size() - put);
    if (n == 0) throw std::runtime_error("the pipe accepted no bytes");
    put += n;
  }
}

// Error texts cross the pipe as JSON: bytes beyond ASCII (a file name in
// another encoding) become "?".
std::string ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) >= 0x80 || static_cast<unsigned char>(c) < 0x20) c = '?';
  return out;
}

// Both sides check the announced length here before reading a body, so a wrong header cannot ask
// for a huge buffer. A missing, negative or fractional size throws, as the end of the body could
// not be found without it.
std::uint64_t body_size(const Json& header) {
  const auto found = header.find("bytes");
  if (found == header.end() || !found->is_number_unsigned()) throw ks_sdk::ProtocolError("a frame without its size");
  const auto n = found->get<std::uint64_t>();
  if (n > MAX_JOB_BYTES) throw ks_sdk::ProtocolError("a frame body over the limit");
  return n;
}

int int_field(const Json& header, const char* name, int fallback) {
  const auto found = header.find(name);
  if (found == header.end() || !found->is_number_integer()) return fallback;
  return found->get<int>();
}

// ---- the pool process ------------------------------------------------------

std::optional<int> pipe_descriptor(const std::string& text) {
  // The whole text must be a number, so "7x" is refused, and 0 to 2 are refused as the standard
  // streams. fstat then requires an open pipe, which catches a start by hand with invented
  // numbers.
  int fd = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (error != std::errc() || end != text.data() + text.size() || fd < 3) return std::nullopt;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode)) return std::nullopt;
  return fd;
}

// Turns a decoding failure into an ordinary "ok": false answer, so a bad picture costs its own job
// while the process and the pool go on. For "thumb" the body is the file's path; for the other
// kinds it is the picture itself.
Json answer_for(const Json& header, const std::string& body, std::string& out_bytes) {
  const std::string kind = header.value("kind", "");
  const int size = int_field(header, "size", THUMB_SIZE);
  const int quality = int_field(header, "quality", QUALITY);
  try {
    if (size < 1 || size > 16384 || quality < 0 || quality > 100) throw pictures::PictureError("bad job values");
    Json answer = Json::object();
    if (kind == "thumb") {
      const auto thumb = pictures::render_image(fs::path(body), size, quality);
      out_bytes = thumb.webp;
      answer["ok"] = true;
      answer["width"] = thumb.width;
      answer["height"] = thumb.height;
    } else if (kind == "frame") {
      out_bytes = pictures::encode_frame(body, size, quality);
      answer["ok"] = true;
    } else if (kind == "cover") {
      out_bytes = pictures::square_cover(body, size, quality);
      answer["ok"] = true;
    } else {
      throw pictures::PictureError("unknown job kind");
    }
    answer["bytes"] = out_bytes.size();
    return answer;
  } catch (const std::exception& error) {
    // The header says 0 bytes, so nothing may follow it: leftover bytes would be read as the start
    // of the next answer.
    out_bytes.clear();
    return Json{{"ok", false}, {"error", ascii(error.what())}, {"bytes", 0}};
  }
}

}  // namespace

std::vector<std::string> thumb_worker_command(int requests, int answers, int liveness,
                                              std::optional<fs::path> program) {
  const fs::path self = program ? *program : frozen::executable();
  // The order of the three descriptors is the order in which thumb_worker_main reads its
  // arguments.
  return {self.string(), std::string(THUMB_WORKER), std::to_string(requests), std::to_string(answers),
          std::to_string(liveness)};
}

int thumb_worker_main(const std::vector<std::string>& args) {
  std::optional<int> requests, answers, liveness;
  if (args.size() == 3) {
    requests = pipe_descriptor(args[0]);
    answers = pipe_descriptor(args[1]);
    liveness = pipe_descriptor(args[2]);
  }
  if (!requests || !answers || !liveness) {
    std::fputs("ks-core: --thumb-worker runs only as the core's picture process, started with its three pipes\n",
               stderr);
    return 2;
  }
  // A core that has gone costs a failed write here, answered by leaving.
  std::signal(SIGPIPE, SIG_IGN);
  // Watching starts before the codec loads, so a core that dies during a slow load is noticed as
  // well.
  die_with_parent(*liveness);
  try {
    pictures::init_library();
  } catch (const pictures::PictureError& e) {
    // The codec module missing or broken: leaving breaks the pool, so every
    // thumbnail fails at once with a reason instead of one by one.
    std::fprintf(stderr, "ks-core: --thumb-worker cannot decode pictures: %s\n", e.what());
    return 1;
  }
  ks_sdk::FdReader in(*requests);
  ks_sdk::FdWriter out(*answers);
  for (;;) {
    Json header;
    std::string body;
    try {
      // Blocks here between jobs. Header and body must both be consumed in full, or the next turn
      // would read the rest of a body as a header.
      header = ks_sdk::read_message(in);
      const auto n = body_size(header);
      if (n > 0) body = ks_sdk::read_exact(in, n);
    } catch (...) {
      // End of the requests (the pool let this process go) or a broken frame.
      std::fflush(nullptr);
      ::_exit(0);
    }
    std::string bytes;
    const Json answer = answer_for(header, body, bytes);
    try {
      ks_sdk::send_message(out, answer);
      write_all(out, bytes);
    } catch (...) {
      ::_exit(0);
    }
  }
}

// ---- the core's side -------------------------------------------------------

struct PicturePool::State {
  struct Pending {
    JobId id;
    PictureJob job;
    Done done;
  };

  int max = 1;
  fs::path program;
  mutable std::mutex mutex;
  std::condition_variable ready;
  std::deque<Pending> queue;
  // Threads running serve_slot. submit raises it before the thread exists, so that quick submits
  // together cannot pass max; serve_slot lowers it on each way out.
  int slots = 0;
  // Slots waiting for a job. One still starting its process is not counted yet.
  int idle = 0;
  bool broken = false;
  bool stopped = false;
  JobId next = 1;
  // The read end stays open in the core because each new child is given it; the write end is only
  // held, never written.
  ipc::UniqueFd live_r, live_w;
  std::set<pid_t> pids;

  // Marks the pool broken and fails `current` and every waiting job.
  void break_pool(std::optional<Pending> current, const std::string& why) {
    // Callbacks run after the lock is gone, because one of them may call submit or broken, which
    // take the same mutex. Swapping the queue out under the lock gives each waiting job to exactly
    // one caller.
    std::deque<Pending> failed;
    {
      std::lock_guard lock(mutex);
      broken = true;
      failed.swap(queue);
    }
    ready.notify_all();
    const auto error = std::make_exception_ptr(BrokenPool(why));
    if (current) current->done(error, {});
    for (auto& job : failed) job.done(error, {});
  }
};

namespace {

// One round trip, run without the mutex so other slots keep working. A refused picture comes back
// as a result with error set; an exception means the pipe or the framing failed, and serve_slot
// then breaks the pool.
PictureAnswer exchange(ks_sdk::FdWriter& to, ks_sdk::FdReader& from, const PictureJob& job) {
  const std::string& body = job.kind == JobKind::thumb ? job.path.native() : job.bytes;
  Json header{{"kind", kind_name(job.kind)}, {"size", job.size}, {"quality", job.quality}, {"bytes", body.size()}};
  ks_sdk::send_message(to, header);
  write_all(to, body);
  const Json answer = ks_sdk::read_message(from);
  const auto n = body_size(answer);
  PictureAnswer result;
  std::string bytes = n > 0 ? ks_sdk::read_exact(from, n) : std::string();
  if (answer.value("ok", false)) {
    result.data = std::move(bytes);
    result.width = int_field(answer, "width", 0);
    result.height = int_field(answer, "height", 0);
  } else {
    result.error = answer.value("error", "no picture");
  }
  return result;
}

void serve_slot(std::shared_ptr<PicturePool::State> state) {
  using Pending = PicturePool::State::Pending;
  ipc::SpawnedProcess child;
  ipc::UniqueFd to_child, from_child;
  try {
    // The child's ends, req_r and ans_w, are locals of this block and are not kept past it. A copy
    // of ans_w left open in the core would hide the child's death, as reading the answers would
    // never reach end of file.
    auto [req_r, req_w] = ipc::make_cloexec_pipe();
    auto [ans_r, ans_w] = ipc::make_cloexec_pipe();
    ipc::SpawnOptions options;
    options.command = thumb_worker_command(req_r.get(), ans_w.get(), state->live_r.get(), state->program);
    options.keep = {req_r.get(), ans_w.get(), state->live_r.get()};
    options.parent_death_signal = false;
    child = ipc::spawn_process(options);
    to_child = std::move(req_w);
    from_child = std::move(ans_r);
    std::lock_guard lock(state->mutex);
    state->pids.insert(child.process->pid());
  } catch (const std::exception& error) {
    {
      std::lock_guard lock(state->mutex);
      --state->slots;
    }
    state->break_pool(std::nullopt, std::string("a picture process did not start: ") + error.what());
    return;
  }
  ks_sdk::FdWriter to(to_child.release());
  ks_sdk::FdReader from(from_child.release());
  for (;;) {
    std::optional<Pending> current;
    {
      std::unique_lock lock(state->mutex);
      ++state->idle;
      // Being stopped or broken also ends the wait, and is tested before the queue is touched,
      // since the queue may then be empty.
      state->ready.wait(lock, [&] { return !state->queue.empty() || state->stopped || state->broken; });
      --state->idle;
      if (state->stopped || state->broken) break;
      current.emplace(std::move(state->queue.front()));
      state->queue.pop_front();
    }
    PictureAnswer answer;
    try {
      answer = exchange(to, from, current->job);
    } catch (const std::exception& error) {
      // The process may still be alive, for instance after a malformed answer, so it is killed
      // before its status is collected.
      child.process->kill();
      const auto status = child.process->wait_for(std::chrono::seconds(5));
      {
        std::lock_guard lock(state->mutex);
        state->pids.erase(child.process->pid());
        --state->slots;
      }
      state->break_pool(std::move(current), "a picture process died (status " +
                                                (status ? std::to_string(*status) : std::string("unknown")) +
                                                "): " + error.what());
      return;
    }
    current->done(nullptr, std::move(answer));
  }
  // Let go: the end of its requests ends the process with status 0.
  to.close();
  if (!child.process->wait_for(std::chrono::seconds(5))) {
    child.process->kill();
    child.process->wait_for(std::chrono::seconds(1));
  }
  std::lock_guard lock(state->mutex);
  state->pids.erase(child.process->pid());
  --state->slots;
}

}  // namespace

PicturePool::PicturePool(int processes, std::optional<fs::path> program) : state_(std::make_shared<State>()) {
  // Zero or a negative count becomes 1; with a maximum of 0 no slot would start and jobs would
  // wait for ever.
  state_->max = std::max(1, processes);
  state_->program = program ? *program : frozen::executable();
}

PicturePool::~PicturePool() { shutdown(); }

PicturePool::JobId PicturePool::submit(PictureJob job, Done done) {
  std::unique_lock lock(state_->mutex);
  const JobId id = state_->next++;
  if (state_->broken || state_->stopped) {
    const bool broken = state_->broken;
    lock.unlock();
    if (broken)
      done(std::make_exception_ptr(BrokenPool("the picture pool is broken")), {});
    else
      done(std::make_exception_ptr(JobCancelled("the picture pool is shut down")), {});
    return id;
  }
  // Made with the first job and under the lock, so live_r is in place before any slot thread
  // passes it to a child.
  if (!state_->live_w.valid()) {
    auto [r, w] = ipc::make_cloexec_pipe();
    state_->live_r = std::move(r);
    state_->live_w = std::move(w);
  }
  state_->queue.push_back(State::Pending{id, std::move(job), std::move(done)});
  // Compares waiting jobs with idle slots, since a woken slot counts as idle until it takes its
  // job. With one idle slot of a maximum of 4, a first job makes 1 < 1 and starts nothing; a
  // second arriving at once makes 1 < 2 and starts another.
  const bool grow = state_->idle < static_cast<int>(state_->queue.size()) && state_->slots < state_->max;
  if (grow) {
    ++state_->slots;
    // The thread holds its own share of the state, so it can finish its job and end its process
    // after the pool object is gone.
    std::thread(serve_slot, state_).detach();
  }
  lock.unlock();
  state_->ready.notify_one();
  return id;
}

// A job leaves the queue when a slot takes it, so finding the id here proves it has not started.
bool PicturePool::withdraw(JobId id) {
  std::lock_guard lock(state_->mutex);
  for (auto it = state_->queue.begin(); it != state_->queue.end(); ++it)
    if (it->id == id) {
      state_->queue.erase(it);
      return true;
    }
  return false;
}

PictureAnswer PicturePool::run(PictureJob job) {
  std::promise<PictureAnswer> promise;
  auto result = promise.get_future();
  // Capturing the promise by reference relies on get() waiting for this callback. The job's id is
  // dropped, so no one can withdraw it and leave get() waiting without an answer.
  submit(std::move(job), [&promise](std::exception_ptr error, PictureAnswer answer) {
    if (error)
      promise.set_exception(error);
    else
      promise.set_value(std::move(answer));
  });
  return result.get();
}

void PicturePool::shutdown() {
  std::deque<State::Pending> cancelled;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return;
    state_->stopped = true;
    // Only waiting jobs are taken; one already with a process is still answered by its slot, which
    // then sees stopped and leaves.
    cancelled.swap(state_->queue);
  }
  state_->ready.notify_all();
  const auto error = std::make_exception_ptr(JobCancelled("the picture pool is shut down"));
  for (auto& job : cancelled) job.done(error, {});
}

bool PicturePool::broken() const {
  std::lock_guard lock(state_->mutex);
  return state_->broken;
}

int PicturePool::processes() const { return state_->max; }

std::vector<pid_t> PicturePool::pids() const {
  std::lock_guard lock(state_->mutex);
  return {state_->pids.begin(), state_->pids.end()};
}

PictureAnswer run_picture_job_once(PictureJob job, std::optional<fs::path> program) {
  // The answer is complete before the pool is destroyed; its slot thread then ends the process in
  // the background.
  PicturePool pool(1, std::move(program));
  return pool.run(std::move(job));
}

}  // namespace ks_core::thumbs
