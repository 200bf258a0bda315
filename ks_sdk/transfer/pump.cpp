#include "ks_sdk/transfer/pump.hpp"

#include "ks_sdk/files.hpp"

#include "ks_sdk/log.hpp"
#include "ks_sdk/paths.hpp"
#include "ks_sdk/pytext.hpp"
#include "ks_sdk/transfer/desk.hpp"
#include "ks_sdk/transfer/hosts.hpp"
#include "ks_sdk/transfer/loop.hpp"
#include "ks_sdk/transfer/naming.hpp"
#include "ks_sdk/transfer/napping.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <utility>

namespace ks_sdk::transfer {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using asio::use_awaitable;

// ---------------------------------------------------------------------------
// Wanted files and start numbers

// What a wanted file keeps: its key, address and name as one text (the
// address not twice when it is the key as well), and the rest of its record,
// further addresses and known values only when it has any. A run of many
// files holds this once per file, for the whole run.
struct Wanted::Body {
  std::string names;
  std::uint32_t key_end = 0;
  std::uint32_t url_at = 0;
  std::uint32_t url_end = 0;
  // The name's place among the record's members.
  std::uint32_t name_place = 0;
  struct More {
    // The record's members other than "kind", "key", "url" and
    // "relative_path", in its order.
    Json rest = Json::object();
    std::vector<std::string> also;
    Json known = Json::object();
  };
  std::unique_ptr<const More> more;

  std::string_view key() const { return std::string_view(names).substr(0, key_end); }
  std::string_view url() const { return std::string_view(names).substr(url_at, url_end - url_at); }
  std::string_view name() const { return std::string_view(names).substr(std::max(key_end, url_end)); }
};

namespace {

const Json& no_value() {
  static const Json none;
  return none;
}

const Json& empty_object() {
  static const Json empty = Json::object();
  return empty;
}

const std::vector<std::string>& no_addresses() {
  static const std::vector<std::string> none;
  return none;
}

std::uint32_t offset(std::size_t at) {
  if (at > std::numeric_limits<std::uint32_t>::max())
    throw RecordError("a wanted file's key, address and name are too long together");
  return static_cast<std::uint32_t>(at);
}

}  // namespace

Wanted Wanted::of(const Item& item, std::vector<std::string> also, Json known) {
  if (item.path() && !item.path()->empty())
    throw std::invalid_argument("a file handed to the pump must not have a path: " + item.key());
  // Made only for a file that brings more than its names.
  std::unique_ptr<Body::More> more;
  const auto extra = [&more]() -> Body::More& {
    if (!more) more = std::make_unique<Body::More>();
    return *more;
  };
  std::string name;
  // After "kind", "key" and "url".
  std::size_t name_place = 3;
  if (item.only_names()) {
    if (item.relative_path()) name = *item.relative_path();
  } else {
    Json record = item.to_record();
    name_place = record.size();
    std::size_t at = 0;
    for (auto it = record.begin(); it != record.end(); ++it, ++at) {
      const std::string& member = it.key();
      if (member == "kind" || member == "key" || member == "url") continue;
      if (member == "relative_path") {
        name_place = at;
        if (it.value().is_string()) name = std::move(it.value().get_ref<std::string&>());
      } else {
        extra().rest[member] = std::move(it.value());
      }
    }
  }
  if (name.empty()) {
    name = safe_file_name(name_in_address(item.url()));
    if (name.empty()) name = "file";
  }
  auto body = std::make_shared<Body>();
  const std::string& key = item.key();
  const std::string& url = item.url();
  body->names.reserve(key.size() + (url == key ? 0 : url.size()) + name.size());
  body->names = key;
  body->key_end = offset(key.size());
  if (url != key) {
    body->url_at = body->key_end;
    body->names += url;
  }
  body->url_end = offset(body->url_at + url.size());
  body->names += name;
  offset(body->names.size());
  body->name_place = offset(name_place);
  if (!also.empty()) extra().also = std::move(also);
  if (known.is_object() && !known.empty()) extra().known = std::move(known);
  body->more = std::move(more);
  Wanted out;
  out.body_ = std::move(body);
  return out;
}

std::string_view Wanted::key() const { return body_->key(); }
std::string_view Wanted::url() const { return body_->url(); }
std::string_view Wanted::relative_path() const { return body_->name(); }

const std::vector<std::string>& Wanted::also() const {
  return body_->more ? body_->more->also : no_addresses();
}

const Json& Wanted::known() const { return body_->more ? body_->more->known : empty_object(); }

const Json& Wanted::transport() const {
  if (!body_->more) return no_value();
  const Json& rest = body_->more->rest;
  const auto found = rest.find("transport");
  return found == rest.end() ? no_value() : *found;
}

Json Wanted::record() const {
  const Body& body = *body_;
  Json record = Json::object();
  record["kind"] = records::ITEM;
  record["key"] = std::string(body.key());
  record["url"] = std::string(body.url());
  if (body.more)
    for (auto it = body.more->rest.begin(); it != body.more->rest.end(); ++it) {
      if (record.size() == body.name_place) record["relative_path"] = std::string(body.name());
      record[it.key()] = *it;
    }
  if (!record.contains("relative_path")) record["relative_path"] = std::string(body.name());
  return record;
}

std::optional<std::string> Wanted::record_text(const std::string* path) const {
  const Body& body = *body_;
  // Further addresses and what the hooks get back are not in the record.
  if (body.more && !body.more->rest.empty()) return std::nullopt;
  // What encode_payload writes of record(): its members in their order,
  // ", " between them and ": " after each name.
  const auto member = [](std::string& out, std::string_view name, std::string_view value) {
    out += '"';
    out += name;
    out += "\": ";
    append_json_python_string(out, value, false);
  };
  std::string out;
  out.reserve(body.names.size() * 2 + (path ? path->size() : 0) + 64);
  out += '{';
  member(out, "kind", records::ITEM);
  out += ", ";
  member(out, "key", body.key());
  out += ", ";
  member(out, "url", body.url());
  out += ", ";
  member(out, "relative_path", body.name());
  if (path) {
    out += ", ";
    member(out, "path", *path);
  }
  out += '}';
  return out;
}

namespace {

std::optional<double> number_at(const Json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(name);
  if (it == object.end() || !it->is_number() || it->is_boolean()) return std::nullopt;
  const double value = it->get<double>();
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<long long> integer_at(const Json& object, const char* name) {
  const auto value = number_at(object, name);
  if (!value || *value != std::floor(*value) || std::fabs(*value) > 1e15) return std::nullopt;
  return static_cast<long long>(*value);
}

}  // namespace

DownloadSettings settings_from_start(const Json& transfer) {
  const auto f = [&](const char* name, double fallback) { return number_at(transfer, name).value_or(fallback); };
  const auto i = [&](const char* name, long long fallback) { return integer_at(transfer, name).value_or(fallback); };
  RetryPolicy retry;
  try {
    retry = RetryPolicy(static_cast<int>(i("attempts", DEFAULT_ATTEMPTS)), f("base_delay", DEFAULT_BASE_DELAY),
                        f("factor", DEFAULT_FACTOR), f("max_delay", DEFAULT_MAX_DELAY), f("jitter", DEFAULT_JITTER));
  } catch (const std::exception& refused) {
    log::warn(PUMP_LOGGER, std::string("retry numbers refused, defaults used: ") + refused.what());
  }
  try {
    return DownloadSettings(f("connect_timeout", DEFAULT_CONNECT_TIMEOUT), f("read_timeout", DEFAULT_READ_TIMEOUT),
                            i("chunk_size", DEFAULT_CHUNK_SIZE),
                            static_cast<int>(i("max_redirects", DEFAULT_MAX_REDIRECTS)), retry);
  } catch (const std::exception& refused) {
    log::warn(PUMP_LOGGER, std::string("download numbers refused, defaults used: ") + refused.what());
    return DownloadSettings(DEFAULT_CONNECT_TIMEOUT, DEFAULT_READ_TIMEOUT, DEFAULT_CHUNK_SIZE, DEFAULT_MAX_REDIRECTS,
                            retry);
  }
}

Json transfer_for_start(const DownloadSettings& settings, int overall) {
  const RetryPolicy& retry = settings.retry();
  Json flat = Json::object();
  flat["connect_timeout"] = settings.connect_timeout();
  flat["read_timeout"] = settings.read_timeout();
  flat["chunk_size"] = settings.chunk_size();
  flat["max_redirects"] = settings.max_redirects();
  flat["attempts"] = retry.attempts();
  flat["base_delay"] = retry.base_delay();
  flat["factor"] = retry.factor();
  flat["max_delay"] = retry.max_delay();
  flat["jitter"] = retry.jitter();
  flat["overall"] = overall;
  return flat;
}

int overall_from_start(const Json& transfer) {
  const auto value = integer_at(transfer, "overall");
  if (!value || *value < 1 || *value > 10000) return DEFAULT_OVERALL_CONNECTIONS;
  return static_cast<int>(*value);
}

// ---------------------------------------------------------------------------
// The pump's state, shared with its thread

namespace {


std::string cut_query(const std::string& url) {
  const auto at = url.find_first_of("?#");
  return at == std::string::npos ? url : url.substr(0, at);
}

// The core's record of files, asked through the run's context. A core that
// keeps none says so once, and is asked no more.
class CoreLedger final : public FileLedgerLink {
 public:
  explicit CoreLedger(std::shared_ptr<RunContext> ctx) : ctx_(std::move(ctx)) {}

