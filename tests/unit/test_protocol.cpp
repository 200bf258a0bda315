/*
 * Checks the framing of JSON messages: a four-byte length, then that many bytes of UTF-8 JSON
 * holding an object. The in-memory reader and writer hand over a limited number of bytes per call,
 * so the same frames can be cut at awkward places, and most tests run on them without a real
 * stream. Refusals are compared by their exact words or by a prefix. The later tests feed the
 * push-style decoder, which must end as the stream reader does, and then drive a worker connection
 * over real pipes from two threads. The last one changes the process environment and clears its
 * variables again.
 */
#include "ks_sdk/protocol.hpp"
#include "ks_sdk/worker.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using ks_sdk::EndOfStream;
using ks_sdk::Json;
using ks_sdk::MAX_MESSAGE_SIZE;
using ks_sdk::Message;
using ks_sdk::ProtocolError;

// The length goes lowest byte first, whatever the machine's own byte order: 10 becomes 0A 00 00
// 00.
std::string header(std::uint32_t length) {
  std::string h(4, '\0');
  for (int i = 0; i < 4; ++i) h[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  return h;
}

std::string frame(std::string_view payload) { return header(static_cast<std::uint32_t>(payload.size())) + std::string(payload); }

// A stream over fixed bytes that hands out at most `chunk` bytes per read and
// counts what it was asked for.
class BytesReader final : public ks_sdk::ByteReader {
 public:
  explicit BytesReader(std::string bytes, std::size_t chunk = 1 << 30) : bytes_(std::move(bytes)), chunk_(chunk) {}
  std::size_t read_some(char* out, std::size_t n) override {
    // Once all bytes are handed out the last term is 0, so the read returns 0, which is how a
    // reader learns of the end.
    const std::size_t take = std::min({n, chunk_, bytes_.size() - position_});
    std::copy_n(bytes_.data() + position_, take, out);
    position_ += take;
    return take;
  }
  std::size_t position() const { return position_; }

 private:
  std::string bytes_;
  std::size_t chunk_;
  std::size_t position_ = 0;
};

class BytesWriter final : public ks_sdk::ByteWriter {
 public:
  explicit BytesWriter(std::size_t chunk = 1 << 30) : chunk_(chunk) {}
  std::size_t write_some(const char* data, std::size_t n) override {
    // A chunk of 0 makes a stream that accepts nothing, and a small one forces the sender to loop
    // over short writes.
    const std::size_t take = std::min(n, chunk_);
    bytes.append(data, take);
    return take;
  }
  void flush() override { ++flushes; }
  std::string bytes;
  int flushes = 0;

 private:
  std::size_t chunk_;
};

// Turns the outcome of one read into text that a table can hold. A clean end gives "<end>"
// although ProtocolError is caught first, which relies on EndOfStream not being a ProtocolError.
std::string error_of(const std::string& bytes) {
  BytesReader reader(bytes);
  try {
    ks_sdk::read_message(reader);
  } catch (const ProtocolError& error) {
    return error.what();
  } catch (const EndOfStream&) {
    return "<end>";
  }
  return "<ok>";
}

TEST(FrameCodec, RefusesMalformedInputWithItsOwnText) {
  // Seventy balanced lists inside an object make 71 levels, so depth is the one thing wrong with
  // this text.
  std::string deep = std::string(70, '[') + std::string(70, ']');
  deep = "{\"a\": " + deep + "}";
  // An end that falls just after a whole header counts as a clean end, not as a cut frame: "got 0
  // of 10 bytes" is never reported. One byte of body is enough to change that.
  const struct {
    const char* name;
    std::string bytes;
    std::string expected;  // a prefix of the error text
  } cases[] = {
      {"nothing at all", "", "<end>"},
      {"header cut short", header(10).substr(0, 2), "stream ended mid-frame: got 2 of 4 bytes"},
      {"whole header, no body", header(10), "<end>"},
      {"body cut short", header(10) + "{\"a\"", "stream ended mid-frame: got 4 of 10 bytes"},
      {"over-long length", header(MAX_MESSAGE_SIZE + 1) + "{}",
       "message too large: 10485761 bytes (max 10485760)"},
      {"length 4 GiB", header(0xFFFFFFFFu), "message too large: 4294967295 bytes (max 10485760)"},
      {"empty body", header(0), "frame is not valid UTF-8 JSON: "},
      {"invalid UTF-8", frame("{\"a\": \"\xff\"}"), "frame is not valid UTF-8 JSON: "},
      {"overlong UTF-8", frame("{\"a\": \"\xc0\xaf\"}"), "frame is not valid UTF-8 JSON: "},
      {"encoded surrogate", frame("{\"a\": \"\xed\xa0\x80\"}"), "frame is not valid UTF-8 JSON: "},
      {"byte-order mark", frame("\xEF\xBB\xBF{}"), "frame is not valid UTF-8 JSON: "},
      {"too deep", frame(deep), "frame is not valid UTF-8 JSON: nesting too deep"},
      {"NaN", frame("{\"a\": NaN}"), "frame is not valid UTF-8 JSON: "},
      {"Infinity", frame("{\"a\": -Infinity}"), "frame is not valid UTF-8 JSON: "},
      {"text after the object", frame("{} x"), "frame is not valid UTF-8 JSON: "},
      {"raw control character", frame("{\"a\": \"\x01\"}"), "frame is not valid UTF-8 JSON: "},
      {"not an object: list", frame("[1, 2]"), "frame must be a JSON object, got list"},
      {"not an object: null", frame("null"), "frame must be a JSON object, got NoneType"},
      {"not an object: text", frame("\"x\""), "frame must be a JSON object, got str"},
      {"not an object: number", frame("1.5"), "frame must be a JSON object, got float"},
  };
  for (const auto& c : cases) {
    const std::string got = error_of(c.bytes);
    // Only the start is compared, since what follows "JSON: " is the parser's own detail.
    EXPECT_TRUE(got.starts_with(c.expected)) << c.name << ": " << got;
    // Every error text is printable ASCII, whatever bytes came.
    for (const char ch : got) EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << c.name;
  }
}

TEST(FrameCodec, RefusesAnOverLongHeaderWithoutReadingTheBody) {
  BytesReader reader(header(MAX_MESSAGE_SIZE + 1) + std::string(100, 'x'));
  EXPECT_THROW(ks_sdk::read_message(reader), ProtocolError);
  // Just the header was consumed; the 100 bytes behind it are still in the reader.
  EXPECT_EQ(reader.position(), 4u);
}

TEST(FrameCodec, RoundTripsInThePythonTextForm) {
  const Message message = Json::parse(R"({"class": "log", "b": [1, 2.5, 100.0, 1e16, true, null], "t": "é\n\u0001\"\\"})",
                                      nullptr, true, false);
  const std::string payload = ks_sdk::encode_payload(message);
  // Pins the spacing after commas and colons, the order of the keys, 100.0 keeping its fraction,
  // 1e16 becoming 1e+16, and "é" staying as raw UTF-8 while control characters are escaped.
  EXPECT_EQ(payload, "{\"class\": \"log\", \"b\": [1, 2.5, 100.0, 1e+16, true, null], \"t\": \"é\\n\\u0001\\\"\\\\\"}");
  BytesWriter writer(3);  // three bytes a write
  ks_sdk::send_message(writer, message);
  EXPECT_EQ(writer.bytes, frame(payload));
  // One flush for the whole message, however many short writes it took.
  EXPECT_EQ(writer.flushes, 1);
  // Two frames back to back, at most five bytes a read: the first read must not swallow bytes of
  // the second, and the third finds a clean end.
  BytesReader reader(writer.bytes + writer.bytes, 5);
  EXPECT_EQ(ks_sdk::read_message(reader), message);
  EXPECT_EQ(ks_sdk::read_message(reader), message);
  EXPECT_THROW(ks_sdk::read_message(reader), EndOfStream);
}

