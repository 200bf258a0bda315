#pragma once
// The executable's front door: one mode for the whole life of the process,
// chosen once from the command line.

#include <string>
#include <string_view>
#include <vector>

namespace ks_core {

inline constexpr std::string_view MCP = "--mcp";
inline constexpr int USAGE_ERROR = 2;

int main(std::vector<std::string> args);
int run_worker(const std::vector<std::string>& rest);
int run_shim(const std::vector<std::string>& rest);
int serve_from_arguments(const std::vector<std::string>& args);

}  // namespace ks_core
