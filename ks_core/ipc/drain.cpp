#include "ks_core/ipc/drain.hpp"

#include "ks_core/logs.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <chrono>
#include <map>

namespace ks_core::ipc {
namespace asio = boost::asio;

Clock monotonic_clock() {
  return [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
}

namespace {

// Invalid UTF-8 becomes U+FFFD, one per offending byte.
std::string valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (c < 0x80) length = 1;
    else if (c >= 0xC2 && c <= 0xDF) length = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    }
    bool ok = length > 0 && i + length <= bytes.size();
    for (std::size_t k = 1; ok && k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      ok = k == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
    }
    if (ok) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

// The head of an over-long line, not ending inside a character.
std::string_view utf8_head(std::string_view bytes, std::size_t cap) {
  if (bytes.size() <= cap) return bytes;
  std::size_t end = cap;
  std::size_t back = 0;
  while (end > 0 && back < 3 && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80) {
    --end;
    ++back;
  }
  return bytes.substr(0, end);
}

}  // namespace

TokenBucket::TokenBucket(double rate, int burst, Clock clock)
    : rate_(rate), burst_(static_cast<double>(burst)), clock_(std::move(clock)), tokens_(burst_), last_(clock_()) {}

bool TokenBucket::take() {
  std::lock_guard lock(mutex_);
  const double now = clock_();
  tokens_ = std::min(burst_, tokens_ + (now - last_) * rate_);
  last_ = now;
  if (tokens_ < 1.0) return false;
  tokens_ -= 1.0;
  return true;
}

struct OutputDrain::State {
  struct Stream {
    std::string partial;
    bool cutting = false;  // inside an over-long line whose head went out
  };

  Sink sink;
  Clock clock;
  TokenBucket bucket;
  std::size_t max_line;
  std::map<std::string, Stream, std::less<>> streams;
  std::uint64_t dropped = 0;
  std::uint64_t cut_bytes = 0;
  double last_report;
  // Pumps on the loop.
  std::vector<std::unique_ptr<asio::posix::stream_descriptor>> pipes;
  std::size_t running = 0;
  std::unique_ptr<asio::steady_timer> all_done;

  State(Sink s, double rate, int burst, Clock c, std::size_t cap)
      : sink(std::move(s)), clock(c ? std::move(c) : monotonic_clock()), bucket(rate, burst, clock), max_line(cap),
        last_report(clock()) {}

  void forward(std::string_view stream, std::string_view raw) {
    // The token first: a refused line is thrown away without being decoded.
    if (!bucket.take()) {
      ++dropped;
      flush(false);
      return;
    }
    std::string text = valid_utf8(raw);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    flush(false);
    sink(stream, logs::redact(text));
  }

  void flush(bool force) {
    if (dropped == 0 && cut_bytes == 0) return;
    if (!force && clock() - last_report < DROP_REPORT_INTERVAL) return;
    const auto lines = dropped;
    const auto bytes = cut_bytes;
    dropped = 0;
    cut_bytes = 0;
    last_report = clock();
    if (lines > 0) sink("drain", "dropped " + std::to_string(lines) + " line(s) over the output rate limit");
    if (bytes > 0)
      sink("drain", "cut " + std::to_string(bytes) + " byte(s) from lines over " + std::to_string(max_line) +
                        " bytes");
  }

  void feed(std::string_view name, std::string_view bytes) {
    auto found = streams.find(name);
    if (found == streams.end()) found = streams.emplace(std::string(name), Stream{}).first;
    Stream& s = found->second;
    while (!bytes.empty()) {
      const auto newline = bytes.find('\n');
      const std::string_view chunk = newline == std::string_view::npos ? bytes : bytes.substr(0, newline + 1);
      bytes.remove_prefix(chunk.size());
      const bool ends = newline != std::string_view::npos;
      if (s.cutting) {
        cut_bytes += chunk.size() - (ends ? 1 : 0);
        if (ends) s.cutting = false;
        continue;
      }
      const std::size_t length = chunk.size() - (ends ? 1 : 0);
      // Keep a few bytes over the cap so the head can end on a character.
      const std::size_t take = std::min(length, max_line + 3 - std::min(max_line + 3, s.partial.size()));
      s.partial.append(chunk.substr(0, take));
      const std::size_t overflow = length - take;
      if (s.partial.size() > max_line || overflow > 0) {
        // Over the cap: the head goes out now, the rest of the line is counted.
        const std::string head(utf8_head(s.partial, max_line));
        cut_bytes += s.partial.size() - head.size() + overflow;
        s.partial.clear();
        s.cutting = !ends;
        forward(name, head);
      } else if (ends) {
        const std::string line = std::move(s.partial);
        s.partial.clear();
        forward(name, line);
      }
    }
  }

  void finish(std::string_view name) {
    auto found = streams.find(name);
    if (found == streams.end()) return;
    if (!found->second.partial.empty()) forward(name, found->second.partial);
    found->second.partial.clear();
    found->second.cutting = false;
  }
};

OutputDrain::OutputDrain(Sink sink, double rate, int burst, Clock clock, std::size_t max_line)
    : state_(std::make_shared<State>(std::move(sink), rate, burst, std::move(clock), std::max<std::size_t>(1, max_line))) {}

OutputDrain::~OutputDrain() {
  for (auto& pipe : state_->pipes) {
    boost::system::error_code ignored;
    if (pipe->is_open()) pipe->cancel(ignored);
  }
}

void OutputDrain::feed(std::string_view stream, std::string_view bytes) { state_->feed(stream, bytes); }
void OutputDrain::finish(std::string_view stream) { state_->finish(stream); }
void OutputDrain::flush_drops(bool force) { state_->flush(force); }

namespace {

asio::awaitable<void> pump(std::shared_ptr<OutputDrain::State> state, std::string name,
                           asio::posix::stream_descriptor* pipe);

}  // namespace

void OutputDrain::start(asio::any_io_executor executor, std::vector<std::pair<std::string, UniqueFd>> streams) {
  auto& s = *state_;
  s.all_done = std::make_unique<asio::steady_timer>(executor);
  for (auto& [name, fd] : streams) {
    s.pipes.push_back(std::make_unique<asio::posix::stream_descriptor>(executor, fd.release()));
    ++s.running;
    asio::co_spawn(executor, pump(state_, name, s.pipes.back().get()), asio::detached);
  }
}

asio::awaitable<void> OutputDrain::stop(double timeout) {
  auto& s = *state_;
  if (s.running > 0 && s.all_done) {
    s.all_done->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::max(0.0, timeout))));
    co_await s.all_done->async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // A pump still blocked is cancelled; it closes its pipe as it leaves.
  for (auto& pipe : s.pipes) {
    boost::system::error_code ignored;
    if (pipe->is_open()) pipe->cancel(ignored);
  }
  s.flush(true);
}

namespace {

asio::awaitable<void> pump(std::shared_ptr<OutputDrain::State> state, std::string name,
                           asio::posix::stream_descriptor* pipe) {
  std::array<char, 65536> buffer;
  for (;;) {
    auto [error, n] = co_await pipe->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      try {
        state->feed(name, std::string_view(buffer.data(), n));
      } catch (const std::exception&) {
        break;  // a failing sink ends this pump only
      }
    }
    if (error) break;
  }
  try {
    state->finish(name);
  } catch (const std::exception&) {
  }
  boost::system::error_code ignored;
  pipe->close(ignored);
  if (--state->running == 0 && state->all_done) state->all_done->cancel();
}

}  // namespace

}  // namespace ks_core::ipc
