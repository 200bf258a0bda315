/*
 * Limits how many transfers run at once, per host bucket and in total, and makes them wait out
 * pauses and start intervals. A caller awaits slot(), which takes a place in the bucket's
 * CountingGate, then one in the overall gate, and returns a Slot holding both. Limits can change
 * meanwhile: a new number reaches a live gate through set_limit. state_lock_ guards the policy,
 * tightenings, pauses and bucket map, and is not held across a co_await. The gates' queues,
 * last_start_ and answered_ have no lock, so code touching them must not run on several threads at
 * once. snapshot() gathers the state that waits_from() turns into JSON rows.
 */
#include "ks_sdk/transfer/gates.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cfenv>
#include <cmath>

namespace ks_sdk::transfer {
namespace asio = boost::asio;

namespace {

void check_gate_limit(int limit) {
  if (limit < 1) throw InvalidHostPolicy("gate limit must be at least 1, got " + std::to_string(limit));
}

[[noreturn]] void throw_cancelled() {
  throw boost::system::system_error(asio::error::operation_aborted, "cancelled");
}

}  // namespace

// ---------------------------------------------------------------------------
// CountingGate

struct CountingGate::Waiter {
  // The timer is set to a time that never comes, so its wait ends only by a cancel: either
  // wake_some() cancels it or the coroutine itself is cancelled.
  explicit Waiter(const asio::any_io_executor& executor)
      : timer(executor, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  // True from the moment wake_some() offers a place until the waiter takes it or gives it up.
  // woken_ counts the queued waiters with this flag set, so the two must change together.
  bool woken = false;
  std::list<Waiter*>::iterator place;
};

// The comma expression runs the check before limit_ gets its value, so a gate never exists with a
// limit below 1.
CountingGate::CountingGate(int limit) : limit_((check_gate_limit(limit), limit)) {}

// Offers free places to the longest waiting first. Places already offered but not yet taken count
// as used: with limit 3, one active and one woken, room is 1, so one more waiter is woken. After a
// limit is lowered room can be negative, and then nobody is woken.
void CountingGate::wake_some() {
  int room = limit() - active() - woken_;
  for (Waiter* waiter : queue_) {
    if (room <= 0) break;
    if (waiter->woken) continue;
    waiter->woken = true;
    ++woken_;
    --room;
    waiter->timer.cancel();
  }
}

asio::awaitable<void> CountingGate::acquire() {
  // A free place is taken at once, without a look at the queue, so a newcomer can overtake a
  // waiter that has been woken but has not resumed yet.
  if (active() < limit()) {
    active_.fetch_add(1, std::memory_order_relaxed);
    co_return;
  }
  Waiter waiter(co_await asio::this_coro::executor);
  // The queue holds a pointer into this coroutine's frame. Leave is declared after the waiter and
  // so is destroyed first, which takes the pointer out while it is still valid.
  waiter.place = queue_.insert(queue_.end(), &waiter);
  waiting_.fetch_add(1, std::memory_order_relaxed);

  // However the wait ends, the waiter leaves the queue; one that leaves
  // without entering hands a wake-up it was given to the next in line.
  struct Leave {
    CountingGate& gate;
    Waiter& waiter;
    bool admitted = false;
    ~Leave() {
      gate.queue_.erase(waiter.place);
      gate.waiting_.fetch_sub(1, std::memory_order_relaxed);
      // The waiter is already out of the queue here, so wake_some() below cannot pick it again. On
      // admission the offered place turns into an active one: woken_ falls by one, active_ rises
      // by one, and the room for others stays the same.
      if (waiter.woken) --gate.woken_;
      if (admitted) gate.active_.fetch_add(1, std::memory_order_relaxed);
      else if (waiter.woken) gate.wake_some();
    }
  } leave{*this, waiter};

  for (;;) {
    // A cancelled timer reports an error even for a normal wake-up, so the code is dropped, and
    // the cancellation state and the woken flag tell what happened.
    boost::system::error_code ignored;
    co_await waiter.timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    const auto state = co_await asio::this_coro::cancellation_state;
    // Tested before woken: a waiter that was both woken and cancelled throws, and Leave then
    // passes its offer on to the next in line.
    if (state.cancelled() != asio::cancellation_type::none) throw_cancelled();
    if (!waiter.woken) continue;
    // For example, with limit 2 and both places taken, a release wakes the first waiter, but a
    // newcomer enters before it resumes. active() is 2 again, so the waiter goes back to waiting.
    // The same test catches a limit lowered after the wake-up.
    if (active() < limit()) {
      leave.admitted = true;
      co_return;
    }
    // A newcomer took the room between the wake-up and now: wait again,
    // keeping this place in the line.
    waiter.woken = false;
    --woken_;
  }
}

void CountingGate::release() {
  active_.fetch_sub(1, std::memory_order_relaxed);
  wake_some();
}

// Lowering the limit evicts nobody. With five active and a new limit of 1, waiters stay queued
// until active() has fallen to 0. Raising it wakes as many waiters as now fit.
void CountingGate::change_limit(int limit) {
  check_gate_limit(limit);
  limit_.store(limit, std::memory_order_relaxed);
  wake_some();
}

asio::awaitable<void> CountingGate::set_limit(int limit) {
  change_limit(limit);
  co_return;
}

asio::awaitable<CountingGate::Hold> CountingGate::hold() {
  co_await acquire();
  co_return Hold(this);
}

// ---------------------------------------------------------------------------
// TransferGates: construction and plain readers

TransferGates::TransferGates(std::optional<HostPolicy> policy, const Clock* clock)
    : clock_(clock ? clock : &system_clock()),
      overall_(policy ? policy->overall() : DEFAULT_OVERALL_CONNECTIONS),
      policy_(std::make_shared<const HostPolicy>(policy ? std::move(*policy) : HostPolicy())) {}

std::shared_ptr<const HostPolicy> TransferGates::policy() const {
  std::lock_guard guard(state_lock_);
  return policy_;
}

// Reads tightened_ and paused_ without locking, so the caller must hold state_lock_. The stricter
// value wins: 4 connections at 0.5 s, tightened to 2 at 1.0 s, give 2 at 1.0 s. While a pause is
// running the count is 1, whatever the rules say.
HostLimits TransferGates::narrowed(HostLimits limits) const {
  if (const auto it = tightened_.find(limits.bucket); it != tightened_.end()) {
    limits.connections = std::min(limits.connections, it->second.connections);
    limits.min_interval = std::max(limits.min_interval, it->second.min_interval);
  }
  if (const auto it = paused_.find(limits.bucket);
      it != paused_.end() && it->second - clock_->monotonic() > 0)
    limits.connections = 1;
  return limits;
}

HostLimits TransferGates::limits_for(const std::string& host) const {
  std::lock_guard guard(state_lock_);
  return narrowed(policy_->limits_for(host));
}

double TransferGates::pause_left(const std::string& bucket) const {
  double deadline;
  {
    std::lock_guard guard(state_lock_);
    const auto it = paused_.find(bucket);
    if (it == paused_.end()) return 0.0;
    deadline = it->second;
  }
  return std::max(0.0, deadline - clock_->monotonic());
}

double TransferGates::rest_left(const std::string& bucket) const {
  std::optional<double> latest;
  {
    std::lock_guard guard(rests_lock_);
    const auto it = rests_.find(bucket);
    if (it == rests_.end()) return 0.0;
    // Rests of one bucket can overlap, so the one that ends last decides the time shown.
    for (const auto& [token, deadline] : it->second)
      if (!latest || deadline > *latest) latest = deadline;
  }
  if (!latest) return 0.0;
  return std::max(0.0, *latest - clock_->monotonic());
}

// A bucket's limits come from the rule that owns it (by its mask or by the
// bucket name it gives), never from looking its name up as if it were a
// host: a rule's own bucket name or a mask with a character class would
// otherwise fall back to the default count and let a one-connection site
// take six.
std::optional<HostLimits> TransferGates::resolve_bucket(const std::string& bucket) const {
  std::lock_guard guard(state_lock_);
  const HostRule* rule = policy_->rule_owning(bucket);
  if (!rule) return std::nullopt;
  return narrowed(policy_->resolve(bucket, rule->connections, rule->min_interval));
}

// A bucket no rule owns is a host's own: its name is the host, and a
// tightening of it holds as it does for a rule's bucket.
HostLimits TransferGates::limits_of_bucket(const std::string& bucket) const {
  // resolve_bucket() takes state_lock_ itself and has released it by the time the lock is taken
  // below.
  if (auto resolved = resolve_bucket(bucket)) return *resolved;
  std::lock_guard guard(state_lock_);
  return narrowed(policy_->limits_for(bucket));
}

// Returns a shared copy, so the gate outlives the lock, or null for a bucket nothing has entered
// yet.
std::shared_ptr<CountingGate> TransferGates::gate_of(const std::string& bucket) const {
  std::lock_guard guard(state_lock_);
  const auto it = buckets_.find(bucket);
  return it == buckets_.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------
// Admission

asio::awaitable<std::shared_ptr<CountingGate>> TransferGates::bucket_gate(const HostLimits& limits) {
  // Nothing suspends between this lookup and the emplace below, so another coroutine on the same
  // thread cannot create a second gate for the bucket in between.
  auto gate = gate_of(limits.bucket);
  if (!gate) {
    gate = std::make_shared<CountingGate>(limits.connections);
    std::lock_guard guard(state_lock_);
    buckets_.emplace(limits.bucket, gate);
    bucket_order_.push_back(limits.bucket);
    co_return gate;
  }
  // Brings an existing gate in line with the current limits, up or down. This is how an increase
  // from declare() or retune() reaches a bucket gate.
  if (gate->limit() != limits.connections) co_await gate->set_limit(limits.connections);
  co_return gate;
}

asio::awaitable<void> TransferGates::wait_out_pause(const HostLimits& limits) {
  for (;;) {
    double deadline;
    {
      std::lock_guard guard(state_lock_);
      const auto it = paused_.find(limits.bucket);
      // Either there was no pause, or another transfer has already cleared it and restored the
      // gate.
      if (it == paused_.end()) co_return;
      deadline = it->second;
    }
    const double remaining = deadline - clock_->monotonic();
    if (remaining <= 0) break;
    // Read afresh after the sleep: another refusal may have moved it later.
    co_await clock_->sleep(remaining);
  }
  {
    std::lock_guard guard(state_lock_);
    paused_.erase(limits.bucket);
  }
  // Worked out afresh, because the limits passed in may have been read during the pause and then
  // say 1. Back at 6, say, set_limit() wakes the waiters that now fit.
  const int restored = limits_of_bucket(limits.bucket).connections;
  if (auto gate = gate_of(limits.bucket); gate && gate->limit() != restored)
    co_await gate->set_limit(restored);
}

asio::awaitable<void> TransferGates::space_out(const HostLimits& limits) {
  if (limits.min_interval <= 0) co_return;
  const auto it = last_start_.find(limits.bucket);
  if (it == last_start_.end()) co_return;
  // With a last start at 10.0, an interval of 2.0 and the clock at 11.5, this leaves 0.5 seconds
  // to sleep.
  const double remaining = it->second + limits.min_interval - clock_->monotonic();
  if (remaining > 0) co_await clock_->sleep(remaining);
}

asio::awaitable<TransferGates::Slot> TransferGates::slot(const std::string& host) {
  Slot slot;
  slot.limits_ = limits_for(normalise_host(host));
  const HostLimits& limits = slot.limits_;
  // The bucket comes before the overall gate, so transfers queued for one busy host do not use up
  // places that other hosts could have.
  slot.gate_ = co_await bucket_gate(limits);
  slot.bucket_ = co_await slot.gate_->hold();
  co_await wait_out_pause(limits);
  co_await space_out(limits);
  slot.overall_ = co_await overall_.hold();
  // The wait for the overall gate can be long, and a pause or another start in the same bucket may
  // have come meanwhile, so both tests run again.
  co_await wait_out_pause(limits);
  co_await space_out(limits);
  // Nothing waits between the last spacing test and this stamp.
  last_start_[limits.bucket] = clock_->monotonic();
  co_return slot;
}

// ---------------------------------------------------------------------------
// Changes while files move

asio::awaitable<void> TransferGates::declare(std::vector<HostRule> rules) {
  const auto current = policy();
  std::vector<HostRule> merged;
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& rule : current->rules()) {
    // When the current policy repeats a mask, the later rule takes over the place of the first.
    if (const auto it = index.find(rule.mask); it != index.end()) {
      merged[it->second] = rule;
    } else {
      index.emplace(rule.mask, merged.size());
      merged.push_back(rule);
    }
  }
  // A rule that names no count stands for the person's default per host, so
  // a merge never ends above it: two rules without a count stay without
  // one, and a count merges with the default it would replace.
  const int person = current->default_connections();
  for (auto& rule : rules) {
    const auto it = index.find(rule.mask);
    if (it == index.end()) {
      // The mask is copied into the index before the rule is moved from. Indexing the new rule
      // also lets a repeat of its mask within the same call merge with it.
      index.emplace(rule.mask, merged.size());
      merged.push_back(std::move(rule));
      continue;
    }
    const HostRule& old = merged[it->second];
    // With a default of 6: no count and 8 give 6, 2 and 8 give 2, and no count and 3 give 3.
    std::optional<int> connections;
    if (old.connections || rule.connections)
      connections = std::min(old.connections.value_or(person), rule.connections.value_or(person));
    merged[it->second] = HostRule(old.mask, connections, std::max(old.min_interval, rule.min_interval),
                                  old.bucket.empty() ? rule.bucket : old.bucket);
  }
  auto next = std::make_shared<const HostPolicy>(std::move(merged), current->overall(), person);
  std::vector<std::string> order;
  {
    std::lock_guard guard(state_lock_);
    policy_ = next;
    // Copied because the loop below awaits, and new buckets may be added to bucket_order_ in the
    // meantime.
    order = bucket_order_;
  }
  for (const auto& bucket : order) {
    const auto limits = resolve_bucket(bucket);
    if (!limits) continue;
    auto gate = gate_of(bucket);
    // Only lowers. A gate held at 1 by a pause must not be opened here; higher limits wait for
    // wait_out_pause() or the next slot().
    if (gate && limits->connections < gate->limit()) co_await gate->set_limit(limits->connections);
  }
}

asio::awaitable<void> TransferGates::retune(int overall, int host_default) {
  auto next = std::make_shared<const HostPolicy>(policy()->rules(), overall, host_default);
  {
    std::lock_guard guard(state_lock_);
    policy_ = std::move(next);
  }
  co_await overall_.set_limit(overall);
}

asio::awaitable<HostLimits> TransferGates::tighten(const std::string& host,
                                                   std::optional<int> connections,
                                                   std::optional<double> min_interval) {
  HostLimits limits = limits_for(host);
  // An argument can narrow but not loosen: 4 connections at 0.5 s, asked for 2 at 0.2 s, become 2
  // at 0.5 s.
  if (connections) limits.connections = std::min(limits.connections, *connections);
  if (min_interval) limits.min_interval = std::max(limits.min_interval, *min_interval);
  // Checked before anything is stored, so a refused call leaves tightened_ and the gate as they
  // were.
  if (limits.connections < 1)
    throw InvalidHostPolicy(limits.bucket + ": cannot tighten below one connection");
  {
    std::lock_guard guard(state_lock_);
    tightened_.insert_or_assign(limits.bucket, limits);
  }
  if (auto gate = gate_of(limits.bucket); gate && gate->limit() != limits.connections)
    co_await gate->set_limit(limits.connections);
  co_return limits;
}

asio::awaitable<double> TransferGates::back_off(const std::string& host, double seconds) {
  const double held = bounded_server_delay(seconds);
  const std::string bucket = limits_for(normalise_host(host)).bucket;
  const double deadline = clock_->monotonic() + held;
  {
    std::lock_guard guard(state_lock_);
    const auto it = paused_.find(bucket);
    // A pause can only move later. If 60 seconds are left and 10 are asked for, the deadline stays
    // and the call returns about 60.
    if (it == paused_.end()) paused_.emplace(bucket, deadline);
    else if (it->second < deadline) it->second = deadline;
  }
  // Running transfers keep their places; the lower limit holds back new ones. A bucket without a
  // gate needs nothing here, as bucket_gate() will create it with the paused count of 1.
  if (auto gate = gate_of(bucket); gate && gate->limit() > 1) co_await gate->set_limit(1);
  co_return pause_left(bucket);
}

void TransferGates::answered(const std::string& host) {
  answered_.insert_or_assign(limits_for(normalise_host(host)).bucket, clock_->monotonic());
}

bool TransferGates::answering(const std::string& host) const {
  const auto it = answered_.find(limits_for(normalise_host(host)).bucket);
  if (it == answered_.end()) return false;
  return clock_->monotonic() - it->second < ANSWERING_WINDOW;
}

TransferGates::Rest TransferGates::resting(const std::string& host, double seconds) {
  std::string bucket = limits_for(normalise_host(host)).bucket;
  // A rest only shows; still, a count-down of "nan" or of years helps nobody.
  const double shown = std::isnan(seconds) ? 0.0 : std::clamp(seconds, 0.0, MAX_SERVER_DELAY);
  const double deadline = clock_->monotonic() + shown;
  std::lock_guard guard(rests_lock_);
  // The token tells overlapping rests of one bucket apart, so that ending one leaves the others in
  // place.
  const std::uint64_t token = rest_tokens_++;
  rests_[bucket][token] = deadline;
  return Rest(this, std::move(bucket), token);
}

void TransferGates::Rest::end() {
  if (!gates_) return;
  // Clearing the pointer first makes a second end() do nothing. The pointer is a plain one, so the
  // gates must outlive a Rest that has not ended.
  TransferGates* gates = std::exchange(gates_, nullptr);
  std::lock_guard guard(gates->rests_lock_);
  const auto it = gates->rests_.find(bucket_);
  if (it == gates->rests_.end()) return;
  it->second.erase(token_);
  // A bucket with no rests left must go, or snapshot() would go on listing it.
  if (it->second.empty()) gates->rests_.erase(it);
}

// ---------------------------------------------------------------------------
// Snapshot and waiting rows

GateSnapshot TransferGates::snapshot() const {
  // The locks are taken one after another and the counters read separately, so the result is not a
  // picture of one single instant.
  std::vector<std::string> rested;
  {
    std::lock_guard guard(rests_lock_);
    rested.reserve(rests_.size());
    for (const auto& [bucket, tokens] : rests_) rested.push_back(bucket);
  }
  GateSnapshot out;
  out.overall_limit = overall_.limit();
  out.overall_active = overall_.active();
  out.overall_waiting = overall_.waiting();
  std::vector<std::pair<std::string, std::shared_ptr<CountingGate>>> gated;
  {
    std::lock_guard guard(state_lock_);
    gated.assign(buckets_.begin(), buckets_.end());
  }
  std::sort(rested.begin(), rested.end());
  // Both lists ascend by bytes, which for UTF-8 is code-point order.
  std::vector<std::pair<std::string, std::shared_ptr<CountingGate>>> listed;
  listed.reserve(gated.size() + rested.size());
  std::size_t r = 0;
  // Merges the two lists, naming a bucket found in both once, with its gate. Gates a and c with
  // rests b and c give a, b without a gate, then c.
  for (auto& entry : gated) {
    while (r < rested.size() && rested[r] < entry.first) listed.emplace_back(rested[r++], nullptr);
    if (r < rested.size() && rested[r] == entry.first) ++r;
    listed.push_back(std::move(entry));
  }
  while (r < rested.size()) listed.emplace_back(rested[r++], nullptr);
  out.buckets.reserve(listed.size());
  for (const auto& [bucket, gate] : listed) {
    BucketState state;
    state.bucket = bucket;
    if (gate) {
      state.limit = gate->limit();
      state.active = gate->active();
      state.waiting = gate->waiting();
    } else {
      state.limit = limits_of_bucket(bucket).connections;
    }
    state.paused_for = std::max(pause_left(bucket), rest_left(bucket));
    out.buckets.push_back(std::move(state));
  }
  return out;
}

Json waits_from(const GateSnapshot& snapshot) {
  Json rows = Json::array();
  for (const auto& state : snapshot.buckets) {
    // A bucket gets a row if something waits for it or if it is paused or resting; one that is
    // merely busy gets none.
    if (state.waiting == 0 && !(state.paused_for > 0)) continue;
    Json row = Json::object();
    row["scope"] = "host";
    row["bucket"] = state.bucket;
    row["limit"] = state.limit;
    row["active"] = state.active;
    row["waiting"] = state.waiting;
    if (state.paused_for > 0) {
      // Halves go to the even neighbour, as Python's round() does.
      const double whole = std::floor(state.paused_for);
      // So 2.5 gives 2, 3.5 gives 4 and 2.6 gives 3. A remainder of 0.4 gives 0, which still
      // differs from the null of a bucket that is not paused.
      const double fraction = state.paused_for - whole;
      double rounded = fraction > 0.5 ? whole + 1 : whole;
      if (fraction == 0.5) rounded = std::fmod(whole, 2.0) == 0.0 ? whole : whole + 1;
      row["paused_for"] = static_cast<std::int64_t>(rounded);
    } else {
      row["paused_for"] = nullptr;
    }
    rows.push_back(std::move(row));
  }
  if (snapshot.overall_waiting != 0) {
    Json row = Json::object();
    row["scope"] = "channel";
    row["bucket"] = nullptr;
    row["limit"] = snapshot.overall_limit;
    row["active"] = snapshot.overall_active;
    row["waiting"] = snapshot.overall_waiting;
    row["paused_for"] = nullptr;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace ks_sdk::transfer
