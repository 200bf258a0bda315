/*
 * Hooks a sink into a core logger for the lifetime of the capture and keeps level, logger name and
 * text as separate fields, so a test can compare each without splitting a string. Writers and
 * readers share the sink's guard, and readers get copies that later logging does not change.
 */
#pragma once
// The messages one named logger of the core writes while the capture lives.

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ks_core/logs.hpp"

namespace ks_test {

struct LogLine {
  spdlog::level::level_enum level;
  std::string logger;
  std::string message;
};

class LoggerCapture {
 public:
  // Messages below the logger's own level are dropped before they reach a sink, so they do not
  // show up here.
  explicit LoggerCapture(std::string_view name)
      : logger_(ks_core::logs::logger(name)), sink_(std::make_shared<Sink>()) {
    logger_->sinks().push_back(sink_);
  }
  ~LoggerCapture() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  // A copy would share the sink, and whichever went first would detach it for both.
  LoggerCapture(const LoggerCapture&) = delete;
  LoggerCapture& operator=(const LoggerCapture&) = delete;

  std::vector<LogLine> lines() const {
    std::lock_guard lock(sink_->guard);
    return sink_->lines;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& line : lines()) out.push_back(line.message);
    return out;
  }
  void clear() {
    std::lock_guard lock(sink_->guard);
    sink_->lines.clear();
  }

 private:
  struct Sink final : spdlog::sinks::base_sink<std::mutex> {
    mutable std::mutex guard;
    std::vector<LogLine> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(guard);
      // The log_msg holds views that are valid only during this call, hence the owned strings.
      lines.push_back({msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                       std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
  };
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace ks_test
