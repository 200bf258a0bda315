#pragma once
// What both ends of an AI app's connection need: the command the app is told
// to start, the word for this machine's system, the header by which the
// stdio shim names the app to the core, and the largest message the core
// takes. Light on purpose: the shim loads it while the app waits for its
// first answer.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ks_sdk/json.hpp"

namespace ks_core::mcp {

inline constexpr std::string_view CLIENT_HEADER = "X-KS-MCP-Client";
// The largest body the MCP route takes; exactly this many bytes are taken.
// The stdio shim holds its messages to the same bound.
inline constexpr std::size_t BODY_LIMIT = 4194304;

// The header's value for an app's "name version": its UTF-8 bytes, letters,
// digits, space and @()+,./:;_-~ as they are, every other byte as %XX (upper
// case), so any name fits in one header line.
std::string client_header_value(std::string_view name);

// The app's name as the core reads the header: each %XX (either case) one
// byte, any other "%" as it stands, the bytes read as UTF-8 with U+FFFD for
// what is malformed, white space removed at both ends.
std::string client_from_header(std::string_view value);

// "windows", "macos", "linux", or another system's own name in lower case.
std::string os_name();
// The same word for a system name as uname reports it ("Windows" on Windows).
std::string os_word(std::string_view system_name);

// What an AI app is told to start: a program and its arguments, nothing else
// (no token, port, folder or environment: the shim finds those itself).
struct ShimCommand {
  std::string command;
  std::vector<std::string> args;
  // {"command": ..., "args": [...]}
  ks_sdk::Json to_dict() const;
};

// [executable, "--mcp", "--install-dir", install_dir], paths as given. This
// build has no interpreter-run form, so `frozen` changes nothing: a build
// tree's ks-core is started the same way as an installed one.
ShimCommand shim_command(const std::filesystem::path& install_dir, bool frozen,
                         const std::filesystem::path& executable);

}  // namespace ks_core::mcp
