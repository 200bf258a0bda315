#pragma once
// How the core learns that whoever started it is gone: the parent's pipe on
// standard input closes when the parent dies, however it died.

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ks_core::parent {

inline constexpr int STDIN = 0;
inline constexpr std::string_view WATCHER_NAME = "ks-parent-watch";
inline constexpr std::size_t READ_SIZE = 4096;

class ParentPipeRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The parent's pipe, moved to a descriptor of its own; owns that descriptor.
class ParentStream {
 public:
  explicit ParentStream(int fd) : fd_(fd) {}
  ParentStream(ParentStream&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ParentStream& operator=(ParentStream&&) = delete;
  ~ParentStream();
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Puts the null device on each of descriptors 0 to 2 that is not open, so
// that no file the process opens later takes one of them for a standard
// stream. Answers the error that descriptor 0 gave when it was not open.
std::optional<int> fill_standard_descriptors();

// Moves a pipe or socket off descriptor 0 (which then reads the null device)
// and returns it. Throws ParentPipeRefused when descriptor 0 is neither, or
// when `stdin_closed` (what fill_standard_descriptors answered) says that
// descriptor 0 was not open when the process began.
ParentStream pipe_from_stdin(std::optional<int> stdin_closed = std::nullopt);

// Starts the detached watcher thread, which reads the stream until it ends,
// logs the parent's end and calls `on_gone` once.
void end_when_pipe_closes(ParentStream stream, std::function<void()> on_gone);

// The ten-character mode string of a long directory listing ("crw-rw-rw-").
std::string mode_string(unsigned mode);

}  // namespace ks_core::parent
