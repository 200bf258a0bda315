#pragma once
// The core's handle on a child process it started: poll, bounded waits,
// terminate and kill, and the forced ending (terminate, wait, kill, wait).
//
// The handle is the child's only reaper. Until it has collected the exit
// status the pid cannot be reused, so a signal sent through the handle never
// reaches a stranger; once collected, the handle sends nothing.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <sys/types.h>

namespace ks_core::ipc {

// Seconds.
inline constexpr double SOFT_KILL_TIMEOUT = 5.0;
inline constexpr double HARD_KILL_TIMEOUT = 5.0;

// One owned file descriptor; closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

class ChildProcess {
 public:
  // Takes a started child and a process descriptor of it (pidfd, owned);
  // `leads_group` when the child was made the leader of a process group of
  // its own before its program started.
  ChildProcess(pid_t pid, UniqueFd pidfd, bool leads_group = false);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child still running when its handle goes is killed and reaped, so that
  // nothing the core started outlives every hold on it.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Readable once the child has exited; for waiting on an event loop.
  int pidfd() const { return pidfd_.get(); }

  // The exit status once known without blocking: the exit code, or the
  // negated signal number of a child ended by a signal; -1 when another
  // waiter took the status.
  std::optional<int> poll();
  std::optional<int> returncode() const { return status_; }
  // Blocks at most `timeout` for the child to exit.
  std::optional<int> wait_for(std::chrono::duration<double> timeout);

  // To the child, or to its whole group when it leads one, while its exit
  // is not collected. Errors of the kernel (the child already gone among
  // them) are ignored.
  void terminate();
  void kill();
  // The same to the child's group after the child's exit too: the group
  // outlives its leader while a member lives, and the kernel gives its
  // number to no new process meanwhile. For a child that leads no group,
  // terminate() and kill().
  void terminate_group();
  void kill_group();
  bool leads_group() const { return leads_group_; }

 private:
  void signal(int number);
  void signal_group(int number);

  pid_t pid_;
  UniqueFd pidfd_;
  bool leads_group_ = false;
  std::optional<int> status_;
};

// Terminate, wait at most `soft`, kill, wait at most `hard`. Bounded,
// idempotent (a child already gone gets no signal) and best-effort. Blocks its
// thread: for a pool thread or a place where the child is known to be gone.
void force_kill_process(ChildProcess& process, double soft = SOFT_KILL_TIMEOUT, double hard = HARD_KILL_TIMEOUT);

// Waits on the calling coroutine's executor for the child to exit, for at
// most `timeout` seconds (none: without limit). Never blocks the loop.
boost::asio::awaitable<std::optional<int>> async_wait_exit(ChildProcess& process, std::optional<double> timeout);

// force_kill_process on the event loop, without blocking it.
boost::asio::awaitable<void> async_force_kill(ChildProcess& process, double soft = SOFT_KILL_TIMEOUT,
                                              double hard = HARD_KILL_TIMEOUT);

}  // namespace ks_core::ipc