TEST(FrameCodec, LaterDuplicateKeyWinsAndSpacingAroundIsAllowed) {
  BytesReader reader(frame(" \n{\"a\": 1, \"a\": 2}\r\n\t"));
  EXPECT_EQ(ks_sdk::read_message(reader), Json({{"a", 2}}));
}

TEST(FrameCodec, LimitIsExactAndCountsUtf8Bytes) {
  // {"a": "..."} with the text sized so that the payload is exactly the limit.
  const std::size_t overhead = std::string("{\"a\": \"\"}").size();
  // The overhead is 9 bytes, so the text has 10485751 characters and the payload 10485760, the
  // largest that passes.
  Message at_limit = {{"a", std::string(MAX_MESSAGE_SIZE - overhead, 'x')}};
  BytesWriter writer;
  ks_sdk::send_message(writer, at_limit);
  BytesReader reader(writer.bytes);
  EXPECT_EQ(ks_sdk::read_message(reader), at_limit);

  // Fewer characters than the limit, more bytes: "é" is two bytes.
  std::string wide;
  // 5242880 letters take 10485760 bytes; with the 9 around them the message must report 10485769.
  // A count of characters would let this one through.
  for (std::size_t i = 0; i < MAX_MESSAGE_SIZE / 2; ++i) wide += "é";
  BytesWriter refused;
  try {
    ks_sdk::send_message(refused, Message{{"a", wide}});
    FAIL();
  } catch (const ProtocolError& error) {
    EXPECT_EQ(std::string(error.what()), "message too large to send: " + std::to_string(MAX_MESSAGE_SIZE + overhead) +
                                             " bytes (max 10485760)");
  }
  // The size is checked before the header goes out, otherwise the peer would wait for a body that
  // never comes.
  EXPECT_TRUE(refused.bytes.empty());
}

