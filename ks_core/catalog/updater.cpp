/*
 * Keeps the installed catalogue entries in step with an index opened with the configured public
 * keys. start settles the store, takes the build's own copy of the index if it is newer, and
 * spawns beat, which runs run_once about once per DAY while enabled. run_once fetches the index,
 * removes entries it no longer lists and updates installed ones; install adds a single entry on
 * request from the index already stored. Both hold lock_ while they change the store and announce
 * the changed plugins after releasing it.
 */
#include "ks_core/catalog/updater.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstdlib>
#include <fstream>
#include <openssl/sha.h>
#include <sstream>

#include "ks_core/background/stop.hpp"
#include "ks_core/isotime.hpp"
#include "ks_core/logs.hpp"
#include "ks_sdk/pytext.hpp"
#include "ks_sdk/semver.hpp"
#include "ks_sdk/work.hpp"

namespace ks_core::catalog {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using engines::index::BodyTooLarge;
using engines::index::Client;
using engines::index::ClientError;

auto log() { return logs::logger("ks_core.catalog.updater"); }

// A body over its cap, or a file whose digest is not the index's.
class Damaged : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Gives 64 lowercase digits, two per byte with the high half first, so byte 0x0a becomes "0a".
// Digests are compared as plain strings, so the letter case matters.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char byte : digest) {
    out += HEX[byte >> 4];
    out += HEX[byte & 15];
  }
  return out;
}

// An empty file gives an empty string, not nullopt: inserting nothing sets the fail bit of `out`,
// while the check below looks at `in`.
std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

// A stored entity tag that could carry a line of its own is sent as none.
bool fit_for_header(std::string_view text) {
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7f'; });
}

// Turning BodyTooLarge into Damaged lets take count an oversized index as an answer from a
// reachable service.
awaitable<std::string> capped(engines::index::Response& answer, std::size_t ceiling, const std::string& what) {
  try {
    co_return co_await answer.read(ceiling);
  } catch (const BodyTooLarge&) {
    throw Damaged(what + " is over " + std::to_string(ceiling) + " bytes");
  }
}

std::string label_of(const Entry& entry) {
  return "entry " + entry.entry + " of " + entry.plugin + " (" + entry.id + ") v" + std::to_string(entry.version);
}

std::string sorted_list(const std::set<std::string>& plugins) {
  std::string out = "[";
  for (const auto& plugin : plugins) {
    if (out.size() > 1) out += ", ";
    out += "'" + plugin + "'";
  }
  return out + "]";
}

// Names that one disk which ignores letter case would take for one file, or
// for the core's own entry.json: such an entry cannot be laid out safely.
std::optional<std::string> case_clash(const Entry& entry) {
  // Maps the lowercased name to the name first seen, so the message can give both spellings:
  // "A.js" followed by "a.js" clashes on "a.js".
  std::map<std::string, std::string> seen;
  for (const auto& [name, digest] : entry.files) {
    const std::string folded = ks_sdk::pytext::lower(name);
    if (folded == RESERVED) return name + " is the core's own " + std::string(RESERVED) + " where letter case is ignored";
    if (const auto it = seen.find(folded); it != seen.end())
      return name + " and " + it->second + " are one file where letter case is ignored";
    seen.emplace(folded, name);
  }
  return std::nullopt;
}

}  // namespace

std::string catalog_url(std::optional<std::string_view> value) {
  return engines::index::service_address(value, DEFAULT_CATALOG_URL);
}

std::string catalog_url() {
  const char* value = std::getenv(std::string(CATALOG_URL_ENV).c_str());
  return catalog_url(value ? std::optional<std::string_view>(value) : std::nullopt);
}

// Files are addressed by entry and digest, not by name. The same relative path serves below the
// snapshot folder and below the service's base address.
std::string catalogue_file(std::string_view entry, std::string_view sha256) {
  return "files/" + std::string(entry) + "/" + std::string(sha256);
}

