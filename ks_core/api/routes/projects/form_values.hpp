#pragma once
// What stands between a browser's form and the core's stores of projects and
// of a person's earlier choices: a project body's destination and section
// answers shaped before anything stores them, the fields a plugin's chosen
// settings are remembered against, the remembered settings a new project
// starts from, which remembered answers may go back into a form, and what a
// person should hear about a project before pressing start.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ks_sdk/ask_about.hpp"
#include "ks_sdk/json.hpp"
#include "ks_sdk/manifest.hpp"

namespace ks_core::plugins {
struct InstalledPlugin;
}
namespace ks_core::projects {
class Project;
}

namespace ks_core::api {

class CoreServices;

// None for no value, null or ""; otherwise the path written by the value's
// text with repeated separators, "." segments and a trailing separator folded
// away, and nothing else: no trim, no "~", ".." and links kept as written.
std::optional<std::filesystem::path> optional_path(const ks_sdk::Json* value);
// The written form `optional_path` gives for a text.
std::string folded_path(std::string_view text);

// The members of an object whose value is an object, copied in order; an
// empty object for anything else.
ks_sdk::Json section_values(const ks_sdk::Json* raw);

// The per-project fields of the installed plugin with that id, flat and in
// order; none for no id or one no installed plugin has (usable or not).
std::vector<ks_sdk::SettingField> settings_fields(CoreServices& core, const std::optional<std::string>& plugin_id);

// The remembered settings a new project of `plugin` starts from: only fields
// its manifest still declares, rememberable and not secret.
ks_sdk::Json offered_settings(CoreServices& core, const plugins::InstalledPlugin& plugin);

// Whether a remembered answer may go back into a form, judged by the
// questions just asked. Default-deny: only a field they declare in that
// section, marked neither secret nor not-to-remember, passes; an answer for a
// field they do not declare stays in the core.
bool handed_back(const ks_sdk::AskAbout& asked, const std::string& section_id, const std::string& field_id);

inline constexpr std::string_view NO_PLUGIN = "no_plugin";
inline constexpr std::string_view DESTINATION_NOT_EMPTY = "destination_not_empty";

// True when `folder` is a folder (a link to one counts) holding at least one
// entry of any kind; stops at the first. A missing path or a file is false;
// a folder that cannot be listed throws. Blocking.
bool holds_an_entry(const std::filesystem::path& folder);

// "no_plugin" when the project names no installed plugin, then
// "destination_not_empty" when its destination is a folder holding something,
// not the downloads folder in force, and the project has produced nothing.
// The folder is looked at on the core's thread pool; the project's registry
// is read on the loop and closed before the answer.
boost::asio::awaitable<std::vector<std::string>> warnings(CoreServices& core, const projects::Project& project);

}  // namespace ks_core::api
