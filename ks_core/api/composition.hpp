#pragma once
// The composition root: every long-lived part of the serving core built once
// at start-up in a fixed order onto the core services record, and closed in
// a fixed order at shutdown, core.db last. Building starts nothing: no task,
// timer, worker or socket.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "ks_core/api/services.hpp"
#include "ks_core/paths.hpp"
#include "ks_sdk/json.hpp"

namespace ks_core::settings {
class SettingsStore;
}

namespace ks_core::api {

struct BuildOptions {
  std::string token;
  int port = 0;
  std::optional<std::filesystem::path> spa_dir;
  // The program that runs plugin workers and picture processes; none: this
  // executable.
  std::optional<std::filesystem::path> program;
};

// Builds every part, in order, on the core's event loop. An error leaves at
// once and reaches the caller; nothing built so far is undone.
std::unique_ptr<CoreServices> build_services(boost::asio::any_io_executor loop, const paths::CorePaths& paths,
                                             BuildOptions options = {});

// What the start-up hook does after building: the core adopts its own
// settings, the rows a killed core left in flight go back to waiting, and
// the queue the previous launch left becomes an offer.
void start_services(CoreServices& core);
// Starts the background updaters, each returning at once; their first
// checks run inside their own tasks.
boost::asio::awaitable<void> start_updaters(CoreServices& core);

// Closes in order: the thumbnail queue, then the runs (they may still write
// their history), then core.db. Each step guarded: a failure is logged and
// the next step runs. Safe on a record whose parts were never built.
boost::asio::awaitable<void> close_services(CoreServices& core);

// Fills in the file count of every project never counted, from its own
// registry. A project without a plugin or without a project.db is skipped;
// one whose database cannot be read (not a database, a newer schema) is
// logged and skipped, and the others are still counted.
void count_uncounted_projects(CoreServices& core);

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
// The owner and the values are its own: a caller may hand the awaitable on
// without keeping them alive.
boost::asio::awaitable<std::set<std::string>> apply_settings(CoreServices& core, std::string owner,
                                                              ks_sdk::Json values);

// Puts one of `owner`'s settings back to its default, lets the core adopt its
// own settings, and tells the run workers that read the key the default now
// in force, as a save does. SettingsError for a key the owner does not declare.
void reset_setting(CoreServices& core, const std::string& owner, const std::string& key);

// Tells each live run worker that read one of the `changed` keys of `owner`
// the values now in force of exactly those keys ("settings_changed"); a
// reader without a live run is forgotten, a broken pipe swallowed.
void tell_readers(CoreServices& core, const std::string& owner, const std::set<std::string>& changed);

// Pushes the core's own settings into the parts that obey them: the run
// manager's window, silence, journal limit, transfer numbers and overall
// connections. Never waits.
void adopt_core_settings(CoreServices& core);

// The core's value in force of one setting, or none when the store has none.
std::optional<ks_sdk::Json> core_setting(settings::SettingsStore& store, const std::string& key);

}  // namespace ks_core::api
