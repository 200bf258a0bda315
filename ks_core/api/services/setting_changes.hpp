#pragma once
// How a change of settings takes effect: a form checked whole before anything
// is stored, a newly picked downloads folder made, the core's own parts told,
// and each live run worker that read a changed key sent the values now in
// force. The settings routes and the start-up take the same road.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <set>
#include <string>

#include "ks_core/api/services/services.hpp"
#include "ks_sdk/json.hpp"

namespace ks_core::settings {
class SettingsStore;
}

namespace ks_core::api {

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
boost::asio::awaitable<void> reset_setting(CoreServices& core, std::string owner, std::string key);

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
