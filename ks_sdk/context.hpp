#pragma once
// A plugin's line to the core: the rpc questions with their correlation and
// time-out, the cooperative stop flag, and for a run the records, journal,
// progress frame, relay, viewers and questions to a person.
//
// Everything here that the control reader or the board ticker touches is
// plain C++ under small locks, so those threads never need the interpreter
// while plugin code runs. Callbacks a plugin hands in (relay handler, waiting
// source) are std::functions; the bindings wrap Python callables in them.

#include "ks_sdk/clock.hpp"
#include "ks_sdk/json.hpp"
#include "ks_sdk/protocol.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ks_sdk {

inline constexpr double DEFAULT_RPC_TIMEOUT = 30.0;
inline constexpr std::string_view PLUGIN_OWNER = "plugin:";
inline constexpr double ASK_PATIENCE = 15.0;
inline constexpr double ASK_CEILING = 300.0;
inline constexpr double ASK_REPEAT = 3.0;
// Relayed inputs a run's worker may hold that its plugin has not taken yet
// (handed to its relay handler, delivered as an answer, or dropped), by
// count and by the bytes of their frames. The core sends no more until the
// worker's progress says it took some; the worker keeps no more than that
// many, and counts what it drops.
inline constexpr std::size_t RELAY_INPUT_LIMIT = 256;
inline constexpr std::size_t RELAY_INPUT_BYTES = 2 * MAX_MESSAGE_SIZE;
// How long the end of a run waits for a relay handler's call in progress.
inline constexpr double RELAY_END_WAIT = 2.0;

// What a context needs of the worker's outbound buffer. The buffer decides
// when each frame leaves; a context only hands frames in.
class Outbox {
 public:
  virtual ~Outbox() = default;
  virtual void add_state(Json record) = 0;
  // A record already in its wire form (the text encode_payload makes of
  // it), for an outbox that keeps records as text: `text` is taken and true
  // answered. False, with nothing taken, from one that wants the value.
  virtual bool add_state_text(std::string& text) {
    (void)text;
    return false;
  }
  virtual void add_durable(Json frame) = 0;
  virtual void add_relay(Json frame) = 0;
  virtual void set_progress(Json frame) = 0;
  virtual void flush_records() = 0;
  // Progress frames are numbered from 1 as they are set: the number of the
  // last one set, and of the newest one taken to be sent (an older one in
  // the slot may have been replaced unsent). One that cannot tell says
  // every frame set was taken.
  virtual std::uint64_t progress_set() const { return 0; }
  virtual std::uint64_t progress_taken() const { return std::numeric_limits<std::uint64_t>::max(); }
};

// The core refused a question or did not answer it in time.
class RpcError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A stop was requested; carries no text a caller relies on.
class Stopped : public std::exception {
 public:
  const char* what() const noexcept override { return ""; }
};

// A question to a person ended without an answer: "nobody" watched, or the
// person let it run out ("timeout").
class NoAnswer : public std::runtime_error {
 public:
  NoAnswer(std::string reason, std::string detail)
      : std::runtime_error(detail.empty() ? reason : detail),
        reason_(std::move(reason)),
        detail_(std::move(detail)) {}
  const std::string& reason() const noexcept { return reason_; }
  const std::string& detail() const noexcept { return detail_; }

 private:
  std::string reason_;
  std::string detail_;
};

// One awaited answer: of an rpc question, or of a question to a person.
struct Pending {
  Event event;
  Json result;
  Json error;
};

// Python's str() of a JSON value as the reader hands it on: text as itself,
// null as "None", numbers and truth values as Python prints them.
std::string text_of(const Json& value);

class ProbeContext {
 public:
  explicit ProbeContext(std::shared_ptr<Outbox> buffer, double rpc_timeout = DEFAULT_RPC_TIMEOUT,
                        std::optional<std::filesystem::path> home_dir = std::nullopt,
                        std::optional<std::filesystem::path> catalog_dir = std::nullopt);
  virtual ~ProbeContext() = default;
  ProbeContext(const ProbeContext&) = delete;
  ProbeContext& operator=(const ProbeContext&) = delete;

