#include "ks_core/main.hpp"

#include "ks_core/api/host/server.hpp"
#include "ks_core/engines/pack.hpp"
#include "ks_core/frozen.hpp"
#include "ks_core/holder.hpp"
#include "ks_core/ipc/worker_template.hpp"
#include "ks_core/logs.hpp"
#include "ks_core/mcp/shim.hpp"
#include "ks_core/parent.hpp"
#include "ks_core/storage/secretbox.hpp"
#include "ks_sdk/transfer/desk.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <optional>
#include <system_error>
#include <variant>

namespace ks_core {
namespace fs = std::filesystem;

namespace {

// CLI11 parses the reversed vector of arguments after the program name.
std::vector<std::string> for_cli(const std::vector<std::string>& args) {
  return {args.rbegin(), args.rend()};
}

// Runs the parser; on refusal prints usage and complaint on stderr (status 2),
// on -h/--help the help on stdout (status 0). Returns nullopt to go on.
std::optional<int> parse(CLI::App& app, const std::vector<std::string>& args) {
  auto reversed = for_cli(args);
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& error) {
    std::cerr << "usage: " << app.get_name() << " [options]\n"
              << app.get_name() << ": error: " << error.what() << "\n";
    return USAGE_ERROR;
  }
  return std::nullopt;
}

}  // namespace

int main(std::vector<std::string> args) {
  if (!args.empty() && args.front() == frozen::RUN_WORKER) return run_worker({args.begin() + 1, args.end()});
  if (!args.empty() && args.front() == ipc::WORKER_TEMPLATE)
    return run_worker_template({args.begin() + 1, args.end()});
  if (!args.empty() && args.front() == frozen::PACK_ENGINE)
    return engines::pack::main({args.begin() + 1, args.end()});
  if (std::find(args.begin(), args.end(), MCP) != args.end()) {
    std::vector<std::string> rest;
    std::copy_if(args.begin(), args.end(), std::back_inserter(rest), [](const std::string& a) { return a != MCP; });
    return run_shim(rest);
  }
  return serve_from_arguments(args);
}

int run_worker(const std::vector<std::string>& rest) {
  if (rest.empty()) {
    std::cerr << frozen::RUN_WORKER << " needs the path of a worker script\n";
    return USAGE_ERROR;
  }
  const auto script = frozen::worker_script(rest.front());
  if (!script) {
    frozen::say_no_such_script(rest.front());
    return USAGE_ERROR;
  }
  // As the template's copies do: the worker has one thread yet.
  ks_sdk::transfer::make_room_for_descriptors();
  return frozen::run_script(*script, {rest.begin() + 1, rest.end()});
}

int run_worker_template(const std::vector<std::string>& rest) {
  int socket = -1;
  if (!rest.empty()) {
    const auto& text = rest.front();
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), socket);
    if (error != std::errc() || end != text.data() + text.size()) socket = -1;
  }
  if (socket < 3) {
    std::cerr << ipc::WORKER_TEMPLATE << " needs the descriptor of the core's socket\n";
    return USAGE_ERROR;
  }
  return ipc::serve_worker_template(socket);
}

int run_shim(const std::vector<std::string>& rest) {
  CLI::App app("MCP stdio shim for Kestrin", "ks-core --mcp");
  std::string install_dir;
  app.add_option("--install-dir", install_dir, "the installation whose core to reach")->required();
  if (auto status = parse(app, rest)) return *status;
  return mcp::shim::run(api::resolved_install_dir(install_dir));
}

std::variant<int, ServeCommand> read_serve_command(const std::vector<std::string>& args) {
  CLI::App app("Kestrin core", "ks-core");
  ServeCommand command;
  api::ServeOptions& options = command.options;
  std::string install_dir, portable_root, spa_dir;
  app.add_option("--install-dir", install_dir, "where the core database and the access token live")->required();
  auto* portable = app.add_option("--portable-root", portable_root,
                                  "the folder a portable installation moves by; destinations inside it are stored "
                                  "relative to it");
  auto* spa = app.add_option("--spa-dir", spa_dir, "built frontend to serve; omit in development, where Vite serves it");
  app.add_option("--host", options.host, "loopback only until authentication exists");
  app.add_option("--port", options.port);
  app.add_option("--log-level", command.log_level);
  app.add_flag("--exit-with-parent", options.exit_with_parent,
               "stop when the process that started the core goes away; needs a pipe on stdin, which it holds");
  app.add_option("--health-tag", options.health_tag,
                 "answer /health with this word, so whoever started the core can tell its answer from another "
                 "core's");
  app.add_flag(std::string(storage::NEW_SECRET_KEY_OPTION), options.new_secret_key,
               "when secret.key is missing: drop the values it protected, which nothing opens any more, and make "
               "a new key; with the key there, nothing changes");
  if (auto status = parse(app, args)) return *status;

  options.install_dir = install_dir;
  // A path given empty is still given: an empty portable root is the working
  // directory, and an empty interface folder is one that is not there.
  if (portable->count() > 0) options.portable_root = fs::path(portable_root);
  if (spa->count() > 0) options.spa_dir = fs::path(spa_dir);
  return command;
}

int serve_from_arguments(const std::vector<std::string>& args) {
  auto read = read_serve_command(args);
  if (const int* status = std::get_if<int>(&read)) return *status;
  ServeCommand& command = std::get<ServeCommand>(read);
  const api::ServeOptions& options = command.options;
  const std::string& log_level = command.log_level;

  // Before anything of the installation is read or written, its log
  // included: a second core on it must leave the first one's queue, rows
  // and files as they are. And before that, the standard descriptors a
  // parent left closed are held, so that the lock, the log or a database
  // never sits where a standard stream is looked for.
  // One expansion of the folder for all the core keeps there: the lock, the
  // log, the listen file and the databases (the banner names it as given).
  fs::path install_dir;
  std::optional<holder::InstallLock> held;
  try {
    command.options.stdin_closed = parent::fill_standard_descriptors();
    install_dir = api::resolved_install_dir(options.install_dir);
    held.emplace(install_dir);
  } catch (const std::exception& error) {
    std::cerr << "ks-core: " << error.what() << "\n";
    return 1;
  }

  // A peer that hangs up mid-answer must cost one write error, not the process.
  std::signal(SIGPIPE, SIG_IGN);

  fs::path log_file;
  try {
    log_file = logs::configure(install_dir, log_level);
    // The HTTP server's own lines (listening, access, stopping) are written
    // whatever --log-level says, and its debug lines never.
    for (const char* name : SERVER_LOGGERS) logs::set_logger_level(name, "INFO");
  } catch (const std::exception& error) {
    std::cerr << "ks-core: " << error.what() << "\n";
    return 1;
  }
  auto log = logs::logger("ks_core.__main__");
  log->info("core log in {}", log_file.string());
  try {
    api::serve(options);
  } catch (const std::exception& error) {
    log->error("the core stopped on an unhandled error: {}", error.what());
    log->flush();
    return 1;
  }
  return 0;
}

}  // namespace ks_core
