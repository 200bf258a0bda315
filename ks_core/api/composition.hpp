#pragma once
// The serving core's long-lived parts, built once at start-up in a fixed
// order and closed in a fixed order at shutdown, core.db last. Building
// starts nothing: no task, timer, worker or socket. The parts later builds
// bring (the run manager, the thumbnail queue, the updaters, the agent) have
// their place in the order marked where they go; until then their fields are
// empty and whatever asks them answers as the core does without them.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <set>
#include <string>
#include <memory>
#include <optional>

#include "ks_core/events.hpp"
#include "ks_core/ipc/session.hpp"
#include "ks_core/lifetime.hpp"
#include "ks_core/paths.hpp"
#include "ks_core/plugins/registry.hpp"
#include "ks_core/projects/repository.hpp"
#include "ks_core/settings/service.hpp"
#include "ks_core/settings/store.hpp"
#include "ks_core/storage/connection.hpp"
#include "ks_core/storage/secretbox.hpp"

namespace ks_core::api {

struct CoreContext;

struct CoreParts {
  std::optional<storage::Connection> core_db;
  std::unique_ptr<storage::SecretBox> box;
  std::unique_ptr<plugins::PluginRegistry> plugins;
  std::unique_ptr<settings::SettingsStore> store;
  std::unique_ptr<settings::SettingsService> settings;
  std::unique_ptr<events::Broadcaster> events;
  std::unique_ptr<lifetime::Lifetime> lifetime;
  std::unique_ptr<projects::ProjectRepository> projects;
  // The downloads folder in force and the "project_subfolders" switch, looked
  // up in the settings store at every call.
  std::function<paths::DownloadsRoot()> downloads;
  std::function<bool()> project_subfolders;
  // The open worker session of the live run at a node address; the run
  // manager's. Without one, no node is a live run and every reader of a
  // changed key is forgotten.
  std::function<ipc::WorkerSession*(const std::string& address)> session_for;
  // Pushes the core's own settings into those that obey them; the run
  // manager and the updaters', once they are part of this build.
  std::function<void()> adopt_core_settings;

  bool built() const { return core_db.has_value(); }
};

// Builds every part this build has, in order. An error leaves at once and
// reaches the caller; nothing built so far is undone.
void build_parts(CoreParts& parts, const paths::CorePaths& paths);

// Closes in order, each step guarded (a failure is logged and the next step
// runs), core.db last. Safe on parts never built.
void close_parts(CoreParts& parts);

// Fills in the file count of every project never counted, from its own
// registry. A project without a plugin or without a project.db is skipped;
// one whose database cannot be read (not a database, a newer schema) is
// logged and skipped, and the others are still counted.
void count_uncounted_projects(CoreParts& parts, const paths::CorePaths& paths);

// Makes a picked downloads folder, one level only; nothing for a value that
// is not text, blank, relative or already a folder. SettingsError
// "downloads_dir: the folder holding <folder> is not there" or
// "downloads_dir: could not make <folder>: <reason>". Blocking.
void make_picked_folder(const ks_sdk::Json& value);

// Saves one form of `owner`'s settings: checks every value, makes a newly
// picked downloads folder, stores the form in one transaction, lets the core
// adopt its own settings, then tells each live run worker that read a changed
// key the new values of exactly those keys ("settings_changed"). Answers the
// changed keys. SettingsError for a refused value or folder, nothing stored.
boost::asio::awaitable<std::set<std::string>> apply_settings(CoreParts& parts, const std::string& owner,
                                                              const ks_sdk::Json& values);

// The core's value in force of one setting, or none when the store has none.
std::optional<ks_sdk::Json> core_setting(settings::SettingsStore& store, const std::string& key);

}  // namespace ks_core::api
