#pragma once
// Writing this core's shim command into an AI app's own settings file
// (Claude Desktop, Codex, OpenCode), the way a careful person would: nothing
// else in the file changes, what was there is kept beside it, and a file that
// cannot be understood is left alone and reported.

#include <array>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ks_sdk/json.hpp"

namespace ks_core::mcp::client_config {

inline constexpr std::string_view SERVER = "kestrin";
inline constexpr std::string_view BACKUP_SUFFIX = ".before-kestrin";
inline constexpr std::string_view CLAUDE_DESKTOP = "claude-desktop";
inline constexpr std::string_view CODEX = "codex";
inline constexpr std::string_view OPENCODE = "opencode";
inline constexpr std::array<std::string_view, 3> CLIENTS = {CLAUDE_DESKTOP, CODEX, OPENCODE};
// The header line of Codex's table for this core.
inline constexpr std::string_view TOML_TABLE = "[mcp_servers.kestrin]";

// The person's folders, so that a test never reaches the real ones.
struct Folders {
  std::filesystem::path home;
  std::filesystem::path roaming;
  std::filesystem::path local;
  bool operator==(const Folders&) const = default;

  // From KS_CLIENT_HOME when set and not empty (home, and its AppData/Roaming
  // and AppData/Local); else the user's home, APPDATA and LOCALAPPDATA. Reads
  // the environment at each call; throws std::runtime_error when no home
  // folder can be found.
  static Folders here();
};

// What add_server did.
struct Added {
  std::filesystem::path file;  // as located, links not followed
  bool changed = false;
  std::optional<std::filesystem::path> backup;
};

// The app's file was not changed. `code` is the word the interface translates.
class ClientConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  virtual std::string_view code() const noexcept { return "FAILED"; }
};
class AppNotFound : public ClientConfigError {
 public:
  using ClientConfigError::ClientConfigError;
  std::string_view code() const noexcept override { return "APP_NOT_FOUND"; }
};
class ConfigUnreadable : public ClientConfigError {
 public:
  using ClientConfigError::ClientConfigError;
  std::string_view code() const noexcept override { return "CONFIG_UNREADABLE"; }
};
class ConfigUnwritable : public ClientConfigError {
 public:
  using ClientConfigError::ClientConfigError;
  std::string_view code() const noexcept override { return "CONFIG_UNWRITABLE"; }
};

// Puts the entry "kestrin" starting `command` with `args` into the settings
// file of the app `client` (one of CLIENTS), with a backup of what was there.
// `platform` is the word of os_name. Blocking file work; writes of one file
// by this process are serialised. Throws the errors above, or
// std::invalid_argument for a word not in CLIENTS.
Added add_server(std::string_view client, const std::string& command, const std::vector<std::string>& args,
                 const Folders& folders, std::string_view platform);

// The editors: the file's whole text (byte-order mark already removed) to the
// whole new text, or `text` itself when the entry already says what it
// should. Throw ConfigUnreadable.
std::string with_json_entry(std::string_view text, const ks_sdk::Json& server, std::string_view section = "mcpServers");
std::string with_toml_table(std::string_view text, const std::string& command, const std::vector<std::string>& args);
// `text` with the entry's table lines swapped for `table`.
std::string toml_table_replaced(std::string_view text, std::string_view table);
// The word as a TOML basic string, quotation marks included.
std::string toml_string(std::string_view word);

}  // namespace ks_core::mcp::client_config
