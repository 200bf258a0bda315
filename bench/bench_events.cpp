// Publishing one event to ten listeners whose consumers keep up.
#include <benchmark/benchmark.h>

#include "ks_core/events.hpp"

namespace events = ks_core::events;

// Times Broadcaster::publish in two states: with ten listeners each popping once after every
// publish, and with ten whose queues were overrun before timing began. One shared payload is built
// up front, so the loops don't measure making the JSON, and an item is one publish, not one
// delivery.
static void publish_to_ten_listeners(benchmark::State& state) {
  events::Broadcaster hub;
  std::vector<std::shared_ptr<events::Listener>> listeners;
  for (int i = 0; i < 10; ++i) listeners.push_back(hub.join());
  auto payload = std::make_shared<const ks_sdk::Json>(ks_sdk::Json{{"run_id", "0123456789ab"}, {"done", 42}});
  for (auto _ : state) {
    hub.publish(events::RUN_PROGRESS, payload);
    for (auto& listener : listeners) benchmark::DoNotOptimize(listener->try_pop());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(publish_to_ten_listeners);

// The same with ten listeners that never take anything (every queue full).
static void publish_to_ten_overflowed_listeners(benchmark::State& state) {
  events::Broadcaster hub;
  std::vector<std::shared_ptr<events::Listener>> listeners;
  for (int i = 0; i < 10; ++i) listeners.push_back(hub.join());
  auto payload = std::make_shared<const ks_sdk::Json>(ks_sdk::Json{{"done", 42}});
  // The <= publishes QUEUE_DEPTH + 1 events, one beyond the depth, so the timed loop starts past
  // the first overflow.
  for (int i = 0; i <= events::QUEUE_DEPTH; ++i) hub.publish(events::RUN_PROGRESS, payload);
  for (auto _ : state) hub.publish(events::RUN_PROGRESS, payload);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(publish_to_ten_overflowed_listeners);
