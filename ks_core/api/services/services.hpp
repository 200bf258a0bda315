#pragma once
// The core services record: the one place every long-lived part of the
// serving core is held, so that what the application shares has exactly one
// instance. Routes, the agent and the MCP server reach databases, registries,
// queues and services only through its fields. Beside the parts it carries
// the core's own questions to plugins: the answer to a one-shot worker's
// calls, a plugin's declared project settings, the readers of a per-address
// answer, the memory of probe verdicts, search offers, a project's cover and
// the catalogue questions about a project.
//
// The record lives on the core's event loop; nothing here locks.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ks_core/background/waiting.hpp"
#include "ks_core/messaging/methods.hpp"
#include "ks_core/paths.hpp"
#include "ks_core/plugins/harness.hpp"
#include "ks_sdk/i18n.hpp"
#include "ks_sdk/json.hpp"
#include "ks_sdk/manifest.hpp"
#include "ks_sdk/transfer/client.hpp"

namespace ks_core::storage {
class Connection;
class ConnectionAside;
class SecretBox;
}  // namespace ks_core::storage
namespace ks_core::ledger {
class FileLedger;
}
namespace ks_core::events {
class Broadcaster;
}
namespace ks_core::lifetime {
class Lifetime;
}
namespace ks_core::plugins {
class PluginRegistry;
struct InstalledPlugin;
}  // namespace ks_core::plugins
namespace ks_core::projects {
class ProjectRepository;
}
namespace ks_core::trash {
class TrashRepository;
}
namespace ks_core::remembered {
class RememberedAnswers;
class RememberedSettings;
class DomainMemory;
}  // namespace ks_core::remembered
namespace ks_core::updates {
class UpdateChecker;
}
namespace ks_core::run {
class RunManager;
}
namespace ks_core::settings {
class SettingsService;
class SettingsStore;
}  // namespace ks_core::settings
namespace ks_core::thumbs {
class ThumbQueue;
struct ThumbRequest;
struct Rendered;
}  // namespace ks_core::thumbs
namespace ks_core::bookmarks {
class Bookmarks;
}
namespace ks_core::engines {
class EngineStore;
class EngineUpdater;
}  // namespace ks_core::engines
namespace ks_core::catalog {
class CatalogUpdater;
class Submitter;
}  // namespace ks_core::catalog
namespace ks_core::agent {
class AgentService;
}

namespace ks_core::api {
class ThumbMarks;
}  // namespace ks_core::api