  const std::optional<std::filesystem::path>& home_dir() const { return home_dir_; }
  const std::optional<std::filesystem::path>& catalog_dir() const { return catalog_dir_; }
  double rpc_timeout() const { return rpc_timeout_; }
  const std::shared_ptr<Outbox>& buffer() const { return buffer_; }

  // One question to the core; returns its "result". `params` is an object or
  // null (sent as an empty object). Throws RpcError on refusal or time-out.
  Json call(const std::string& method, const Json& params = nullptr);
  // The same in two halves: the question sent now, its answer waited for
  // later, so that the one asking works meanwhile.
  class SentCall {
   public:
    SentCall(const SentCall&) = delete;
    SentCall& operator=(const SentCall&) = delete;
    ~SentCall();
    // As `call` answers; the time-out counts from here.
    Json answer();

   private:
    friend class ProbeContext;
    SentCall(ProbeContext& ctx, std::string id, std::string method, std::shared_ptr<Pending> entry)
        : ctx_(ctx), id_(std::move(id)), method_(std::move(method)), entry_(std::move(entry)) {}
    ProbeContext& ctx_;
    std::string id_;
    std::string method_;
    std::shared_ptr<Pending> entry_;
  };
  std::unique_ptr<SentCall> send_call(const std::string& method, const Json& params = nullptr);
  // The plugin's installation settings under the owner "plugin:<id>".
  Json app_settings(const std::string& plugin_id, const std::vector<std::string>& keys);
  std::vector<std::string> remember_app_settings(const Json& values);

  bool stopping() const { return stop_.is_set(); }
  void raise_if_stopping() const;

  // The control reader's side.
  void request_stop() { stop_.set(); }
  void resolve(const std::string& request_id, Json result, Json error);
  virtual bool has_relay_hook() const { return false; }
  virtual void relayed(const Json&) {}
  virtual bool has_viewers_hook() const { return false; }
  virtual void viewers_changed(std::int64_t) {}

 protected:
  // "r-<n>" or "q-<n>" from the one counter of this context.
  std::string next_id(std::string_view prefix);
  const Event& stop_flag() const { return stop_; }

 private:
  std::shared_ptr<Outbox> buffer_;
  double rpc_timeout_;
  std::optional<std::filesystem::path> home_dir_;
  std::optional<std::filesystem::path> catalog_dir_;
  Event stop_;
  std::mutex pending_lock_;
  std::map<std::string, std::shared_ptr<Pending>> pending_;
  std::atomic<std::uint64_t> ids_{0};
};

// The run's one context. Owns no Python object: the bindings keep the
// plugin-facing fields (settings maps kept by identity) on their side.
class RunContext : public ProbeContext {
 public:
  using RelayHandler = std::function<void(const Json&)>;
  using RowsSource = std::function<Json()>;
  // The failure of a waiting source that `waiting` lets through, as it lets
  // no other: a request to interrupt or end the process.
  struct Uncaught {
    virtual ~Uncaught() = default;
  };

  RunContext(std::shared_ptr<Outbox> buffer, std::string run_id, double rpc_timeout = DEFAULT_RPC_TIMEOUT,
             std::optional<std::filesystem::path> home_dir = std::nullopt,
             std::optional<std::filesystem::path> catalog_dir = std::nullopt);
  ~RunContext() override;

  const std::string& run_id() const { return run_id_; }

  // Records and journal. An outcome emitted directly is the run's last word
  // as much as one from `finish`, so it marks the run finished; one the
  // buffer refuses is remembered as refused (below).
  void emit(Json record);
  // A record other than an outcome, already in its wire form: false, with
  // nothing taken, when the outbox wants records as values (emit them so).
  bool emit_text(std::string& text);
  void log(const std::string& key, const Json& params = nullptr, const Json& category = nullptr);
  void flush_records();
  bool finished() const { return finished_.load(); }
  void mark_finished() { finished_.store(true); }

  // A plugin that meant to end the run and had its outcome refused (built
  // wrongly, or not writable) may swallow the error: the run then ends
  // failed, never completed. The refusal is remembered wherever it came
  // from, until an outcome goes out after it. `serve` makes a context the
  // one every refusal in this process is told to, for the span of its run
  // (null: none); a worker serves one run at a time.
  static void serve(const std::shared_ptr<RunContext>& context);
  static void outcome_refused(const std::string& type, const std::string& detail);
  // (type, message) of the last refusal since the last outcome sent.
  std::optional<std::pair<std::string, std::string>> refused_outcome() const;

