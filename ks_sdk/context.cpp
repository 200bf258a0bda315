#include "ks_sdk/context.hpp"

#include "ks_sdk/log.hpp"
#include "ks_sdk/messages.hpp"
#include "ks_sdk/pytext.hpp"
#include "ks_sdk/records.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fmt/format.h>
#include <pthread.h>

namespace ks_sdk {

std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_number_float()) return pytext::repr(value.get<double>());
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  return value.dump();
}

std::string short_number(double value) { return fmt::format("{:g}", value); }

// ---- ProbeContext ----------------------------------------------------------

ProbeContext::ProbeContext(std::shared_ptr<Outbox> buffer, double rpc_timeout,
                           std::optional<std::filesystem::path> home_dir,
                           std::optional<std::filesystem::path> catalog_dir)
    : buffer_(std::move(buffer)),
      rpc_timeout_(rpc_timeout),
      home_dir_(std::move(home_dir)),
      catalog_dir_(std::move(catalog_dir)) {}

std::string ProbeContext::next_id(std::string_view prefix) {
  return std::string(prefix) + std::to_string(ids_.fetch_add(1) + 1);
}

std::unique_ptr<ProbeContext::SentCall> ProbeContext::send_call(const std::string& method, const Json& params) {
  std::string request_id = next_id("r-");
  auto entry = std::make_shared<Pending>();
  {
    std::lock_guard lock(pending_lock_);
    pending_[request_id] = entry;
  }
  std::unique_ptr<SentCall> sent(new SentCall(*this, request_id, method, std::move(entry)));
  buffer_->add_durable(messages::rpc(request_id, method, params));
  return sent;
}

ProbeContext::SentCall::~SentCall() {
  std::lock_guard lock(ctx_.pending_lock_);
  ctx_.pending_.erase(id_);
}

Json ProbeContext::SentCall::answer() {
  if (!system_wait(entry_->event, ctx_.rpc_timeout_)) {
    throw RpcError("the core did not answer " + method_ + " within " + pytext::repr(ctx_.rpc_timeout_) + "s");
  }
  if (!entry_->error.is_null()) throw RpcError(method_ + ": " + text_of(entry_->error));
  return entry_->result;
}

Json ProbeContext::call(const std::string& method, const Json& params) { return send_call(method, params)->answer(); }

void ProbeContext::resolve(const std::string& request_id, Json result, Json error) {
  std::shared_ptr<Pending> entry;
  {
    std::lock_guard lock(pending_lock_);
    const auto found = pending_.find(request_id);
    if (found == pending_.end()) return;
    entry = found->second;
  }
  entry->result = std::move(result);
  entry->error = std::move(error);
  entry->event.set();
}

Json ProbeContext::app_settings(const std::string& plugin_id, const std::vector<std::string>& keys) {
  Json params = Json::object();
  params["owner"] = std::string(PLUGIN_OWNER) + plugin_id;
  params["keys"] = Json::array();
  for (const auto& key : keys) params["keys"].push_back(key);
  Json answer = call("settings.get", params);
  if (!answer.is_object()) return Json::object();
  return answer;
}

std::vector<std::string> ProbeContext::remember_app_settings(const Json& values) {
  Json params = Json::object();
  params["values"] = values.is_object() ? values : Json::object();
  const Json answer = call("settings.put", params);
  std::vector<std::string> changed;
  if (answer.is_array()) {
    for (const auto& key : answer) changed.push_back(text_of(key));
  }
  return changed;
}

void ProbeContext::raise_if_stopping() const {
  if (stopping()) throw Stopped();
}

// ---- RunContext: records, journal, progress --------------------------------

struct RunContext::RelayLane {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<Json> queue;
  std::shared_ptr<const RelayHandler> handler;
  // Inputs that come before the plugin first sets a handler wait for it;
  // once one was set, an input that finds none is dropped.
  bool ever_handled = false;
  bool closing = false;
  // A dropped input has been warned of: once is enough.
  bool drop_told = false;
  // Inputs that left the lane's keeping (handed to the handler, answered or
  // dropped), and those of them dropped: the core's measure of what the
  // worker still holds.
  std::uint64_t taken = 0;
  std::uint64_t dropped = 0;
  // The handler is being called now.
  bool busy = false;
};

constexpr const char* CONTEXT_LOGGER = "ks_sdk.context";

// A person's input waits for the handler however many come: each is a click
// or a key somebody meant. This many waiting is worth a warning, once each
// time the handler falls that far behind.
constexpr std::size_t RELAY_BACKLOG_WARNING = 64;

