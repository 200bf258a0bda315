#pragma once
// A worker's standard output and error, read without pause for as long as
// they stay open, cut into lines and handed to a sink at a bounded rate.
// Lines over the rate are read at full speed and thrown away, counted and
// reported; a line longer than the cap is forwarded by its head and the rest
// counted; secrets in forwarded lines are masked.

#include "ks_core/ipc/process.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ks_core::ipc {

inline constexpr double DEFAULT_RATE = 100.0;  // lines per second in the long run
inline constexpr int DEFAULT_BURST = 200;      // lines at once from a rested drain
inline constexpr double DROP_REPORT_INTERVAL = 1.0;  // seconds between unforced reports
inline constexpr std::size_t MAX_LINE_BYTES = 65536;  // longest line forwarded whole
inline constexpr double DRAIN_STOP_TIMEOUT = 5.0;

// Receives every forwarded line under its stream's name ("stdout",
// "stderr") and every report under "drain". Called on the event loop.
using Sink = std::function<void(std::string_view stream, std::string_view line)>;
// Monotonic seconds.
using Clock = std::function<double()>;
Clock monotonic_clock();

class TokenBucket {
 public:
  TokenBucket(double rate, int burst, Clock clock = monotonic_clock());
  // One token if there is one; false means the caller drops this item.
  bool take();

 private:
  double rate_;
  double burst_;
  Clock clock_;
  double tokens_;
  double last_;
  std::mutex mutex_;
};

class OutputDrain {
 public:
  explicit OutputDrain(Sink sink, double rate = DEFAULT_RATE, int burst = DEFAULT_BURST, Clock clock = {},
                       std::size_t max_line = MAX_LINE_BYTES);
  OutputDrain(const OutputDrain&) = delete;
  OutputDrain& operator=(const OutputDrain&) = delete;
  ~OutputDrain();

  // Reads each (name, pipe) on `executor` until its end. The drain owns the
  // pipes from here on and closes them itself, never under a pending read.
  void start(boost::asio::any_io_executor executor, std::vector<std::pair<std::string, UniqueFd>> streams);
  // Waits at most `timeout` for the pumps to reach the end of their streams,
  // then abandons what is left and makes the forced drop report.
  boost::asio::awaitable<void> stop(double timeout = DRAIN_STOP_TIMEOUT);

  // The cutting and forwarding, for bytes however they were read.
  void feed(std::string_view stream, std::string_view bytes);
  // End of `stream`: a last line without a line feed is forwarded.
  void finish(std::string_view stream);
  // Reports pending drops: when forced, or when the interval has passed.
  void flush_drops(bool force = false);

 struct State;  // shared with the pumps, which may outlive the drain

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ks_core::ipc
