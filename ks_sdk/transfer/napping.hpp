#pragma once
// Jobs handed by the transfer thread to threads of their own (the file
// desk's, the record lane's), in the order they come.
//
// Waking a sleeping thread is the dearest part of a hand-over: a system
// call, and on a virtual machine an interrupt to another processor. So a
// thread whose queue ran dry first naps: it looks for work again every
// `nap`, `naps` times, and nobody wakes it meanwhile. In a busy run the next
// job comes within the naps and costs the thread that hands it a lock and a
// push. Only a thread that napped in vain sleeps until it is woken. A job
// handed in waits one nap at most before it is seen.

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
                 OnFailure on_failure = {});
  // The jobs still queued run first.
  ~NappingThreads();
  NappingThreads(const NappingThreads&) = delete;
  NappingThreads& operator=(const NappingThreads&) = delete;

  void push(std::function<void()> job);
  // Until every job handed in has run; false when `seconds` ran out first.
  bool drain(std::optional<double> seconds = std::nullopt);

 private:
  void run();

  const std::size_t count_;
  const std::string name_;
  const std::chrono::microseconds nap_;
  const int naps_;
  const OnFailure on_failure_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  std::size_t busy_ = 0;
  std::size_t asleep_ = 0;
  int draining_ = 0;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace ks_sdk::transfer
