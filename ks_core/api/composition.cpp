#include "ks_core/api/composition.hpp"

#include "ks_core/ledger/ledger.hpp"

#include "ks_core/agent/service.hpp"
#include "ks_core/api/services/questions.hpp"
#include "ks_core/api/services/setting_changes.hpp"
#include "ks_core/api/services/thumb_marks.hpp"
#include "ks_core/api/shapes/strings.hpp"
#include "ks_core/plugins/tool_workers.hpp"
#include "ks_core/settings/owners.hpp"

#include <cstdlib>
#include <system_error>

#include "ks_core/agent/service.hpp"
#include "ks_core/api/routes/projects/run_routes.hpp"
#include "ks_core/api/routes/route_helpers.hpp"
#include "ks_core/catalog/submit.hpp"
#include "ks_core/cleanup/cleanup.hpp"
#include "ks_core/catalog/updater.hpp"
#include "ks_core/background/tasks.hpp"
#include "ks_core/bookmarks/bookmarks.hpp"
#include "ks_core/engines/store.hpp"
#include "ks_core/engines/updater.hpp"
#include "ks_sdk/engine.hpp"
#include "ks_core/pool.hpp"
#include "ks_core/logs.hpp"
#include "ks_core/plugins/moves.hpp"
#include "ks_core/settings/owners.hpp"
#include "ks_core/settings/schema.hpp"
#include "ks_core/settings/values.hpp"
#include "ks_sdk/pytext.hpp"
#include "ks_core/run/card.hpp"
#include "ks_core/run/history.hpp"
#include "ks_core/run/manager.hpp"
#include "ks_core/run/registry.hpp"
#include "ks_core/run/run.hpp"
#include "ks_core/events.hpp"
#include "ks_core/lifetime.hpp"
#include "ks_core/messaging/methods.hpp"
#include "ks_core/plugins/registry.hpp"
#include "ks_core/projects/repository.hpp"
#include "ks_core/remembered/remembered.hpp"
#include "ks_core/settings/service.hpp"
#include "ks_core/settings/store.hpp"
#include "ks_core/storage/connection.hpp"
#include "ks_core/storage/secretbox.hpp"
#include "ks_core/thumbs/ffmpeg.hpp"
#include "ks_core/thumbs/queue.hpp"
#include "ks_core/trash/trash.hpp"
#include "ks_core/updates/service_checker.hpp"
#include "ks_core/stop_points.hpp"
#include "ks_core/storage/aside.hpp"
#include "ks_core/storage/core_db.hpp"
#include "ks_core/storage/project_db.hpp"
#include "ks_sdk/transfer/settings.hpp"
#include "ks_sdk/version.hpp"
#include "ks_sdk/work.hpp"