  std::optional<std::vector<Word>> whose(const std::string& key, const std::vector<Asked>& files) override {
    Json listed = Json::array();
    for (const auto& file : files) {
      Json one = {{"path", file.path.string()}};
      if (file.mark) one["file"] = file.mark->to_json();
      listed.push_back(std::move(one));
    }
    const auto answer = ask("files.whose", Json{{"key", key}, {"files", std::move(listed)}});
    if (!answer || !answer->is_object()) return std::nullopt;
    const auto words = answer->find("whose");
    if (words == answer->end() || !words->is_array() || words->size() != files.size()) return std::nullopt;
    std::vector<Word> out;
    for (const auto& word : *words)
      out.push_back(word == "this" ? Word::this_item : word == "another" ? Word::another : Word::nobody);
    return out;
  }

  std::optional<bool> take(const std::string& key, const fs::path& path, const FileMark& mark) override {
    return yes_or_no(ask("files.take", Json{{"key", key}, {"path", path.string()}, {"file", mark.to_json()},
                                           {"size", mark.size}}));
  }

  std::optional<bool> holds_files() override {
    std::call_once(held_asked_, [this] {
      const auto answer = ask("files.held", Json::object());
      if (answer && answer->is_boolean()) held_ = answer->get<bool>();
    });
    return held_;
  }

  std::optional<bool> begin(const std::string& key, const fs::path& path, const FileMark& mark) override {
    return yes_or_no(ask("files.begin", Json{{"key", key}, {"path", path.string()}, {"file", mark.to_json()},
                                            {"size", 0}}));
  }

  // The files as three lists (keys, paths, and each file's device, inode,
  // size and birth time): a round of small files is most of what the core
  // reads from a run. The answer names the refused ones only.
  Entered land(const std::vector<Landing>& files) override {
    if (absent_.load(std::memory_order_relaxed)) return {};
    Json keys = Json::array();
    Json paths = Json::array();
    Json marks = Json::array();
    for (const auto& file : files) {
      keys.push_back(file.key);
      paths.push_back(file.path.native());
      const FileMark& mark = file.mark;
      marks.push_back(Json::array({mark.device, mark.inode, mark.size, mark.born ? Json(*mark.born) : Json(nullptr)}));
    }
    std::shared_ptr<ProbeContext::SentCall> sent = ctx_->send_call(
        "files.land", Json{{"keys", std::move(keys)}, {"paths", std::move(paths)}, {"files", std::move(marks)}});
    const std::size_t count = files.size();
    return [this, sent = std::move(sent), count]() -> std::optional<std::vector<bool>> {
      std::optional<Json> answer;
      try {
        answer = sent->answer();
      } catch (const RpcError& refused) {
        refused_by(refused);
        return std::nullopt;
      }
      if (!answer->is_object()) return std::nullopt;
      const auto refused = answer->find("refused");
      if (refused == answer->end() || !refused->is_array()) return std::nullopt;
      std::vector<bool> out(count, true);
      for (const auto& index : *refused)
        if (index.is_number_unsigned() && index.get<std::size_t>() < count) out[index.get<std::size_t>()] = false;
      return out;
    };
  }

  void withdraw(const Landing& file) override {
    ask("files.withdraw", Json{{"key", file.key}, {"path", file.path.string()}, {"file", file.mark.to_json()}});
  }

 private:
  static std::optional<bool> yes_or_no(const std::optional<Json>& answer) {
    if (!answer || !answer->is_boolean()) return std::nullopt;
    return answer->get<bool>();
  }

  std::optional<Json> ask(const char* method, const Json& params) {
    if (absent_.load(std::memory_order_relaxed)) return std::nullopt;
    try {
      return ctx_->call(method, params);
    } catch (const RpcError& refused) {
      refused_by(refused);
      return std::nullopt;
    }
  }

