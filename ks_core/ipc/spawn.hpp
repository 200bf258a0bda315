#pragma once
// Starting a plugin worker: two anonymous frame pipes named in its
// environment, its standard streams captured, and exactly those descriptors
// inherited.

#include "ks_core/ipc/process.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ks_core::ipc {

// A spawned worker and the core's ends of its pipes. The session owns it.
struct WorkerProcess {
  std::shared_ptr<ChildProcess> process;
  UniqueFd writer;  // core -> worker frames; closing it gives the worker end of input
  UniqueFd reader;  // worker -> core frames
  UniqueFd stdout_pipe;  // captured standard output, when captured
  UniqueFd stderr_pipe;  // captured standard error, when captured

  pid_t pid() const { return process->pid(); }
};

using ks_sdk::Environment;

// The core's own environment as it stands now.
Environment process_environment();

// Starts `command` (program path first, never through a shell) and returns as
// soon as the kernel has started it; it does not wait for the handshake.
// The child's environment: the core's, then `env_extra`, then
// PYTHONIOENCODING=utf-8, then PATH with the tools folder first, then the pipe
// variables. Standard input is the null device; standard output and error
// are pipes when `capture_output` (the caller must read both from now on),
// else the null device. Every other descriptor of the core is closed in the
// child at exec. The child gets SIGKILL when the core dies (asked from the one
// spawning thread, which lives as long as the core) and leaves at once if the
// core is already gone by then. A program that cannot be executed makes this
// throw std::system_error, and nothing of the spawn stays open.
//
// A worker of this executable comes from the worker template when one is
// ready (worker_template.hpp): the same child, environment and descriptors,
// without the start from scratch.
WorkerProcess spawn_worker(const std::vector<std::string>& command, const Environment* env_extra = nullptr,
                           bool capture_output = true);

// Starts the worker template with a worker's environment, unless one runs.
void start_worker_template();

// A child started with exactly the descriptors it is to keep, for children
// that are not plugin workers (picture decoders, ffmpeg, the engine check).
// The same spawning thread (ks_sdk::start_child) and close-on-exec rule as
// spawn_worker, and its environment unless `environment` is given.
struct SpawnOptions {
  std::vector<std::string> command;  // program path first, never through a shell
  const Environment* env_extra = nullptr;
  // The child's whole environment, exactly as given: nothing of the core's is
  // added and `env_extra` is not read.
  std::optional<Environment> environment = std::nullopt;
  // The child's working folder; the core's when none. A folder the child
  // cannot enter fails the spawn as a program that cannot be executed does.
  std::optional<std::filesystem::path> cwd = std::nullopt;
  // The child leads a process group of its own, made before its program
  // starts, so that what it starts in turn can be signalled with it
  // (ChildProcess::kill_group).
  // Descriptors of the core the child keeps, at the same numbers; every other
  // one above the standard streams is closed at exec.
  std::vector<int> keep;
  // Standard output and error as pipes (the caller must read both), else the
  // null device. Standard input is always the null device.
  bool capture_output = false;
  // SIGKILL when the core dies. A child that watches the core by other means
  // (and must leave with status 0) does without.
  bool parent_death_signal = true;
  bool own_group = false;
};

struct SpawnedProcess {
  std::shared_ptr<ChildProcess> process;
  UniqueFd stdout_pipe;
  UniqueFd stderr_pipe;
};

// A pipe whose two ends are close-on-exec and above the standard streams:
// (read end, write end). A child gets an end only by naming it in `keep`.
using ks_sdk::make_cloexec_pipe;

// Throws std::system_error when the program cannot be executed, and
// std::invalid_argument for an empty command or an argument holding NUL.
SpawnedProcess spawn_process(const SpawnOptions& options);

// The command that runs a plugin's worker script through this executable's
// worker mode: {program, "--run-worker", script}. `program` defaults to
// frozen::executable().
std::vector<std::string> python_worker_command(const std::filesystem::path& script,
                                               std::optional<std::filesystem::path> program = std::nullopt);

// The tools folder `bin` beside the executable, when it is an existing folder.
std::optional<std::filesystem::path> bundled_tools_dir();

// `path_value` with `tools` first (once); empty entries are dropped. With no
// tools folder, or the folder already first, the value comes back unchanged.
std::string with_bundled_tools(const std::string& path_value, const std::optional<std::filesystem::path>& tools);

}  // namespace ks_core::ipc
