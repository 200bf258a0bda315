/*
 * Starts the core's child processes through ks_sdk::start_child: general ones from a caller's
 * options, and plugin workers joined to the core by two frame pipes. A worker is first asked of
 * WorkerTemplate and started from scratch when that returns nothing; both routes use the same
 * built environment, with the tools folder put ahead on PATH. UniqueFd holds the pipe ends
 * throughout, so an exception on the way closes them.
 */
#include "ks_core/ipc/spawn.hpp"
#include "ks_sdk/engine.hpp"

#include "ks_core/frozen.hpp"
#include "ks_core/ipc/worker_template.hpp"
#include "ks_sdk/protocol.hpp"

#include <stdexcept>

namespace ks_core::ipc {
namespace fs = std::filesystem;

Environment process_environment() { return ks_sdk::current_environment(); }

namespace {

// The core's children get the core's environment, then the caller's
// additions, then the worker's encoding and the tools folder on PATH.
Environment build_environment(const Environment* env_extra) {
  Environment env = process_environment();
  // Only the engine store names the archives a worker imports first: a value
  // the core inherited could put code nothing checked ahead of every plugin's.
  env.erase(ks_sdk::ENGINE_PATHS_ENV);
  // Runs after the erase above, so a value the caller itself passes under that name does reach the
  // child.
  if (env_extra != nullptr)
    for (const auto& [name, value] : *env_extra) env.insert_or_assign(name, value);
  env["PYTHONIOENCODING"] = "utf-8";
  const auto path = env.find("PATH");
  env["PATH"] = with_bundled_tools(path == env.end() ? std::string() : path->second, bundled_tools_dir());
  return env;
}

}  // namespace

// No additions are needed here: each copy replaces this environment with the one its own request
// carries.
void start_worker_template() { WorkerTemplate::instance().start(build_environment(nullptr)); }

SpawnedProcess spawn_process(const SpawnOptions& options) {
  if (options.command.empty()) throw std::invalid_argument("spawn_process needs a program to start");
  ks_sdk::ChildSpec spec;
  spec.command = options.command;
  spec.environment = options.environment ? *options.environment : build_environment(options.env_extra);
  const auto captured = options.capture_output ? ks_sdk::ChildStream::pipe : ks_sdk::ChildStream::null;
  spec.output = captured;
  spec.error = captured;
  spec.keep = options.keep;
  spec.parent_death_signal = options.parent_death_signal;
  spec.cwd = options.cwd;
  spec.own_group = options.own_group;
  auto child = ks_sdk::start_child(spec);
  return SpawnedProcess{std::move(child.process), std::move(child.output), std::move(child.error)};
}

std::optional<fs::path> bundled_tools_dir() {
  std::error_code error;
  fs::path tools = frozen::dist_dir() / "bin";
  // With the error_code overload, a folder that is missing or cannot be examined counts as no
  // tools instead of throwing.
  if (fs::is_directory(tools, error)) return tools;
  return std::nullopt;
}

// Splits the value at colons and rebuilds it behind the tools folder: with tools /t, "/a::/t:/b"
// gives /a, /t, /b and so "/t:/a:/b".
std::string with_bundled_tools(const std::string& path_value, const std::optional<fs::path>& tools) {
  if (!tools) return path_value;
  const std::string entry = tools->string();
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start <= path_value.size()) {
    const auto colon = path_value.find(':', start);
    const auto end = colon == std::string::npos ? path_value.size() : colon;
    if (end > start) entries.push_back(path_value.substr(start, end - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  // Empty entries go only when the list is rebuilt; here the text is returned as it came.
  if (!entries.empty() && entries.front() == entry) return path_value;
  std::string result = entry;
  for (const auto& entry_text : entries)
    if (entry_text != entry) result += ":" + entry_text;
  return result;
}

std::vector<std::string> python_worker_command(const fs::path& script, std::optional<fs::path> program) {
  const fs::path self = program ? *program : frozen::executable();
  // WorkerTemplate compares the first two items with its own program and RUN_WORKER, so a command
  // for another program starts from scratch.
  return {self.string(), std::string(frozen::RUN_WORKER), script.string()};
}

WorkerProcess spawn_worker(const std::vector<std::string>& command, const Environment* env_extra,
                           bool capture_output) {
  if (command.empty()) throw std::invalid_argument("spawn_worker needs a program to start");
  auto [to_child_r, to_child_w] = make_cloexec_pipe();
  auto [from_child_r, from_child_w] = make_cloexec_pipe();
  ks_sdk::ChildSpec spec;
  spec.command = command;
  spec.environment = build_environment(env_extra);
  // The two descriptors are only lent: if the template declines, both are still open for the start
  // below. The environment has no pipe names yet, since a copy adds its own for descriptors 3 and
  // 4.
  if (auto warm = WorkerTemplate::instance().start_worker(command, spec.environment, capture_output,
                                                          to_child_r.get(), from_child_w.get())) {
    to_child_r.reset();
    from_child_w.reset();
    return WorkerProcess{std::move(warm->process), std::move(to_child_w), std::move(from_child_r),
                         std::move(warm->output), std::move(warm->error)};
  }
  // Kept descriptors have the same numbers in the child, so the core's numbers can be passed as
  // text: read end 11 becomes "11".
  spec.environment[std::string(ks_sdk::KS_IPC_READ_FD_ENV)] = std::to_string(to_child_r.get());
  spec.environment[std::string(ks_sdk::KS_IPC_WRITE_FD_ENV)] = std::to_string(from_child_w.get());
  const auto captured = capture_output ? ks_sdk::ChildStream::pipe : ks_sdk::ChildStream::null;
  spec.output = captured;
  spec.error = captured;
  spec.keep = {to_child_r.get(), from_child_w.get()};
  auto child = ks_sdk::start_child(spec);
  // The core keeps none of the child's ends: the worker sees end of input
  // when the core closes `writer`, the core end of output when it exits.
  to_child_r.reset();
  from_child_w.reset();
  return WorkerProcess{std::move(child.process), std::move(to_child_w), std::move(from_child_r),
                       std::move(child.output), std::move(child.error)};
}

}  // namespace ks_core::ipc