  // A core without the record refuses the method; asked once.
  void refused_by(const RpcError& refused) {
    const std::string_view said = refused.what();
    if (said.find("unknown rpc method") != std::string_view::npos ||
        said.find("keeps no record of files") != std::string_view::npos)
      absent_.store(true, std::memory_order_relaxed);
  }

  std::shared_ptr<RunContext> ctx_;
  std::atomic<bool> absent_{false};
  std::once_flag held_asked_;
  std::optional<bool> held_;
};

}  // namespace

struct Pump::State : std::enable_shared_from_this<Pump::State> {
  std::shared_ptr<RunContext> ctx;
  // What the pump tells the core (records, the end of a file's bytes) leaves
  // in order from a thread of its own: a full pipe slows that thread, never
  // the transfer loop, so bytes keep moving while the core catches up. The
  // thread naps 2 ms before it sleeps: a record waits that long at most, far
  // less than the channel holds a batch of them anyway.
  NappingThreads records{1, "ks-transfer-rec", std::chrono::milliseconds(2), 1, [](const std::exception& failure) {
                           log::warn(PUMP_LOGGER, "a record could not be sent: " + std::string(failure.what()));
                         }};
  PumpRun run;
  PumpHooks hooks;
  DownloadSettings settings;
  int overall;

  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::thread thread;
  std::atomic<bool> thread_done{true};
  // Told when the thread's loop has ended, so a close waits no longer than that.
  std::mutex done_lock;
  std::condition_variable done_told;
  LazyPool questions{2};
  // The browser's questions wait for the host; they get threads of their own.
  LazyPool browsing{2};
  std::set<std::string> through_browser;  // hosts journalled as such, on the transfer thread
  // Before the loop, which uses it, and after the event loop its calls
  // return to.
  std::unique_ptr<FileDesk> desk;
  std::unique_ptr<TransferGates> gates;
  Wires wires;
  std::unique_ptr<WireMemory> memory;
  std::unique_ptr<TransferLoop> loop;
  bool declared = false;

  std::optional<std::set<std::string>> skip;
  // The resume file; touched on the transfer thread only, and by the
  // caller before the thread starts and after it ended. It is written from
  // snapshots, each numbered; a write never puts an older one over a newer.
  Json entries = Json::object();
  bool resume_read = false;
  bool dirty = false;
  std::uint64_t snapshots = 0;
  std::mutex store_lock;
  std::uint64_t stored = 0;

  State(std::shared_ptr<RunContext> c, PumpRun r, PumpHooks h)
      : ctx(std::move(c)),
        run(std::move(r)),
        hooks(std::move(h)),
        settings(settings_from_start(run.transfer_settings)),
        overall(overall_from_start(run.transfer_settings)) {
    if (!hooks.on_headers) hooks.on_headers = always_download;
    // The state folder is the project's own: its name with the key tells
    // this project's partial files from those of another sharing the folder.
    const std::string writer = run.state_dir.empty() ? "" : paths::resolve_lenient(run.state_dir).string();
    desk = std::make_unique<FileDesk>(run.destination_root, FILE_THREADS, writer, run.core_folders);
    if (ctx) desk->set_ledger(std::make_shared<CoreLedger>(ctx));
    gates = std::make_unique<TransferGates>();
    wires = new_wires(io.get_executor());
    const bool own_browser = !hooks.browser;
    wires.browser = std::make_unique<BrowserWire>(io.get_executor(), browsing,
                                                  own_browser ? shell_browser_source() : hooks.browser, own_browser);
    memory = std::make_unique<WireMemory>(static_cast<bool>(wires.second), true);
    memory->load(run.state_dir);
    loop = std::make_unique<TransferLoop>(io.get_executor(), gates.get(), nullptr, settings, wires.plain.get(),
                                          hooks.on_refusal, memory.get(), &wires, desk.get());
    loop->on_move([this](const std::string& host, WireKind to) {
      if (to == WireKind::browser && through_browser.insert(host).second)
        ctx->log("transfer.through_browser", Json{{"host", host}});
    });
  }

  fs::path resume_path() const { return run.state_dir / RESUME_FILE; }

  void read_resume() {
    if (resume_read) return;
    resume_read = true;
    std::ifstream in(resume_path(), std::ios::binary);
    if (!in) return;
    std::ostringstream text;
    text << in.rdbuf();
    try {
      Json whole = read_json(text.str());
      if (whole.is_object() && whole.contains("items") && whole["items"].is_object()) {
        for (auto& [key, entry] : whole["items"].items()) {
          if (!entry.is_object() || !entry.contains("part_path") || !entry["part_path"].is_string()) continue;
          // A partial file that is gone takes its entry with it, and so does
          // one no attempt may continue: its file starts over.
          const std::string part = entry["part_path"].get<std::string>();
          if (part.empty()) continue;
          if (const auto refused = unusable_part(part)) {
            if (!refused->empty())
              log::warn(PUMP_LOGGER, "the resume entry of " + pytext::repr(key) +
                                         " is dropped and its file starts over: " + *refused);
            continue;
          }
          entries[key] = entry;
        }
      }
    } catch (const std::exception& unreadable) {
      log::warn(PUMP_LOGGER, "the resume file cannot be read and starts afresh: " + std::string(unreadable.what()));
    }
  }

  // Why the partial file a resume entry names cannot be continued, or none
  // when it can: it lies outside the destination as the desk resolves it,
  // or it is no partial file (a finished file, say); the empty text when it
  // is simply gone.
  std::optional<std::string> unusable_part(const std::string& part) const {
    fs::path resolved;
    try {
      resolved = desk->resolve(part);
    } catch (const paths::PathEscapeError& error) {
      return std::string(error.what());
    }
    if (!is_part_name(resolved)) return "no partial file: " + pytext::repr(part);
    std::error_code ignored;
    if (!fs::is_regular_file(fs::symlink_status(resolved, ignored))) return std::string();
    return std::nullopt;
  }

  struct Snapshot {
    std::uint64_t number = 0;
    std::string text;
    bool empty = false;
  };

  // Where the transfer thread (or the caller, while it is not running) is.
  Snapshot snapshot() {
    dirty = false;
    return Snapshot{++snapshots, write_json(Json{{"version", 1}, {"items", entries}}), entries.empty()};
  }

  // Any thread.
  void store(const Snapshot& shot) {
    std::lock_guard hold(store_lock);
    if (shot.number <= stored) return;
    stored = shot.number;
    try {
      if (shot.empty) {
        std::error_code ignored;
        if (!fs::exists(resume_path(), ignored)) return;
      }
      ks_sdk::replace_file(resume_path(), shot.text);
    } catch (const std::exception& failure) {
      log::warn(PUMP_LOGGER, "the resume file cannot be written: " + std::string(failure.what()));
    }
  }

