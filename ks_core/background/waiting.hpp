#pragma once
// An asynchronous lock and an asynchronous event for coroutines of one event
// loop. A waiter that is cancelled leaves with `Cancelled`; a lock handed to
// a waiter at the moment it is cancelled is its own, and leaves with it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <memory>
#include <vector>

namespace ks_core::background {

// Whether the calling coroutine has been asked to stop: after a wait that
// ended early, this tells a stop from the wait's own end.
boost::asio::awaitable<bool> cancellation_asked();

class AsyncLock {
 public:
  // Lets go of the lock when it goes out of scope.
  class Held {
   public:
    explicit Held(AsyncLock* lock) : lock_(lock) {}
    Held(Held&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (lock_ != nullptr) lock_->release();
    }

   private:
    AsyncLock* lock_;
  };

  // Waits, first come first served, until the lock is the caller's.
  boost::asio::awaitable<Held> hold();
  bool held() const { return held_; }

 private:
  struct Waiter;
  void release();

  bool held_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

class AsyncEvent {
 public:
  void set();
  void clear() { set_ = false; }
  bool is_set() const { return set_; }
  // Returns once the event is set (at once when it is).
  boost::asio::awaitable<void> wait();

 private:
  bool set_ = false;
  std::vector<boost::asio::steady_timer*> waiters_;
};

}  // namespace ks_core::background
