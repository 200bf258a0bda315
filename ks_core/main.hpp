#pragma once
// The executable's front door: one mode for the whole life of the process,
// chosen once from the command line.

#include "ks_core/api/host/server.hpp"

#include <array>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ks_core {

inline constexpr std::string_view MCP = "--mcp";
inline constexpr int USAGE_ERROR = 2;

int main(std::vector<std::string> args);
int run_worker(const std::vector<std::string>& rest);
// The worker template: `--worker-template <socket>`.
int run_worker_template(const std::vector<std::string>& rest);
int run_shim(const std::vector<std::string>& rest);
int serve_from_arguments(const std::vector<std::string>& args);

// The loggers of the HTTP server itself, held at info in serving mode.
inline constexpr std::array<const char*, 2> SERVER_LOGGERS = {"ks_core.api.server", "ks_core.api.access"};

// What the serving mode's command line asks for.
struct ServeCommand {
  api::ServeOptions options;
  std::string log_level = "INFO";
};
// The serving mode's command line read, or the status to end with when it is
// refused (2, with usage on standard error) or asks for help (0).
std::variant<int, ServeCommand> read_serve_command(const std::vector<std::string>& args);

}  // namespace ks_core
