/*
 * Notices the end of the process that started the core by reading a pipe or socket on descriptor 0
 * until it closes. fill_standard_descriptors has to run before other files are opened, and its
 * answer goes to pipe_from_stdin, which moves the channel to another descriptor. The ParentStream
 * it returns passes to end_when_pipe_closes, whose detached thread then owns it.
 */
#include "ks_core/parent.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "ks_core/logs.hpp"

namespace ks_core::parent {
namespace {

[[noreturn]] void system_failure(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

ParentStream::~ParentStream() {
  // A moved-from stream holds -1, so the descriptor is closed once, by its last owner.
  if (fd_ >= 0) ::close(fd_);
}

std::string mode_string(unsigned mode) {
  std::string out(10, '-');
  switch (mode & S_IFMT) {
    case S_IFDIR: out[0] = 'd'; break;
    case S_IFCHR: out[0] = 'c'; break;
    case S_IFBLK: out[0] = 'b'; break;
    case S_IFIFO: out[0] = 'p'; break;
    case S_IFLNK: out[0] = 'l'; break;
    case S_IFSOCK: out[0] = 's'; break;
    default: break;
  }
  const auto bit = [&](int at, unsigned flag, char letter) {
    if (mode & flag) out[at] = letter;
  };
  bit(1, S_IRUSR, 'r'), bit(2, S_IWUSR, 'w'), bit(3, S_IXUSR, 'x');
  bit(4, S_IRGRP, 'r'), bit(5, S_IWGRP, 'w'), bit(6, S_IXGRP, 'x');
  bit(7, S_IROTH, 'r'), bit(8, S_IWOTH, 'w'), bit(9, S_IXOTH, 'x');
  // These three overwrite the execute letters and so must come after them. A regular file with
  // mode 04755 gives "-rwsr-xr-x"; with 04644 the execute bit is missing and the capital shows it:
  // "-rwSr--r--".
  if (mode & S_ISUID) out[3] = (mode & S_IXUSR) ? 's' : 'S';
  if (mode & S_ISGID) out[6] = (mode & S_IXGRP) ? 's' : 'S';
  if (mode & S_ISVTX) out[9] = (mode & S_IXOTH) ? 't' : 'T';
  return out;
}

namespace {

// /dev/null, opened with `flags`, on descriptor `fd`.
void put_null_on(int fd, int flags, const char* failure) {
  const int null_device = ::open("/dev/null", flags);
  if (null_device < 0) system_failure("cannot open /dev/null");
  // open itself took `fd`, the lowest free number; closing it here would undo the work.
  if (null_device == fd) return;
  const int put = ::dup2(null_device, fd);
  // close may overwrite errno, so the error of dup2 is kept first.
  const int put_error = errno;
  ::close(null_device);
  if (put < 0) {
    errno = put_error;
    system_failure(failure);
  }
}

}  // namespace

std::optional<int> fill_standard_descriptors() {
  std::optional<int> stdin_closed;
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat info {};
    if (::fstat(fd, &info) == 0 || errno != EBADF) continue;
    // Kept because once the null device is in place, fstat on descriptor 0 succeeds and no longer
    // shows that it was closed.
    if (fd == STDIN) stdin_closed = errno;
    // The lowest free descriptor is this one, since those below it are open.
    put_null_on(fd, O_RDWR, "cannot put /dev/null on a standard descriptor");
  }
  return stdin_closed;
}

ParentStream pipe_from_stdin(std::optional<int> stdin_closed) {
  const auto refuse_none = [](int error) {
    return ParentPipeRefused("--exit-with-parent needs a pipe on stdin, and there is none: [Errno " +
                             std::to_string(error) + "] " + std::strerror(error));
  };
  if (stdin_closed) throw refuse_none(*stdin_closed);
  struct stat info {};
  if (::fstat(STDIN, &info) != 0) throw refuse_none(errno);
  if (!S_ISFIFO(info.st_mode) && !S_ISSOCK(info.st_mode)) {
    throw ParentPipeRefused("--exit-with-parent needs a pipe or a socket on stdin; this process has " +
                            mode_string(info.st_mode) + " there, which would read as a parent already gone");
  }
  // Descriptor 0 is still open here, so the copy lands on another number. Close-on-exec keeps the
  // copy from programs started later.
  const int moved = ::fcntl(STDIN, F_DUPFD_CLOEXEC, 0);
  if (moved < 0) system_failure("cannot duplicate stdin");
  // Owned before the next step, so that an exception there closes the copy.
  ParentStream stream(moved);
  put_null_on(STDIN, O_RDONLY | O_CLOEXEC, "cannot put /dev/null on stdin");
  logs::logger("ks_core.parent")->info("the parent's pipe moved off stdin to descriptor {}", moved);
  return stream;
}

void end_when_pipe_closes(ParentStream stream, std::function<void()> on_gone) {
  std::thread watcher([stream = std::move(stream), on_gone = std::move(on_gone)]() mutable {
    char buffer[READ_SIZE];
    for (;;) {
      const ssize_t got = ::read(stream.fd(), buffer, sizeof buffer);
      if (got > 0) continue;  // the channel's one message is its closing
      if (got == 0) break;
      if (errno == EINTR) continue;
      if (errno == EIO || errno == EBADF || errno == ECONNRESET) break;
      return;  // some other failure: not news of the parent
    }
    logs::logger("ks_core.parent")->info("the process that started the core is gone \u2014 shutting down");
    // Runs on the watcher thread while the stream is still open; an exception leaving it would end
    // the process through std::terminate.
    on_gone();
  });
  ::pthread_setname_np(watcher.native_handle(), std::string(WATCHER_NAME).c_str());
  // Nobody joins it: if the server stops first, the process ends with the
  // watcher still parked in its read.
  watcher.detach();
}

}  // namespace ks_core::parent