namespace {

// The run this worker serves, told of every outcome the process refuses.
// Never destroyed: a plugin's thread may build an outcome while the
// process exits, and must not meet a lock the exit has torn down.
struct Served {
  std::mutex lock;
  std::weak_ptr<RunContext> context;
};
Served& served() {
  static Served* const one = new Served();
  return *one;
}

// Told once per run of an input the plugin will never see, and why.
void warn_dropped(const std::string& why) {
  log::warn(CONTEXT_LOGGER, "a relayed input was dropped: " + why + " (further drops are not told)");
}

}  // namespace

RunContext::RunContext(std::shared_ptr<Outbox> buffer, std::string run_id, double rpc_timeout,
                       std::optional<std::filesystem::path> home_dir,
                       std::optional<std::filesystem::path> catalog_dir)
    : ProbeContext(std::move(buffer), rpc_timeout, std::move(home_dir), std::move(catalog_dir)),
      run_id_(std::move(run_id)),
      lane_(std::make_shared<RelayLane>()) {}

RunContext::~RunContext() {
  {
    std::lock_guard lock(lane_->lock);
    lane_->closing = true;
    lane_->queue.clear();
  }
  lane_->changed.notify_all();
  // Never joined: the lane's thread may be waiting for the interpreter inside
  // a handler while the thread that drops the context holds it. The thread
  // owns the lane and ends on its own.
  if (relay_thread_.joinable()) relay_thread_.detach();
}

void RunContext::emit(Json record) {
  bool outcome = false;
  if (record.is_object()) {
    const auto kind = record.find("kind");
    outcome = kind != record.end() && *kind == "outcome";
    if (outcome) mark_finished();
  }
  if (!outcome) {
    buffer()->add_state(std::move(record));
    return;
  }
  try {
    buffer()->add_state(std::move(record));
  } catch (const RecordError& refused) {
    note_refused_outcome("RecordError", refused.what());
    throw;
  }
  clear_refused_outcome();
}

void RunContext::serve(const std::shared_ptr<RunContext>& context) {
  std::lock_guard lock(served().lock);
  served().context = context;
}

void RunContext::outcome_refused(const std::string& type, const std::string& detail) {
  std::shared_ptr<RunContext> context;
  {
    std::lock_guard lock(served().lock);
    context = served().context.lock();
  }
  if (context) context->note_refused_outcome(type, detail);
}

void RunContext::note_refused_outcome(std::string type, std::string detail) {
  std::lock_guard lock(refused_lock_);
  refused_.emplace(std::move(type), std::move(detail));
}

void RunContext::clear_refused_outcome() {
  std::lock_guard lock(refused_lock_);
  refused_.reset();
}

std::optional<std::pair<std::string, std::string>> RunContext::refused_outcome() const {
  std::lock_guard lock(refused_lock_);
  return refused_;
}

bool RunContext::emit_text(std::string& text) { return buffer()->add_state_text(text); }

void RunContext::log(const std::string& key, const Json& params, const Json& category) {
  std::optional<std::string_view> category_text;
  if (category.is_string()) category_text = category.get_ref<const std::string&>();
  buffer()->add_durable(messages::log(key, params, category_text));
}

void RunContext::flush_records() { buffer()->flush_records(); }

void RunContext::transfer(const std::string& key, std::int64_t downloaded, std::optional<std::int64_t> total,
                          std::optional<std::int64_t> resumed_from) {
  std::lock_guard lock(transfers_lock_);
  if (const auto found = transfer_at_.find(key); found != transfer_at_.end()) {
    found->second->downloaded = downloaded;
    found->second->total = total;
    if (resumed_from) found->second->resumed_from = *resumed_from;
    found->second->told_at = 0;
    return;
  }
  // Moving again: its ended figures would only be told to be replaced.
  std::erase_if(leaving_, [&](const TransferEntry& entry) { return entry.key == key; });
  transfers_.push_back({key, downloaded, total, resumed_from.value_or(0), 0});
  transfer_at_.emplace(key, std::prev(transfers_.end()));
}

void RunContext::transfer_done(const std::string& key) {
  const std::uint64_t taken = buffer()->progress_taken();
  std::lock_guard lock(transfers_lock_);
  const auto found = transfer_at_.find(key);
  if (found == transfer_at_.end()) return;
  // Bytes that came since the last frame arrived all the same: a stop right
  // after them must not leave them untold. A file fetched whole from its
  // start is told by its landing, and most files are: they need no word.
  const TransferEntry& entry = *found->second;
  const bool whole = entry.total && entry.downloaded >= *entry.total && entry.resumed_from == 0;
  const bool told = entry.told_at != 0 && taken >= entry.told_at;
  if (!told && !whole) leaving_.push_back(entry);
  transfers_.erase(found->second);
  transfer_at_.erase(found);
}

Json RunContext::transfer_json(const TransferEntry& entry) {
  Json item = Json::object();
  item["key"] = entry.key;
  item["downloaded"] = entry.downloaded;
  if (entry.total) item["total"] = *entry.total;
  if (entry.resumed_from > 0) item["resumed_from"] = entry.resumed_from;
  return item;
}

