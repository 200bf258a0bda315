/*
 * Fans published events out to one queue per listener and lets a coroutine wait on its own queue.
 * Publishing pushes the event into the registered queues and cancels the timer a waiting next()
 * sleeps on, which makes that coroutine look at its queue again. A full queue sets a flag instead
 * of growing, and next() then reports the end. Callbacks for joins and snapshots run guarded, so
 * one that throws is logged and the others still run.
 */
#include "ks_core/events.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "ks_core/logs.hpp"

namespace ks_core::events {

namespace asio = boost::asio;

namespace {

std::string failure_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return std::string(typeid(e).name()) + ": " + e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

Event::Event(std::string_view name, Payload payload)
    : body_(std::make_shared<const Body>(Body{std::string(name), std::move(payload)})) {}

Event::Event(std::string_view name, ks_sdk::Json payload)
    : Event(name, std::make_shared<const ks_sdk::Json>(std::move(payload))) {}

Listener::Listener(std::string locale, int depth) : locale_(std::move(locale)), depth_(depth) {}

std::optional<Event> Listener::try_pop() {
  if (queue_.empty()) return std::nullopt;
  Event event = std::move(queue_.front());
  queue_.pop_front();
  return event;
}

void Listener::push(const Event& event) {
  // With a depth of 256, the 257th waiting event is dropped and the flag set; the 256 already
  // queued stay.
  if (depth_ > 0 && queue_.size() >= static_cast<std::size_t>(depth_)) {
    overflowed_ = true;
  } else {
    queue_.push_back(event);
  }
  // Needed after an overflow too, so that a waiting next() sees the flag.
  wake();
}

void Listener::wake() {
  if (waiter_) waiter_->cancel();
}

asio::awaitable<std::optional<Event>> Listener::next() {
  while (true) {
    // Tested before the queue, so events still waiting at an overflow are not handed out here.
    if (overflowed_) co_return std::nullopt;
    if (!queue_.empty()) co_return try_pop();
    // This timer never expires by itself; it ends only by being cancelled, through wake() or a
    // cancellation of the coroutine.
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    waiter_ = &timer;
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    waiter_ = nullptr;
    // Both endings give the same error code, so the coroutine's cancellation state tells them
    // apart. A plain wake loops back to the checks above.
    auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
  }
}

Broadcaster::Broadcaster(std::optional<int> depth) : depth_(depth.value_or(QUEUE_DEPTH)) {}

std::shared_ptr<Listener> Broadcaster::join(std::string_view locale) {
  auto listener = std::make_shared<Listener>(std::string(locale), depth_);
  // Registered before the watchers run, so an event a watcher publishes already reaches the new
  // listener.
  listeners_.insert(listener);
  for (const auto& watcher : on_join_) {
    try {
      watcher();
    } catch (...) {
      logs::logger("ks_core.events")->error("a join watcher failed\n{}", failure_text(std::current_exception()));
    }
  }
  return listener;
}

void Broadcaster::on_join(JoinWatcher callback) { on_join_.push_back(std::move(callback)); }

void Broadcaster::leave(const std::shared_ptr<Listener>& listener) { listeners_.erase(listener); }

void Broadcaster::publish(const Event& event) {
  // Cancelling a timer only schedules the waiting coroutine, so no listener can leave and change
  // the set during this loop.
  for (const auto& listener : listeners_) listener->push(event);
}

void Broadcaster::publish(std::string_view event, ks_sdk::Json payload) { publish(Event(event, std::move(payload))); }

void Broadcaster::publish(std::string_view event, Payload payload) { publish(Event(event, std::move(payload))); }

void Broadcaster::provide(SnapshotProvider provider) { providers_.push_back(std::move(provider)); }

std::vector<Event> Broadcaster::snapshot() {
  std::vector<Event> out;
  for (const auto& provider : providers_) {
    try {
      // Collected in full before anything is appended, so a provider that throws adds no partial
      // list.
      auto events = provider();
      out.insert(out.end(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
    } catch (...) {
      logs::logger("ks_core.events")
          ->error("a snapshot provider failed\n{}", failure_text(std::current_exception()));
    }
  }
  return out;
}

}  // namespace ks_core::events
