#pragma once
// The one way this code base starts a child process: fork and exec on one
// long-lived thread, with exactly the descriptors and the environment the
// caller names. The core's worker and helper spawns and a worker's own
// browser host all come through here.
//
// The process handle is the child's only reaper. Until it has collected the
// exit status the pid cannot be reused, so a signal sent through the handle
// never reaches a stranger; once collected, the handle sends nothing.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "ks_sdk/unique_fd.hpp"

namespace ks_sdk {

class ChildProcess {
 public:
  // Takes a started child and a process descriptor of it (pidfd, owned);
  // `leads_group` when the child was made the leader of a process group of
  // its own before its program started.
  ChildProcess(pid_t pid, UniqueFd pidfd, bool leads_group = false);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child still running when its handle goes is killed and reaped, so that
  // nothing started here outlives every hold on it.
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

using Environment = std::map<std::string, std::string>;

// This process's environment as a map (entries without a name are left out).
Environment current_environment();

// What one standard stream of the child is: the null device, a pipe whose
// other end the caller gets, or this process's own stream.
enum class ChildStream { null, pipe, inherit };

struct ChildSpec {
  std::vector<std::string> command;  // program path first, never through a shell
  Environment environment;           // the child's whole environment, exactly
  ChildStream input = ChildStream::null;
  ChildStream output = ChildStream::null;
  ChildStream error = ChildStream::null;
  // Descriptors the child keeps, at the same numbers; every other one above
  // the standard streams is closed at exec.
  std::vector<int> keep;
  // SIGKILL when this process dies (asked from the one spawning thread, which
  // lives as long as the process); a child whose parent is already gone by
  // then leaves at once.
  bool parent_death_signal = true;
  // The child's working folder; this process's when none. A folder the
  // child cannot enter fails the start as a program that cannot be executed.
  std::optional<std::filesystem::path> cwd = std::nullopt;
  // The child leads a process group of its own, made before its program
  // starts, so that what it starts in turn can be signalled with it.
  bool own_group = false;
};

struct StartedChild {
  std::shared_ptr<ChildProcess> process;
  UniqueFd input;   // write end of the child's standard input, when a pipe
  UniqueFd output;  // read end of its standard output, when a pipe
  UniqueFd error;   // read end of its standard error, when a pipe
};

// Returns once the kernel has executed the program. Throws std::system_error
// when it cannot be executed (nothing of the spawn stays open), and
// std::invalid_argument for an empty command or a text holding NUL. Writes to
// a child that has gone cost a write error (EPIPE), never this process:
// SIGPIPE is ignored here from the first spawn on, and set back to its
// default in every child.
StartedChild start_child(const ChildSpec& spec);

// A pipe whose two ends are close-on-exec and above the standard streams:
// (read end, write end). A child gets an end only by naming it in `keep`.
std::pair<UniqueFd, UniqueFd> make_cloexec_pipe();

}  // namespace ks_sdk
