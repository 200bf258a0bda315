#pragma once
// The one framing of the worker pipes, used by both ends: a 4-byte
// little-endian length, then that many bytes of UTF-8 JSON holding one object.
//
// Reading goes through ks_sdk::read_json (depth limit, NaN/Infinity refused),
// so a hostile or broken frame is a ProtocolError and never a crash. After a
// ProtocolError on reading the stream position is undefined: the caller treats
// the pipe as broken. Writers on one stream are serialised by that stream's own
// lock; readers take no lock (one reading thread per stream).

#include "ks_sdk/json.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace ks_sdk {

// Both ends refuse a handshake that names another version.
inline constexpr int PROTOCOL_VERSION = 1;
// The largest payload either side sends or accepts, in UTF-8 bytes, header excluded.
inline constexpr std::size_t MAX_MESSAGE_SIZE = 10485760;
inline constexpr std::size_t HEADER_SIZE = 4;
// Deeper frames are refused; no frame of this system nests anywhere near it.
inline constexpr std::size_t MAX_FRAME_DEPTH = 64;

inline constexpr std::string_view KS_IPC_READ_FD_ENV = "KS_IPC_READ_FD";
inline constexpr std::string_view KS_IPC_WRITE_FD_ENV = "KS_IPC_WRITE_FD";
inline constexpr std::string_view KS_IPC_READ_HANDLE_ENV = "KS_IPC_READ_HANDLE";
inline constexpr std::string_view KS_IPC_WRITE_HANDLE_ENV = "KS_IPC_WRITE_HANDLE";

// One frame's content: a JSON object.
using Message = Json;

// Levels of arrays and objects in `value` (a scalar has none), as a frame's
// reader counts them against MAX_FRAME_DEPTH.
std::size_t nesting_depth(const Json& value);

// The stream carried something that is not a valid frame.
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The peer closed its end between frames: the expected end, not a failure.
class EndOfStream : public std::exception {
 public:
  const char* what() const noexcept override { return "end of stream"; }
};

// ---- payload encoding ---------------------------------------------------------

// The payload text of a message: members in their order, ", " and ": ",
// characters beyond ASCII as raw UTF-8. Throws JsonError for a value JSON text
// cannot hold (a non-finite number, a string that is not UTF-8).
std::string encode_payload(const Message& message);

// Header and payload in one buffer. Throws ProtocolError "message too large to
// send: <n> bytes (max <limit>)" before anything else when the payload is over
// the limit.
std::string encode_frame(const Message& message);
std::string frame_of_payload(std::string_view payload);

// Parses one payload into its object; throws ProtocolError "frame is not valid
// UTF-8 JSON: ..." or "frame must be a JSON object, got <kind>".
Message decode_payload(std::string_view payload);

// The little-endian length of a 4-byte header.
std::uint32_t decode_header(const char* header);

// ---- byte streams ---------------------------------------------------------------

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Blocks until at least one byte is there; returns 1..n bytes, or 0 only at
  // the end of the stream. The stream's own failures are thrown unchanged.
  virtual std::size_t read_some(char* buffer, std::size_t n) = 0;
  virtual void close() {}
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Returns the number of bytes accepted, possibly fewer than offered; 0 means none.
  virtual std::size_t write_some(const char* data, std::size_t n) = 0;
  virtual void flush() {}
  virtual void close() {}
  // The one lock of this stream object, held from a frame's first byte
  // through its flush.
  std::mutex& write_lock() { return write_lock_; }

 private:
  std::mutex write_lock_;
};

// A pipe end or any descriptor, read through a buffer of its own (a reader
// may read ahead; it has one reading thread). Closes the descriptor on
// close() or destruction when it owns it.
class FdReader final : public ByteReader {
 public:
  explicit FdReader(int fd, bool owns = true, std::size_t buffer_size = 65536);
  ~FdReader() override;
  FdReader(const FdReader&) = delete;
  FdReader& operator=(const FdReader&) = delete;
  std::size_t read_some(char* buffer, std::size_t n) override;
  void close() override;
  int fd() const noexcept { return fd_; }

 private:
  int fd_;
  bool owns_;
  std::string buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// Unbuffered: a frame already leaves as one buffer, so a user-space buffer
// would add a copy and nothing else.
class FdWriter final : public ByteWriter {
 public:
  explicit FdWriter(int fd, bool owns = true);
  ~FdWriter() override;
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;
  std::size_t write_some(const char* data, std::size_t n) override;
  void close() override;
  int fd() const noexcept { return fd_; }

 private:
  int fd_;
  bool owns_;
};

// Exactly `size` bytes. EndOfStream when the stream ends before the first,
// ProtocolError "stream ended mid-frame: got <r> of <size> bytes" after some.
std::string read_exact(ByteReader& stream, std::size_t size);

// One whole frame. EndOfStream at the peer's normal end; ProtocolError for
// anything that is not a valid frame.
Message read_message(ByteReader& stream);

// Writes one whole frame under the stream's lock, then flushes. Safe from
// several threads on one stream. Size refusals happen before anything is
// written; "stream accepted no bytes, <remaining> left of <total>" when a
// write takes nothing.
void send_message(ByteWriter& stream, const Message& message);
// The same for a payload encoded already (encode_payload); `payload` is
// measured against the limit here too.
void send_payload(ByteWriter& stream, std::string_view payload);

// Calls `on_message` for each frame until the peer ends between frames;
// any other error leaves through the call.
void for_each_message(ByteReader& stream, const std::function<void(Message)>& on_message);

// (read descriptor, write descriptor) from KS_IPC_READ_FD and KS_IPC_WRITE_FD.
// std::out_of_range naming the variable when one is unset (the read one is
// looked up first); std::invalid_argument when one is not a decimal integer.
std::pair<int, int> read_ipc_fds_from_env();

// ---- incremental decoding -----------------------------------------------------

// Frames out of bytes that arrive in pieces (an Asio read loop, a buffer in a
// test): feed what came, then take whole frames with next(). Validates as
// read_message does; a header over the limit is refused as soon as its four
// bytes are there, before any body byte is held.
class FrameDecoder {
 public:
  void feed(std::string_view bytes);
  // The next whole frame, or nullopt when more bytes are needed. Throws
  // ProtocolError for a bad frame; the decoder is unusable afterwards.
  std::optional<Message> next();
  // The stream ended: EndOfStream when no frame or only a whole header of a
  // non-empty body is pending (as read_message sees it), else the same
  // ProtocolError read_message would raise.
  [[noreturn]] void finish() const;
  // Bytes held that do not yet form a whole frame.
  std::size_t pending() const noexcept { return buffer_.size() - offset_; }

 private:
  std::string buffer_;
  std::size_t offset_ = 0;
};

}  // namespace ks_sdk