  void write_resume() { store(snapshot()); }

  // From the transfer thread: the file is written on a thread of its own,
  // so that its fsync never holds up the files queued at the desk.
  awaitable<void> flush_resume() {
    const auto shot = std::make_shared<Snapshot>(snapshot());
    const auto write = [this, shot]() -> awaitable<void> {
      store(*shot);
      co_return;
    };
    co_await asio::co_spawn(keeper.get_executor(), write(), use_awaitable);
  }

  // The partial files of the resume file belong to their own files: no
  // other file of the run takes one over, and each is continued only while
  // it is still the file its record describes.
  void hold_recorded_parts() {
    for (const auto& [key, entry] : entries.items()) {
      const std::string part = entry.value("part_path", "");
      if (part.empty()) continue;
      try {
        const bool marked = entry.contains(PART_MARK);
        desk->recorded(desk->resolve(part), key, marked ? FileMark::from_json(entry[PART_MARK]) : std::nullopt,
                       marked);
      } catch (const std::exception&) {
        // A path the attempt will refuse with its own reason.
      }
    }
  }

  // What a file's partial file holds as its attempt lets go of it, so that
  // the next run knows the bytes as this file's.
  void note_left(const std::string& key, const fs::path& part, std::int64_t size) {
    const auto it = entries.find(key);
    if (it == entries.end() || !it->is_object()) return;
    const auto mark = it->find(PART_MARK);
    if (mark == it->end() || !mark->is_object() || it->value("part_path", "") != desk->announced(part)) return;
    (*mark)["size"] = size;
    dirty = true;
  }

  void save_wires() {
    try {
      const Json now = memory->to_json();
      if (now.value("hosts", Json::object()).empty() && !fs::exists(run.state_dir / WIRES_FILE)) return;
      memory->save(run.state_dir);
    } catch (const std::exception& failure) {
      log::warn(PUMP_LOGGER, "the memory of clients cannot be written: " + std::string(failure.what()));
    }
  }

  void drop_entry(const std::string& key) {
    if (entries.erase(key) > 0) dirty = true;
  }

  void read_skip() {
    if (skip) return;
    skip.emplace();
    Json cursor = nullptr;
    for (int page = 0; page < 100000; ++page) {
      Json params = {{"limit", SKIP_PAGE}};
      if (!cursor.is_null()) params["cursor"] = cursor;
      Json answer;
      bool got = false;
      for (int tries = 0; tries < 2 && !got; ++tries) {
        try {
          answer = ctx->call("items.skip", params);
          got = true;
        } catch (const RpcError& refused) {
          if (tries == 1) {
            log::warn(PUMP_LOGGER, "the skip list could not be had, every file is tried: " +
                                       std::string(refused.what()));
            return;
          }
        }
      }
      if (answer.is_object() && answer.contains("keys") && answer["keys"].is_array())
        for (const auto& key : answer["keys"])
          if (key.is_string()) skip->insert(key.get<std::string>());
      cursor = answer.is_object() ? answer.value("cursor", Json(nullptr)) : Json(nullptr);
      if (cursor.is_null()) return;
    }
  }

  std::mutex start_lock;

  void start_thread() {
    std::lock_guard lock(start_lock);
    if (!thread_done.load()) return;
    if (thread.joinable()) thread.join();
    io.restart();
    guard.emplace(io.get_executor());
    thread_done = false;
    thread = std::thread([self = shared_from_this()] {
      pthread_setname_np(pthread_self(), "ks-transfer");
      self->io.run();
      {
        std::lock_guard told(self->done_lock);
        self->thread_done = true;
      }
      self->done_told.notify_all();
    });
  }

  // Waits up to `seconds` (the product's clock) for the thread's loop to end.
  bool await_thread_done(double seconds) {
    std::unique_lock lock(done_lock);
    return done_told.wait_for(lock, real_duration(seconds), [this] { return thread_done.load(); });
  }

  // Waits up to `seconds` for the thread to end; true when it did.
  bool stop_thread(double seconds) {
    guard.reset();
    if (!await_thread_done(seconds)) {
      io.stop();
      await_thread_done(1.0);
    }
    if (thread_done.load()) {
      if (thread.joinable()) thread.join();
      return true;
    }
    return false;
  }

