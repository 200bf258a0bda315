#include "ks_core/api/composition.hpp"

#include <system_error>

#include "ks_core/background/tasks.hpp"
#include "ks_core/pool.hpp"
#include "ks_core/logs.hpp"
#include "ks_core/plugins/moves.hpp"
#include "ks_core/settings/owners.hpp"
#include "ks_core/settings/schema.hpp"
#include "ks_core/settings/values.hpp"
#include "ks_sdk/pytext.hpp"
#include "ks_core/run/registry.hpp"
#include "ks_core/storage/core_db.hpp"
#include "ks_core/storage/project_db.hpp"
#include "ks_sdk/transfer/settings.hpp"

namespace ks_core::api {
namespace {

using ks_sdk::Json;

constexpr std::string_view SERVICES_LOG = "ks_core.api.services";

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
    logs::logger(SERVICES_LOG)->error("closing {} failed: {}", step, error.what());
  }
}

// One worker told; a worker whose pipe has just broken is skipped, its reads kept.
void notify(CoreParts& parts, const std::string& address, const std::string& owner, const Json& payload) {
  ipc::WorkerSession* session = parts.session_for ? parts.session_for(address) : nullptr;
  if (session == nullptr) {
    parts.settings->forget_reader(address);
    return;
  }
  try {
    session->send_control("settings_changed", Json{{"owner", owner}, {"values", payload}});
  } catch (const std::system_error& error) {
    logs::logger(SERVICES_LOG)->debug("could not tell {} of changed settings: {}", address, error.what());
  }
}

// The store's own check of every value, before anything is made or written.
void check_form(settings::SettingsStore& store, const std::string& owner, const Json& values) {
  if (!values.is_object()) {
    store.set(owner, values);  // refuses before writing
    return;
  }
  for (const auto& [key, value] : values.items()) {
    const auto* declared = store.registry().declared_of(owner, key);
    if (declared == nullptr) {
      store.set(owner, values);  // refuses the undeclared key before writing
      return;
    }
    settings::_validate(*declared, value);
  }
}

}  // namespace

void make_picked_folder(const Json& value) {
  if (!value.is_string()) return;
  const std::string text = ks_sdk::pytext::strip(value.get<std::string>());
  if (text.empty()) return;
  const std::filesystem::path folder = std::filesystem::path(settings::expand_home(text)).lexically_normal();
  std::error_code ignored;
  if (!folder.is_absolute() || std::filesystem::is_directory(folder, ignored)) return;
  // One level only: a missing parent is a mistyped path or a disk not plugged in.
  std::filesystem::path parent = folder.parent_path();
  if (folder.filename().empty()) parent = parent.parent_path();  // "/a/b/" names b
  if (!std::filesystem::is_directory(parent, ignored)) {
    throw settings::SettingsError("downloads_dir: the folder holding " + folder.string() + " is not there");
  }
  std::error_code error;
  if (!std::filesystem::create_directory(folder, error) || error) {
    const std::string reason = error ? error.message() : std::make_error_code(std::errc::file_exists).message();
    throw settings::SettingsError("downloads_dir: could not make " + folder.string() + ": " + reason);
  }
}

boost::asio::awaitable<std::set<std::string>> apply_settings(CoreParts& parts, const std::string& owner,
                                                              const Json& values) {
  settings::SettingsStore& store = *parts.store;
  // A refused form makes nothing on disk: the values are checked first.
  check_form(store, owner, values);
  // Kept at function scope: a local of a block holding a co_await is not
  // safe with this compiler.
  const bool make_folder = owner == settings::CORE_OWNER && values.is_object() && values.contains("downloads_dir") &&
                           !parts.downloads().read_only;
  const Json picked = make_folder ? values["downloads_dir"] : Json();
  if (make_folder) co_await background::run_blocking(pool::blocking_pool(), [&picked] { make_picked_folder(picked); });
  const std::set<std::string> changed = store.set(owner, values);
  if (changed.empty()) co_return changed;
  if (owner == settings::CORE_OWNER && parts.adopt_core_settings) parts.adopt_core_settings();
  for (const auto& address : parts.settings->recipients(owner, changed)) {
    const Json payload = parts.settings->changes_for(address, owner, changed);
    if (payload.empty()) continue;
    notify(parts, address, owner, payload);
  }
  co_return changed;
}

