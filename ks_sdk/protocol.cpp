/*
 * Carries JSON objects over byte streams as frames: a four-byte length, lowest byte first, then
 * the payload. Sending serialises the message, checks its size and writes the whole frame under
 * the stream's lock. Receiving checks the announced length before it takes the body, either with
 * blocking reads (`read_message`) or from bytes fed in pieces (FrameDecoder). An end before the
 * first byte of a header or body is EndOfStream; an end after some of those bytes is a
 * ProtocolError.
 */
#include "ks_sdk/protocol.hpp"

#include "ks_sdk/pytext.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <system_error>
#include <unistd.h>

namespace ks_sdk {
namespace {

std::string too_large_to_send(std::size_t size) {
  return "message too large to send: " + std::to_string(size) + " bytes (max " + std::to_string(MAX_MESSAGE_SIZE) +
         ")";
}

std::string too_large(std::uint32_t length) {
  return "message too large: " + std::to_string(length) + " bytes (max " + std::to_string(MAX_MESSAGE_SIZE) + ")";
}

std::string mid_frame(std::size_t received, std::size_t size) {
  return "stream ended mid-frame: got " + std::to_string(received) + " of " + std::to_string(size) + " bytes";
}

std::string kind_of(const Json& value) { return pytext::type_name(value); }

// The reader's description may quote the bytes it stopped at; keep the text
// printable ASCII so it can travel on as an error message anywhere.
std::string printable(std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (const char c : text) {
    // Without the cast, a byte from 0x80 up could be negative and index outside HEX. As it is,
    // 0xE9 comes out as the four characters \xe9.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) {
      out += c;
    } else {
      out += "\\x";
      out += HEX[byte >> 4];
      out += HEX[byte & 0xF];
    }
  }
  return out;
}

void put_header(std::string& out, std::size_t length) {
  // Lowest byte first: 258 (0x102) becomes 02 01 00 00. A length over 32 bits would lose its upper
  // part, so the size is checked before this is called.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
}

}  // namespace

std::string encode_payload(const Message& message) { return write_json_python(message, /*ensure_ascii=*/false); }

std::string frame_of_payload(std::string_view payload) {
  // Checked before the header is written or any memory is reserved for the frame.
  if (payload.size() > MAX_MESSAGE_SIZE) throw ProtocolError(too_large_to_send(payload.size()));
  std::string frame;
  frame.reserve(HEADER_SIZE + payload.size());
  put_header(frame, payload.size());
  frame.append(payload);
  return frame;
}

std::string encode_frame(const Message& message) {
  // Header space first, so the payload is written once, in place.
  std::string frame(HEADER_SIZE, '\0');
  frame += encode_payload(message);
  const std::size_t size = frame.size() - HEADER_SIZE;
  if (size > MAX_MESSAGE_SIZE) throw ProtocolError(too_large_to_send(size));
  // The length is known only after serialising, so the reserved bytes are filled in last, in the
  // order `decode_header` expects.
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  return frame;
}

std::uint32_t decode_header(const char* header) {
  std::uint32_t length = 0;
  // Goes from the highest byte down, so 02 01 00 00 gives 258. The unsigned cast keeps a byte such
  // as 0xFF from being sign-extended over the other bits.
  for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(header[i]);
  return length;
}

// A scalar counts 0, an empty object or array 1, and {"a": [1]} 2. It recurses once per level, so
// stack use grows with the depth.
std::size_t nesting_depth(const Json& value) {
  if (!value.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const auto& element : value) deepest = std::max(deepest, nesting_depth(element));
  return deepest + 1;
}

Message decode_payload(std::string_view payload) {
  Json value;
  try {
    // A key met twice keeps its later value, as the peer's reader would.
    value = read_json(payload, {.max_depth = MAX_FRAME_DEPTH, .skip_bom = false, .allow_duplicate_keys = true});
  } catch (const JsonError& error) {
    // Turned into a ProtocolError so that callers meet one type for a bad frame, whether its
    // length or its content is wrong.
    throw ProtocolError("frame is not valid UTF-8 JSON: " + printable(error.what()) + " at byte " +
                        std::to_string(error.byte_offset()));
  }
  // Valid JSON is not enough: a bare array or number is refused here, so callers may look up keys
  // straight away.
  if (!value.is_object()) throw ProtocolError(std::string("frame must be a JSON object, got ") + kind_of(value));
  return value;
}

