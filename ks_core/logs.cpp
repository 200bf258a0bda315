#include "ks_core/logs.hpp"

#include <algorithm>
#include <mutex>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace ks_core::logs {
namespace fs = std::filesystem;

namespace {

struct State {
  std::mutex mutex;
  std::vector<spdlog::sink_ptr> sinks;
  spdlog::level::level_enum level = spdlog::level::info;
};

State& state() {
  static State instance;
  return instance;
}

spdlog::level::level_enum parse_level(std::string_view text) {
  std::string upper(text);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  if (upper == "DEBUG") return spdlog::level::debug;
  if (upper == "INFO") return spdlog::level::info;
  if (upper == "WARNING") return spdlog::level::warn;
  if (upper == "ERROR") return spdlog::level::err;
  if (upper == "CRITICAL") return spdlog::level::critical;
  throw std::invalid_argument("Unknown level: '" + std::string(text) + "'");
}

}  // namespace

fs::path configure(const fs::path& install_dir, std::string_view level, bool console) {
  const auto parsed = parse_level(level);
  const fs::path folder = install_dir / "logs";
  fs::create_directories(folder);
  const fs::path file = folder / "core.log";
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.sinks.clear();
  s.sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string()));
  if (console) s.sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  s.level = parsed;
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& existing) {
    existing->sinks() = s.sinks;
    existing->set_level(parsed);
  });
  return file;
}

std::shared_ptr<spdlog::logger> logger(std::string_view name) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (auto existing = spdlog::get(std::string(name))) return existing;
  auto created = std::make_shared<spdlog::logger>(std::string(name), s.sinks.begin(), s.sinks.end());
  created->set_level(s.level);
  created->set_pattern("%Y-%m-%d %H:%M:%S,%e %l %n [-] %v");
  spdlog::register_logger(created);
  return created;
}

}  // namespace ks_core::logs