std::optional<Json> core_setting(settings::SettingsStore& store, const std::string& key) {
  const Json values = store.get(settings::CORE_OWNER, {key});
  if (!values.is_object() || !values.contains(key)) return std::nullopt;
  return values[key];
}

void build_parts(CoreParts& parts, const paths::CorePaths& paths) {
  // 1, 2: the install directory, then core.db, the one connection every
  // part below that keeps data there is given.
  std::filesystem::create_directories(paths.install_dir());
  parts.core_db.emplace(storage::core_db::open_core_db(paths.install_dir()));
  storage::Connection& db = *parts.core_db;
  parts.box = std::make_unique<storage::SecretBox>(storage::SecretBox::for_install(paths.install_dir()));

  // 3: folders of renamed plugins and of the old recipe editor move first.
  plugins::move_state_folders(paths.projects_dir());
  plugins::move_editor_folders(paths);

  // 4: the installed plugins, read now; their "setting" requirements read the
  // stored values through the store once it exists.
  parts.plugins = std::make_unique<plugins::PluginRegistry>(
      paths.plugins_dir(), [&parts](std::string_view owner, std::string_view key) -> std::optional<Json> {
        if (!parts.store) return std::nullopt;
        const Json values = parts.store->get(owner, {std::string(key)});
        if (!values.contains(std::string(key))) return std::nullopt;
        return values[std::string(key)];
      });

  // 5: the engine store and its settle come with the engines' build.

  // 6, 7: the settings every installed plugin declares, then the store.
  settings::HandlerSchemas handlers;
  handlers.emplace_back(std::string(settings::HTTP), ks_sdk::transfer::http_settings());
  auto registry = settings::built_in_registry(handlers, paths.downloads_dir().string());
  for (const auto& plugin : *parts.plugins->installed()) registry.add_manifest(plugin.manifest);
  parts.store = std::make_unique<settings::SettingsStore>(db, std::move(registry), *parts.box);
  parts.settings = std::make_unique<settings::SettingsService>(*parts.store);

  // 8: the live readers reach the store, never a copy of a value.
  settings::SettingsStore& store = *parts.store;
  parts.downloads = [&store, paths] {
    const auto value = core_setting(store, "downloads_dir");
    return paths::downloads_root(paths, value ? *value : Json(nullptr));
  };
  parts.project_subfolders = [&store] { return switch_of(store, "project_subfolders", true); };

  // 9: the thumbnail queue, 10: the common worker methods: with their builds.

  // 11, 12: the event channel and the project-change announcer.
  parts.events = std::make_unique<events::Broadcaster>();
  events::Broadcaster& channel = *parts.events;
  auto announce = [&channel](const std::string& project_id, const std::string& what) {
    channel.publish(events::PROJECT_CHANGED, Json{{"project_id", project_id}, {"what", what}});
  };

  // 13: the lifetime totals. 14-16: the updaters come with their builds.
  parts.lifetime = std::make_unique<lifetime::Lifetime>(db);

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
  hooks.on_changed = announce;
  auto downloads = parts.downloads;
  hooks.downloads = [downloads] { return downloads().in_force; };
  hooks.subfolders = parts.project_subfolders;
  parts.projects = std::make_unique<projects::ProjectRepository>(db, paths, *parts.box, std::move(hooks));

  // 18-20: the trash, the remembered answers, bookmarks, the run manager and
  // the agent come with their builds.

  // 21: the first count of never-counted projects.
  count_uncounted_projects(parts, paths);
}

void count_uncounted_projects(CoreParts& parts, const paths::CorePaths& paths) {
  std::vector<projects::Project> pending;
  for (auto& project : parts.projects->list())
    if (!project.files_count()) pending.push_back(std::move(project));
  if (pending.empty()) return;
  const auto log = logs::logger(SERVICES_LOG);
  log->info("counting the files of {} project(s) for the first time", pending.size());
  for (const auto& project : pending) {
    if (!project.plugin_id()) continue;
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
    parts.projects->note_files(project.id(), held.first, held.second);
  }
}

void close_parts(CoreParts& parts) {
  // The agent, the three updaters, the thumbnail queue and the run manager
  // close here, in that order, once they are part of this build.
  parts.projects.reset();
  parts.settings.reset();
  parts.store.reset();
  parts.lifetime.reset();
  if (parts.core_db) {
    guarded("core.db", [&parts] { parts.core_db->close(); });
    parts.core_db.reset();
  }
}

}  // namespace ks_core::api