namespace ks_core::api {
namespace {

using ks_sdk::Json;

// Where the settings store keeps the values of secret fields.
constexpr std::string_view SETTINGS_VALUE_COLUMN = "settings.value";

bool switch_of(settings::SettingsStore& store, const std::string& key, bool fallback) {
  const auto value = core_setting(store, key);
  return value ? ks_sdk::truthy(*value) : fallback;
}

void guarded(std::string_view step, const std::function<void()>& close) {
  try {
    close();
  } catch (const std::exception& error) {
    logs::logger(SERVICES_LOGGER)->error("closing {} failed: {}", step, error.what());
  }
}

// The process's one pool of threads, shared by the record without owning it:
// its threads end with the process.
// A service's address checked once at start, as the client that sends its
// requests reads it. One it cannot read as written is named by its setting
// alone (its user part may hold a password) and is asked nothing, since
// every request to it is refused unsent; one it reads but will not ask is
// named without its user part or query.
void check_service_address(std::string_view logger, std::string_view setting, const std::string& base,
                           std::string_view service) {
  if (base.empty()) return;
  if (const auto fault = engines::index::unreadable(base)) {
    logs::logger(logger)->warn("{} is not an address the core can read as written ({}); {} is not asked", setting,
                               *fault, service);
    return;
  }
  if (const auto refused = engines::index::refusal_of(engines::index::service_url(base, "/")))
    logs::logger(logger)->warn("{} names {} the core does not ask: {}", setting, service,
                               ks_sdk::scrub_addresses(*refused));
}

std::shared_ptr<boost::asio::thread_pool> shared_pool() {
  return std::shared_ptr<boost::asio::thread_pool>(&pool::blocking_pool(), [](boost::asio::thread_pool*) {});
}

// Whether a plugin's stored settings hold a value this installation's key
// does not open: whatever reads them would take its default for it.
bool plugin_settings_unreadable(settings::SettingsStore& store, const std::string& plugin_id) {
  return !store.unreadable(settings::owner_of(plugin_id)).empty();
}

// What a run refuses for, a plugin's tool refuses for too.
std::optional<std::string> unopenable_settings_of(CoreServices& core, const std::string& plugin_id,
                                                  const std::optional<std::string>& project_id) {
  if (core.store && plugin_settings_unreadable(*core.store, plugin_id))
    return storage::unopenable_settings("plugin " + ks_sdk::pytext::repr(plugin_id));
  if (!project_id || !core.projects || !core.projects->exists(*project_id)) return std::nullopt;
  // Whether its protected texts open is all that is asked: they are not read.
  const projects::ProjectRows rows = core.projects->get_rows(*project_id);
  if (core.projects->opens(rows)) return std::nullopt;
  return storage::unopenable_settings("project " + ks_sdk::pytext::repr(rows.fields.name));
}

// A run's description of its project, written on the lane, announced here
// once committed.
boost::asio::awaitable<bool> described_aside(std::shared_ptr<projects::ProjectRepository> projects,
                                             storage::ConnectionAside* lane, std::string project_id,
                                             std::string text) {
  if (lane == nullptr) co_return projects->describe_if_unset(project_id, text);
  bool described = false;
  auto describe = [&](storage::Connection& db) { described = projects->describe_if_unset_in(db, project_id, text); };
  auto describing = lane->run(std::move(describe));
  co_await std::move(describing);
  if (described) projects->updated(project_id);
  co_return described;
}

std::unique_ptr<run::RunManager> make_run_manager(boost::asio::any_io_executor loop, CoreServices& core) {
  const paths::CorePaths& paths = core.paths;
  run::LaunchServices launch(paths);
  launch.plugins = core.plugins.get();
  launch.projects = core.projects.get();
  launch.common = core.common.get();
  launch.ledger = core.ledger.get();
  launch.engines = &core.engine_leases();
  launch.box = core.box;
  launch.pool = core.pool->get_executor();
  launch.program = core.program;
  // A worker asks for its plugin's settings as it runs: one that cannot be
  // opened would reach it as its default.
  if (core.store)
    launch.settings_unreadable = [store = core.store](const std::string& plugin_id) {
      return plugin_settings_unreadable(*store, plugin_id);
    };
  projects::ProjectRepository& repository = *core.projects;
  storage::Connection& db = *core.core_db;
  // What a run notes of itself as it goes is written on the lane of the
  // core's changes, in order with its end; the run waits for none of it.
  storage::ConnectionAside* lane = core.core_db_aside.get();
  std::shared_ptr<projects::ProjectRepository> projects = core.projects;
  launch.stranded = std::make_shared<run::StrandedRows>(db, lane);
  launch.folder_created = [projects, lane](const std::string& project_id) {
    if (!lane) return projects->note_destination_created(project_id);
    lane->post("noting that project " + project_id + " made its folder",
               [projects, project_id](storage::Connection& aside) {
                 projects->note_destination_created_in(aside, project_id);
               });
  };
  launch.describe = [projects, lane](const std::string& project_id, const std::string& text) {
    return described_aside(projects, lane, project_id, text);
  };
  launch.note_resumable = [&db, lane](const std::string& run_id, bool resumable) {
    if (!lane) return run::note_resumable(db, run_id, resumable);
    lane->post("noting whether run " + run_id + " can be resumed",
               [run_id, resumable](storage::Connection& aside) { run::note_resumable(aside, run_id, resumable); });
  };
  // The project's card: its files counted after every run, its picture drawn
  // from the first landed file that gives one.
  run::CardParts card(paths);
  card.events = core.events.get();
  card.thumbs = core.thumbs;
  card.pool = core.pool;
  card.program = core.program;
  card.note_files = [projects, aside = core.core_db_aside, loop](const std::string& project_id, std::int64_t count,
                                                                 std::int64_t size) {
    if (!aside) return projects->note_files(project_id, count, size);
    // Announced once it committed, on the loop, where the listeners are.
    background::spawn_guarded(
        loop, "note-files-" + project_id,
        [projects, aside, project_id, count, size]() -> boost::asio::awaitable<void> {
          bool changed = false;
          auto note = [&](storage::Connection& db) { changed = projects->note_files_in(db, project_id, count, size); };
          co_await aside->run(std::move(note));
          if (changed) projects->updated(project_id);
        },
        SERVICES_LOGGER);
  };
  run::CardServices cards = run::make_card_services(loop, std::move(card));
  launch.queue_thumbnail = cards.queue_thumbnail;
  launch.picture_landed = cards.picture_landed;
  launch.tally_files = cards.tally_files;

  run::RunManagerOptions options;
  options.core_db = core.core_db.get();
  options.lane = lane;
  options.install_dir = paths.install_dir();
  options.events = core.events.get();
  options.fetch_project = [&repository](const std::string& project_id) -> std::optional<run::ProjectRef> {
    try {
      return project_ref(repository.head(project_id));
    } catch (const projects::UnknownProject&) {
      return std::nullopt;
    }
  };
  options.last_from_history = [&db, paths](const std::string& project_id) {
    return run::last_from_history(db, paths, project_id);
  };
  options.launcher = run::make_launcher(loop, std::move(launch));
  options.recount_files = std::move(cards.recount_files);
  options.refresh_cover = std::move(cards.refresh_cover);
  return std::make_unique<run::RunManager>(loop, std::move(options));
}

template <typename T>
std::shared_ptr<T> owned(std::unique_ptr<T> part) {
  return std::shared_ptr<T>(std::move(part));
}

}  // namespace

std::unique_ptr<CoreServices> build_services(boost::asio::any_io_executor loop, const paths::CorePaths& paths,
                                             BuildOptions options) {
  ServiceParts parts{.paths = paths};
  parts.token = std::move(options.token);
  parts.port = options.port;
  parts.spa_dir = std::move(options.spa_dir);
  parts.program = std::move(options.program);
  parts.pool = shared_pool();

  // 1, 2: the install directory, then core.db, the one connection every
  // part below that keeps data there is given.
  std::filesystem::create_directories(paths.install_dir());
  parts.core_db = std::make_shared<storage::Connection>(storage::core_db::open_core_db(paths.install_dir()));
  storage::Connection& db = *parts.core_db;
  parts.core_db_aside = std::make_shared<storage::ConnectionAside>(db.path());
  parts.core_db_aside->take_checkpoints_of(db);
  parts.ledger = std::make_shared<ledger::FileLedger>(paths.install_dir());
  parts.core_db_reads = std::make_shared<storage::ConnectionAside>(db.path());
  std::function<std::size_t()> drop_sealed;
  if (options.new_secret_key) drop_sealed = [&db] { return storage::core_db::drop_sealed_values(db); };
  parts.box = std::make_shared<storage::SecretBox>(storage::SecretBox::for_install(
      paths.install_dir(), [&db] { return storage::core_db::holds_sealed_values(db); }, drop_sealed));

  // 3: folders of renamed plugins and of the old recipe editor move first.
  plugins::move_state_folders(paths.projects_dir());
  plugins::move_editor_folders(paths);

  // 4: the installed plugins, read now; their "setting" requirements read the
  // stored values through the store once it exists.
  auto store_slot = std::make_shared<std::weak_ptr<settings::SettingsStore>>();
  parts.plugins = std::make_shared<plugins::PluginRegistry>(
      paths.plugins_dir(), [store_slot](std::string_view owner, std::string_view key) -> std::optional<Json> {
        const auto store = store_slot->lock();
        if (!store) return std::nullopt;
        const Json values = store->get(owner, {std::string(key)});
        if (!values.contains(std::string(key))) return std::nullopt;
        return values[std::string(key)];
      });

  // 5: the engine store, settled at once with every installed manifest,
  // before anything that can spawn a worker exists.
  auto engine_store = std::make_shared<engines::DiskEngineStore>(
      std::filesystem::absolute(paths.install_dir() / engines::ENGINES_DIR));
  if (engine_store->root.string().find(':') != std::string::npos)
    logs::logger("ks_core.engines.store")
        ->warn("The engines folder {} holds \":\", which {} cannot name; workers run on the engines their plugins ship",
               engine_store->root.string(), ks_sdk::ENGINE_PATHS_ENV);
  if (std::getenv(ks_sdk::ENGINE_PATHS_ENV) != nullptr)
    logs::logger("ks_core.engines.store")
        ->info("{} in the core's own environment is passed to no worker", ks_sdk::ENGINE_PATHS_ENV);
  {
    const auto installed_now = parts.plugins->installed();
    std::vector<std::reference_wrapper<const ks_sdk::Manifest>> manifests;
    for (const auto& plugin : *installed_now) manifests.emplace_back(plugin.manifest);
    engine_store->settle(manifests);
  }
  parts.engines = engine_store;

  // 6, 7: the settings every installed plugin declares, then the store.
  settings::HandlerSchemas handlers;
  handlers.emplace_back(std::string(settings::HTTP), ks_sdk::transfer::http_settings());
  auto registry = settings::built_in_registry(handlers, paths.downloads_dir().string());
  for (const auto& plugin : *parts.plugins->installed()) registry.add_manifest(plugin.manifest);
  parts.store = std::make_shared<settings::SettingsStore>(db, std::move(registry), *parts.box);
  *store_slot = parts.store;
  parts.settings = std::make_shared<settings::SettingsService>(*parts.store);

  // 8: the live readers reach the store, never a copy of a value.
  settings::SettingsStore& store = *parts.store;
  parts.downloads = [&store, paths] {
    const auto value = core_setting(store, "downloads_dir");
    return paths::downloads_root(paths, value ? *value : Json(nullptr));
  };
  parts.project_subfolders = [&store] { return switch_of(store, "project_subfolders", true); };

  // 9: the thumbnail queue; the video tools are looked up at each render.
  thumbs::ThumbQueueOptions thumb_options;
  thumb_options.video_tools = [&store]() -> std::optional<thumbs::FfmpegTools> {
    const auto value = core_setting(store, "ffmpeg_path");
    if (!value || !ks_sdk::truthy(*value) || !value->is_string()) return thumbs::find_tools();
    return thumbs::find_tools(value->get<std::string>());
  };
  thumb_options.program = parts.program;
  parts.thumbs = std::make_shared<thumbs::ThumbQueue>(loop, parts.pool->get_executor(), std::move(thumb_options));

  // 10: the common worker methods.
  parts.common = std::make_shared<messaging::CommonMethods>(*parts.settings);

  // 11, 12: the event channel and the project-change announcer.
  parts.events = std::make_shared<events::Broadcaster>();
  events::Broadcaster& channel = *parts.events;
  auto announce = [&channel](const std::string& project_id, const std::string& what) {
    channel.publish(events::PROJECT_CHANGED, Json{{"project_id", project_id}, {"what", what}});
  };

  // 13: the lifetime totals. 14: the update check, its client made before
  // its state file.
  parts.lifetime = std::make_shared<lifetime::Lifetime>(db);
  updates::UpdateClient update_client(updates::api_url(), std::string(updates::PRODUCT_ID));
  check_service_address("ks_core.updates.checker", updates::API_URL_ENV, update_client.base(), "the update service");
  updates::UpdateStateFile update_state(paths.install_dir());
  updates::CheckerParts checking;
  checking.current_version = std::string(ks_sdk::VERSION);
  checking.enabled = [&store] { return switch_of(store, "update_check", true); };
  parts.updates = std::make_shared<updates::ServiceChecker>(loop, std::move(update_client), std::move(update_state),
                                                            std::move(checking));

  // 15: the engine updater, its switch the stored "engine_update" and its
  // index worked out once; the installed plugins are read afresh at each look.
  engines::UpdaterOptions engine_options;
  engine_options.loop = loop;
  engine_options.enabled = [&store] { return switch_of(store, "engine_update", true); };
  engine_options.index = engines::index::index_url();
  check_service_address(engines::UPDATER_LOGGER, engines::index::INDEX_URL_ENV, engine_options.index,
                        "a package index");
  parts.engine_updater = std::make_shared<engines::EngineUpdater>(
      engine_store,
      [registry = parts.plugins] {
        std::vector<ks_sdk::Manifest> manifests;
        for (const auto& plugin : *registry->installed()) manifests.push_back(plugin.manifest);
        return manifests;
      },
      std::move(engine_options));

  // 16: the recipe catalogue. Its trusted keys are set when the build is
  // made, so no request that reaches the core can change one; its switch is
  // the one the engine updates share. The tool caller it asks the plugins
  // through is made after it, so it is looked up at every check.
  auto record_slot = std::make_shared<CoreServices*>(nullptr);
  catalog::UpdaterOptions catalog_options;
  catalog_options.loop = loop;
  catalog_options.keys = catalog::trusted_keys();
  catalog_options.enabled = [&store] { return switch_of(store, "engine_update", true); };
  catalog_options.version = std::string(ks_sdk::VERSION);
  catalog_options.check =
      catalog::plugin_check([record_slot]() -> agent::ToolCaller* { return (*record_slot)->agent->caller.get(); });
  catalog_options.base_url = catalog::catalog_url();
  if (catalog_options.base_url.empty())
    logs::logger("ks_core.catalog.updater")
        ->info("Catalogue: no catalogue address is set ({}); the catalogue service is not asked",
               catalog::CATALOG_URL_ENV);
  check_service_address("ks_core.catalog.updater", catalog::CATALOG_URL_ENV, catalog_options.base_url,
                        "the catalogue service");
  catalog_options.snapshot = paths.catalog_snapshot();
  auto catalog_updater =
      std::make_shared<catalog::Updater>(catalog::CatalogStore(paths.catalog_root()), std::move(catalog_options));
  parts.catalog = catalog_updater;
  const std::string submit_base = catalog::submit_url();
  if (submit_base.empty())
    logs::logger("ks_core.catalog.submit")
        ->info("no submission address is set ({}); signals and recipe requests are not sent",
               catalog::SUBMIT_URL_ENV);
  check_service_address("ks_core.catalog.submit", catalog::SUBMIT_URL_ENV, submit_base, "the submission service");
  parts.submit = std::make_shared<catalog::ServiceSubmitter>(submit_base);

  // 17: the project repository.
  const plugins::PluginRegistry& installed = *parts.plugins;
  projects::RepositoryHooks hooks;
  hooks.schemas = [&installed](const std::string& plugin_id) -> projects::Fields {
    try {
      return installed.get(plugin_id)->manifest.settings_fields();
    } catch (const plugins::UnknownPlugin&) {
      return {};
    }
  };
  thumbs::ThumbQueue& thumb_queue = *parts.thumbs;
  hooks.before_drop = [&thumb_queue](const std::filesystem::path& folder) { thumb_queue.forget_project(folder); };
  hooks.on_changed = announce;
  auto downloads = parts.downloads;
  hooks.downloads = [downloads] { return downloads().in_force; };
  hooks.subfolders = parts.project_subfolders;
  parts.projects = std::make_shared<projects::ProjectRepository>(db, paths, *parts.box, std::move(hooks));

  // 18: the record, with the trash, the remembered answers, the bookmarks
  // and the run manager made on the way.
  trash::TrashHooks trash_hooks;
  trash_hooks.limit = [&store]() -> Json {
    const auto value = core_setting(store, "trash_limit");
    return value ? *value : Json(50);
  };
  trash_hooks.on_changed = announce;
  parts.trash = std::make_shared<trash::TrashRepository>(db, *parts.projects, *parts.box, std::move(trash_hooks));
  parts.remembered = std::make_shared<remembered::RememberedAnswers>(db, *parts.box);
  parts.remembered_settings = std::make_shared<remembered::RememberedSettings>(db);
  parts.domain_memory =
      std::make_shared<remembered::DomainMemory>(db, *parts.remembered, schema_lookup(parts.plugins));
  parts.bookmarks = std::make_shared<bookmarks::BookmarkStore>(db, channel);
  auto core = std::make_unique<CoreServices>(std::move(parts));
  core->runs = owned(make_run_manager(loop, *core));

  // 19: wiring. A worker's "settings.put" is stored and announced exactly as
  // a save from the settings form; a joining client hears the live runs
  // before the queue.
  CoreServices& record = *core;
  *record_slot = &record;
  core->common->writes_through([&record](std::string owner, Json values) {
    return apply_settings(record, std::move(owner), std::move(values));
  });
  core->common->installs_through([&record](std::string plugin, std::string entry) {
    return record.catalog->install(std::move(plugin), std::move(entry));
  });
  catalog_updater->on_change([&record](const std::set<std::string>& plugins) { record.catalog_changed(plugins); });
  run::RunManager& runs = *core->runs;
  core->events->provide([&runs] { return runs.live_events(); });
  core->events->provide([&runs] { return runs.queue_events(); });
  core->events->on_join([&runs] { runs.note_interface_joined(); });
  core->thumb_marks = std::make_shared<ThumbMarks>(
      loop, [&record](const std::string& project_id) { record.say_something_was_measured(project_id); });
  core->thumbs->attach(
      [&record](const thumbs::ThumbRequest& request, const thumbs::Outcome& made) {
        record.thumb_finished(request, made);
      },
      [&record](const thumbs::ThumbRequest& waited) { return thumb_request_now(record, waited); });
  // What a plugin said with its old engine is asked again with the new one.
  // The store does not catch what its callback raises, so nothing leaves it.
  engine_store->on_change([&record](const std::string& plugin_id) {
    try {
      record.forget_probes(plugin_id);
    } catch (const std::exception& error) {
      logs::logger("ks_core.engines.store")->error("The engines of {} changed unannounced: {}", plugin_id, error.what());
    }
  });

  // A changed offer is announced before the check that found it returns.
  core->updates->on_change([&record]() -> boost::asio::awaitable<void> {
    record.events->publish(events::UPDATES_CHANGED, updates::status_of(*record.updates));
    co_return;
  });

  // 20: the agent, after the run manager's snapshot providers, so that a
  // joining client hears the runs first; set last on the record.
  agent::AgentSetup agent_setup;
  agent_setup.core_db = core->core_db.get();
  agent_setup.events = core->events.get();
  agent_setup.paths = &core->paths;
  agent_setup.plugins = core->plugins;
  agent_setup.rpc_for = [common = core->common](const ks_sdk::Manifest& manifest) {
    return probe_rpc(common, plugins::tool_worker_address(manifest.id), settings::owner_of(manifest.id));
  };
  agent_setup.words = [](const ks_sdk::Manifest* manifest, std::string_view key, const Json& params,
                         std::string_view locale) { return render(manifest, key, params, locale); };
  agent_setup.ask = [&record](std::string url) { return ask_candidates(record, std::move(url)); };
  agent_setup.language = [&record] {
    if (!record.store) return std::string();
    const std::optional<Json> language = core_setting(*record.store, "language");
    return language && language->is_string() ? language->get<std::string>() : std::string();
  };
  // Only a core run from its build tree keeps the journal of agents' calls.
  if (mcp::keeps_journal())
    agent_setup.journal = std::make_shared<mcp::DevJournal>(core->paths.install_dir() / mcp::JOURNAL_DIR);
  agent_setup.changed = [&record](const std::string& plugin_id) { record.forget_probes(plugin_id); };
  agent_setup.pool = core->pool->get_executor();
  agent_setup.program = core->program;
  agent_setup.engines = &core->engine_leases();
  agent_setup.loop = loop;
  agent_setup.lane = core->core_db_aside.get();
  agent_setup.unopenable = [&record](const std::string& plugin_id, const std::optional<std::string>& project_id) {
    return unopenable_settings_of(record, plugin_id, project_id);
  };
  core->agent = agent::AgentService::build(std::move(agent_setup));

  // Cookie files that workers killed inside a session left, in every project.
  std::error_code listing;
  for (std::filesystem::directory_iterator it(core->paths.projects_dir(), listing), end; !listing && it != end;
       it.increment(listing))
    cleanup::sweep_session_files(it->path() / "plugins");

  // 21: the first count.
  count_uncounted_projects(*core);
  // What a kill left half done in the ledger of files.
  try {
    api::settle_file_ledger(*core);
  } catch (const std::exception& error) {
    logs::logger(SERVICES_LOGGER)->warn("the ledger of files could not be settled: {}", error.what());
  }
  return core;
}

void start_services(CoreServices& core) {
  adopt_core_settings(core);
  lifetime::Lifetime* totals = core.lifetime.get();
  std::function<std::int64_t(const std::string&)> fetched_by;
  // Read off the ledger once, when the first unfinished run asks: a start
  // with none walks no entry.
  using Sums = std::unordered_map<std::string, std::int64_t>;
  if (core.ledger)
    fetched_by = [files = core.ledger, sums = std::optional<Sums>()](const std::string& run_id) mutable {
      if (!sums) sums = files->fetched_by_run();
      const auto it = sums->find(run_id);
      return it == sums->end() ? std::int64_t{0} : it->second;
    };
  run::release_unfinished(
      *core.core_db, core.paths,
      [totals](std::int64_t files, std::int64_t bytes) {
        if (totals) totals->add(files, bytes);
      },
      fetched_by,
      [projects = core.projects.get()](const std::string& project_id, std::int64_t files, std::int64_t bytes) {
        if (projects) projects->note_files(project_id, files, bytes);
      });
  core.runs->open_saved_queue();
}

void serve_from_lane(CoreServices& core) {
  if (core.core_db_aside && checks_rules()) core.core_db->keep_to_reads();
}

boost::asio::awaitable<void> start_updaters(CoreServices& core) {
  // The update check, then the engines, then the catalogue; none of them
  // holds up the start.
  if (core.updates) co_await core.updates->start();
  if (core.engine_updater) core.engine_updater->start();
  if (core.catalog) core.catalog->start();
}


void count_uncounted_projects(CoreServices& core) {
  const paths::CorePaths& paths = core.paths;
  std::vector<projects::Project> pending;
  for (auto& project : core.projects->list())
    if (!project.files_count()) pending.push_back(std::move(project));
  if (pending.empty()) return;
  const auto log = logs::logger(SERVICES_LOGGER);
  log->info("counting the files of {} project(s) for the first time", pending.size());
  for (const auto& project : pending) {
    // An id the core never makes names no folder of its own.
    if (!project.plugin_id() || !paths::is_project_id(project.id())) continue;
    const auto folder = paths.project_dir(project.id());
    std::error_code missing;
    // A project that never ran has no folder; opening would make one.
    if (!std::filesystem::is_regular_file(folder / storage::project_db::PROJECT_DB_NAME, missing)) continue;
    std::pair<std::int64_t, std::int64_t> held;
    try {
      storage::Connection db = storage::project_db::open_project_db(folder);
      try {
        run::ProjectRegistry registry(db, *project.plugin_id());
        held = registry.holdings();
      } catch (...) {
        db.close();
        throw;
      }
      db.close();
    } catch (const std::exception& error) {
      // One unreadable project (not a database, a schema newer than this
      // build) must not keep the others uncounted, nor the core from starting.
      log->warn("could not count the files of project {}: {}", project.id(), error.what());
      continue;
    }
    core.projects->note_files(project.id(), held.first, held.second);
  }
}

boost::asio::awaitable<void> close_services(CoreServices& core) {
  // The agent closes first: its tool workers end before anything they may
  // call on. The updaters follow. A thumbnail a stopping run asks for is then
  // ignored, and runs that end while the manager shuts down still write their
  // history.
  if (core.agent) {
    try {
      co_await core.agent->close();
    } catch (const std::exception& error) {
      logs::logger(SERVICES_LOGGER)->error("closing the agent failed: {}", error.what());
    }
  }
  if (core.updates) {
    try {
      co_await core.updates->stop();
    } catch (const std::exception& error) {
      logs::logger(SERVICES_LOGGER)->error("closing the update check failed: {}", error.what());
    }
  }
  if (core.engine_updater) {
    try {
      co_await core.engine_updater->stop();
    } catch (const std::exception& error) {
      logs::logger(SERVICES_LOGGER)->error("stopping the engine updater failed: {}", error.what());
    }
  }
  if (core.catalog) {
    try {
      co_await core.catalog->stop();
    } catch (const std::exception& error) {
      logs::logger(SERVICES_LOGGER)->error("stopping the catalogue's updater failed: {}", error.what());
    }
  }
  if (core.thumbs) {
    try {
      co_await core.thumbs->close();
    } catch (const std::exception& error) {
      logs::logger(SERVICES_LOGGER)->error("closing the thumbnail queue failed: {}", error.what());
    }
  }
  // The outcomes handed in are written before the projects' files go; the
  // loop hears no more of them.
  if (core.thumb_marks) {
    core.thumb_marks->quiet();
    core.thumb_marks.reset();
  }
  if (core.runs) {
    try {
      co_await core.runs->shutdown();
    } catch (const std::exception& error) {
      logs::logger(SERVICES_LOGGER)->error("closing the run manager failed: {}", error.what());
    }
  }
  // Every change handed to the lane is written before anything it uses
  // goes; one failing for a lock or the disk is tried once more.
  if (core.core_db_aside) {
    core.core_db_aside->close();
    try {
      co_await core.core_db_aside->drained();
    } catch (const std::exception& error) {
      logs::logger(SERVICES_LOGGER)->error("writing the last changes of core.db failed: {}", error.what());
    }
  }
  // What borrows core.db goes before it; the catalogue reads the settings.
  core.catalog.reset();
  core.submit.reset();
  core.runs.reset();
  core.thumbs.reset();
  core.domain_memory.reset();
  core.bookmarks.reset();
  core.remembered_settings.reset();
  core.remembered.reset();
  core.trash.reset();
  core.core_db_reads.reset();
  core.projects.reset();
  core.common.reset();
  core.ledger.reset();
  core.updates.reset();  // reads the settings store
  core.settings.reset();
  core.store.reset();
  core.lifetime.reset();
  if (core.core_db) {
    guarded("core.db", [&core] { core.core_db->close(); });
    core.core_db.reset();
  }
}

}  // namespace ks_core::api
