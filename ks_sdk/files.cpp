/*
 * Writes, copies and reads small files through raw descriptors so that a name shows either
 * complete content or none. New text goes to a temporary name in the target's folder, is synced,
 * and only then gets its final name by a rename or a hard link. Failures are carried as errno
 * values through the helpers and become exceptions in the public functions, after the temporary
 * entries are removed. Steps interrupted by a signal are retried where data is read or written.
 */
#include "ks_sdk/files.hpp"

#include <cerrno>
#include <stdexcept>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace ks_sdk {

namespace fs = std::filesystem;

namespace {

// 0, or the errno of the write that failed.
int write_all(int fd, std::string_view text) {
  std::size_t written = 0;
  while (written < text.size()) {
    // A write may take fewer bytes than offered. If 60 of 100 go through, the next round offers
    // the 40 from position 60.
    const ssize_t put = ::write(fd, text.data() + written, text.size() - written);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return errno;
    written += static_cast<std::size_t>(put);
  }
  return 0;
}

// Copies `from` to a new entry `to` with the source's permission bits, given
// before a byte is written, and its times; 0 or the errno. A copy begun and
// failed is removed.
int copy_as_new(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  // Read from the open descriptor, so the mode and times belong to the very file being copied, and
  // before the first read can change its access time.
  struct stat held {};
  if (::fstat(in, &held) != 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(in);
    return error;
  }
  // O_EXCL makes an existing entry an error, which is also why the unlink at the end can only hit
  // a file made here. Mode 0600 keeps others out until the real bits are set.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    const int error = errno;
    ::close(in);
    return error;
  }
  // Unlike the mode given to open, fchmod ignores the umask. The mask drops the file type: 0100640
  // becomes 0640.
  int error = ::fchmod(out, held.st_mode & 07777) == 0 ? 0 : errno;
  char buffer[65536];
  while (error == 0) {
    const ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error = errno;
    if (got <= 0) break;
    error = write_all(out, std::string_view(buffer, static_cast<std::size_t>(got)));
  }
  // Set after the last write, since each write renews the modification time, and before the sync,
  // so that the times are synced too.
  const timespec times[2] = {held.st_atim, held.st_mtim};
  if (error == 0 && ::futimens(out, times) != 0) error = errno;
  if (error == 0 && ::fsync(out) != 0) error = errno;
  // Closed on every path, but its error counts only when nothing failed earlier, so the first
  // cause is the one reported.
  if (::close(out) != 0 && error == 0) error = errno;
  ::close(in);
  if (error != 0) ::unlink(to.c_str());
  return error;
}

}  // namespace

void replace_file(const fs::path& target, std::string_view text, const ReplaceOptions& options) {
  // filename() of "a/b" is "b", so a name with a folder differs from its own file name. Refused
  // before the disk is touched.
  if (options.staging_name && fs::path(*options.staging_name).filename() != fs::path(*options.staging_name))
    throw std::invalid_argument("a staging name is a file name, without folders");
  if (options.make_folder && target.has_parent_path()) fs::create_directories(target.parent_path());
  // Staying in the target's folder keeps the final rename within one file system. With the default
  // suffix, "state.json" is staged as "state.json.part".
  const fs::path beside =
      options.staging_name ? target.parent_path() / *options.staging_name : fs::path(target.string() + options.suffix);
  struct stat held {};
  bool target_there = false;
  if (options.keep_target_mode || options.backup) {
    // A missing target is no error: there is just no mode to keep and nothing to back up.
    if (::stat(target.c_str(), &held) == 0) target_there = true;
    else if (errno != ENOENT) throw fs::filesystem_error("cannot read", target, std::error_code(errno, std::generic_category()));
  }
  bool backed_up = false;
  // Always throws, so the code after a call relies on not being reached. `error` arrives by value,
  // before the unlinks can change errno, and a backup is removed only if this call made it.
  const auto fail = [&](const char* what, int error, bool remove) {
    if (remove) ::unlink(beside.c_str());
    if (backed_up) ::unlink(options.backup->c_str());
    throw fs::filesystem_error(what, beside, std::error_code(error, std::generic_category()));
  };
  if (options.backup && target_there) {
    if (const int error = copy_as_new(target, *options.backup); error != 0)
      throw fs::filesystem_error("cannot back up", *options.backup, std::error_code(error, std::generic_category()));
    backed_up = true;
  }
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (options.exclusive ? O_EXCL : O_TRUNC);
  const bool exact = options.keep_target_mode && target_there;
  // With `exact` the file starts owner-only and gets the target's bits before any text. Otherwise
  // `mode` applies, reduced by the umask.
  const int fd = ::open(beside.c_str(), flags, exact ? 0600 : options.mode);
  // Nothing is removed here: an entry at that name, as with EEXIST, isn't this call's own.
  if (fd < 0) fail("cannot write", errno, false);
  int error = exact && ::fchmod(fd, held.st_mode & 07777) != 0 ? errno : 0;
  if (error == 0) error = write_all(fd, text);
  // Without the sync, a crash after the rename could leave the new name on text that never reached
  // the disk.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) fail("cannot write", error, true);
  if (::rename(beside.c_str(), target.c_str()) != 0) fail("cannot move into place", errno, true);
}

std::optional<std::string> read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // ENOTDIR means that a part of the path is a file, so nothing can stand at the path either.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
  }
  std::string out;
  char buffer[16384];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // A folder opens without complaint and fails only here, with EISDIR.
    if (got < 0) {
      const int error = errno;
      ::close(fd);
      throw std::system_error(error, std::generic_category(), "cannot read " + path.string());
    }
    if (got == 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  // An empty file gives an empty string, which is distinct from none.
  return out;
}

int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // These two say that the flag isn't supported. Any other error, EEXIST among them, is the final
  // answer.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // Both names exist for a moment between the link and the unlink; a failed link leaves `from`
  // untouched.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

void create_file_exclusively(const fs::path& path, std::string_view text, mode_t mode) {
  // The pid keeps processes apart: "lock" in process 42 is staged as "lock.42.part".
  const fs::path temporary = path.string() + "." + std::to_string(::getpid()) + ".part";
  ::unlink(temporary.c_str());  // a leftover of a crashed start under a reused pid
  const auto fail = [&](const char* what, int error) {
    ::unlink(temporary.c_str());
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
  };
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) fail("cannot create", errno);
  int error = write_all(fd, text);
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) fail("cannot create", error);
  // The link checks for the name and creates it in one step, so of several processes racing for
  // `path` only one succeeds.
  if (::link(temporary.c_str(), path.c_str()) != 0) {
    error = errno;
    // File systems without hard links still offer a rename that refuses to replace.
    if (error == EPERM || error == ENOTSUP || error == ENOSYS) error = rename_no_replace(temporary, path);
    if (error != 0) fail("cannot create", error);
  }
  ::unlink(temporary.c_str());
}

void create_private_folders(const fs::path& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return;
  const fs::path parent = folder.parent_path();
  // Ancestors come first: for "a/b/c" with only "a" present, "a/b" is made and then "a/b/c". The
  // root is its own parent, which the comparison stops at.
  if (!parent.empty() && parent != folder) create_private_folders(parent);
  // EEXIST is let through because another process may have made the folder since the check above.
  // The check below then refuses anything of that name that isn't a folder.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    throw fs::filesystem_error("cannot create folder", folder, std::error_code(errno, std::generic_category()));
  if (!fs::is_directory(folder, ec))
    throw fs::filesystem_error("cannot create folder", folder, std::make_error_code(std::errc::not_a_directory));
}

}  // namespace ks_sdk