  // Progress: the board's rows come from `board_rows` (the run's Board).
  void set_board_rows(RowsSource rows) { board_rows_ = std::move(rows); }
  void still_finding(bool more) { finding_.store(more); }
  // With `resumed_from`, how many bytes the file's partial held when this
  // transfer took it up (0 for a fresh start): those came in an earlier
  // run, and the core counts only the rest. Without, the entry keeps what
  // it was told before.
  void transfer(const std::string& key, std::int64_t downloaded, std::optional<std::int64_t> total,
                std::optional<std::int64_t> resumed_from = std::nullopt);
  // The entry goes; if its last figures were in no frame yet, the next
  // frame still carries them, marked ended, so that what arrived is told.
  void transfer_done(const std::string& key);
  Json transfers() const;
  void watch_waiting(RowsSource source);
  Json waiting() const;
  Json frame() const;
  void tick();

  // Relay, viewers and questions to a person.
  void relay(Json payload);
  void on_relay(RelayHandler handler);
  std::int64_t viewers() const { return viewers_.load(); }
  Json ask_person(const Json& question, double patience = ASK_PATIENCE, double ceiling = ASK_CEILING);

  // The run's plugin is done: inputs still waiting for its handler are
  // dropped (counted), none is taken from here on, and a handler call in
  // progress is waited for at most `wait` seconds (counted dropped after).
  void end_relay(double wait = RELAY_END_WAIT);
  // How many relayed inputs left the worker's keeping, and how many of
  // those were dropped: {"taken", "dropped"}, or null before the first.
  Json relay_counts() const;

  bool has_relay_hook() const override { return true; }
  void relayed(const Json& payload) override;
  bool has_viewers_hook() const override { return true; }
  void viewers_changed(std::int64_t count) override;

 private:
  struct TransferEntry {
    std::string key;
    std::int64_t downloaded;
    std::optional<std::int64_t> total;
    std::int64_t resumed_from = 0;
    // The number of the first frame built with its figures as they stand
    // (0: none yet); they are told once a frame of that number or later
    // has been taken to be sent.
    std::uint64_t told_at = 0;
  };
  static Json transfer_json(const TransferEntry& entry);
  void note_refused_outcome(std::string type, std::string detail);
  void clear_refused_outcome();
  void answered(const Json& payload);
  void dispatch_to_handler(const Json& payload);
  // Starts the lane's thread once, and wakes it.
  void start_relay_lane();

  std::string run_id_;
  std::atomic<bool> finished_{false};
  std::atomic<bool> finding_{false};
  RowsSource board_rows_;

  // In the order the transfers began, and found by key: a run of many
  // files touches them for every file.
  mutable std::mutex transfers_lock_;
  mutable std::list<TransferEntry> transfers_;
  std::unordered_map<std::string, std::list<TransferEntry>::iterator> transfer_at_;
  // Transfers done since the last frame whose last figures no frame told.
  mutable std::vector<TransferEntry> leaving_;

  mutable std::mutex refused_lock_;
  std::optional<std::pair<std::string, std::string>> refused_;

  mutable std::mutex waits_lock_;
  std::shared_ptr<const RowsSource> waits_;

  std::atomic<std::int64_t> viewers_{0};
  Event watched_;
  std::mutex asks_lock_;
  std::map<std::string, std::shared_ptr<Pending>> asks_;

  // Relayed input reaches the plugin's handler on a thread of its own, so
  // the control reader never waits on plugin code (a stop must not queue
  // behind a slow handler). The lane outlives the context if its thread is
  // still inside a handler when the context goes.
  struct RelayLane;
  std::shared_ptr<RelayLane> lane_;
  std::thread relay_thread_;
  std::mutex relay_start_lock_;
};

// The text of a number in Python's %g form (300.0 -> "300", 2.5 -> "2.5").
std::string short_number(double value);

}  // namespace ks_sdk
