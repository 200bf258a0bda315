#include "ks_core/mcp/listen.hpp"

#include "ks_sdk/files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <fstream>
#include <sstream>
#include <system_error>
#include <unistd.h>

#include "ks_sdk/json.hpp"

namespace ks_core::mcp::listen {
namespace fs = std::filesystem;

fs::path listen_path(const fs::path& install_dir) { return install_dir / LISTEN_FILE_NAME; }

void announce(const fs::path& install_dir, int port) {
  const fs::path target = listen_path(install_dir);
  const std::string text = ks_sdk::write_json_python(ks_sdk::Json{{"port", port}, {"pid", ::getpid()}});
  // A name of this process's own beside the file, so two cores starting at
  // once never write into each other's half-written file.
  ks_sdk::replace_file(target, text, {.suffix = "." + std::to_string(::getpid()) + ".part", .make_folder = false});
}

Listening read_listening(const fs::path& install_dir) {
  std::ifstream in(listen_path(install_dir), std::ios::binary);
  if (!in) throw NotListening("no listen file in " + install_dir.string());
  std::stringstream text;
  text << in.rdbuf();
  try {
    const auto value = ks_sdk::read_json(text.str());
    if (!value.is_object() || !value.contains("port") || !value.contains("pid") ||
        !value["port"].is_number_integer() || !value["pid"].is_number_integer()) {
      throw NotListening("the listen file holds no port and pid");
    }
    return {value["port"].get<int>(), value["pid"].get<long>()};
  } catch (const ks_sdk::JsonError& error) {
    throw NotListening(std::string("the listen file is not JSON: ") + error.what());
  } catch (const ks_sdk::Json::exception& error) {
    throw NotListening(std::string("the listen file holds no port and pid: ") + error.what());
  }
}

void withdraw(const fs::path& install_dir) {
  try {
    if (read_listening(install_dir).pid != ::getpid()) return;
  } catch (const NotListening&) {
    return;
  }
  std::error_code ignored;
  fs::remove(listen_path(install_dir), ignored);
}

}  // namespace ks_core::mcp::listen
