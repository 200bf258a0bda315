// What the interface hears of live runs: a "run.progress" for each run whose
// wire form changed, four times a second at most, its newly landed files at
// most once a second, and a snapshot for a client that joins.

#include <chrono>

#include "ks_core/logs.hpp"
#include "ks_core/run/manager.hpp"

namespace ks_core::run {

namespace asio = boost::asio;
namespace bg = ks_core::background;

namespace {

const auto& log() { return detail::manager_log(); }

}  // namespace

void RunManager::_start_ticking() {
  if (ticker_ && !ticker_->done()) return;
  ticker_ = bg::spawn_guarded(loop_, "run-progress", _tick(), "ks_core.run.manager");
}

asio::awaitable<void> RunManager::_tick() {
  while (!runs_.empty()) {
    co_await bg::sleep_for(options_.progress_every);
    _progress_pass(detail::monotonic_seconds());
  }
}

void RunManager::_progress_pass(double now) {
  // One bad run never silences the others: each is caught on its own.
  const auto lives = runs_;
  for (const auto& live : lives) {
    try {
      Json payload = live->run->status().to_dict();
      auto found = published_.find(live->run->id());
      if (found != published_.end() && found->second == payload) continue;
      published_.insert_or_assign(live->run->id(), payload);
      events_->publish(events::RUN_PROGRESS, std::move(payload));
    } catch (const std::exception& e) {
      log()->error("run {}: its progress could not be published: {}", live->run->id(), e.what());
    }
  }
  for (const auto& live : lives) {
    try {
      if (live->run->arrivals_pending() && now - live->run->announced_at() >= options_.arrivals_every)
        events_->publish(events::ITEMS_ARRIVED, live->run->take_arrivals(now));
    } catch (const std::exception& e) {
      log()->error("run {}: its new files could not be announced: {}", live->run->id(), e.what());
    }
  }
}

std::vector<events::Event> RunManager::live_events() const {
  std::vector<events::Event> out;
  for (const auto& status : live()) {
    auto payload = std::make_shared<const Json>(status.to_dict());
    out.emplace_back(events::RUN_BEGAN, payload);
    out.emplace_back(events::RUN_PROGRESS, payload);
  }
  return out;
}

}  // namespace ks_core::run