Json RunContext::transfers() const {
  Json list = Json::array();
  std::lock_guard lock(transfers_lock_);
  for (const auto& entry : transfers_) list.push_back(transfer_json(entry));
  return list;
}

void RunContext::watch_waiting(RowsSource source) {
  std::lock_guard lock(waits_lock_);
  waits_ = source ? std::make_shared<const RowsSource>(std::move(source)) : nullptr;
}

Json RunContext::waiting() const {
  std::shared_ptr<const RowsSource> source;
  {
    std::lock_guard lock(waits_lock_);
    source = waits_;
  }
  if (!source) return Json::array();
  try {
    return (*source)();
  } catch (const Uncaught&) {
    throw;
  } catch (const std::exception& failure) {
    // Costs only this frame's waiting rows; the frame is still built.
    log::debug(CONTEXT_LOGGER, std::string("could not read what the transfer is waiting on\n") + failure.what());
    return Json::array();
  }
}

Json RunContext::frame() const {
  Json rows = board_rows_ ? board_rows_() : Json::array();
  if (!rows.is_array()) rows = Json::array();
  Json moving = Json::array();
  {
    // The number this frame gets if it is set, and the newest one sent: a
    // frame may be replaced in the slot unsent, so an ended transfer rides
    // every frame until one that carried it has gone.
    const std::uint64_t next = buffer()->progress_set() + 1;
    const std::uint64_t taken = buffer()->progress_taken();
    std::lock_guard lock(transfers_lock_);
    for (auto& entry : transfers_) {
      moving.push_back(transfer_json(entry));
      if (entry.told_at == 0) entry.told_at = next;
    }
    std::erase_if(leaving_, [&](const TransferEntry& entry) { return entry.told_at != 0 && taken >= entry.told_at; });
    for (auto& entry : leaving_) {
      Json item = transfer_json(entry);
      item["ended"] = true;
      moving.push_back(std::move(item));
      if (entry.told_at == 0) entry.told_at = next;
    }
  }
  return messages::progress(std::move(rows), std::move(moving), waiting(), finding_.load(), relay_counts());
}

void RunContext::tick() { buffer()->set_progress(frame()); }

// ---- RunContext: relay, viewers, questions to a person ---------------------

void RunContext::relay(Json payload) { buffer()->add_relay(messages::relay(std::move(payload))); }

void RunContext::on_relay(RelayHandler handler) {
  auto stored = handler ? std::make_shared<const RelayHandler>(std::move(handler)) : nullptr;
  bool waiting = false;
  {
    std::lock_guard lock(lane_->lock);
    lane_->handler = std::move(stored);
    if (lane_->handler) {
      waiting = !lane_->ever_handled && !lane_->queue.empty();
      lane_->ever_handled = true;
    }
  }
  // What came before the first handler goes to it now.
  if (waiting) start_relay_lane();
}

void RunContext::relayed(const Json& payload) {
  std::string action;
  if (payload.is_object()) {
    const auto found = payload.find("do");
    if (found != payload.end() && !found->is_null() && !(found->is_string() && found->get<std::string>().empty())) {
      action = text_of(*found);
    }
  }
  if (action == "answer") {
    {
      std::lock_guard lock(lane_->lock);
      ++lane_->taken;
    }
    answered(payload);
    return;
  }
  dispatch_to_handler(payload);
}

void RunContext::end_relay(double wait) {
  std::size_t waiting = 0;
  bool cut = false;
  bool tell = false;
  {
    std::unique_lock lock(lane_->lock);
    lane_->closing = true;
    waiting = lane_->queue.size();
    lane_->queue.clear();
    lane_->changed.notify_all();
    // The input in the handler's hands now is the plugin's once the call
    // returns: what the call says goes out with the run's last frames.
    cut = !lane_->changed.wait_for(lock, std::chrono::duration<double>(std::max(0.0, wait)),
                                   [&] { return !lane_->busy; });
    lane_->taken += waiting;
    lane_->dropped += waiting + (cut ? 1 : 0);
    tell = (waiting > 0 || cut) && !lane_->drop_told;
    if (tell) lane_->drop_told = true;
  }
  if (tell)
    warn_dropped(fmt::format("the run's plugin ended with {} waiting for its relay handler{}", waiting,
                             cut ? ", and the handler still busy with one" : ""));
}

Json RunContext::relay_counts() const {
  std::lock_guard lock(lane_->lock);
  if (lane_->taken == 0) return nullptr;
  return Json{{"taken", lane_->taken}, {"dropped", lane_->dropped}};
}

