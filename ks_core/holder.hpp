#pragma once
// One installation, one core: a serving core holds an exclusive lock on a
// file in its install directory for as long as it lives. The kernel lets go
// of it when the process ends, however it ends, so a core that was killed
// never stands in the way of the next one.

#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace ks_core::holder {

inline constexpr std::string_view LOCK_FILE_NAME = "core.lock";

// Another process holds the installation's lock.
class InstallationInUse : public std::runtime_error {
 public:
  InstallationInUse(const std::filesystem::path& install_dir, long holder_pid);
  long holder_pid() const { return holder_pid_; }

 private:
  long holder_pid_;
};

class InstallLock {
 public:
  // Takes the lock of `install_dir`, making the folder (owner-only) and the
  // lock file when they are missing, and writes this process's id into the
  // file for a person who looks. Reads and writes nothing else. Throws
  // InstallationInUse when another process holds it, std::system_error when
  // the file cannot be opened or locked.
  explicit InstallLock(const std::filesystem::path& install_dir);
  ~InstallLock();
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;

 private:
  // A record lock of fcntl: the holder's id can be asked of the kernel, and
  // no child process inherits it. It lasts while this descriptor stays open,
  // so nothing else in the process may open the lock file.
  int fd_ = -1;
};

}  // namespace ks_core::holder
