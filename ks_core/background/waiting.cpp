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
    next->granted = true;
    next->timer.cancel();
    return;
  }
  held_ = false;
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