void RunContext::dispatch_to_handler(const Json& payload) {
  bool behind = false;
  std::optional<std::string> dropped;
  bool handled = false;
  {
    std::lock_guard lock(lane_->lock);
    if (lane_->closing) {
      dropped = "the run has ended";
    } else if (!lane_->handler && lane_->ever_handled) {
      dropped = "no relay handler is set";
    } else if (lane_->queue.size() >= RELAY_INPUT_LIMIT) {
      dropped = lane_->ever_handled
                    ? fmt::format("{} inputs wait for the relay handler already", RELAY_INPUT_LIMIT)
                    : fmt::format("no relay handler was ever set, and {} inputs wait for one", RELAY_INPUT_LIMIT);
    } else {
      lane_->queue.push_back(payload);
      behind = lane_->queue.size() == RELAY_BACKLOG_WARNING;
      handled = lane_->ever_handled;
    }
    if (dropped) {
      ++lane_->taken;
      ++lane_->dropped;
    }
    if (dropped && lane_->drop_told) return;
    if (dropped) lane_->drop_told = true;
  }
  if (dropped) {
    warn_dropped(*dropped);
    return;
  }
  if (!handled) return;  // kept for the first handler
  if (behind)
    log::warn(CONTEXT_LOGGER, fmt::format("the relay handler is behind: {} inputs wait for it", RELAY_BACKLOG_WARNING));
  start_relay_lane();
}

void RunContext::start_relay_lane() {
  lane_->changed.notify_all();
  std::lock_guard start(relay_start_lock_);
  if (relay_thread_.joinable()) return;
  relay_thread_ = std::thread([lane = lane_] {
    pthread_setname_np(pthread_self(), "ks-relay");
    std::unique_lock lock(lane->lock);
    for (;;) {
      lane->changed.wait(lock, [&] { return lane->closing || (!lane->queue.empty() && lane->ever_handled); });
      if (lane->closing) return;
      Json next = std::move(lane->queue.front());
      lane->queue.pop_front();
      ++lane->taken;
      auto handler = lane->handler;
      if (!handler) ++lane->dropped;
      const bool tell = !handler && !lane->drop_told;
      if (tell) lane->drop_told = true;
      lane->busy = handler != nullptr;
      lock.unlock();
      if (handler) {
        try {
          (*handler)(next);
        } catch (const std::exception& error) {
          log::warn(CONTEXT_LOGGER, std::string("a relay handler raised: ") + error.what());
        }
      } else if (tell) {
        warn_dropped("the relay handler was cleared before it came");
      }
      lock.lock();
      if (lane->busy) {
        lane->busy = false;
        lane->changed.notify_all();
      }
    }
  });
}

void RunContext::answered(const Json& payload) {
  std::string ask_id;
  const auto found = payload.find("ask_id");
  if (found != payload.end() && !found->is_null() && !(found->is_string() && found->get<std::string>().empty())) {
    ask_id = text_of(*found);
  }
  std::shared_ptr<Pending> waiter;
  {
    std::lock_guard lock(asks_lock_);
    const auto entry = asks_.find(ask_id);
    if (entry == asks_.end()) return;
    waiter = entry->second;
  }
  waiter->result = payload;
  waiter->event.set();
}

void RunContext::viewers_changed(std::int64_t count) {
  const std::int64_t value = std::max<std::int64_t>(0, count);
  viewers_.store(value);
  if (value > 0) {
    watched_.set();
  } else {
    watched_.clear();
  }
}

Json RunContext::ask_person(const Json& question, double patience, double ceiling) {
  const std::string ask_id = next_id("q-");
  auto waiter = std::make_shared<Pending>();
  {
    std::lock_guard lock(asks_lock_);
    asks_[ask_id] = waiter;
  }
  struct Close {
    RunContext& self;
    const std::string& id;
    ~Close() {
      {
        std::lock_guard lock(self.asks_lock_);
        self.asks_.erase(id);
      }
      Json closing = Json::object();
      closing["event"] = "asked";
      closing["ask_id"] = id;
      try {
        self.relay(std::move(closing));
      } catch (...) {
        // The closing relay is best effort: relay frames may be shed anyway.
      }
    }
  } close{*this, ask_id};

  if (!system_wait(watched_, patience)) {
    throw NoAnswer("nobody", "nothing is watching run " + run_id_ + "; nobody to ask");
  }
  Json payload = Json::object();
  payload["event"] = "ask";
  payload["ask_id"] = ask_id;
  if (question.is_object()) {
    for (const auto& [key, value] : question.items()) payload[key] = value;
  }
  for (double left = ceiling; left > 0; left -= ASK_REPEAT) {
    relay(payload);
    if (system_wait(waiter->event, std::min(ASK_REPEAT, left))) {
      return waiter->result.is_object() ? waiter->result : Json::object();
    }
    raise_if_stopping();
  }
  throw NoAnswer("timeout", "nobody answered within " + short_number(ceiling) + "s");
}

}  // namespace ks_sdk
