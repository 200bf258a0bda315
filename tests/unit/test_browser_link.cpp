/*
 * Drives a browser link over a local socket pair and checks how raw bytes turn into answers,
 * events, warnings and a final end. The test writes to or closes the peer end, while PairLink
 * reads the other one through Utf8Chunks, feeds the text to Link and reports the end when reading
 * stops. Answers come back from read under a time limit; events go to a handler that collects them
 * under a mutex. The handler is set before start, and the peer has to hang up before drain can
 * finish.
 */
#include "ks_sdk/browser.hpp"
#include "ks_sdk/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace ks_sdk::browser;
using ks_sdk::Json;

namespace {

// A link over one end of a socket pair: reads through utf8_chunks, writes
// straight to the socket. The test holds the other end.
class PairLink : public Link {
 public:
  explicit PairLink(int fd) : half_(std::make_shared<Half>(ks_sdk::UniqueFd(fd))) {}
  void close() override { half_->close(); }

 protected:
  void pump() override {
    // The lambda holds its own reference to the shared half, so the socket object outlives the
    // reads even if the link drops its reference meanwhile.
    Utf8Chunks chunks([half = half_](std::size_t size) {
      EXPECT_LE(size, READ_SIZE);
      return half->read(size);
    });
    std::optional<std::string> error;
    try {
      while (auto piece = chunks.next()) feed(*piece);
    } catch (const std::system_error& failure) {
      // Keeps just the system's text, such as "Connection reset by peer", which then shows up in
      // the message that read throws. After a plain close error stays empty and the message gives
      // no reason.
      error = failure.code().message();
    }
    end(error);
  }
  void write(std::string_view text) override { half_->write(text); }

 private:
  std::shared_ptr<Half> half_;
};

struct Pair {
  std::shared_ptr<PairLink> link;
  int peer = -1;
  std::vector<Json> events;
  std::mutex events_mutex;

  Pair() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    // PairLink takes over ends[0] and Pair keeps ends[1], which is why the destructor closes
    // nothing but peer.
    link = std::make_shared<PairLink>(ends[0]);
    peer = ends[1];
    link->set_on_event(std::make_shared<const EventHandler>([this](const Json& event) {
      // Throws before the push, so an event marked "fail" is not recorded and a test can see
      // whether later events still arrive.
      if (event.value("fail", false)) throw std::runtime_error("a handler that fails");
      std::lock_guard lock(events_mutex);
      events.push_back(event);
    }));
    link->start();
  }
  ~Pair() {
    if (peer >= 0) ::close(peer);
  }
  void put(std::string_view bytes) {
    // ASSERT_EQ returns from put alone; the calling test carries on after a short write.
    ASSERT_EQ(::write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // separate reads, not a time limit
  }
  void hang_up() {
    ::close(peer);
    // Keeps the destructor from closing the same descriptor number twice, when it may already
    // belong to something else.
    peer = -1;
  }
  // Every message up to the end of the stream.
  std::vector<Json> drain() {
    std::vector<Json> out;
    for (;;) {
      try {
        out.push_back(link->read(10));
      } catch (const BrowserError& end) {
        // A time-out or a reset is worded differently and fails here, yet the loop still ends, so
        // a silent link cannot hold drain forever.
        EXPECT_EQ(std::string(end.what()), "the browser is gone (the connection closed)");
        return out;
      }
    }
  }
};

// Collects log lines as "logger: message" and ignores the sink's first argument. The sink captures
// this, so the destructor has to take it out before the members go.
struct Warnings {
  std::mutex mutex;
  std::vector<std::string> lines;
  Warnings() {
    ks_sdk::log::set_sink([this](auto, std::string_view logger, std::string_view message) {
      std::lock_guard lock(mutex);
      lines.push_back(std::string(logger) + ": " + std::string(message));
    });
  }
  ~Warnings() { ks_sdk::log::set_sink(nullptr); }
};

}  // namespace

