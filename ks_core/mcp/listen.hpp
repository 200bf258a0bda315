#pragma once
// The listen file `core-listen`: where a running core answers, for the MCP
// stdio shim to find it.

#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace ks_core::mcp::listen {

inline constexpr std::string_view LISTEN_FILE_NAME = "core-listen";

// The listen file is missing, unreadable or malformed.
class NotListening : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Listening {
  int port;
  long pid;
};

std::filesystem::path listen_path(const std::filesystem::path& install_dir);

// Writes {"port": port, "pid": <this process>} beside the target and renames
// it into place, so a reader never sees half of it. System errors reach the caller.
void announce(const std::filesystem::path& install_dir, int port);

// Removes the file only while it names this process; every failure ends quietly.
void withdraw(const std::filesystem::path& install_dir);

// Throws NotListening.
Listening read_listening(const std::filesystem::path& install_dir);

}  // namespace ks_core::mcp::listen