TEST(FrameCodec, NonFiniteNumbersAreRefusedOnSending) {
  BytesWriter writer;
  EXPECT_THROW(ks_sdk::send_message(writer, Message{{"a", std::nan("")}}), ks_sdk::JsonError);
  EXPECT_TRUE(writer.bytes.empty());
}

TEST(FrameCodec, WriterThatTakesNothingFails) {
  BytesWriter writer(0);
  try {
    ks_sdk::send_message(writer, Message::object());
    FAIL();
  } catch (const ProtocolError& error) {
    // Six is the four-byte header plus the two bytes of "{}".
    EXPECT_STREQ(error.what(), "stream accepted no bytes, 6 left of 6");
  }
  // The lock was released: the stream takes the next frame.
  EXPECT_TRUE(writer.write_lock().try_lock());
  // Gives back what try_lock just took, so that the writer is not destroyed while locked.
  writer.write_lock().unlock();
}

TEST(FrameCodec, ForEachMessageEndsQuietlyOrRaisesOnAPartialFrame) {
  const std::string two = frame("{\"n\": 1}") + frame("{\"n\": 2}");
  int seen = 0;
  BytesReader clean(two);
  ks_sdk::for_each_message(clean, [&](Message) { ++seen; });
  EXPECT_EQ(seen, 2);
  // The third frame promises 10 bytes and brings 4. The two whole frames before it must still
  // reach the callback.
  BytesReader broken(two + header(10) + "{\"n\"");
  seen = 0;
  EXPECT_THROW(ks_sdk::for_each_message(broken, [&](Message) { ++seen; }), ProtocolError);
  EXPECT_EQ(seen, 2);
}

