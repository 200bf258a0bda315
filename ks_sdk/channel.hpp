#pragma once
// The worker's outbound policy and the one thread that drains it into the pipe.
//
// `OutboundBuffer` decides what is sent, in which order and when; it has no
// thread and no pipe. Three policies live side by side: durable frames (record
// batches, log and rpc frames) in a bounded queue whose producers wait for
// room (the worker's backpressure); one progress slot where the newest frame
// wins; a short relay queue that sheds its oldest frame. Send order is durable
// frames, then relay frames, then at most one progress frame.
//
// Every frame is encoded when it is added, on the producer's thread, so that
// a frame no pipe can carry is refused where it was made (RecordError for a
// record, ProtocolError or JsonError for a frame) and never later on the
// drain thread; a record batch is sealed early when one more record would push
// its frame over the frame limit.
//
// `WorkerChannel` owns the drain thread `ks-channel`. A failed send is logged
// on `ks_sdk.channel`, stored in `send_failure`, and fails the buffer: durable
// producers are released with ChannelError instead of waiting forever, and
// the serve loop ends the worker with a failure.

#include "ks_sdk/context.hpp"
#include "ks_sdk/json.hpp"
#include "ks_sdk/protocol.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ks_sdk {

inline constexpr std::size_t DEFAULT_BATCH_SIZE = 100;
inline constexpr double DEFAULT_BATCH_INTERVAL = 0.5;
inline constexpr double DEFAULT_PROGRESS_INTERVAL = 0.25;
inline constexpr std::size_t DEFAULT_QUEUE_LIMIT = 64;
inline constexpr std::size_t DEFAULT_RELAY_LIMIT = 8;
inline constexpr double DEFAULT_POLL_INTERVAL = 0.05;
inline constexpr std::string_view CHANNEL_LOGGER = "ks_sdk.channel";

// The channel to the core has failed: nothing produced from now on can arrive.
class ChannelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct OutboundOptions {
  std::size_t batch_size = DEFAULT_BATCH_SIZE;
  double batch_interval = DEFAULT_BATCH_INTERVAL;
  double progress_interval = DEFAULT_PROGRESS_INTERVAL;
  std::size_t queue_limit = DEFAULT_QUEUE_LIMIT;
  std::size_t relay_limit = DEFAULT_RELAY_LIMIT;
  // Monotonic seconds; empty means the real monotonic clock. The test clock
  // factor does not reach the buffer's intervals.
  std::function<double()> clock;
  // The largest payload a frame may have; tests lower it to exercise splitting.
  std::size_t max_payload = MAX_MESSAGE_SIZE;
};

class OutboundBuffer final : public Outbox {
 public:
  explicit OutboundBuffer(OutboundOptions options = {});

  // Into the open batch; waits for room first. RecordError when the record
  // alone makes a frame over the limit or cannot be written as JSON;
  // ChannelError once the channel has failed.
  void add_state(Json record) override;
  bool add_state_text(std::string& text) override;
  // A "log" or "rpc" frame; waits for room. ProtocolError when over the limit.
  void add_durable(Json frame) override;
  // Never waits; sheds the oldest relay frame when full.
  void add_relay(Json frame) override;
  // Never waits; replaces the pending progress frame.
  void set_progress(Json frame) override;
  std::uint64_t progress_set() const override;
  std::uint64_t progress_taken() const override;
  void flush_records() override;
  void close();
  // The drain thread could not send: wake every producer, which then raises
  // ChannelError; later durable additions raise it at once, progress and relay
  // frames are dropped.
  void fail(const std::string& reason);

  // Every frame due now, in send order, as encoded payloads.
  std::vector<std::string> take_payloads();
  // The same, decoded (for tests and the Python surface).
  std::vector<Json> take();
  void wait_for_work(double timeout);
  // Seconds until something is due: 0 now, nullopt when nothing waits at all.
  std::optional<double> due_in();
  // Closed, and everything handed out.
  bool closed();
  std::size_t progress_evicted() const;
  std::size_t relay_evicted() const;
  bool failed() const;

 private:
  double now() const;
  std::string encode_checked(const Json& frame) const;
  void wait_for_room(std::unique_lock<std::mutex>& lock);
  // Runs change(now) under `lock`, then lets go of it and wakes the drain
  // thread if the change brought its next deadline forward.
  template <class Change>
  void change_and_wake(std::unique_lock<std::mutex>& lock, Change&& change);
  void seal_batch_locked();
  // A record's text joins the open batch.
  void add_record_text(std::string text);
  bool progress_due_locked(double now) const;
  std::optional<double> due_in_locked(double now) const;
  std::size_t batch_payload_size(std::size_t records_bytes, std::size_t count) const;

  OutboundOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable condition_;
  std::deque<std::string> durable_;
  std::vector<std::string> records_;
  std::size_t records_bytes_ = 0;
  double records_opened_at_ = 0.0;
  std::optional<std::string> progress_;
  std::optional<double> progress_sent_at_;
  std::deque<std::string> relay_;
  bool closed_ = false;
  std::optional<std::string> failure_;
  std::size_t progress_evicted_ = 0;
  // The number of the last progress frame set, and of the last one taken.
  std::uint64_t progress_set_ = 0;
  std::uint64_t progress_taken_ = 0;
  std::size_t relay_evicted_ = 0;
};

// Hands one encoded payload to the pipe; throws on failure.
using SendPayload = std::function<void(std::string_view payload)>;

class WorkerChannel {
 public:
  // With no buffer, a new one with every default.
  explicit WorkerChannel(SendPayload send, std::shared_ptr<OutboundBuffer> buffer = nullptr,
                         double poll_interval = DEFAULT_POLL_INTERVAL);
  ~WorkerChannel();
  WorkerChannel(const WorkerChannel&) = delete;
  WorkerChannel& operator=(const WorkerChannel&) = delete;

  void start();
  // Closes the buffer, asks the thread to finish and waits for it at most
  // `timeout` seconds; never raises. A thread still running then is abandoned
  // to the end of the process. True once the thread has finished (or never
  // started); close may be called again to wait longer.
  bool close(double timeout = 5.0);
  // close, for a process about to end: the drain thread sends what waits now
  // and ends, without waiting for producers that go on adding (daemon
  // threads of a script that is ending).
  bool close_for_exit(double timeout);
  const std::shared_ptr<OutboundBuffer>& buffer() const noexcept { return buffer_; }
  // The error that ended the drain thread, or null.
  std::exception_ptr send_failure() const;

 private:
  struct Shared;
  SendPayload send_;
  std::shared_ptr<OutboundBuffer> buffer_;
  double poll_interval_;
  std::shared_ptr<Shared> shared_;
  bool started_ = false;
};

}  // namespace ks_sdk
