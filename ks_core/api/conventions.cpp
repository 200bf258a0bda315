/*
 * Runs coroutines that nobody awaits and keeps a cancellation signal for each in a map until it
 * ends, so that shutdown can still stop them.
 */
#include "ks_core/api/conventions.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <vector>

#include "ks_core/logs.hpp"

namespace ks_core::api {

void LooseTasks::start(const boost::asio::any_io_executor& executor, Work work) {
  const std::uint64_t id = next_++;
  auto signal = std::make_shared<boost::asio::cancellation_signal>();
  tasks_.emplace(id, signal);
  boost::asio::co_spawn(
      executor, std::move(work),
      boost::asio::bind_cancellation_slot(signal->slot(), [this, id, signal](std::exception_ptr failure) {
        tasks_.erase(id);
        if (!failure) return;
        // Rethrown only to read its message: a failure ends here, and one that is no
        // std::exception, as some cancellations are, goes unlogged.
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& error) {
          logs::logger(ROUTES_LOGGER)->debug("a detached task ended with an error: {}", error.what());
        } catch (...) {
        }
      }));
}

void LooseTasks::cancel_all() {
  // Emitting may end a task at once and take it out of the map.
  std::vector<std::shared_ptr<boost::asio::cancellation_signal>> signals;
  for (const auto& [id, signal] : tasks_) signals.push_back(signal);
  for (const auto& signal : signals) signal->emit(boost::asio::cancellation_type::terminal);
}

LooseTasks& LOOSE() {
  static LooseTasks tasks;
  return tasks;
}

void background(const boost::asio::any_io_executor& executor, LooseTasks::Work work) {
  LOOSE().start(executor, std::move(work));
}

}  // namespace ks_core::api