// ---- descriptors ----------------------------------------------------------------

FdReader::FdReader(int fd, bool owns, std::size_t buffer_size) : fd_(fd), owns_(owns), buffer_(buffer_size, '\0') {}

FdReader::~FdReader() {
  if (owns_ && fd_ >= 0) ::close(fd_);
}

std::size_t FdReader::read_some(char* out, std::size_t n) {
  // Answered before the descriptor is touched. For any other request, 0 means the end of the
  // stream.
  if (n == 0) return 0;
  // Refills only when the buffer is used up. With 10 bytes held, a request for 50 returns those
  // 10, so callers must loop as `read_exact` does.
  if (start_ == end_) {
    if (fd_ < 0) throw std::system_error(EBADF, std::generic_category(), "read from a closed stream");
    // A request as large as the buffer goes straight to the caller's memory.
    const bool direct = n >= buffer_.size();
    char* target = direct ? out : buffer_.data();
    const std::size_t capacity = direct ? n : buffer_.size();
    ssize_t got;
    // A signal may interrupt the call before any byte arrives; that is no failure, so it is tried
    // again.
    do {
      got = ::read(fd_, target, capacity);
    } while (got < 0 && errno == EINTR);
    if (got < 0) throw std::system_error(errno, std::generic_category(), "read");
    // A direct read leaves `start_` and `end_` equal, so the buffer still counts as empty. At the
    // end of the stream they stay equal too, and the next call asks the descriptor again.
    if (direct || got == 0) return static_cast<std::size_t>(got);
    start_ = 0;
    end_ = static_cast<std::size_t>(got);
  }
  const std::size_t take = std::min(n, end_ - start_);
  std::copy_n(buffer_.data() + start_, take, out);
  start_ += take;
  return take;
}

void FdReader::close() {
  if (fd_ >= 0 && owns_) ::close(fd_);
  // Keeps the destructor from closing the number again after the system may have given it to
  // another file. A descriptor that is not owned stays open but is let go. Bytes already buffered
  // can still be read; the next refill throws EBADF.
  fd_ = -1;
}

FdWriter::FdWriter(int fd, bool owns) : fd_(fd), owns_(owns) {}

FdWriter::~FdWriter() {
  if (owns_ && fd_ >= 0) ::close(fd_);
}

// May take fewer than `n` bytes, as write(2) does; `send_payload` loops until the whole frame is
// out.
std::size_t FdWriter::write_some(const char* data, std::size_t n) {
  if (fd_ < 0) throw std::system_error(EBADF, std::generic_category(), "write to a closed stream");
  ssize_t put;
  do {
    put = ::write(fd_, data, n);
  } while (put < 0 && errno == EINTR);
  if (put < 0) throw std::system_error(errno, std::generic_category(), "write");
  return static_cast<std::size_t>(put);
}

void FdWriter::close() {
  if (fd_ >= 0 && owns_) ::close(fd_);
  fd_ = -1;
}

// ---- stream operations ----------------------------------------------------------

std::string read_exact(ByteReader& stream, std::size_t size) {
  // The whole buffer is made up front, so a size that comes from the peer must be checked first,
  // as `read_message` does.
  std::string buffer(size, '\0');
  std::size_t received = 0;
  while (received < size) {
    const std::size_t got = stream.read_some(buffer.data() + received, size - received);
    if (got == 0) {
      // Nothing of this piece had arrived. That holds for a body as well as a header, so a stream
      // ending right after a header also counts as ended.
      if (received == 0) throw EndOfStream();
      throw ProtocolError(mid_frame(received, size));
    }
    received += got;
  }
  return buffer;
}

Message read_message(ByteReader& stream) {
  const std::string header = read_exact(stream, HEADER_SIZE);
  const std::uint32_t length = decode_header(header.data());
  // Refused before any body byte is read or a buffer for it is made.
  if (length > MAX_MESSAGE_SIZE) throw ProtocolError(too_large(length));
  const std::string body = length == 0 ? std::string() : read_exact(stream, length);
  return decode_payload(body);
}