// The returned lambda is a coroutine that reads `caller` from its closure and takes its arguments
// by reference, so the closure, the entry and the folder path must outlive the awaited check.
// install_entry meets this with check_ and its own locals.
Check plugin_check(std::function<agent::ToolCaller*()> caller) {
  return [caller = std::move(caller)](const Entry& entry, const fs::path& folder) -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    // The tool caller is asked for at each check, so the pointer is not kept from one check to the
    // next.
    agent::ToolCaller* tools = caller();
    Json arguments = Json::object();
    arguments["folder"] = folder.string();
    arguments["id"] = entry.id;
    agent::CallOptions options;
    options.audience = "core";
    options.plugin = entry.plugin;
    // CHECK_DEADLINE is in seconds; scaling before the cast keeps fractions, so 1.5 would become
    // 1500 ms.
    asio::steady_timer deadline(co_await asio::this_coro::executor,
                                std::chrono::milliseconds(static_cast<long long>(CHECK_DEADLINE * 1000)));
    // The call's own failure counts as its answer, so the race ends with it
    // at once instead of waiting for the deadline.
    using Answer = std::variant<agent::CallOutcome, std::exception_ptr>;
    auto asking = [&]() -> awaitable<Answer> {
      try {
        co_return co_await tools->call(std::string(CHECK_TOOL), std::move(arguments), std::move(options));
      } catch (...) {
        co_return std::current_exception();
      }
    };
    // The race's answer nests: the call's outcome, its failure, or the deadline.
    std::variant<agent::CallOutcome, std::exception_ptr, std::monostate> ended;
    try {
      auto raced = co_await (asking() || deadline.async_wait(asio::use_awaitable));
      // The order of the alternatives in `ended` carries the meaning of the index tests below: 0
      // is an outcome, 1 the call's exception, 2 the deadline.
      std::visit([&](auto&& value) { ended = std::move(value); }, std::move(raced));
    } catch (const std::exception&) {
      ended = std::monostate{};
    }
    // Must come before the deadline test: a cancelled race also leaves `ended` at index 2 through
    // the catch above, and a stop would then be reported as the plugin's TIMEOUT.
    if (co_await background::cancellation_asked()) throw background::Cancelled{};
    if (ended.index() == 2)
      throw CheckRefused("TIMEOUT: the plugin's " + std::string(CHECK_TOOL) + " did not answer within " +
                         std::to_string(static_cast<int>(CHECK_DEADLINE)) + " s");
    if (ended.index() == 1) std::rethrow_exception(std::get<1>(ended));
    const agent::CallOutcome& outcome = std::get<0>(ended);
    // The caller's text of a refusal begins with its code ("UNKNOWN_TOOL:
    // ...", or the plugin's own).
    if (outcome.is_error) throw CheckRefused(outcome.text);
  };
}

// The clock is held by pointer and not owned, so one passed in must outlive the updater. A key
// that does not load makes construction fail, with the key's source put before the reason.
Updater::Updater(CatalogStore store, UpdaterOptions options)
    : loop_(std::move(options.loop)),
      store_(std::move(store)),
      enabled_(std::move(options.enabled)),
      version_(std::move(options.version)),
      check_(std::move(options.check)),
      base_(engines::index::service_address(options.base_url, "")),
      snapshot_(std::move(options.snapshot)),
      clock_(options.clock ? options.clock : &ks_sdk::system_clock()),
      now_(options.now ? std::move(options.now) : [] { return std::chrono::system_clock::now(); }),
      client_(options.client ? std::move(options.client) : [] { return engines::index::new_client(); }) {
  for (const KeyText& key : options.keys) {
    try {
      keys_.push_back(signature::load_public_key(key.pem));
    } catch (const std::invalid_argument& error) {
      throw std::invalid_argument(key.source + ": " + error.what());
    }
  }
}

// A destructor cannot await, so this asks the task to cancel without waiting for its end; stop is
// the call that waits.
Updater::~Updater() {
  if (task_) task_->cancel();
}

// Number and check time come from the state on disk, while reachable_ is what the latest take of
// this object found. A stored number of 0 means no index was taken and is left unset.
Status Updater::status() const {
  const State state = store_.state();
  Status out;
  out.enabled = active() && enabled_ && enabled_();
  if (state.number != 0) out.number = state.number;
  out.checked_at = state.checked_at;
  out.reachable = reachable_;
  return out;
}

