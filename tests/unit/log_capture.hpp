/*
 * Attaches a private spdlog sink to a core logger on construction and detaches that same sink on
 * destruction. Logging threads append to the sink while a test reads it, and both sides meet at
 * the sink's own guard. The filtering readers work on the copy that lines() hands out, so no lock
 * is held while they search.
 */
#pragma once
// Collects the lines one named logger of the core writes while it lives, as
// "<level> <message>".

#include <memory>
#include <mutex>
#include <spdlog/sinks/base_sink.h>
#include <string>
#include <string_view>
#include <vector>

#include "ks_core/logs.hpp"

namespace ks_test {

class LogCapture {
 public:
  explicit LogCapture(std::string_view name) : logger_(ks_core::logs::logger(name)), sink_(std::make_shared<Sink>()) {
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    // Matches by pointer, so sinks that others attached to the logger stay.
    std::erase(sinks, sink_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->guard);
    return sink_->lines;
  }
  // The lines without their level.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    // Cuts after the first space: "info disk full" gives "disk full".
    for (const auto& line : lines()) out.push_back(line.substr(line.find(' ') + 1));
    return out;
  }
  // How many lines hold `part`.
  std::size_t count(std::string_view part) const {
    std::size_t n = 0;
    // A line counts once however often it holds the text, and the level word is searched too.
    for (const auto& line : lines()) n += line.find(part) != std::string::npos;
    return n;
  }
  void clear() {
    std::lock_guard lock(sink_->guard);
    sink_->lines.clear();
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    // Separate from base_sink's own mutex, which is protected and so out of reach for lines() and
    // clear().
    std::mutex guard;
    std::vector<std::string> lines;
    void sink_it_(const spdlog::details::log_msg& message) override {
      std::lock_guard lock(guard);
      lines.push_back(std::string(spdlog::level::to_string_view(message.level).data(),
                                  spdlog::level::to_string_view(message.level).size()) +
                      " " + std::string(message.payload.data(), message.payload.size()));
    }
    void flush_() override {}
  };

  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace ks_test
