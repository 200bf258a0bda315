#include "ks_sdk/log.hpp"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace ks_sdk::log {
namespace {

// Never destroyed: threads of the SDK log while the process exits, after
// the statics' destructors have begun to run.
std::mutex& sink_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::shared_ptr<const Sink>& current() {
  static auto* sink = new std::shared_ptr<const Sink>;
  return *sink;
}

std::shared_ptr<const Sink> sink_now() {
  std::lock_guard lock(sink_mutex());
  return current();
}

}  // namespace

void set_sink(Sink sink) {
  auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  std::lock_guard lock(sink_mutex());
  current() = std::move(next);
}

// The sink runs outside the mutex: it may take the GIL.
void debug(std::string_view logger, std::string_view message) {
  if (const auto sink = sink_now()) (*sink)(Level::debug, logger, message);
}

void warn(std::string_view logger, std::string_view message) {
  if (const auto sink = sink_now()) {
    (*sink)(Level::warning, logger, message);
    return;
  }
  std::string line(message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace ks_sdk::log