namespace ks_core::api {

using ks_sdk::Json;

inline constexpr std::string_view SERVICES_LOGGER = "ks_core.api.services";

// Remembered probe verdicts at which the memory is emptied whole before the
// next one is stored.
inline constexpr std::size_t PROBE_CACHE_LIMIT = 512;
// Seconds allowed for the whole fetch of a project's cover picture, and so
// for connecting to its server and for each read.
inline constexpr double COVER_TIMEOUT = 10.0;
// The largest cover body the core reads into memory.
inline constexpr std::size_t COVER_MAX_BYTES = 16 * 1024 * 1024;
// Seconds: the least interval between two "items.measured" of one project.
inline constexpr double MEASURED_EVERY = 1.0;
// Seconds: the bound of one question put to a plugin outside any run
// (searches, probes, per-address questions), however chatty its worker.
inline constexpr double QUESTION_DEADLINE = 60.0;
// The name under which the browser-impersonating client is loaded.
using ks_sdk::transfer::SECOND_CLIENT_PACKAGE;

// (plugin id, address) -> the verdict a probe gave for that address.
using AddressCache = std::map<std::pair<std::string, std::string>, Json>;
// Project id -> seconds on the monotonic clock of its last "items.measured".
using MeasuredAt = std::map<std::string, double>;

// What a plugin offers to start a project from a phrase, and the words of
// its captions.
struct SearchOffers {
  std::vector<Json> offers;
  ks_sdk::i18n::Tables words;
};

// The parts, each given by name when the record is made. The composition
// root fills every one; a test fills only those it drives.
struct ServiceParts {
  paths::CorePaths paths;
  std::string token;
  int port = 0;
  std::shared_ptr<storage::Connection> core_db;
  // A second connection to core.db on a thread of its own, for rows too big
  // to write or read on the loop; none: they are on core_db.
  std::shared_ptr<storage::ConnectionAside> core_db_aside;
  // A third, for reads that take a while (the trash listed): nothing they
  // do makes a change on the lane wait. None: they go where changes go.
  std::shared_ptr<storage::ConnectionAside> core_db_reads;
  // Where finished thumbnails' outcomes are written; none: on the loop.
  std::shared_ptr<ThumbMarks> thumb_marks;
  // What the parts below borrow rather than own: the installation's seal of
  // secret values and the settings store the service reads (`settings->store()`).
  std::shared_ptr<storage::SecretBox> box;
  std::shared_ptr<settings::SettingsStore> store;
  std::shared_ptr<projects::ProjectRepository> projects;
  std::shared_ptr<trash::TrashRepository> trash;
  std::shared_ptr<remembered::RememberedAnswers> remembered;
  std::shared_ptr<remembered::RememberedSettings> remembered_settings;
  std::shared_ptr<remembered::DomainMemory> domain_memory;
  std::shared_ptr<plugins::PluginRegistry> plugins;
  std::shared_ptr<lifetime::Lifetime> lifetime;
  std::shared_ptr<updates::UpdateChecker> updates;
  std::shared_ptr<run::RunManager> runs;
  std::shared_ptr<settings::SettingsService> settings;
  // The calls every worker role shares, answered on the settings service.
  std::shared_ptr<messaging::CommonMethods> common;
  // Which files on disk are whose, over every project of the install.
  std::shared_ptr<ledger::FileLedger> ledger;
  std::shared_ptr<thumbs::ThumbQueue> thumbs;
  std::shared_ptr<events::Broadcaster> events;
  std::shared_ptr<bookmarks::Bookmarks> bookmarks;
  // The downloads folder in force, worked out afresh at every call.
  std::function<paths::DownloadsRoot()> downloads;
  // The core's setting "project_subfolders" in force; true when unset.
  std::function<bool()> project_subfolders;
  std::shared_ptr<engines::EngineStore> engines;
  std::shared_ptr<engines::EngineUpdater> engine_updater;
  std::shared_ptr<catalog::CatalogUpdater> catalog;
  std::shared_ptr<catalog::Submitter> submit;
  std::optional<std::filesystem::path> spa_dir;
  // The core's one pool for blocking work (cover decoding and storing, disk
  // passes such as reconcile's).
  std::shared_ptr<boost::asio::thread_pool> pool;
  // The program that runs plugin workers and picture processes; none: this
  // executable.
  std::optional<std::filesystem::path> program;
};

class CoreServices : public ServiceParts {
 public:
  // Only stores what it is given; starts nothing. The two maps are for
  // tests; the composition root never passes them.
  explicit CoreServices(ServiceParts parts, AddressCache address_cache = {}, MeasuredAt measured_at = {});
  CoreServices(const CoreServices&) = delete;
  CoreServices& operator=(const CoreServices&) = delete;
  ~CoreServices();

  // The agent's side; set once, last, when everything else is wired.
  std::shared_ptr<agent::AgentService> agent;

  // By project id: what removes a project's files or writes into its folder
  // (a deletion, a discard, the cover fetched at creation) holds it, so a
  // deletion never runs beside another or beside a discard, and nothing
  // writes after a deletion.
  background::KeyedLocks project_work;
  // Projects whose files a deletion removed though core.db refused the rest
  // of it: the deletion that goes through keeps in its trash record that
  // the files were removed. On the loop only.
  std::set<std::string> files_removed_undeleted;

  // ---- search offers ----------------------------------------------------------
  // A plugin's offers and words, asked of a one-shot worker when its
  // manifest declares offers_searches. Never fails for anything the worker
  // does; a cancellation passes on, with the worker ended.
  boost::asio::awaitable<SearchOffers> searches(const plugins::InstalledPlugin& plugin);

  // ---- probe verdict memory --------------------------------------------------------
  // The remembered verdict of (plugin, address), or none.
  const Json* remembered_verdict(const std::string& plugin_id, const std::string& address) const;
  // Stores a probe's verdict (none "unreachable": pressing Check again must
  // ask again). Empties the memory first when it is full.
  void remember(const std::string& plugin_id, const std::string& address, const Json& verdict);
  void forget_probes(const std::string& plugin_id);
  void forget_all_probes();
  // What every worker spawn leases from: the engine store, or no engines
  // without one.
  plugins::Leases& engine_leases() const;
  // Forgets the plugins' verdicts and announces "catalog.changed".
  void catalog_changed(const std::set<std::string>& plugins);
  // The author's picture of the first of `urls` a probe gave one for.
  std::optional<std::string> preview_for(const std::optional<std::string>& plugin_id,
                                         const std::vector<std::string>& urls) const;
  std::size_t remembered_count() const { return address_cache_.size(); }

