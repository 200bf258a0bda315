#include "ks_core/mcp/listen.hpp"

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
  const fs::path part = target.string() + "." + std::to_string(::getpid()) + ".part";
  const std::string text = ks_sdk::write_json_python(ks_sdk::Json{{"port", port}, {"pid", ::getpid()}});
  const auto fail = [&](const char* what, int error) {
    ::unlink(part.c_str());
    throw fs::filesystem_error(what, part, std::error_code(error, std::generic_category()));
  };
  // Owner-only like every state file of the install directory.
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
  if (fd < 0) throw fs::filesystem_error("cannot write the listen file", part, std::error_code(errno, std::generic_category()));
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t put = ::write(fd, text.data() + written, text.size() - written);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) {
      const int error = errno;
      ::close(fd);
      fail("cannot write the listen file", error);
    }
    written += static_cast<std::size_t>(put);
  }
  if (::close(fd) != 0) fail("cannot write the listen file", errno);
  if (::rename(part.c_str(), target.c_str()) != 0) fail("cannot move the listen file into place", errno);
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