// Fetches and opens the index and records it in the store. An empty result makes run_once end
// there, so an unreachable service or a refused index leads to no withdrawals. The caller must
// hold lock_.
awaitable<std::optional<Index>> Updater::take(Client& client) {
  const State state = store_.state();
  const std::optional<std::string> stored = store_.accepted();
  engines::index::RequestHeaders headers;
  // The tag is sent only when the accepted bytes are still readable, because a 304 answer brings
  // no body and those bytes have to stand in for it.
  if (state.etag && !state.etag->empty() && fit_for_header(*state.etag) && stored)
    headers.emplace_back("If-None-Match", *state.etag);
  std::string body;
  bool fresh = true;
  std::optional<std::string> etag;
  try {
    if (base_.empty()) throw ClientError("no catalogue address is set");
    auto answer = co_await client.get(engines::index::service_url(base_, "/index.json"), headers);
    const int status = answer->status();
    // A 304 without stored bytes falls to the other branch, as there would be nothing to open.
    if (status == 304 && stored) {
      body = *stored;
      fresh = false;
    } else {
      answer->raise_for_status();
      etag = answer->headers().get("etag");
      body = co_await capped(*answer, MAX_ENVELOPE, "the index");
    }
  } catch (const ClientError& error) {
    reachable_ = false;
    log()->info("Catalogue: no index this time: {}", ks_sdk::scrub_addresses(error.what()));
    co_return std::nullopt;
  } catch (const Damaged& error) {
    reachable_ = true;
    log()->warn("Catalogue: the index is not taken: {}", error.what());
    co_return std::nullopt;
  }
  reachable_ = true;
  const std::string checked_at = isotime::stamp(now_());
  std::optional<Index> index;
  try {
    // Stored bytes reused after a 304 are opened again too, so they must still pass with the keys
    // loaded now.
    index = open_index(body, keys_);
  } catch (const IndexRefused& error) {
    // What is not taken leaves the state as it was, like an older index.
    log()->warn("Catalogue: the index is not taken: {}", error.what());
    co_return std::nullopt;
  }
  // The stored index is unchanged, so number and tag stay as they were and just the check time
  // moves.
  if (!fresh) {
    store_.write_state(State{state.number, state.etag, checked_at});
    co_return index;
  }
  // Keeps an older index from replacing a newer one: with 7 stored, 6 is refused and even
  // checked_at stays as it was. An equal number is accepted and rewritten, which also stores the
  // new tag.
  if (index->number < state.number) {
    log()->warn("Catalogue: index {} is older than {} taken before; not taken", index->number, state.number);
    co_return std::nullopt;
  }
  store_.accept(body, *index, etag, checked_at);
  if (index->number != state.number)
    log()->info("Catalogue: index {} taken (published {})", index->number, index->published);
  co_return index;
}

// Goes through folders() rather than installed(), so unfinished folders of unlisted entries are
// removed as well. One that cannot be removed is skipped and found again on the next run. The
// result names just the plugins that lost a folder.
std::set<std::string> Updater::withdraw(const Index& index) {
  std::set<std::string> out;
  for (const EntryKey& key : store_.folders()) {
    if (index.find(key.first, key.second) != nullptr) continue;
    try {
      store_.remove(key.first, key.second);
    } catch (const fs::filesystem_error& error) {
      log()->warn("Catalogue: entry {} of {} is withdrawn but stays for now: {}", key.second, key.first, error.what());
      continue;
    }
    log()->info("Catalogue: entry {} of {} withdrawn", key.second, key.first);
    out.insert(key.first);
  }
  return out;
}

// Equal versions are not too new: an entry requiring 1.4.0 is held back on 1.3.2 but accepted on
// 1.4.0.
bool Updater::too_new(const Entry& entry) const { return ks_sdk::is_newer(entry.requires_, version_); }

