#include "ks_sdk/channel.hpp"

#include "ks_sdk/log.hpp"
#include "ks_sdk/records.hpp"
#include "ks_sdk/unwind.hpp"

#include <chrono>
#include <pthread.h>
#include <thread>

namespace ks_sdk {
namespace {

// The text of a "state" frame around its records, exactly as encode_payload
// writes messages::state(records): the batch is assembled from the records'
// own texts instead of being encoded a second time.
constexpr std::string_view STATE_PREFIX = R"({"class": "state", "to": "core", "records": [)";
constexpr std::string_view STATE_SUFFIX = "]}";
constexpr std::string_view SEPARATOR = ", ";

double real_monotonic() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::chrono::steady_clock::duration wait_duration(double seconds) {
  seconds = std::clamp(seconds, 0.0, 1e6);
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

std::string too_large_to_send(std::size_t size, std::size_t limit) {
  return "message too large to send: " + std::to_string(size) + " bytes (max " + std::to_string(limit) + ")";
}

}  // namespace

// The drain thread sleeps until the earliest deadline it saw under the lock,
// so an addition needs to wake it only when it brings that deadline forward.
// A record joining an open batch, or progress replacing progress not yet
// due, changes nothing it waits for; waking it for those cost a busy run a
// system call and two thread switches per record. The lock is let go
// before the wake, so the woken thread does not wait for it.
template <class Change>
void OutboundBuffer::change_and_wake(std::unique_lock<std::mutex>& lock, Change&& change) {
  const double at = now();
  const auto before = due_in_locked(at);
  change(at);
  const auto after = due_in_locked(at);
  lock.unlock();
  if (after && (!before || *after < *before)) condition_.notify_all();
}

OutboundBuffer::OutboundBuffer(OutboundOptions options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = real_monotonic;
}

double OutboundBuffer::now() const { return options_.clock(); }

std::size_t OutboundBuffer::batch_payload_size(std::size_t records_bytes, std::size_t count) const {
  const std::size_t separators = count > 1 ? (count - 1) * SEPARATOR.size() : 0;
  return STATE_PREFIX.size() + records_bytes + separators + STATE_SUFFIX.size();
}

std::string OutboundBuffer::encode_checked(const Json& frame) const {
  if (nesting_depth(frame) > MAX_FRAME_DEPTH)
    throw ProtocolError("message nested deeper than " + std::to_string(MAX_FRAME_DEPTH) + " levels");
  std::string payload = encode_payload(frame);
  if (payload.size() > options_.max_payload) throw ProtocolError(too_large_to_send(payload.size(), options_.max_payload));
  return payload;
}

void OutboundBuffer::wait_for_room(std::unique_lock<std::mutex>& lock) {
  condition_.wait(lock, [&] { return durable_.size() < options_.queue_limit || closed_ || failure_; });
  if (failure_) throw ChannelError("the channel to the core has failed: " + *failure_);
}

void OutboundBuffer::seal_batch_locked() {
  if (records_.empty()) return;
  std::string frame;
  frame.reserve(batch_payload_size(records_bytes_, records_.size()));
  frame += STATE_PREFIX;
  for (std::size_t i = 0; i < records_.size(); ++i) {
    if (i) frame += SEPARATOR;
    frame += records_[i];
  }
  frame += STATE_SUFFIX;
  durable_.push_back(std::move(frame));
  records_.clear();
  records_bytes_ = 0;
}

void OutboundBuffer::add_state(Json record) {
  // Measured before the lock, on the producer's own thread.
  if (nesting_depth(record) + 2 > MAX_FRAME_DEPTH)
    throw RecordError("the record is nested deeper than a frame may be (" + std::to_string(MAX_FRAME_DEPTH - 2) +
                      " levels)");
  std::string text;
  try {
    text = encode_payload(record);
  } catch (const JsonError& error) {
    throw RecordError(std::string("the record cannot be written as JSON: ") + error.what());
  }
  add_record_text(std::move(text));
}

bool OutboundBuffer::add_state_text(std::string& text) {
  add_record_text(std::move(text));
  return true;
}

void OutboundBuffer::add_record_text(std::string text) {
  const std::size_t alone = batch_payload_size(text.size(), 1);
  if (alone > options_.max_payload)
    throw RecordError("the record is " + std::to_string(text.size()) + " bytes; a frame carries at most " +
                      std::to_string(options_.max_payload) + " bytes of records");
  std::unique_lock lock(mutex_);
  wait_for_room(lock);
  change_and_wake(lock, [&](double at) {
    // A batch never outgrows one frame: seal it before the record that would.
    if (!records_.empty() && batch_payload_size(records_bytes_ + text.size(), records_.size() + 1) > options_.max_payload)
      seal_batch_locked();
    if (records_.empty()) records_opened_at_ = at;
    records_bytes_ += text.size();
    records_.push_back(std::move(text));
    if (records_.size() >= options_.batch_size) seal_batch_locked();
  });
}

void OutboundBuffer::add_durable(Json frame) {
  std::string payload = encode_checked(frame);
  std::unique_lock lock(mutex_);
  wait_for_room(lock);
  change_and_wake(lock, [&](double) { durable_.push_back(std::move(payload)); });
}

void OutboundBuffer::add_relay(Json frame) {
  std::string payload = encode_checked(frame);
  std::unique_lock lock(mutex_);
  if (failure_) return;
  change_and_wake(lock, [&](double) {
    while (relay_.size() >= options_.relay_limit && !relay_.empty()) {
      relay_.pop_front();
      ++relay_evicted_;
    }
    relay_.push_back(std::move(payload));
  });
}

void OutboundBuffer::set_progress(Json frame) {
  std::string payload = encode_checked(frame);
  std::unique_lock lock(mutex_);
  if (failure_) return;
  change_and_wake(lock, [&](double) {
    if (progress_) ++progress_evicted_;
    progress_ = std::move(payload);
    ++progress_set_;
  });
}

std::uint64_t OutboundBuffer::progress_set() const {
  std::lock_guard lock(mutex_);
  return progress_set_;
}

std::uint64_t OutboundBuffer::progress_taken() const {
  std::lock_guard lock(mutex_);
  return progress_taken_;
}

void OutboundBuffer::flush_records() {
  std::lock_guard lock(mutex_);
  seal_batch_locked();
  condition_.notify_all();
}

void OutboundBuffer::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  seal_batch_locked();
  condition_.notify_all();
}

void OutboundBuffer::fail(const std::string& reason) {
  std::lock_guard lock(mutex_);
  if (!failure_) failure_ = reason;
  condition_.notify_all();
}

bool OutboundBuffer::progress_due_locked(double now) const {
  return !progress_sent_at_ || now - *progress_sent_at_ >= options_.progress_interval;
}

std::vector<std::string> OutboundBuffer::take_payloads() {
  std::lock_guard lock(mutex_);
  const double at = now();
  // A batch opened after close goes at once too: nothing will seal it later.
  if (!records_.empty() && (closed_ || at - records_opened_at_ >= options_.batch_interval)) seal_batch_locked();
  std::vector<std::string> out;
  out.reserve(durable_.size() + relay_.size() + 1);
  for (auto& frame : durable_) out.push_back(std::move(frame));
  durable_.clear();
  for (auto& frame : relay_) out.push_back(std::move(frame));
  relay_.clear();
  if (progress_ && (closed_ || progress_due_locked(at))) {
    out.push_back(std::move(*progress_));
    progress_.reset();
    progress_sent_at_ = at;
    progress_taken_ = progress_set_;
  }
  if (!out.empty()) condition_.notify_all();
  return out;
}

std::vector<Json> OutboundBuffer::take() {
  std::vector<Json> frames;
  for (const auto& payload : take_payloads()) frames.push_back(decode_payload(payload));
  return frames;
}

std::optional<double> OutboundBuffer::due_in_locked(double at) const {
  if (!durable_.empty() || !relay_.empty() || closed_) return 0.0;
  std::optional<double> deadline;
  if (progress_) {
    deadline = progress_sent_at_ ? std::max(0.0, options_.progress_interval - (at - *progress_sent_at_)) : 0.0;
  }
  if (!records_.empty()) {
    const double remaining = std::max(0.0, options_.batch_interval - (at - records_opened_at_));
    deadline = deadline ? std::min(*deadline, remaining) : remaining;
  }
  return deadline;
}

std::optional<double> OutboundBuffer::due_in() {
  std::lock_guard lock(mutex_);
  return due_in_locked(now());
}

void OutboundBuffer::wait_for_work(double timeout) {
  std::unique_lock lock(mutex_);
  const auto due = due_in_locked(now());
  if (due && *due == 0.0) return;
  const double wait = due ? std::min(timeout, *due) : timeout;
  // One wait: any notification ends it early, and the caller loops.
  condition_.wait_for(lock, wait_duration(wait));
}

bool OutboundBuffer::closed() {
  std::lock_guard lock(mutex_);
  return closed_ && durable_.empty() && records_.empty() && relay_.empty() && !progress_;
}

std::size_t OutboundBuffer::progress_evicted() const {
  std::lock_guard lock(mutex_);
  return progress_evicted_;
}

std::size_t OutboundBuffer::relay_evicted() const {
  std::lock_guard lock(mutex_);
  return relay_evicted_;
}

bool OutboundBuffer::failed() const {
  std::lock_guard lock(mutex_);
  return failure_.has_value();
}

// ---- WorkerChannel ---------------------------------------------------------------

// What the drain thread shares with the channel; kept alive by the thread
// itself, so an abandoned thread outlives its channel safely.
struct WorkerChannel::Shared {
  Event stop;
  Event hurry;
  Event done;
  mutable std::mutex mutex;
  std::exception_ptr failure;
  std::thread thread;
};

WorkerChannel::WorkerChannel(SendPayload send, std::shared_ptr<OutboundBuffer> buffer, double poll_interval)
    : send_(std::move(send)),
      buffer_(buffer ? std::move(buffer) : std::make_shared<OutboundBuffer>()),
      poll_interval_(poll_interval),
      shared_(std::make_shared<Shared>()) {}

WorkerChannel::~WorkerChannel() {
  if (shared_->thread.joinable()) {
    if (shared_->done.is_set()) shared_->thread.join();
    else shared_->thread.detach();
  }
}

void WorkerChannel::start() {
  if (started_) return;
  started_ = true;
  shared_->thread = std::thread([shared = shared_, buffer = buffer_, send = send_,
                                 poll = poll_interval_]() KS_PASSES_FORCED_UNWIND {
    pthread_setname_np(pthread_self(), "ks-channel");
    while (true) {
      // Asked to finish in a hurry before this pass took: the pass takes
      // everything the close sealed, and is the last.
      const bool last = shared->stop.is_set() && shared->hurry.is_set();
      for (const auto& payload : buffer->take_payloads()) {
        try {
          send(payload);
        } catch (const std::exception& error) {
          // Never silent: the failure is logged, kept for the serve loop, and
          // every producer still waiting for room is released.
          {
            std::lock_guard lock(shared->mutex);
            shared->failure = std::current_exception();
          }
          log::warn(CHANNEL_LOGGER, std::string("sending to the core failed: ") + error.what());
          buffer->fail(error.what());
          shared->done.set();
          return;
        } catch (abi::__forced_unwind&) {
          // The interpreter ending a thread that waited for it at exit: the
          // unwind must go on, or the process aborts.
          throw;
        } catch (...) {
          {
            std::lock_guard lock(shared->mutex);
            shared->failure = std::current_exception();
          }
          log::warn(CHANNEL_LOGGER, "sending to the core failed");
          buffer->fail("unknown error");
          shared->done.set();
          return;
        }
      }
      if (last || (shared->stop.is_set() && buffer->closed())) break;
      buffer->wait_for_work(poll);
    }
    shared->done.set();
  });
}

bool WorkerChannel::close(double timeout) {
  buffer_->close();
  shared_->stop.set();
  if (!started_ || !shared_->thread.joinable()) return true;
  if (!shared_->done.wait(timeout)) return false;
  shared_->thread.join();
  return true;
}

bool WorkerChannel::close_for_exit(double timeout) {
  shared_->hurry.set();
  return close(timeout);
}

std::exception_ptr WorkerChannel::send_failure() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->failure;
}

}  // namespace ks_sdk
