#pragma once
// What the check child that packs an engine copy shares with the core: the
// request the core writes for it, the command that starts it, the exit code
// of a refusal and the archive it leaves behind.

#include <filesystem>
#include <string>
#include <vector>

namespace ks_core::engines {

// The one archive an install folder holds, which workers import from.
inline constexpr const char* ARCHIVE_NAME = "engine.zip";

// The child's exit code for an engine refused on its merits; its refusal is
// then the last line of its standard output: {"kind": ..., "reason": ...},
// the kind one of "wheel", "deps", "import" and "version".
inline constexpr int REFUSED = 3;

// What the core asks of one check.
struct Request {
  // The downloaded wheel.
  std::filesystem::path wheel;
  // The install folder the child creates and packs into; must not exist yet.
  std::filesystem::path out;
  // The plugin's own folder, whose libs the engine must do with.
  std::filesystem::path plugin_dir;
  std::string package;
  std::string version;
  std::vector<std::string> extras;

  // Replaces the file at `path` with the request as one line of JSON:
  // "wheel", "out", "plugin_dir", "package", "version", "extras", in that
  // order, ", " and ": " between, non-ASCII escaped. Throws
  // std::filesystem::filesystem_error when it cannot be written.
  void write(const std::filesystem::path& path) const;
};

// The command line of one check: this executable, "--pack-engine" and the
// request file. Throws std::runtime_error when the executable cannot be told.
std::vector<std::string> pack_engine_command(const std::filesystem::path& request_path);

namespace pack {

// The check child, given the arguments that followed "--pack-engine":
// exactly one, the path of a request file. Returns 2 with a line on standard
// error when called wrongly, REFUSED after its refusal line, 1 for an error
// that escaped. Once the engine's code has run it does not return: it leaves
// through _exit with that status, or 0 for a taken engine.
int main(const std::vector<std::string>& argv);

}  // namespace pack

}  // namespace ks_core::engines