// Call this after lock_ is released, so the listener does not run under it. The store has already
// changed by then, so a listener's exception is logged and does not fail the installation.
void Updater::changed(const std::set<std::string>& plugins) {
  if (plugins.empty() || !on_change_) return;
  try {
    on_change_(plugins);
  } catch (const std::exception& error) {
    log()->error("Catalogue: the change to {} was not announced: {}", sorted_list(plugins), error.what());
  }
}

// False means the file has to be downloaded: there is no snapshot, the file cannot be read, or its
// digest differs. A failure to write the destination raises instead, as a download would meet the
// same folder.
bool Updater::from_snapshot(const Entry& entry, const std::string& sha256, const fs::path& destination) {
  if (!snapshot_) return false;
  const auto bytes = read_whole(*snapshot_ / catalogue_file(entry.entry, sha256));
  if (!bytes) return false;
  if (sha256_hex(*bytes) != sha256) {
    log()->warn("Catalogue: the build's copy of {} in entry {} is damaged", destination.filename().string(),
                entry.entry);
    return false;
  }
  write_new(destination, *bytes);
  return true;
}

awaitable<void> Updater::download(Client& client, const std::string& url, const fs::path& destination,
                                  const std::string& sha256) {
  auto answer = co_await client.get(url);
  answer->raise_for_status();
  const std::string name = destination.filename().string();
  const std::string body = co_await capped(*answer, MAX_FILE, name);
  // The response is finished with once the body is read, so it is released before hashing and
  // writing.
  answer.reset();
  const std::string found = sha256_hex(body);
  // Checked before anything is written, so a body with the wrong digest leaves no file in the
  // staging folder.
  if (found != sha256) throw Damaged(name + ": sha256 " + found + " is not the " + sha256 + " the index gave");
  write_new(destination, body);
}