TEST(FrameDecoder, FindsFramesInPiecesAndEndsLikeTheStreamReader) {
  const std::string bytes = frame("{\"n\": 1}") + frame("{\"n\": 2}");
  ks_sdk::FrameDecoder decoder;
  std::vector<Message> got;
  for (const char c : bytes) {
    // One byte at a time puts a cut at each possible place, inside headers as well as bodies.
    decoder.feed(std::string_view(&c, 1));
    while (auto message = decoder.next()) got.push_back(*message);
  }
  EXPECT_EQ(got, (std::vector<Message>{{{"n", 1}}, {{"n", 2}}}));
  // Ending between frames is reported by an exception too, as read_message does.
  EXPECT_THROW(decoder.finish(), EndOfStream);

  const struct {
    std::string tail;
    std::string expected;
  } ends[] = {
      {header(10), "<end>"},
      {header(10).substr(0, 3), "stream ended mid-frame: got 3 of 4 bytes"},
      {header(10) + "abc", "stream ended mid-frame: got 3 of 10 bytes"},
  };
  for (const auto& end : ends) {
    ks_sdk::FrameDecoder partial;
    partial.feed(end.tail);
    // An incomplete frame is not an error yet; it becomes one when finish says that no more bytes
    // will come.
    EXPECT_FALSE(partial.next());
    std::string result;
    try {
      partial.finish();
    } catch (const EndOfStream&) {
      result = "<end>";
    } catch (const ProtocolError& error) {
      result = error.what();
    }
    EXPECT_EQ(result, end.expected);
  }
  ks_sdk::FrameDecoder hostile;
  // The header alone is enough for the refusal, with no body fed.
  hostile.feed(header(MAX_MESSAGE_SIZE + 1));
  EXPECT_THROW(hostile.next(), ProtocolError);
  ks_sdk::FrameDecoder bad;
  bad.feed(frame("[1]"));
  EXPECT_THROW(bad.next(), ProtocolError);
}

TEST(WorkerConnection, FramesCrossARealPipeFromTwoThreads) {
  int to_core[2];
  ASSERT_EQ(::pipe(to_core), 0);
  int to_worker[2];
  ASSERT_EQ(::pipe(to_worker), 0);
  auto worker = std::make_shared<ks_sdk::WorkerConnection>(std::make_shared<ks_sdk::FdReader>(to_worker[0]),
                                                           std::make_shared<ks_sdk::FdWriter>(to_core[1]));
  ks_sdk::FdReader core_reader(to_core[0]);
  // Both threads together send about 1 MB, far more than a pipe usually buffers, so they block
  // until the main thread reads. Joining them before the loop below could hang.
  std::thread a([&] { for (int i = 0; i < 100; ++i) worker->send({{"t", "a"}, {"i", i}, {"pad", std::string(5000, 'a')}}); });
  std::thread b([&] { for (int i = 0; i < 100; ++i) worker->send({{"t", "b"}, {"i", i}, {"pad", std::string(5000, 'b')}}); });
  int next_a = 0, next_b = 0;
  for (int n = 0; n < 200; ++n) {
    const Message m = ks_sdk::read_message(core_reader);
    const bool is_a = m["t"] == "a";
    // The two senders may interleave freely, but the messages of one thread must arrive in the
    // order it sent them.
    EXPECT_EQ(m["i"], is_a ? next_a++ : next_b++);
    // A body of one repeated letter shows that no bytes of the other thread's frame slipped in.
    EXPECT_EQ(m["pad"].get<std::string>(), std::string(5000, is_a ? 'a' : 'b'));
  }
  a.join();
  b.join();
  worker->close();
  // Closing the worker shuts the last write end of this pipe, which is what lets the reader see an
  // end instead of waiting.
  EXPECT_THROW(ks_sdk::read_message(core_reader), EndOfStream);
  worker->close();  // a second close does nothing
  ::close(to_worker[1]);
}

TEST(WorkerConnection, FromEnvNamesTheMissingVariable) {
  ::unsetenv("KS_IPC_READ_FD");
  ::unsetenv("KS_IPC_WRITE_FD");
  try {
    ks_sdk::WorkerConnection::from_env();
    FAIL();
  } catch (const std::out_of_range& error) {
    // Both variables are unset here, and the read side is the one named.
    EXPECT_STREQ(error.what(), "KS_IPC_READ_FD");
  }
  ::setenv("KS_IPC_READ_FD", "0", 1);
  ::setenv("KS_IPC_WRITE_FD", "x1", 1);
  EXPECT_THROW(ks_sdk::read_ipc_fds_from_env(), std::invalid_argument);
  ::setenv("KS_IPC_WRITE_FD", "1", 1);
  // The pair is the read descriptor, then the write descriptor.
  EXPECT_EQ(ks_sdk::read_ipc_fds_from_env(), std::make_pair(0, 1));
  ::unsetenv("KS_IPC_READ_FD");
  ::unsetenv("KS_IPC_WRITE_FD");
}

}  // namespace
