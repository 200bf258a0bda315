#pragma once
// The listen file `core-listen`: where a running core answers, for the MCP
// stdio shim to find it.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ks_core::mcp::listen {

inline constexpr std::string_view LISTEN_FILE_NAME = "core-listen";
// Where a core answers whose listen file names no host.
inline constexpr std::string_view DEFAULT_HOST = "127.0.0.1";

// The listen file is missing, unreadable or malformed, or names a host that
// is not a loopback address.
class NotListening : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Listening {
  long long port;
  long long pid;
  // The loopback address literal the core bound ("127.0.0.1", "::1", ...).
  std::string host = std::string(DEFAULT_HOST);
};

// Whether an address literal (IPv4, or IPv6 with or without a zone) is a
// loopback address; an IPv4-mapped 127.x counts. Resolves no name: throws
// std::invalid_argument for a text that is no address.
bool is_loopback(const std::string& literal);

std::filesystem::path listen_path(const std::filesystem::path& install_dir);

// Writes {"port": port, "pid": <this process>, "host": host} beside the
// target and renames it into place, so a reader never sees half of it.
// `host` is the address literal the server bound. System errors reach the caller.
void announce(const std::filesystem::path& install_dir, int port, std::string_view host = DEFAULT_HOST);

// Removes the file only while it names this process; every failure ends quietly.
void withdraw(const std::filesystem::path& install_dir);

// The port and pid as integers (a number with a fraction is cut toward zero,
// true and false are 1 and 0, a text of a decimal integer is read), and the
// host: a loopback address literal, DEFAULT_HOST when the file names none.
// Throws NotListening.
Listening read_listening(const std::filesystem::path& install_dir);

}  // namespace ks_core::mcp::listen
