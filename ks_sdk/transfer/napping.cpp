#include "ks_sdk/transfer/napping.hpp"

#include <pthread.h>

namespace ks_sdk::transfer {

NappingThreads::NappingThreads(std::size_t count, std::string name, std::chrono::microseconds nap, int naps,
                               OnFailure on_failure, std::chrono::microseconds behind)
    : count_(count == 0 ? 1 : count),
      name_(std::move(name)),
      nap_(nap),
      naps_(naps),
      on_failure_(std::move(on_failure)),
      behind_(behind) {}

NappingThreads::~NappingThreads() {
  {
    std::lock_guard lock(lock_);
    closing_ = true;
  }
  changed_.notify_all();
  called_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void NappingThreads::push(std::function<void()> job, bool urgent) {
  bool wake = false;
  bool call = false;
  // Only helpers ask how long the queue's head has waited.
  const auto now = count_ > 1 ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
  {
    std::lock_guard lock(lock_);
    if (threads_.empty())
      for (std::size_t i = 0; i < count_; ++i) threads_.emplace_back([this, i] { run(i > 0); });
    queue_.push_back({std::move(job), now});
    // Under the lock the first thread is either waiting (napping or asleep)
    // or running a job: it looks at the queue only while it holds the lock.
    const bool first_free = napping_ || asleep_;
    wake = asleep_ || (urgent && napping_);
    call = resting_ > calls_ && !first_free && (urgent || now - queue_.front().since > behind_);
    if (call) ++calls_;
  }
  // All: a drain waits on the same condition, and must not take the one
  // notification a sleeping thread needs.
  if (wake) changed_.notify_all();
  if (call) called_.notify_one();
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

void NappingThreads::run(bool helper) {
  pthread_setname_np(pthread_self(), name_.c_str());
  const auto ready = [this] { return closing_ || !queue_.empty(); };
  std::unique_lock lock(lock_);
  // A helper works only once called, from its start on, and until the
  // queue is empty.
  bool called = !helper;
  for (;;) {
    if (helper) {
      if (!called || queue_.empty()) {
        ++resting_;
        called_.wait(lock, [this] { return closing_ || calls_ > 0; });
        --resting_;
        if (calls_ > 0) --calls_;
        called = true;
      }
    } else if (!ready()) {
      napping_ = true;
      bool found = false;
      for (int i = 0; !found && i < naps_; ++i) found = changed_.wait_for(lock, nap_, ready);
      napping_ = false;
      if (!found) {
        asleep_ = true;
        changed_.wait(lock, ready);
        asleep_ = false;
      }
    }
    if (queue_.empty()) {
      if (closing_) return;  // and nothing left to run
      called = false;        // a helper called for jobs the first took
      continue;
    }
    std::function<void()> job = std::move(queue_.front().job);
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