// Pieces as the host's bytes arrive, and the messages and events they give.
TEST(BrowserLink, SortsPiecesIntoAnswersAndEvents) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string long_line = "KS1 " + std::string(496, 'x');
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::vector<Json> answers;
    std::vector<Json> events;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"two lines in one piece", {"KS1 {\"id\":1,\"ok\":{}}\nKS1 {\"id\":2,\"ok\":{}}\n"},
       {Json{{"id", 1}, {"ok", Json::object()}}, Json{{"id", 2}, {"ok", Json::object()}}}, {}, {}},
      {"one line in three pieces", {"KS1 {\"id\"", ":3,\"ok\":{\"a\"", ":1}}\n"},
       {Json{{"id", 3}, {"ok", {{"a", 1}}}}}, {}, {}},
      {"CR LF, chatter and a marker without its blank",
       {"chatter\r\n  KS1 {\"id\":9}\nKS1{\"id\":8}\nKS1 {\"id\":4}\r\n"}, {Json{{"id", 4}}}, {}, {}},
      {"the last line without its line feed", {"KS1 {\"id\":5}\nKS1 {\"id\":6}"}, {Json{{"id", 5}}}, {}, {}},
      {"a long marked line that is not JSON", {long_line + "\nKS1 {\"id\":7}\n"}, {Json{{"id", 7}}}, {},
       {"ks_sdk.browser: a marked line that is not JSON: 500 characters"}},
      {"lone surrogates in keys and values, a pair, an escaped backslash",
       {"KS1 {\"id\":1,\"ok\":{\"a\\ud800b\":\"\\udc00x\",\"p\":\"\\ud83d\\ude00\",\"q\":\"\\\\ud800\"}}\n"},
       {Json{{"id", 1},
             {"ok", {{"a" + fffd + "b", fffd + "x"}, {"p", "\xF0\x9F\x98\x80"}, {"q", "\\ud800"}}}}},
       {}, {}},
      {"a character split between reads, an invalid byte",
       {"KS1 {\"id\":1,\"t\":\"\xC3", "\xA9\xFFz\"}\n"}, {Json{{"id", 1}, {"t", "\xC3\xA9" + fffd + "z"}}}, {}, {}},
      {"events apart from answers",
       {"KS1 {\"event\":\"body\",\"stream\":\"s\",\"data\":\"AA==\"}\nKS1 {\"event\":\"x\",\"id\":2}\n"
        "KS1 {\"event\":\"frame\",\"fail\":true}\nKS1 {\"event\":\"after\"}\n"},
       {Json{{"event", "x"}, {"id", 2}}},
       {Json{{"event", "body"}, {"stream", "s"}, {"data", "AA=="}}, Json{{"event", "after"}}},
       {"ks_sdk.browser: a browser event handler raised: a handler that fails"}},
  };
  for (const auto& c : cases) {
    // Declared before pair so that it is destroyed after it: the sink is still in place while the
    // link shuts down.
    Warnings warnings;
    Pair pair;
    for (const auto& piece : c.pieces) pair.put(piece);
    pair.hang_up();
    EXPECT_EQ(pair.drain(), c.answers) << c.name;
    {
      std::lock_guard lock(pair.events_mutex);
      EXPECT_EQ(pair.events, c.events) << c.name;
    }
    std::lock_guard lock(warnings.mutex);
    EXPECT_EQ(warnings.lines, c.warnings) << c.name;
    // The warning may give the length of the bad line, 4 + 496 = 500, but none of its text.
    for (const auto& line : warnings.lines) EXPECT_EQ(line.find("xxxx"), std::string::npos) << c.name;
  }
}

TEST(BrowserLink, WaitsAreBoundedAndTheEndIsSaidOnce) {
  Pair pair;
  try {
    pair.link->read(0.4);
    FAIL() << "no time-out";
  } catch (const BrowserError& error) {
    EXPECT_EQ(std::string(error.what()), "the browser said nothing in 0s");
  }
  pair.hang_up();
  // This read uses up the end, so the next one finds nothing waiting and runs into its time limit
  // instead.
  EXPECT_THROW(pair.link->read(10), BrowserError);
  try {
    pair.link->read(0.2);
    FAIL() << "a second end";
  } catch (const BrowserError& error) {
    EXPECT_EQ(std::string(error.what()), "the browser said nothing in 0s");
  }
}