// Assembles the entry in a staging folder, has it checked, then swaps it in through the store.
// Callers must hold lock_. The failures caught here are logged once and rethrown as
// InstallRefused, so run_once can go on to the next entry.
awaitable<void> Updater::install_entry(Client& client, const Entry& entry) {
  const std::string label = label_of(entry);
  const auto refuse = [&](const std::string& why) {
    log()->warn("Catalogue: {} not installed: {}", label, ks_sdk::scrub_addresses(why));
    return InstallRefused(why);
  };
  // Tested before the staging folder is made, so a refused entry leaves nothing to clear up.
  if (const auto clash = case_clash(entry)) throw refuse(*clash);
  fs::path folder;
  try {
    folder = store_.staging("new-" + entry.entry);
  } catch (const fs::filesystem_error& error) {
    throw refuse(error.what());
  }
  // Clears the staging folder on every way out, including an exception or a cancellation during a
  // download. After a successful put the folder has been renamed away and there is nothing left to
  // remove. The error_code overload keeps a failed removal from throwing out of the destructor.
  struct Sweep {
    fs::path folder;
    ~Sweep() {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  } sweep{folder};
  std::vector<std::pair<std::string, std::string>> files = entry.files;
  // Sorting a copy by name makes the order of fetching, and so which failure is met first,
  // independent of the order in the index.
  std::sort(files.begin(), files.end());
  try {
    for (const auto& [name, sha256] : files) {
      const fs::path destination = folder / name;
      // The build's copy is tried first, so an entry wholly present there installs without a base
      // address or a connection.
      if (!from_snapshot(entry, sha256, destination)) {
        if (base_.empty()) throw ClientError("no catalogue address is set");
        co_await download(client, engines::index::service_url(base_, "/" + catalogue_file(entry.entry, sha256)), destination, sha256);
      }
    }
    co_await check_(entry, folder);
    // Every file the index lists is in place under its own name, or the
    // entry is not installed at all.
    for (const auto& [name, sha256] : files) {
      std::error_code error;
      // symlink_status does not follow links, so a link standing under a listed name is refused
      // even when it points to a regular file. If the name exists but is of another kind, `error`
      // is empty and no_such_file_or_directory is reported in its place.
      if (!fs::is_regular_file(fs::symlink_status(folder / name, error)))
        throw fs::filesystem_error("not in place", folder / name,
                                   error ? error : std::make_error_code(std::errc::no_such_file_or_directory));
    }
    // Last step on purpose: until here the work is confined to staging, so an earlier failure
    // leaves the installed version untouched.
    store_.put(entry, folder);
  } catch (const ClientError& error) {
    throw refuse(error.what());
  } catch (const Damaged& error) {
    throw refuse(error.what());
  } catch (const CheckRefused& error) {
    throw refuse(error.what());
  } catch (const fs::filesystem_error& error) {
    throw refuse(error.what());
  }
  log()->info("Catalogue: {} installed", label);
}

// Works from the index stored last and does not fetch a new one; the network is used just for the
// entry's files. The inner block ends the hold on lock_ before the change is announced.
awaitable<void> Updater::install(std::string plugin, std::string entry) {
  {
    auto held = co_await lock_.hold();
    const auto stored = store_.accepted();
    std::optional<Index> index;
    if (stored) {
      try {
        index = open_index(*stored, keys_);
      } catch (const IndexRefused& error) {
        throw InstallRefused(std::string("the index taken last does not read: ") + error.what());
      }
    }
    const Entry* listed = index ? index->find(plugin, entry) : nullptr;
    if (listed == nullptr) throw InstallRefused("entry " + entry + " of " + plugin + " is not in the catalogue", "unknown");
    if (too_new(*listed)) throw InstallRefused("it needs Kestrin " + listed->requires_ + " or newer", "too_new");
    const auto installed = store_.installed();
    // With version 3 installed and 3 listed there is nothing to do, and this return also skips the
    // announcement. An entry that is missing or older goes on to be installed.
    if (const auto it = installed.find(listed->key()); it != installed.end() && it->second.version >= listed->version)
      co_return;
    auto client = client_();
    co_await install_entry(*client, *listed);
  }
  changed({plugin});
}

// Updates entries that are already installed and does not add new ones; those come through
// install.
awaitable<void> Updater::run_once() {
  std::set<std::string> plugins;
  {
    auto held = co_await lock_.hold();
    auto client = client_();
    const auto index = co_await take(*client);
    if (!index) co_return;
    plugins = withdraw(*index);
    // installed() returns a map of its own, read after the withdrawals, so installing inside the
    // loop does not disturb the iteration.
    for (const auto& [key, installed] : store_.installed()) {
      const Entry* listed = index->find(key.first, key.second);
      if (listed == nullptr || listed->version <= installed.version || too_new(*listed)) continue;
      // A refusal was already logged by install_entry. It is dropped here so that one bad entry
      // does not keep the others from their updates.
      try {
        co_await install_entry(*client, *listed);
        plugins.insert(listed->plugin);
      } catch (const InstallRefused&) {
      }
    }
  }
  changed(plugins);
}

// Answers just when a newer version is listed that this program is too old for. With version 2 in
// use, 3 listed and requiring 1.5.0, a program at 1.4.0 gets {"version": 3, "requires": "1.5.0"};
// at 1.5.0 it gets nothing, since run_once can install that version itself.
std::optional<Json> Updater::fix_for(const std::string& plugin, const std::string& entry, std::int64_t version) const {
  const auto stored = store_.accepted();
  if (!stored) return std::nullopt;
  std::optional<Index> index;
  try {
    index = open_index(*stored, keys_);
  } catch (const IndexRefused&) {
    return std::nullopt;
  }
  const Entry* listed = index->find(plugin, entry);
  if (listed == nullptr || listed->version <= version || !too_new(*listed)) return std::nullopt;
  Json out = Json::object();
  out["version"] = listed->version;
  out["requires"] = listed->requires_;
  return out;
}

void Updater::take_snapshot() {
  if (!snapshot_) return;
  const auto bytes = read_whole(*snapshot_ / INDEX_NAME);
  if (!bytes) return;
  std::optional<Index> index;
  try {
    index = open_index(*bytes, keys_);
  } catch (const IndexRefused& error) {
    log()->warn("Catalogue: the build's copy is not taken: {}", error.what());
    return;
  }
  const State state = store_.state();
  // An equal number is passed over too, so the build's copy does not replace the stored index and
  // its tag on every start.
  if (index->number <= state.number) return;
  try {
    // No tag is stored because these bytes did not come from the service, which makes the next
    // request unconditional. The earlier check time is kept, as no check took place.
    store_.accept(*bytes, *index, std::nullopt, state.checked_at);
  } catch (const fs::filesystem_error& error) {
    log()->warn("Catalogue: the build's copy is not taken: {}", error.what());
    return;
  }
  log()->info("Catalogue: index {} taken from the build", index->number);
}

// settle comes first, before the spawned task can use the staging folder it clears, and runs even
// when no catalogue is checked.
void Updater::start() {
  store_.settle();
  if (!active()) {
    log()->info("Catalogue: this build carries no catalogue key; the catalogue is not checked");
    return;
  }
  take_snapshot();
  // A second start leaves a running task alone, so two rhythms do not share last_ and woken_.
  if (!task_) task_ = background::spawn(loop_, "catalog-update", [this] { return beat(); });
}

// Returns at once when nothing was started. The handle is dropped after the wait, and a later
// start can then spawn a new task.
awaitable<void> Updater::stop() {
  if (!task_) co_return;
  co_await background::stop_background(task_);
  task_.reset();
}

// Zero means a check is due, which holds before the first one. A check 100 seconds ago leaves DAY
// - 100; one longer ago than DAY is clamped to 0. The monotonic clock keeps changes of the wall
// clock out of this.
double Updater::wait_seconds() const {
  if (!last_) return 0.0;
  return std::max(0.0, DAY - (clock_->monotonic() - *last_));
}

awaitable<void> Updater::beat() {
  try {
    while (true) {
      if (enabled_() && wait_seconds() <= 0.0) {
        // Set before the check runs, so a failed check also waits a full DAY instead of being
        // repeated at once.
        last_ = clock_->monotonic();
        co_await quietly();
      }
      // MIN_SLEEP keeps a remainder near zero from turning the loop into a run of empty naps.
      // While disabled it sleeps for DAY, and a wake through woken_ makes the loop ask enabled_
      // again.
      co_await nap(enabled_() ? std::max(wait_seconds(), MIN_SLEEP) : DAY);
    }
  } catch (const std::exception& error) {
    // A stop reaches a sleeping nap as Asio's aborted operation: a
    // cancellation, not an end worth an error line.
    if (background::is_cancellation(std::current_exception())) throw background::Cancelled{};
    // Nothing restarts the rhythm: its end must be seen in the log.
    log()->error("Catalogue: the daily check stopped: {}", error.what());
    throw;
  }
}

awaitable<void> Updater::nap(double seconds) {
  using namespace asio::experimental::awaitable_operators;
  // A wake that arrived while a check was running is used up here, so it is not lost and the loop
  // looks again without sleeping.
  if (woken_.is_set()) {
    woken_.clear();
    co_return;
  }
  try {
    co_await (clock_->sleep(seconds) || woken_.wait());
  } catch (const std::exception&) {
    // Whatever the two waits ended with is swallowed; only a cancellation of
    // the nap itself goes on, below.
  }
  if (co_await background::cancellation_asked()) throw background::Cancelled{};
  // Clears the wake that may have ended this nap; left set, it would cut the next one short as
  // well.
  woken_.clear();
}

// Keeps an ordinary failure of one check from ending beat, which would stop the daily rhythm.
awaitable<void> Updater::quietly() {
  try {
    co_await run_once();
  } catch (const boost::system::system_error& error) {
    // An aborted Asio operation is taken as a stop and passed on as Cancelled; logged like the
    // rest, it would let beat carry on after being told to end.
    if (error.code() == asio::error::operation_aborted) throw background::Cancelled{};
    log()->error("The catalogue check failed: {}", error.what());
  } catch (const std::exception& error) {
    log()->error("The catalogue check failed: {}", error.what());
  }
}

}  // namespace ks_core::catalog
