#pragma once
// An asynchronous lock and an asynchronous event for coroutines of one event
// loop. A waiter that is cancelled leaves with `Cancelled`; a lock handed to
// a waiter at the moment it is cancelled is its own, and leaves with it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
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

// One AsyncLock for each name, made on first need and let go when nobody
// holds or waits for it. A hold may outlive the locks (a request's frame let
// go after the services closed).
class KeyedLocks {
 public:
  class Held {
   public:
    Held(Held&&) noexcept = default;
    Held& operator=(Held&&) = delete;
    ~Held();

   private:
    friend class KeyedLocks;
    Held(std::weak_ptr<std::map<std::string, std::shared_ptr<AsyncLock>>> locks, std::string name,
         std::shared_ptr<AsyncLock> lock, AsyncLock::Held held)
        : locks_(std::move(locks)), name_(std::move(name)), lock_(std::move(lock)), held_(std::move(held)) {}

    std::weak_ptr<std::map<std::string, std::shared_ptr<AsyncLock>>> locks_;
    std::string name_;
    std::shared_ptr<AsyncLock> lock_;
    std::optional<AsyncLock::Held> held_;
  };

  // Waits, first come first served, until the name's lock is the caller's.
  boost::asio::awaitable<Held> hold(std::string name);
  // Whether someone holds the name's lock now.
  bool held(const std::string& name) const;

 private:
  std::shared_ptr<std::map<std::string, std::shared_ptr<AsyncLock>>> locks_ =
      std::make_shared<std::map<std::string, std::shared_ptr<AsyncLock>>>();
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