  // What to do about a file standing at a name about to be written: whose
  // it is comes from the run's desk, then from the core's records, and the
  // file itself must fit what the server says it offers. A name another file
  // of the run has (or holds as its partial file) is that file's; a record of
  // another item's makes it that item's; a name ending like a partial file is
  // taken for a finished one only on this item's own record; and a file whose
  // size is not the length the server declares is not this item's file.
  // A name nothing but its fit makes this item's yields to the item's own
  // variant standing beside it that would be taken as well (its name comes
  // from the item's key, so only this item ever landed there): the attempt
  // is sent on to that variant, and the name is left for the item that
  // landed it. Whatever is taken as this item's, to keep or to write over, is
  // marked on the desk in the same step as the answer.
  awaitable<Standing> what_about(const std::string& key, const fs::path& target, const Seen& seen) {
    std::string choice(RECOGNISE);
    if (run.settings.is_object()) {
      const auto it = run.settings.find(ON_EXISTING);
      if (it != run.settings.end() && it->is_string()) choice = it->get<std::string>();
    }
    if (choice != REFRESH && choice != KEEP_BOTH) choice = RECOGNISE;
    if (choice == KEEP_BOTH) co_return Standing::BESIDE;
    const Owner known = desk->owner_of(target, key);
    if (known == Owner::another_file) co_return Standing::BESIDE;
    struct OnDisk {
      fs::path path;
      std::string relative;
      std::optional<struct stat> info;
      std::optional<FileMark> mark;
    };
    struct Looked {
      Json answer;
      std::vector<OnDisk> files;
      // The core's ledger's word on each file, when it keeps one.
      std::optional<std::vector<FileLedgerLink::Word>> whose;
    };
    // The file's own status, the item's variants standing beside it, and
    // whose each of them is (the core's ledger, or else its rows of this
    // project), off the transfer thread.
    auto ask = [ctx = ctx, desk = desk.get(), target, key]() -> awaitable<Looked> {
      Looked out;
      std::vector<fs::path> paths{target};
      for (auto& variant : own_variants_standing(target, key)) paths.push_back(std::move(variant));
      Json relatives = Json::array();
      std::vector<FileLedgerLink::Asked> asked;
      for (auto& path : paths) {
        OnDisk file{path, desk->announced(path), std::nullopt, std::nullopt};
        transfer::Looked seen;
        if (look_at(AT_FDCWD, path.c_str(), 0, seen)) {
          file.info = seen.info;
          file.mark = FileMark::of(seen);
        }
        relatives.push_back(file.relative);
        asked.push_back({path, file.mark});
        out.files.push_back(std::move(file));
      }
      if (auto* ledger = desk->ledger()) {
        out.whose = ledger->whose(key, asked);
        if (out.whose) co_return out;
      }
      const auto limit = static_cast<std::int64_t>(16 * out.files.size());
      out.answer = ctx->call("items.query", Json{{"paths", std::move(relatives)}, {"limit", limit}});
      co_return out;
    };
    Looked looked;
    try {
      looked = co_await asio::co_spawn(questions.get_executor(), ask(), use_awaitable);
    } catch (const RpcError&) {
      co_return Standing::BESIDE;
    }
    // The first row naming `relative` (rows come in the order of their keys).
    const auto row_for = [&](const std::string& relative) -> const Json* {
      const Json& answer = looked.answer;
      if (!answer.is_object() || !answer.contains("items") || !answer["items"].is_array()) return nullptr;
      for (const Json& row : answer["items"])
        if (!row.is_object() || row.value("path", Json(nullptr)) == Json(relative)) return &row;
      return nullptr;
    };
    // How one file standing is judged; `own` says whether anything but its
    // fit makes it this item's.
    const auto judged = [&](std::size_t index, Owner owner, bool& own) {
      const OnDisk& file = looked.files[index];
      own = owner == Owner::this_file;
      // A folder (or anything but a file) at the name is no file of this
      // item's to keep or to write over.
      if (file.info && !S_ISREG(file.info->st_mode)) return Standing::BESIDE;
      if (looked.whose) {
        const FileLedgerLink::Word word = (*looked.whose)[index];
        if (word == FileLedgerLink::Word::another) return Standing::BESIDE;
        if (word == FileLedgerLink::Word::this_item) own = true;
      } else if (const Json* row = row_for(file.relative)) {
        if (!row->is_object() || row->value("key", Json(nullptr)) != Json(key)) return Standing::BESIDE;
        own = true;
      }
      if (!own && std::string_view(file.relative).ends_with(PART_SUFFIX)) return Standing::BESIDE;
      const auto size_differs = [&]() {
        return seen.size && (!file.info || static_cast<std::int64_t>(file.info->st_size) != *seen.size);
      };
      if (choice == RECOGNISE) return size_differs() ? Standing::BESIDE : Standing::TAKE;
      if (!seen.size && !seen.modified) return Standing::REPLACE;
      if (size_differs()) return Standing::REPLACE;
      if (seen.modified) {
        const std::optional<double> on_disk =
            file.info ? std::optional<double>(static_cast<double>(file.info->st_mtim.tv_sec) +
                                              static_cast<double>(file.info->st_mtim.tv_nsec) / 1e9)
                      : std::nullopt;
        if (!on_disk || std::fabs(*on_disk - *seen.modified) > SAME_MOMENT) return Standing::REPLACE;
      }
      return Standing::TAKE;
    };
    bool own = false;
    const Standing standing = judged(0, known, own);
    if (standing == Standing::BESIDE) co_return Standing::BESIDE;
    if (!own)
      for (std::size_t i = 1; i < looked.files.size(); ++i) {
        const OnDisk& variant = looked.files[i];
        const Owner owner = desk->owner_of(variant.path, key);
        bool ours = false;
        if (owner != Owner::another_file && judged(i, owner, ours) != Standing::BESIDE)
          co_return Standing::BESIDE;
      }
    if (!desk->take(target, key)) co_return Standing::BESIDE;
    // The core's claim is the one that counts across projects: two runs
    // asking at once never both have the file.
    if (looked.whose && looked.files.front().mark) {
      // Kept as this item's where no birth time tells the file from one made
      // later under its freed inode number: the owner name it carries does,
      // as for the files the item writes itself.
      const bool sign = standing == Standing::TAKE && !looked.files.front().mark->born;
      auto claim = [desk = desk.get(), target, key, mark = *looked.files.front().mark, sign]() -> awaitable<bool> {
        const auto taken = desk->ledger()->take(key, target, mark);
        const bool ours = !taken || *taken;
        if (ours && sign) sign_standing(*desk, target, mark, key);
        co_return ours;
      };
      bool taken = false;
      try {
        taken = co_await asio::co_spawn(questions.get_executor(), claim(), use_awaitable);
      } catch (const std::exception&) {
        taken = false;
      }
      if (!taken) {
        desk->forget_placed(target);
        co_return Standing::BESIDE;
      }
    }
    co_return standing;
  }

  // Signs the file at `target` for `key`, while it is the one `mark` describes.
  static void sign_standing(const FileDesk& desk, const fs::path& target, const FileMark& mark,
                            const std::string& key) {
    const UniqueFd fd(::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat now {};
    if (fd.valid() && ::fstat(fd.get(), &now) == 0 && mark.describes(now)) desk.sign(fd.get(), key);
  }

  // Last, so that a write in flight ends before what it uses goes.
  LazyPool keeper{1};
};

namespace {

// Reports one file's partial file and bytes: the first into the resume
// entries (written out by the flusher), the second to the core's progress.
class Reporter final : public TransferObserver {
 public:
  Reporter(Pump::State& state, std::string url) : state_(state), url_(std::move(url)) {}
  void part_started(const std::string& key, const fs::path& part_path, const std::optional<Json>& resume,
                    std::int64_t resumed_from) override;
  void progress(const std::string& key, std::int64_t downloaded, std::optional<std::int64_t> total) override {
    moved = true;
    reached = downloaded;
    state_.ctx->transfer(key, downloaded, total);
  }
  // The attempts are over for now: the partial file they leave holds what
  // they reached.
  void left(const std::string& key) {
    if (part_ && reached) state_.note_left(key, *part_, *reached);
  }
  bool moved = false;

