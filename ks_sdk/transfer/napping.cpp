#include "ks_sdk/transfer/napping.hpp"

#include <pthread.h>

namespace ks_sdk::transfer {

NappingThreads::NappingThreads(std::size_t count, std::string name, std::chrono::microseconds nap, int naps,
                               OnFailure on_failure)
    : count_(count == 0 ? 1 : count),
      name_(std::move(name)),
      nap_(nap),
      naps_(naps),
      on_failure_(std::move(on_failure)) {}

NappingThreads::~NappingThreads() {
  {
    std::lock_guard lock(lock_);
    closing_ = true;
  }
  changed_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void NappingThreads::push(std::function<void()> job) {
  bool wake = false;
  {
    std::lock_guard lock(lock_);
    if (threads_.empty())
      for (std::size_t i = 0; i < count_; ++i) threads_.emplace_back([this] { run(); });
    queue_.push_back(std::move(job));
    wake = asleep_ > 0;
  }
  // All: a drain waits on the same condition, and must not take the one
  // notification a sleeping thread needs.
  if (wake) changed_.notify_all();
}

bool NappingThreads::drain(std::optional<double> seconds) {
  std::unique_lock lock(lock_);
  const auto empty = [this] { return queue_.empty() && busy_ == 0; };
  ++draining_;
  bool drained = true;
  if (seconds)
    drained = changed_.wait_for(lock, std::chrono::duration<double>(*seconds), empty);
  else
    changed_.wait(lock, empty);
  --draining_;
  return drained;
}

void NappingThreads::run() {
  pthread_setname_np(pthread_self(), name_.c_str());
  const auto ready = [this] { return closing_ || !queue_.empty(); };
  std::unique_lock lock(lock_);
  for (;;) {
    bool found = ready();
    for (int i = 0; !found && i < naps_; ++i) found = changed_.wait_for(lock, nap_, ready);
    if (!found) {
      ++asleep_;
      changed_.wait(lock, ready);
      --asleep_;
    }
    if (queue_.empty()) return;  // closing, and nothing left to run
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    lock.unlock();
    try {
      job();
    } catch (const std::exception& failure) {
      if (on_failure_) on_failure_(failure);
    }
    job = nullptr;  // what it held goes before the lock is taken again
    lock.lock();
    --busy_;
    // Only a drain waits for a job's end.
    if (draining_ > 0 && queue_.empty() && busy_ == 0) changed_.notify_all();
  }
}

}  // namespace ks_sdk::transfer
