/*
 * Builds a first-come lock, a table of such locks by name, and an event, out of timers that never
 * expire by themselves. A waiter sleeps on its timer; release() or set() first changes the flag
 * the waiter looks at and then cancels the timer to wake it. The flag decides, not the timer's
 * result, so the flag has to be written first.
 */
#include "ks_core/background/waiting.hpp"

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ks_core/background/tasks.hpp"

namespace ks_core::background {
namespace asio = boost::asio;

asio::awaitable<bool> cancellation_asked() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

struct AsyncLock::Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  bool granted = false;
};

asio::awaitable<AsyncLock::Held> AsyncLock::hold() {
  if (!held_) {
    held_ = true;
    co_return Held(this);
  }
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  waiter->timer.expires_at(asio::steady_timer::time_point::max());
  waiters_.push_back(waiter);
  while (!waiter->granted) {
    boost::system::error_code ignored;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    // Looked at before the cancellation: release() has already passed the lock on, and leaving
    // without a Held would keep it locked for good.
    if (waiter->granted) break;
    if (co_await cancellation_asked()) {
      std::erase(waiters_, waiter);
      throw Cancelled{};
    }
  }
  co_return Held(this);
}

void AsyncLock::release() {
  if (!waiters_.empty()) {
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    // held_ stays true through the hand-over, so a newcomer calling hold() before this waiter
    // resumes cannot slip in ahead.
    next->granted = true;
    next->timer.cancel();
    return;
  }
  held_ = false;
}

KeyedLocks::Held::~Held() {
  // Released first, so that held() below tells whether a waiter was given the lock. A waiter keeps
  // its own copy, which makes the count at least 3 and the entry stays.
  held_.reset();
  // The map's copy and this one: nobody else holds or waits.
  if (auto locks = locks_.lock(); locks && lock_.use_count() == 2 && !lock_->held()) locks->erase(name_);
}

asio::awaitable<KeyedLocks::Held> KeyedLocks::hold(std::string name) {
  auto& slot = (*locks_)[name];
  if (!slot) slot = std::make_shared<AsyncLock>();
  // This copy counts the waiter in use_count(), which stops a departing holder from erasing the
  // entry.
  std::shared_ptr<AsyncLock> lock = slot;
  try {
    AsyncLock::Held held = co_await lock->hold();
    co_return Held(locks_, std::move(name), std::move(lock), std::move(held));
  } catch (...) {
    // A waiter cancelled before its turn leaves no entry behind it.
    if (lock.use_count() == 2 && !lock->held()) locks_->erase(name);
    throw;
  }
}

bool KeyedLocks::held(const std::string& name) const {
  // Uses find, as operator[] would add an entry for a name merely asked about.
  const auto found = locks_->find(name);
  return found != locks_->end() && found->second->held();
}

void AsyncEvent::set() {
  set_ = true;
  for (auto* timer : waiters_) timer->cancel();
}

asio::awaitable<void> AsyncEvent::wait() {
  if (set_) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(asio::steady_timer::time_point::max());
  waiters_.push_back(&timer);
  // Declared after the timer, so the pointer leaves the list before the timer is destroyed, on a
  // throw too.
  struct Forget {
    std::vector<asio::steady_timer*>& waiters;
    asio::steady_timer* timer;
    ~Forget() { std::erase(waiters, timer); }
  } forget{waiters_, &timer};
  while (!set_) {
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (set_) break;
    if (co_await cancellation_asked()) throw Cancelled{};
  }
}

}  // namespace ks_core::background
