#pragma once
// Admission of every transfer attempt: first the gate of its host bucket,
// then the overall gate, with the server's pauses and the bucket's
// politeness interval waited out between them (and once more inside both),
// so a file that queues for a one-connection site never occupies an overall
// slot. Everything asynchronous runs on one io_context (the transfer
// thread's); `resting`, `snapshot` and the plain readers may be called from
// any thread.

#include "ks_sdk/clock.hpp"
#include "ks_sdk/json.hpp"
#include "ks_sdk/transfer/hosts.hpp"
#include "ks_sdk/transfer/retry.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace ks_sdk::transfer {

// A host counts as answering when it answered within this many seconds.
inline constexpr double ANSWERING_WINDOW = DEFAULT_RATE_LIMIT_PAUSE;

struct BucketState {
  std::string bucket;
  int limit = 0;
  int active = 0;
  int waiting = 0;
  double paused_for = 0.0;
  bool operator==(const BucketState&) const = default;
};

struct GateSnapshot {
  int overall_limit = 0;
  int overall_active = 0;
  int overall_waiting = 0;
  std::vector<BucketState> buckets;  // ascending by name
  bool operator==(const GateSnapshot&) const = default;
};

// An admission gate whose limit can change while callers hold it; lowering
// never interrupts a holder. Holders and waiters belong to one io_context;
// `limit`, `active` and `waiting` may be read from any thread.
//
// A release or a raised limit wakes as many waiters, oldest first, as there
// is room for; a woken waiter that finds the room taken by a newcomer (the
// gate keeps no queue for newcomers) waits again in its old place, and one
// cancelled after being woken hands its wake-up on. This keeps the order and
// cancellation rules of a wake-all gate without waking every waiter on every
// release, which costs O(n) per release with n files queued.
class CountingGate {
 public:
  class Hold;

  // Throws InvalidHostPolicy "gate limit must be at least 1, got <n>".
  explicit CountingGate(int limit);
  CountingGate(const CountingGate&) = delete;
  CountingGate& operator=(const CountingGate&) = delete;

  int limit() const noexcept { return limit_.load(std::memory_order_relaxed); }
  int active() const noexcept { return active_.load(std::memory_order_relaxed); }
  int waiting() const noexcept { return waiting_.load(std::memory_order_relaxed); }

  // Same check as construction, before anything changes.
  boost::asio::awaitable<void> set_limit(int limit);
  // Admits the caller, waiting for room. The hold releases on destruction,
  // however its scope ends. Cancellation while waiting leaves with
  // operation_aborted, not admitted.
  boost::asio::awaitable<Hold> hold();

  // The synchronous halves, for callers that manage the hold themselves.
  void release();
  void change_limit(int limit);

 private:
  struct Waiter;
  boost::asio::awaitable<void> acquire();
  void wake_some();

  std::atomic<int> limit_;
  std::atomic<int> active_{0};
  std::atomic<int> waiting_{0};
  std::list<Waiter*> queue_;
  int woken_ = 0;
};

class CountingGate::Hold {
 public:
  Hold() = default;
  explicit Hold(CountingGate* gate) : gate_(gate) {}
  Hold(Hold&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
  Hold& operator=(Hold&& other) noexcept {
    if (this != &other) {
      reset();
      gate_ = std::exchange(other.gate_, nullptr);
    }
    return *this;
  }
  ~Hold() { reset(); }
  void reset() {
    if (gate_) std::exchange(gate_, nullptr)->release();
  }
  bool held() const noexcept { return gate_ != nullptr; }

 private:
  CountingGate* gate_ = nullptr;
};

class TransferGates {
 public:
  class Slot;
  class Rest;

  // Without a policy, every default; without a clock, the process clock.
  explicit TransferGates(std::optional<HostPolicy> policy = std::nullopt,
                         const Clock* clock = nullptr);
  TransferGates(const TransferGates&) = delete;
  TransferGates& operator=(const TransferGates&) = delete;

  std::shared_ptr<const HostPolicy> policy() const;
  const Clock& clock() const noexcept { return *clock_; }

