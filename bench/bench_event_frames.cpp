// One progress tick of two live runs reaching every listener of the event
// channel as the stream writes it: published once, taken from each queue,
// localised for the listener's language and framed. Ten and fifty listeners,
// half "en" and half "uk"; the tick's cost against the 0.25 s period.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ks_core/api/http/frames.hpp"
#include "ks_core/api/shapes/run_shape.hpp"
#include "ks_core/events.hpp"
#include "ks_core/plugins/registry.hpp"

namespace {

using ks_sdk::Json;
namespace fs = std::filesystem;

// A run's wire form as the ticker publishes it, with a board of 20 rows.
Json progress_of(const std::string& run_id) {
  Json rows = Json::array();
  for (int i = 0; i < 20; ++i)
    rows.push_back(Json{{"id", "row" + std::to_string(i)}, {"label", "found.things"}, {"value", i * 7},
                        {"source", "plugin"}});
  return Json{{"id", run_id},          {"project_id", "0123456789abcdef"}, {"project_name", "Holiday"},
              {"plugin_id", "pics"},   {"state", "running"},              {"result", nullptr},
              {"started_at", "2026-01-01T00:00:00+00:00"},                {"finished_at", nullptr},
              {"error_key", nullptr},  {"error_params", nullptr},         {"rows", rows},
              {"trigger", "manual"},   {"asked_by", ""},                  {"resumed", false},
              {"resumable", false},    {"counts", Json{{"done", 120}, {"pending", 40}}},
              {"progress", 0.75},      {"speed", 1048576.0},             {"finding", true},
              {"in_flight", Json::array()}, {"waits", Json::array()}};
}

struct Channel {
  fs::path plugins = fs::temp_directory_path() / "ks-bench-frames-plugins";
  ks_core::plugins::PluginRegistry registry{plugins};
  ks_core::events::Broadcaster hub{0};
  std::vector<std::shared_ptr<ks_core::events::Listener>> listeners;

  explicit Channel(int count) {
    for (int i = 0; i < count; ++i) listeners.push_back(hub.join(i % 2 ? "uk" : "en"));
  }
};

void one_tick(benchmark::State& state) {
  fs::create_directories(fs::temp_directory_path() / "ks-bench-frames-plugins");
  Channel channel(static_cast<int>(state.range(0)));
  const Json first = progress_of("0123456789ab");
  const Json second = progress_of("ba9876543210");
  std::size_t bytes = 0;
  Json scratch;
  for (auto _ : state) {
    channel.hub.publish(ks_core::events::RUN_PROGRESS, first);
    channel.hub.publish(ks_core::events::RUN_PROGRESS, second);
    for (auto& listener : channel.listeners)
      while (auto event = listener->try_pop()) {
        const Json& payload =
            ks_core::api::localised(channel.registry, event->name(), event->payload(), listener->locale(), scratch);
        bytes += ks_core::api::sse(event->name(), payload).size();
      }
  }
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(one_tick)->Arg(10)->Arg(50)->Unit(benchmark::kMicrosecond);

}  // namespace
