#include "ks_core/holder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "ks_sdk/files.hpp"

namespace ks_core::holder {
namespace fs = std::filesystem;

namespace {

flock whole_file(short type) {
  flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return lock;
}

[[noreturn]] void fail(const std::string& what, const fs::path& file) {
  throw std::system_error(errno, std::generic_category(), what + " " + file.string());
}

}  // namespace

InstallationInUse::InstallationInUse(const fs::path& install_dir, long holder_pid)
    : std::runtime_error("the installation " + install_dir.string() + " is served by another core" +
                         (holder_pid > 0 ? " (process " + std::to_string(holder_pid) + ")" : std::string()) +
                         "; this one stops without touching it"),
      holder_pid_(holder_pid) {}

InstallLock::InstallLock(const fs::path& install_dir) {
  ks_sdk::create_private_folders(install_dir);
  const fs::path file = install_dir / std::string(LOCK_FILE_NAME);
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) fail("cannot open the lock file", file);
  flock wanted = whole_file(F_WRLCK);
  if (::fcntl(fd_, F_SETLK, &wanted) == 0) {
    // For a person who looks: a second core asks the kernel, so a write
    // that fails costs nothing.
    const std::string pid = std::to_string(::getpid()) + "\n";
    [[maybe_unused]] const bool noted =
        ::ftruncate(fd_, 0) == 0 && ::pwrite(fd_, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size());
    return;
  }
  const int error = errno;
  if (error != EACCES && error != EAGAIN) {
    ::close(fd_);
    errno = error;
    fail("cannot lock", file);
  }
  flock held = whole_file(F_WRLCK);
  long holder = 0;
  if (::fcntl(fd_, F_GETLK, &held) == 0 && held.l_type != F_UNLCK) holder = held.l_pid;
  ::close(fd_);
  fd_ = -1;
  throw InstallationInUse(install_dir, holder);
}

InstallLock::~InstallLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace ks_core::holder