  // Merges a declaration into the live policy, keeping for each mask the
  // more polite numbers; lowers (never raises) the gates of the buckets the
  // new policy's rules own.
  boost::asio::awaitable<void> declare(std::vector<HostRule> rules);
  // A new overall ceiling and default per-host count, in either direction.
  boost::asio::awaitable<void> retune(int overall, int host_default);
  // Narrows a bucket for the life of the gates; returns its new limits.
  boost::asio::awaitable<HostLimits> tighten(const std::string& host,
                                             std::optional<int> connections = std::nullopt,
                                             std::optional<double> min_interval = std::nullopt);
  // Holds the host's bucket at one connection for `seconds` (never
  // shortening a pause in force, never beyond MAX_SERVER_DELAY); returns
  // the seconds the bucket is held from now. Throws std::invalid_argument
  // for NaN.
  boost::asio::awaitable<double> back_off(const std::string& host, double seconds);
  void answered(const std::string& host);
  bool answering(const std::string& host) const;
  // Records, until the Rest is destroyed, that a file of the host waits out
  // a deadline named elsewhere; any thread, never waits.
  Rest resting(const std::string& host, double seconds);

  // The limits in force for the host's bucket now; any thread.
  HostLimits limits_for(const std::string& host) const;
  double pause_left(const std::string& bucket) const;
  double rest_left(const std::string& bucket) const;
  std::optional<HostLimits> resolve_bucket(const std::string& bucket) const;
  HostLimits limits_of_bucket(const std::string& bucket) const;

  // Admission for one attempt at `host`; the Slot releases the overall gate
  // and then the bucket gate when destroyed.
  boost::asio::awaitable<Slot> slot(const std::string& host);

  // A picture of both gates; any thread, changes nothing.
  GateSnapshot snapshot() const;

 private:
  struct Shared;
  boost::asio::awaitable<std::shared_ptr<CountingGate>> bucket_gate(const HostLimits& limits);
  boost::asio::awaitable<void> wait_out_pause(const HostLimits& limits);
  boost::asio::awaitable<void> space_out(const HostLimits& limits);
  std::shared_ptr<CountingGate> gate_of(const std::string& bucket) const;
  HostLimits narrowed(HostLimits declared) const;  // under state_lock_

  const Clock* clock_;
  CountingGate overall_;

  // What other threads read while the loop writes: the policy, the bucket
  // gates, the tightenings and the pauses. The loop takes this lock only to
  // write or to read a few entries; a reader holds it for one lookup or one
  // copy of the bucket list, so admission never waits longer than that.
  mutable std::mutex state_lock_;
  std::shared_ptr<const HostPolicy> policy_;
  std::map<std::string, std::shared_ptr<CountingGate>> buckets_;
  std::vector<std::string> bucket_order_;  // in the order the gates were made
  std::unordered_map<std::string, HostLimits> tightened_;
  std::unordered_map<std::string, double> paused_;

  // Loop-only.
  std::unordered_map<std::string, double> last_start_;
  std::unordered_map<std::string, double> answered_;

  mutable std::mutex rests_lock_;
  std::unordered_map<std::string, std::map<std::uint64_t, double>> rests_;
  std::uint64_t rest_tokens_ = 1;
};

class TransferGates::Slot {
 public:
  Slot() = default;
  Slot(Slot&&) noexcept = default;
  Slot& operator=(Slot&& other) noexcept {
    if (this != &other) {
      release();
      bucket_ = std::move(other.bucket_);
      overall_ = std::move(other.overall_);
      gate_ = std::move(other.gate_);
      limits_ = std::move(other.limits_);
    }
    return *this;
  }
  ~Slot() { release(); }
  const HostLimits& limits() const noexcept { return limits_; }
  // The overall gate first, the bucket's second.
  void release() {
    overall_.reset();
    bucket_.reset();
    gate_.reset();
  }

 private:
  friend class TransferGates;
  std::shared_ptr<CountingGate> gate_;
  CountingGate::Hold bucket_;
  CountingGate::Hold overall_;
  HostLimits limits_;
};

class TransferGates::Rest {
 public:
  Rest(Rest&& other) noexcept
      : gates_(std::exchange(other.gates_, nullptr)),
        bucket_(std::move(other.bucket_)),
        token_(other.token_) {}
  Rest& operator=(Rest&&) = delete;
  ~Rest() { end(); }
  void end();

 private:
  friend class TransferGates;
  Rest(TransferGates* gates, std::string bucket, std::uint64_t token)
      : gates_(gates), bucket_(std::move(bucket)), token_(token) {}
  TransferGates* gates_;
  std::string bucket_;
  std::uint64_t token_;
};

// The "waiting" rows of a progress frame: one per bucket at which files
// queue or which a pause or rest holds, by bucket name, then one channel row
// when files queue at the overall gate.
Json waits_from(const GateSnapshot& snapshot);

}  // namespace ks_sdk::transfer
