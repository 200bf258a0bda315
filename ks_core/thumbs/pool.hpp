#pragma once
// The picture pool: at most N processes of this same executable in its
// hidden mode THUMB_WORKER, each decoding one job at a time, so that a huge
// or hostile picture costs a pool process and never the core.
//
// Each process gets its request pipe, its answer pipe and the read end of one
// liveness pipe whose write end only the core holds (close-on-exec, so no
// other child inherits it): when the core dies the read end reports end of
// file and the process leaves with status 0 (die_with_parent).
//
// Jobs wait in the core's own queue, so one not yet started can be withdrawn.
// A process that dies breaks the pool: its job and every waiting and later
// job fail with BrokenPool. Shutdown cancels waiting jobs and does not wait.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace ks_core::thumbs {

namespace fs = std::filesystem;

inline constexpr std::string_view THUMB_WORKER = "--thumb-worker";
// The most bytes one frame of a job carries either way.
inline constexpr std::uint64_t MAX_JOB_BYTES = 268435456;

// A pool process died (or could not start): the pool takes no more jobs.
class BrokenPool : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The job was withdrawn or the pool shut down before it started.
class JobCancelled : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class JobKind { thumb, frame, cover };

// Plain values in: a path for a thumbnail, bytes for a frame or a cover.
struct PictureJob {
  JobKind kind = JobKind::thumb;
  fs::path path;
  std::string bytes;
  int size = 512;
  int quality = 80;
};

// Plain values out: WebP bytes and, for a thumbnail, the upright stored size;
// or no picture and why.
struct PictureAnswer {
  std::optional<std::string> data;
  int width = 0;
  int height = 0;
  std::string error;
};

// The command that starts one pool process with the three descriptors.
std::vector<std::string> thumb_worker_command(int requests, int answers, int liveness,
                                              std::optional<fs::path> program = std::nullopt);

// The pool process's whole life, from app/main.cpp after the packaged
// start-up; `args` follow THUMB_WORKER. Returns the exit status (2 when
// started without its pipes).
int thumb_worker_main(const std::vector<std::string>& args);

class PicturePool {
 public:
  using JobId = std::uint64_t;
  using Done = std::function<void(std::exception_ptr, PictureAnswer)>;

  // Starts nothing; the first job starts the first process. `program`
  // defaults to frozen::executable().
  explicit PicturePool(int processes, std::optional<fs::path> program = std::nullopt);
  PicturePool(const PicturePool&) = delete;
  PicturePool& operator=(const PicturePool&) = delete;
  // Shuts down without waiting.
  ~PicturePool();

  // Thread-safe. `done` runs on a pool thread (or at once, on the caller's
  // thread, for a broken or shut pool) with BrokenPool, JobCancelled or the answer.
  JobId submit(PictureJob job, Done done);
  // Removes a job that has not started; its `done` is never called. False
  // when it started or finished already.
  bool withdraw(JobId id);
  // Blocks the calling thread for the answer; throws BrokenPool or JobCancelled.
  PictureAnswer run(PictureJob job);
  // Waiting jobs fail with JobCancelled; each process ends once its running
  // job is answered. Does not wait. Idempotent.
  void shutdown();

  bool broken() const;
  int processes() const;
  // The pool processes alive now (for tests and diagnostics).
  std::vector<pid_t> pids() const;

  // Awaitable form: completes on the awaiting coroutine's executor. A
  // cancellation of the await withdraws the job when it has not started
  // (operation_aborted), and otherwise drops its answer.
  template <class Token>
  auto async_run(PictureJob job, Token&& token) {
    return boost::asio::async_initiate<Token, void(std::exception_ptr, PictureAnswer)>(
        [this](auto handler, PictureJob job) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          auto executor = boost::asio::get_associated_executor(handler);
          using Handler = decltype(handler);
          struct Shared {
            std::mutex mutex;
            std::optional<Handler> pending;
          };
          auto shared = std::make_shared<Shared>();
          shared->pending.emplace(std::move(handler));
          auto finish = [shared, executor](std::exception_ptr error, PictureAnswer answer) {
            std::optional<Handler> taken;
            {
              std::lock_guard lock(shared->mutex);
              if (!shared->pending) return;
              taken.emplace(std::move(*shared->pending));
              shared->pending.reset();
            }
            boost::asio::post(executor, [h = std::move(*taken), error, answer = std::move(answer)]() mutable {
              std::move(h)(error, std::move(answer));
            });
          };
          const JobId id = submit(std::move(job), finish);
          if (slot.is_connected())
            slot.assign([this, id, finish](boost::asio::cancellation_type) {
              withdraw(id);
              finish(std::make_exception_ptr(JobCancelled("the job was abandoned")), PictureAnswer{});
            });
        },
        token, std::move(job));
  }

  // Shared with the threads that serve the processes, which outlive a shutdown.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

// One job in a process of its own, started for it and ended after it: for
// the rare decode that has no pool at hand (a cover). Blocking.
PictureAnswer run_picture_job_once(PictureJob job, std::optional<fs::path> program = std::nullopt);

}  // namespace ks_core::thumbs