void send_payload(ByteWriter& stream, std::string_view payload) {
  const std::string frame = frame_of_payload(payload);
  // Held for the whole loop and the flush: `write_some` may take a frame in several parts, and
  // another thread's frame must not land between them.
  std::lock_guard lock(stream.write_lock());
  std::size_t offset = 0;
  while (offset < frame.size()) {
    const std::size_t accepted = stream.write_some(frame.data() + offset, frame.size() - offset);
    // Without this, a writer that takes nothing would keep the loop turning forever with the lock
    // held.
    if (accepted == 0)
      throw ProtocolError("stream accepted no bytes, " + std::to_string(frame.size() - offset) + " left of " +
                          std::to_string(frame.size()));
    offset += accepted;
  }
  stream.flush();
}

void send_message(ByteWriter& stream, const Message& message) {
  // Serialised before the lock: a large message never holds up other writers.
  const std::string payload = encode_payload(message);
  send_payload(stream, payload);
}

void for_each_message(ByteReader& stream, const std::function<void(Message)>& on_message) {
  while (true) {
    Message message;
    try {
      // Only the read is inside the try: an EndOfStream thrown by `on_message` goes to the caller
      // and is not mistaken for the end of this stream. Other read errors pass through as well.
      message = read_message(stream);
    } catch (const EndOfStream&) {
      return;
    }
    on_message(std::move(message));
  }
}

std::pair<int, int> read_ipc_fds_from_env() {
  const auto read = [](std::string_view name) {
    const char* raw = std::getenv(std::string(name).c_str());
    // A variable that is not set is told apart from one that is malformed: out_of_range here,
    // invalid_argument below.
    if (!raw) throw std::out_of_range(std::string(name));
    const std::string_view text(raw);
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be one number that fits an int: "7" passes, while "7x", " 7", "+7" and
    // an empty text are refused.
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
      throw std::invalid_argument(std::string(name) + ": invalid literal for int() with base 10: " + pytext::repr(text));
    return value;
  };
  const int read_fd = read(KS_IPC_READ_FD_ENV);
  const int write_fd = read(KS_IPC_WRITE_FD_ENV);
  return {read_fd, write_fd};
}

// ---- FrameDecoder -------------------------------------------------------------------

void FrameDecoder::feed(std::string_view bytes) {
  // Drop what was consumed before growing, so the buffer holds at most one
  // frame and the bytes of the next.
  if (offset_ > 0 && offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  } else if (offset_ > (1u << 20) && offset_ > buffer_.size() / 2) {
    // Erasing moves the bytes that remain, so it waits until over 1 MiB is consumed and that is
    // more than half the buffer. With 3 MiB consumed of 4, it moves 1 MiB to free 3.
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  buffer_.append(bytes);
}

// Gives one message per call, so call it until it returns nothing before feeding more.
std::optional<Message> FrameDecoder::next() {
  if (pending() < HEADER_SIZE) return std::nullopt;
  const std::uint32_t length = decode_header(buffer_.data() + offset_);
  if (length > MAX_MESSAGE_SIZE) throw ProtocolError(too_large(length));
  // `offset_` has not moved yet, so the next call reads the same header again once more bytes are
  // there.
  if (pending() < HEADER_SIZE + length) return std::nullopt;
  const std::string_view body(buffer_.data() + offset_ + HEADER_SIZE, length);
  Message message = decode_payload(body);
  // Moved on only after decoding succeeded: a payload that throws stays in place, and calling
  // again meets it again.
  offset_ += HEADER_SIZE + length;
  return message;
}

// To be called when no more bytes will come. It always throws, and the type tells how the stream
// ended.
void FrameDecoder::finish() const {
  const std::size_t held = pending();
  if (held == 0) throw EndOfStream();
  if (held < HEADER_SIZE) throw ProtocolError(mid_frame(held, HEADER_SIZE));
  const std::uint32_t length = decode_header(buffer_.data() + offset_);
  if (length > MAX_MESSAGE_SIZE) throw ProtocolError(too_large(length));
  const std::size_t body = held - HEADER_SIZE;
  if (length == 0) throw ProtocolError("frame is not valid UTF-8 JSON: empty payload");
  // A header with none of its body counts as the end of the stream, just as `read_exact` reports
  // it for a blocking read.
  if (body == 0) throw EndOfStream();
  throw ProtocolError(mid_frame(body, length));
}

}  // namespace ks_sdk
