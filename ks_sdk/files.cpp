#include "ks_sdk/files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace ks_sdk {

namespace fs = std::filesystem;

void replace_file(const fs::path& target, std::string_view text, const ReplaceOptions& options) {
  if (options.make_folder && target.has_parent_path()) fs::create_directories(target.parent_path());
  const fs::path beside = target.string() + options.suffix;
  const auto fail = [&](const char* what, int error, bool remove) {
    if (remove) ::unlink(beside.c_str());
    throw fs::filesystem_error(what, beside, std::error_code(error, std::generic_category()));
  };
  const int fd = ::open(beside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, options.mode);
  if (fd < 0) fail("cannot write", errno, false);
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t put = ::write(fd, text.data() + written, text.size() - written);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) {
      const int error = errno;
      ::close(fd);
      fail("cannot write", error, true);
    }
    written += static_cast<std::size_t>(put);
  }
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    fail("cannot write", error, true);
  }
  if (::close(fd) != 0) fail("cannot write", errno, true);
  if (::rename(beside.c_str(), target.c_str()) != 0) fail("cannot move into place", errno, true);
}

}  // namespace ks_sdk