TEST(BrowserLink, TwoSendersWriteWholeLinesAndAGonePeerIsSaid) {
  Pair pair;
  constexpr int each = 200;
  const std::string filler(3000, 'y');
  auto sender = [&](const std::string& who) {
    for (int i = 0; i < each; ++i) pair.link->send(Json{{"id", i}, {"verb", who}, {"args", {{"pad", filler}}}});
  };
  std::string got;
  // The 400 lines of over 3000 bytes come to more than 1.2 MB, beyond what a socket buffer usually
  // holds, so the senders would block and the joins would hang without a reader running beside
  // them.
  std::thread reader([&] {
    char buffer[65536];
    while (std::count(got.begin(), got.end(), '\n') < 2 * each) {
      const ssize_t n = ::read(pair.peer, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
  });
  std::thread a(sender, "a"), b(sender, "b");
  a.join();
  b.join();
  reader.join();
  std::size_t start = 0, lines = 0;
  while (start < got.size()) {
    const auto end = got.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const Json line = ks_sdk::read_json(std::string_view(got).substr(start, end - start));
    EXPECT_EQ(line.at("args").at("pad"), filler);
    start = end + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 2u * each);
  // Both senders begin with id 0, so these 15 characters are the same whichever thread wrote
  // first.
  EXPECT_EQ(got.substr(0, 15), "{\"id\": 0, \"verb");  // the request form: Python's separators

  ::shutdown(pair.peer, SHUT_RDWR);
  pair.hang_up();
  try {
    for (int i = 0; i < 100; ++i) pair.link->send(Json{{"id", 1}});
    FAIL() << "the write succeeded";
  } catch (const BrowserError& error) {
    EXPECT_EQ(std::string(error.what()), "the browser went away: Broken pipe");
    EXPECT_EQ(error.os_error(), EPIPE);
  }
}

TEST(BrowserLink, AResetEndsTheStreamAtOnceWithItsReason) {
  Pair pair;
  pair.put("KS1 {\"id\":1}\n");
  EXPECT_EQ(pair.link->read(10), Json({{"id", 1}}));
  // Closing with bytes unread resets the connection.
  pair.link->send(Json{{"id", 2}});
  // Lets the sent line reach the peer's queue, where it stays unread; with an empty queue the
  // close would be a plain end without a reason.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pair.hang_up();
  try {
    pair.link->read(100);  // a time-out here would say "said nothing"
    FAIL() << "no end";
  } catch (const BrowserError& error) {
    EXPECT_EQ(std::string(error.what()), "the browser is gone (the connection closed: Connection reset by peer)");
  }
}

TEST(BrowserLink, Utf8ChunksDecodesAcrossReads) {
  struct Case {
    std::vector<std::string> reads;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"a\xC3", "\xA9"}, "a\xC3\xA9"},
      {{"\xE2\x82"}, "\xEF\xBF\xBD"},  // cut at the very end
      {{"x\xFFy"}, "x\xEF\xBF\xBDy"},
      {{"\xF0\x9F", "\x98", "\x80!"}, "\xF0\x9F\x98\x80!"},
  };
  for (const auto& c : cases) {
    std::size_t next = 0;
    // An empty string stands for the end of input. The pieces are joined before the comparison, so
    // where they are cut is left open; the two bytes of an unfinished three-byte character give a
    // single U+FFFD.
    Utf8Chunks chunks([&](std::size_t size) {
      EXPECT_EQ(size, READ_SIZE);
      return next < c.reads.size() ? c.reads[next++] : std::string();
    });
    std::string text;
    while (auto piece = chunks.next()) text += *piece;
    EXPECT_EQ(text, c.text);
  }
}
