#pragma once
// Jobs handed by the transfer thread to threads of their own (the file
// desk's, the record lane's), in the order they come.
//
// Waking a sleeping thread is the dearest part of a hand-over: a system
// call, and on a virtual machine an interrupt to another processor. So the
// first thread, whose queue ran dry, naps: it looks for work again every
// `nap`, `naps` times, and nobody wakes it meanwhile. In a busy run the next
// jobs come within the nap and cost the thread that hands them a lock and a
// push each, and the napper takes all of them in one waking. Only a thread
// that napped in vain sleeps until it is woken. A job handed in waits one
// nap at most before it is seen, unless it is urgent: then a thread is
// woken for it at once.
//
// The other threads help only when one is not enough: each sleeps until a
// job has waited `behind` while the first is busy (or an urgent job finds no
// thread free), and sleeps again once the queue is empty. Two threads
// napping side by side would wake twice as often for the same jobs, and
// contend for whatever the jobs share.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ks_sdk::transfer {

class NappingThreads {
 public:
  // A job's failure, told to the owner; the next job runs all the same.
  using OnFailure = std::function<void(const std::exception&)>;

  // `count` threads named `name` (at most 15 bytes), started with the first
  // job.
  NappingThreads(std::size_t count, std::string name, std::chrono::microseconds nap, int naps,
                 OnFailure on_failure = {}, std::chrono::microseconds behind = std::chrono::milliseconds(4));
  // The jobs still queued run first.
  ~NappingThreads();
  NappingThreads(const NappingThreads&) = delete;
  NappingThreads& operator=(const NappingThreads&) = delete;

  void push(std::function<void()> job, bool urgent = false);
  // Until every job handed in has run; false when `seconds` ran out first.
  bool drain(std::optional<double> seconds = std::nullopt);

 private:
  void run(bool helper);

  const std::size_t count_;
  const std::string name_;
  const std::chrono::microseconds nap_;
  const int naps_;
  const OnFailure on_failure_;
  const std::chrono::microseconds behind_;
  std::mutex lock_;
  std::condition_variable changed_;
  // Where the helpers sleep: a push that wakes the first thread or a drain
  // leaves them be.
  std::condition_variable called_;
  struct Queued {
    std::function<void()> job;
    std::chrono::steady_clock::time_point since;
  };
  std::deque<Queued> queue_;
  std::size_t busy_ = 0;
  // The first thread napping, or sleeping; the helpers sleeping.
  bool napping_ = false;
  bool asleep_ = false;
  std::size_t resting_ = 0;
  // Helpers called and not yet up.
  std::size_t calls_ = 0;
  int draining_ = 0;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace ks_sdk::transfer