  // ---- thumbnail outcomes ---------------------------------------------------------
  // Records what a finished thumbnail job learned in the project's registry
  // (picture or refusal, measurements, sound only), in a batch off the loop,
  // and announces a measurement at most once a second per project. Opens
  // the registry only when the project's database is there.
  void thumb_finished(const thumbs::ThumbRequest& request, const std::optional<thumbs::Rendered>& made);
  // Items of the project were measured: told at most once a second.
  void say_something_was_measured(const std::string& project_id);

  // ---- project cover --------------------------------------------------------------
  // Fetches the author's picture once and stores it as the project's cover.
  // Network and HTTP faults end it quietly with one info line.
  boost::asio::awaitable<void> fetch_cover(std::string project_id, std::string url);

  // ---- catalogue questions ------------------------------------------------------
  boost::asio::awaitable<Json> project_catalog(std::string project_id);
  boost::asio::awaitable<void> signal_catalog(std::string project_id);

 private:

  AddressCache address_cache_;
  MeasuredAt measured_at_;
};

// ---- a one-shot worker's calls ------------------------------------------------------

// The handler of a worker without a run: the calls every role shares, under
// the owner the core names, and "unknown rpc method 'X'" for anything else.
plugins::RpcHandler probe_rpc(std::shared_ptr<messaging::CommonMethods> common, std::string address,
                              std::optional<std::string> owner = std::nullopt);

// A call no role of this worker may make. Its message is the sentence the
// worker reads, exactly.
class UnknownRpcMethod : public std::runtime_error {
 public:
  explicit UnknownRpcMethod(const std::string& method);
};

// ---- a plugin's declared project settings ----------------------------------------------

using SchemaLookup = std::function<std::vector<ks_sdk::SettingField>(const std::string& plugin_id)>;
// The fields a plugin declares now, flat and in order; none for a plugin the
// registry does not hold.
SchemaLookup schema_lookup(std::shared_ptr<plugins::PluginRegistry> plugins);

// ---- reading a per-address answer ---------------------------------------------------------

// "settings_schema" read whole when it can be, else field by field.
std::vector<ks_sdk::SettingSection> readable_sections(const Json& raw, const std::string& plugin_id);
// "i18n" read all or nothing.
ks_sdk::i18n::Tables readable_words(const Json& raw, const std::string& plugin_id);

// ---- a project's cover ---------------------------------------------------------------------------

struct CoverFetch {
  double timeout = COVER_TIMEOUT;  // the whole exchange, and each wait within it
  std::size_t max_bytes = COVER_MAX_BYTES;
};

// The body of one GET of a cover picture: one attempt, redirects followed
// over http and https only, the one User-Agent and no cookie or referer, a
// status in 200..299, at most `max_bytes`. Blocking; throws
// ks_sdk::net::PageError for every network and HTTP fault.
std::string read_cover(const std::string& url, const CoverFetch& fetch = {});

// ---- search offers, the worker side ----------------------------------------------------------

struct SearchQuestion {
  messaging::SettingsReader* settings = nullptr;
  std::optional<std::filesystem::path> home_dir;
  std::optional<std::filesystem::path> catalog_dir;
  plugins::Leases* engines = nullptr;
  double deadline = QUESTION_DEADLINE;
  double silence_timeout = plugins::DEFAULT_SILENCE_TIMEOUT;
  // The program that runs worker scripts; default this executable.
  std::optional<std::filesystem::path> program;
  // The door of the worker's "catalog.install"; none: the table refuses it.
  messaging::CatalogInstaller install;
};

// One question put to a worker's harness once it is in.
using WorkerQuestion = std::function<boost::asio::awaitable<Json>(plugins::WorkerHarness& harness)>;

// Asks one question of a one-shot worker under a fresh probe address, with
// the calls every role shares under the plugin's owner and the bounds and
// folders of `question`. The worker is stopped and its lease released
// however the question ends; the question's failure, else the leaving's,
// is raised.
boost::asio::awaitable<Json> in_worker(const ks_sdk::Manifest& manifest, const SearchQuestion& question,
                                       const WorkerQuestion& ask);

// Asks one plugin's one-shot worker for its search offers. What
// CoreServices::searches does with the record's own parts.
boost::asio::awaitable<SearchOffers> ask_searches(const ks_sdk::Manifest& manifest, SearchQuestion question);

}  // namespace ks_core::api
