#include "ks_core/api/routes/conventions.hpp"

#include <string>
#include <vector>

namespace ks_core::api {

void LooseTasks::start(const boost::asio::any_io_executor& executor, Work work) {
  const std::uint64_t id = next_++;
  auto task = background::spawn_guarded(
      executor, "loose-" + std::to_string(id),
      [this, id, work = std::move(work)]() -> boost::asio::awaitable<void> {
        // Out of the set however the work ends.
        struct Leave {
          LooseTasks* set;
          std::uint64_t id;
          ~Leave() { set->tasks_.erase(id); }
        } leave{this, id};
        co_await work();
      },
      ROUTES_LOGGER);
  if (!task->done()) tasks_.emplace(id, std::move(task));
}

boost::asio::awaitable<void> LooseTasks::stop_all(double ceiling) {
  std::vector<background::TaskHandle> running;
  for (const auto& [id, task] : tasks_) running.push_back(task);
  for (const auto& task : running) co_await background::stop_background(task, ceiling);
}

LooseTasks& LOOSE() {
  static LooseTasks tasks;
  return tasks;
}

void background(const boost::asio::any_io_executor& executor, LooseTasks::Work work) {
  LOOSE().start(executor, std::move(work));
}

}  // namespace ks_core::api