 private:
  Pump::State& state_;
  std::string url_;
  std::optional<fs::path> part_;
  std::optional<std::int64_t> reached;
  // What the partial file held when this run first took it up.
  std::optional<std::int64_t> taken_up;
};

void Reporter::part_started(const std::string& key, const fs::path& part_path, const std::optional<Json>& resume,
                            std::int64_t resumed_from) {
  Json entry = {{"url", url_}, {"part_path", state_.desk->announced(part_path)}};
  entry["resume"] = resume ? *resume : Json(nullptr);
  if (const auto mark = state_.desk->mark_of(part_path)) entry[PART_MARK] = mark->to_json();
  state_.entries[key] = std::move(entry);
  state_.dirty = true;
  part_ = part_path;
  reached = resumed_from;
  moved = true;
  // What an earlier run left in the partial file is what the core leaves
  // out of this run's count; a later attempt of this run continues bytes
  // this run fetched itself, and they count. A file started over holds none
  // of the earlier run's bytes any more.
  taken_up = taken_up ? std::min(*taken_up, resumed_from) : resumed_from;
  state_.ctx->transfer(key, resumed_from, std::nullopt, *taken_up);
}

bool is_cancellation(const std::exception& error) {
  const auto* system = dynamic_cast<const boost::system::system_error*>(&error);
  return system && system->code() == asio::error::operation_aborted;
}

struct Batch : std::enable_shared_from_this<Batch> {
  explicit Batch(asio::io_context& io) : flush_timer(io), more(io, asio::steady_timer::time_point::max()) {}
  // Grows at its end while the plugin still hands files over; a task holds
  // its file by reference across its whole transfer, which a deque keeps.
  std::deque<Wanted> files;
  std::size_t next = 0;
  // No more files come: a task that finds none left ends.
  bool complete = false;
  // Files whose declaration has gone to the lane, and how far those run
  // ahead of the files taken.
  std::size_t declared = 0;
  std::size_t ahead = 0;
  std::size_t running = 0;
  bool stopping = false;
  PumpSummary summary;
  std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
  Event done;
  // The flusher's wait; the last task to end cuts it short.
  asio::steady_timer flush_timer;
  // What a task with no file left waits on until more come (or the last
  // one), never expiring: cancelling it wakes every task waiting.
  asio::steady_timer more;
};

void emit(Pump::State& state, Json record) {
  state.records.push([ctx = state.ctx, record = std::move(record)]() mutable { ctx->emit(std::move(record)); });
}

// A file's record, announced or (with its path) landed. A file that brings
// nothing beyond its names goes out as the text its record would make, with
// no record made and taken apart again; any other, or one the outbox wants
// as a value, as its record.
void emit_file(RunContext& ctx, const Wanted& file, const std::string* path) {
  std::optional<std::string> text;
  try {
    text = file.record_text(path);
  } catch (const JsonError&) {
    // Left to the record's own road, which refuses it in its own words.
  }
  if (text && ctx.emit_text(*text)) return;
  Json record = file.record();
  if (path) record["path"] = *path;
  ctx.emit(std::move(record));
}

// A file's records are built on the lane's thread, not on the transfer
// thread every file passes.
void announce(Pump::State& state, const Wanted& file) {
  state.records.push([ctx = state.ctx, file] { emit_file(*ctx, file, nullptr); });
}

void emit_landed(Pump::State& state, const Wanted& file, std::string path) {
  state.records.push([ctx = state.ctx, file, path = std::move(path)] { emit_file(*ctx, file, &path); });
}

// Files are declared a stretch ahead of the tasks that take them, not all
// at once: a landed file's record would otherwise wait on the lane behind
// the declaration of every file of the batch.
void declare_through(Pump::State& state, Batch& batch, std::size_t end) {
  end = std::min(end, batch.files.size());
  for (; batch.declared < end; ++batch.declared) announce(state, batch.files[batch.declared]);
}

void done_with(Pump::State& state, const std::string& key) {
  state.records.push([ctx = state.ctx, key] { ctx->transfer_done(key); });
}

void resolve(Pump::State& state, const std::string& key, ItemResult result, const std::string& reason,
             std::optional<Json> params) {
  try {
    emit(state, Resolution(key, result, reason, std::move(params)).to_record());
  } catch (const RecordError&) {
    emit(state, Resolution(key, result, reason).to_record());
  }
}

// One file, every address in turn. Cancellation leaves it as it stands.
awaitable<void> one_file(Pump::State& state, Batch& batch, const Wanted& file) {
  const std::string key(file.key());
  std::vector<std::string> urls{std::string(file.url())};
  urls.insert(urls.end(), file.also().begin(), file.also().end());
  std::unique_ptr<TransferError> last;
  std::string last_url;
  bool moved = false;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    WorkOrder order;
    order.key = key;
    order.url = urls[i];
    order.destination_root = state.run.destination_root;
    order.relative_path = std::string(file.relative_path());
    if (file.transport().is_object()) order.transport = file.transport();
    order.known = file.known();
    if (i == 0 && state.entries.contains(key)) {
      const Json& entry = state.entries[key];
      const std::string part = entry.value("part_path", "");
      std::error_code ignored;
      if (!part.empty() && fs::is_regular_file(state.run.destination_root / part, ignored)) {
        order.part_path = part;
        if (entry.contains("resume") && !entry["resume"].is_null()) order.resume = entry["resume"];
      }
    }
    Reporter reporter(state, urls[i]);
    std::optional<LoopOutcome> outcome;
    std::optional<std::string> unexpected;
    try {
      auto what_about = [&state](const std::string& k, const fs::path& t, const Seen& s) {
        return state.what_about(k, t, s);
      };
      outcome = co_await state.loop->fetch(std::move(order), state.hooks.on_headers, &reporter, what_about);
    } catch (const TransferError& failure) {
      last = failure.clone();
    } catch (const std::exception& error) {
      if (is_cancellation(error)) {
        reporter.left(key);
        if (reporter.moved || moved) done_with(state, key);
        throw;
      }
      unexpected = in_short(error);
      log::warn(PUMP_LOGGER, "a file failed unexpectedly: " + cut_query(urls[i]) + ": " + error.what());
    }
    moved = moved || reporter.moved;
    last_url = urls[i];
    if (!outcome) reporter.left(key);
    if (unexpected) {
      resolve(state, key, ItemResult::failed, "download.unexpected",
              Json{{"detail", *unexpected}, {"url", scrub_addresses(urls[i])}});
      ++batch.summary.failed;
      done_with(state, key);
      co_return;
    }
    if (!outcome) continue;  // the next address, if any
    if (auto* completed = std::get_if<Completed>(&*outcome)) {
      const std::string path = state.desk->announced(completed->path);
      bool dropped = false;
      if (completed->recognised) {
        ++batch.summary.recognised;
      } else if (state.hooks.on_body) {
        try {
          const BodyView view{key, std::string(file.url()), completed->path, completed->size, file.known()};
          auto answer = state.hooks.on_body(view);
          const BodyVerdict verdict = co_await std::move(answer);
          if (const auto* drop = std::get_if<Drop>(&verdict)) {
            const auto remove = [gone = completed->path] {
              std::error_code ignored;
              fs::remove(gone, ignored);
            };
            co_await state.desk->run(remove);
            resolve(state, key, ItemResult::filtered,
                    drop->reason_key && !drop->reason_key->empty() ? *drop->reason_key : "filtered", std::nullopt);
            ++batch.summary.filtered;
            dropped = true;
          }
        } catch (const std::exception& failure) {
          // A stop while the hook thinks keeps the file too: its bytes are whole.
          if (!is_cancellation(failure))
            log::warn(PUMP_LOGGER, "on_body failed for " + cut_query(std::string(file.url())) + ": " + failure.what());
        }
      }
      if (dropped) {
        state.desk->forget_placed(completed->path);
      } else {
        // A file taken as standing there already is this one's from now on.
        if (completed->recognised) state.desk->placed(completed->path, key);
        emit_landed(state, file, path);
        if (!completed->recognised) ++batch.summary.landed;
      }
    } else {
      const auto& filtered = std::get<Filtered>(*outcome);
      resolve(state, key, ItemResult::filtered,
              filtered.reason && !filtered.reason->empty() ? *filtered.reason : "filtered", std::nullopt);
      ++batch.summary.filtered;
    }
    state.drop_entry(key);
    done_with(state, key);
    co_return;
  }
  // Every address gave up.
  ++batch.summary.failed;
  resolve(state, key, ItemResult::failed, last->key(), last->params());
  if (state.entries.contains(key)) {
    std::error_code ignored;
    const std::string part = state.entries[key].value("part_path", "");
    if (part.empty() || !fs::is_regular_file(state.run.destination_root / part, ignored)) state.drop_entry(key);
  }
  done_with(state, key);
  // A refusal that outlived the retries narrows its host for the pump's life.
  if (const auto* gave_up = dynamic_cast<const GaveUp*>(last.get());
      gave_up && gave_up->status() && gave_up->last_transient()) {
    try {
      co_await state.gates->tighten(host_of(last_url), 1);
    } catch (const InvalidHostPolicy&) {
    }
  }
}

awaitable<void> worker(std::shared_ptr<Pump::State> keep, std::shared_ptr<Batch> held) {
  Pump::State& state = *keep;
  Batch& batch = *held;
  try {
    while (!batch.stopping) {
      if (batch.next < batch.files.size()) {
        declare_through(state, batch, batch.next + 1 + batch.ahead);
        const Wanted& file = batch.files[batch.next++];
        co_await one_file(state, batch, file);
        continue;
      }
      if (batch.complete) break;
      boost::system::error_code woken;
      co_await batch.more.async_wait(asio::redirect_error(use_awaitable, woken));
    }
  } catch (const std::exception& error) {
    if (!is_cancellation(error)) log::warn(PUMP_LOGGER, std::string("a transfer task failed: ") + error.what());
  }
  if (--batch.running == 0) {
    batch.flush_timer.cancel();
    batch.done.set();
  }
}

// The resume file at most once a second, only when it changed, and never
// from a file's own path; the end of the batch writes the last state.
awaitable<void> flusher(std::shared_ptr<Pump::State> keep, std::shared_ptr<Batch> batch) {
  Pump::State& state = *keep;
  while (batch->running > 0) {
    batch->flush_timer.expires_after(std::chrono::seconds(1));
    boost::system::error_code ignored;
    co_await batch->flush_timer.async_wait(asio::redirect_error(use_awaitable, ignored));
    if (batch->running == 0) break;
    if (state.dirty) co_await state.flush_resume();
  }
}

// The files in turns across hosts, each host's in their given order: the
// tasks take files in this order, so a long list for one slow host cannot
// keep every task waiting at that host's gate while other hosts idle.
std::vector<Wanted> by_turns(std::vector<Wanted> files) {
  std::vector<std::string> order;
  std::map<std::string, std::vector<Wanted>> queues;
  for (auto& file : files) {
    std::string host;
    try {
      host = host_of(file.url());
    } catch (const std::exception&) {
      // The loop refuses it with its reason; it takes a turn of its own.
    }
    auto [it, fresh] = queues.try_emplace(host);
    if (fresh) order.push_back(host);
    it->second.push_back(std::move(file));
  }
  std::vector<Wanted> out;
  out.reserve(files.size());
  for (std::size_t round = 0; out.size() < files.size(); ++round)
    for (const auto& host : order) {
      auto& queue = queues[host];
      if (round < queue.size()) out.push_back(std::move(queue[round]));
    }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------

Pump::Pump(std::shared_ptr<RunContext> ctx, PumpRun run, PumpHooks hooks)
    : state_(std::make_shared<State>(std::move(ctx), std::move(run), std::move(hooks))) {}

Pump::~Pump() { close(); }

TransferGates& Pump::gates() { return *state_->gates; }

namespace {

// The pump's gates lent to blocking code; the pump's state (its loop and
// gates) lives while the lent pacing does.
class PumpPacing final : public net::Pacing {
 public:
  explicit PumpPacing(std::shared_ptr<Pump::State> state)
      : state_(std::move(state)), inner_(net::gates_pacing(*state_->gates, state_->io.get_executor())) {}
  std::unique_ptr<Hold> slot(const std::string& host, const std::function<bool()>& stopping) override {
    state_->start_thread();
    return inner_->slot(host, stopping);
  }
  double back_off(const std::string& host, double seconds) override {
    state_->start_thread();
    return inner_->back_off(host, seconds);
  }
  std::unique_ptr<Hold> resting(const std::string& host, double seconds) override {
    return inner_->resting(host, seconds);
  }
  HostLimits tighten(const std::string& host, std::optional<int> connections,
                     std::optional<double> min_interval) override {
    state_->start_thread();
    return inner_->tighten(host, connections, min_interval);
  }

 private:
  std::shared_ptr<Pump::State> state_;
  std::shared_ptr<net::Pacing> inner_;
};

}  // namespace

std::shared_ptr<net::Pacing> Pump::pacing() { return std::make_shared<PumpPacing>(state_); }

void Pump::close() {
  if (!state_->stop_thread(STOP_GRACE)) {
    // A thread that would not end keeps the state alive; the process exit
    // ends both.
    state_->thread.detach();
  }
}

PumpSummary Pump::fetch(std::vector<Wanted> files) {
  return fetch([&files]() { return Stretch{std::move(files), true}; });
}

PumpSummary Pump::fetch(const FileSource& next) {
  State& state = *state_;
  auto batch = std::make_shared<Batch>(state.io);
  state.read_skip();
  const auto wanted = [&state, &batch](std::vector<Wanted> files) {
    std::vector<Wanted> kept;
    kept.reserve(files.size());
    for (auto& file : files) {
      if (state.skip->contains(std::string(file.key()))) {
        ++batch->summary.skipped;
        continue;
      }
      kept.push_back(std::move(file));
    }
    return kept;
  };
  // The first stretch that holds a file to fetch. A fault of the source
  // this early ends the fetch before anything moved.
  std::vector<Wanted> first;
  bool exhausted = false;
  while (first.empty() && !exhausted) {
    Stretch stretch = next();
    exhausted = stretch.last;
    first = wanted(std::move(stretch.files));
  }
  state.read_resume();
  for (const auto& key : *state.skip) state.entries.erase(key);
  if (first.empty()) return batch->summary;
  state.hold_recorded_parts();

  state.start_thread();
  auto prepare = [&state]() -> awaitable<void> {
    if (state.declared) co_return;
    state.declared = true;
    std::vector<HostRule> rules;
    if (state.run.host_rules.is_array()) {
      for (const auto& rule : state.run.host_rules) {
        if (!rule.is_object() || !rule.contains("mask") || !rule["mask"].is_string()) continue;
        try {
          std::optional<int> connections;
          if (auto n = integer_at(rule, "connections")) connections = static_cast<int>(*n);
          rules.emplace_back(rule["mask"].get<std::string>(), connections,
                             number_at(rule, "min_interval").value_or(0.0));
        } catch (const InvalidHostPolicy& refused) {
          log::warn(PUMP_LOGGER, std::string("a host rule is skipped: ") + refused.what());
        }
      }
    }
    if (!rules.empty()) co_await state.gates->declare(std::move(rules));
    co_await state.gates->retune(state.overall, state.gates->policy()->default_connections());
  };
  try {
    asio::co_spawn(state.io, prepare(), asio::use_future).get();
  } catch (...) {
    state.ctx->watch_waiting(nullptr);
    throw;
  }
  TransferGates* gates = state.gates.get();
  state.ctx->watch_waiting([gates] { return waits_from(gates->snapshot()); });

  std::size_t handed = first.size();
  if (state.run.resume && exhausted) state.ctx->log("transfer.resumed", Json{{"count", handed}});
  for (auto& file : by_turns(std::move(first))) batch->files.push_back(std::move(file));
  batch->complete = exhausted;
  // Files still to come find a task waiting for them: eight for each of the
  // run's connections, and as many more as small files wait for their names
  // (a task lasts past its file's body until the core's answer to its round
  // comes back), so that the connections never wait for a free one.
  constexpr std::size_t NAMING_AHEAD = 80;
  const std::size_t ahead = std::max<std::size_t>(64, 8 * static_cast<std::size_t>(state.overall)) + NAMING_AHEAD;
  const std::size_t workers = exhausted ? std::min(ahead, batch->files.size()) : ahead;
  batch->running = workers;
  batch->ahead = workers;
  declare_through(state, *batch, workers);
  asio::post(state.io, [keep = state_, batch, workers] {
    for (std::size_t i = 0; i < workers; ++i) {
      batch->signals.push_back(std::make_unique<asio::cancellation_signal>());
      asio::co_spawn(keep->io, worker(keep, batch),
                     asio::bind_cancellation_slot(batch->signals.back()->slot(), asio::detached));
    }
    asio::co_spawn(keep->io, flusher(keep, batch), asio::detached);
  });

  // The rest of the plugin's files, taken while the first ones move. They
  // wait in `incoming` until the transfer thread next takes them all in one
  // go, in turns across their hosts as the first stretch was: one hand-over
  // for however many came meanwhile. A fault of the source ends the list
  // there: the files handed before it go their way, and the fault is raised
  // once they have.
  std::exception_ptr fault;
  if (!exhausted) {
    struct Incoming {
      std::mutex lock;
      std::vector<Wanted> files;
      bool asked = false;
    };
    auto incoming = std::make_shared<Incoming>();
    const auto take_in = [keep = state_, batch, incoming]() {
      std::vector<Wanted> files;
      {
        std::lock_guard held(incoming->lock);
        files.swap(incoming->files);
        incoming->asked = false;
      }
      for (auto& file : by_turns(std::move(files))) batch->files.push_back(std::move(file));
      declare_through(*keep, *batch, batch->next + batch->ahead);
      batch->more.cancel();
    };
    while (!exhausted && !state.ctx->stopping()) {
      Stretch stretch;
      try {
        stretch = next();
      } catch (...) {
        fault = std::current_exception();
        break;
      }
      exhausted = stretch.last;
      auto kept = wanted(std::move(stretch.files));
      if (kept.empty()) continue;
      handed += kept.size();
      bool ask = false;
      {
        std::lock_guard held(incoming->lock);
        for (auto& file : kept) incoming->files.push_back(std::move(file));
        ask = !std::exchange(incoming->asked, true);
      }
      if (ask) asio::post(state.io, take_in);
    }
    // After the last hand-over (the thread runs what it is handed in order).
    asio::post(state.io, [batch] {
      batch->complete = true;
      batch->more.cancel();
    });
    if (state.run.resume) state.ctx->log("transfer.resumed", Json{{"count", handed}});
  }

  while (!batch->done.wait(0.1)) {
    if (!state.ctx->stopping()) continue;
    batch->summary.stopped = true;
    asio::post(state.io, [batch] {
      batch->stopping = true;
      batch->more.cancel();
      for (auto& signal : batch->signals) signal->emit(asio::cancellation_type::terminal);
    });
    if (!batch->done.wait(STOP_GRACE)) {
      state.records.drain(1.0);
      state.ctx->log("transfer.abandoned", Json{{"seconds", STOP_GRACE}});
      state.ctx->watch_waiting(nullptr);
      // The tasks still hold the batch; the thread is left to the exit.
      state.guard.reset();
      state.io.stop();
      // Entries of the last second are kept when the thread lets go soon.
      if (state.await_thread_done(1.0)) state.write_resume();
      if (fault) std::rethrow_exception(fault);
      return batch->summary;
    }
    break;
  }
  // Every stretch handed over is in the batch by now: the thread runs what
  // was posted to it in order.
  asio::post(state.io, asio::use_future).get();
  // A stop still leaves every file of the batch declared.
  declare_through(state, *batch, batch->files.size());
  state.records.drain(batch->summary.stopped ? std::optional<double>(1.0) : std::nullopt);
  state.ctx->watch_waiting(nullptr);
  // Let the thread finish what the tasks left queued, then write the
  // resume file from the caller's side.
  asio::co_spawn(state.io, [&state]() -> awaitable<void> {
    state.write_resume();
    state.save_wires();
    co_return;
  }, asio::use_future).get();
  if (batch->summary.recognised > 0)
    state.ctx->log("transfer.recognised", Json{{"count", batch->summary.recognised}});
  if (fault) std::rethrow_exception(fault);
  return batch->summary;
}

}  // namespace ks_sdk::transfer
