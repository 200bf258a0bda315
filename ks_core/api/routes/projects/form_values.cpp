/*
 * Shapes what a form sends into paths and section answers, decides which remembered answers may
 * return to a form, and gathers the warnings about a project. The shaping functions work on their
 * arguments alone, while the others read the core's plugins and stores. `warnings` is the one
 * coroutine: it looks at the destination on the thread pool, then opens the project's registry
 * only if the cheaper checks have not settled the matter.
 */
#include "ks_core/api/routes/projects/form_values.hpp"

#include <dirent.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "ks_core/api/routes/route_helpers.hpp"
#include "ks_core/api/shapes/run_shape.hpp"
#include "ks_core/api/services/services.hpp"
#include "ks_core/background/tasks.hpp"
#include "ks_core/paths.hpp"
#include "ks_core/plugins/registry.hpp"
#include "ks_core/projects/project.hpp"
#include "ks_core/remembered/remembered.hpp"
#include "ks_core/run/registry.hpp"
#include "ks_core/storage/project_db.hpp"

namespace ks_core::api {

namespace fs = std::filesystem;
using ks_sdk::Json;

// Works on the text alone and never asks the disk. For example "//a/./b//" gives "//a/b", "///a"
// gives "/a", and "a/../b" stays as it is, since dropping ".." could name another folder when "a"
// is a link.
std::string folded_path(std::string_view text) {
  // Two leading separators are a name of their own on POSIX; three or more
  // are one.
  const bool absolute = text.starts_with('/');
  const bool two = text.starts_with("//") && !text.starts_with("///");
  std::string out = two ? "//" : absolute ? "/" : "";
  const std::size_t lead = out.size();
  std::size_t i = 0;
  // `i` may equal the size: after a trailing separator, or for an empty text, one last empty
  // segment is read and skipped.
  while (i <= text.size()) {
    const auto next = text.find('/', i);
    const auto segment = text.substr(i, next == std::string_view::npos ? std::string_view::npos : next - i);
    if (!segment.empty() && segment != ".") {
      // Compared with the leading part, not with empty, so that "/" followed by "a" gives "/a" and
      // not "//a".
      if (out.size() > lead) out += '/';
      out += segment;
    }
    if (next == std::string_view::npos) break;
    i = next + 1;
  }
  // Reached by a relative text without a real segment, such as "" or "./"; "/" keeps its lead and
  // never gets here.
  if (out.empty()) out = ".";
  return out;
}

std::optional<fs::path> optional_path(const Json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_string()) {
    const auto& text = value->get_ref<const std::string&>();
    // Must come before the folding, which would turn "" into ".", the working directory.
    if (text.empty()) return std::nullopt;
    return fs::path(folded_path(text));
  }
  // No caller sends anything but text or null; the JSON text keeps the value
  // recognisable rather than inventing a folder name.
  return fs::path(folded_path(ks_sdk::write_json(*value)));
}

Json section_values(const Json* raw) {
  Json out = Json::object();
  if (raw == nullptr || !raw->is_object()) return out;
  for (const auto& [section, answers] : raw->items())
    if (answers.is_object()) out[section] = answers;
  return out;
}

std::vector<ks_sdk::SettingField> settings_fields(CoreServices& core, const std::optional<std::string>& plugin_id) {
  if (const auto plugin = installed_plugin(*core.plugins, plugin_id)) return plugin->manifest.settings_fields();
  return {};
}

Json offered_settings(CoreServices& core, const plugins::InstalledPlugin& plugin) {
  if (!core.remembered_settings) return Json::object();
  return core.remembered_settings->offered(plugin.id(), plugin.manifest.settings_fields());
}

// The search goes on after a match, so one secret or not-to-remember declaration refuses the field
// even if the same id is also declared plainly, whichever comes first.
bool handed_back(const ks_sdk::AskAbout& asked, const std::string& section_id, const std::string& field_id) {
  bool declared = false;
  for (const auto& section : asked.sections) {
    if (section.id != section_id) continue;
    for (const auto& field : section.fields) {
      if (field.id != field_id) continue;
      if (field.is_secret() || !field.remember) return false;
      declared = true;
    }
  }
  return declared;
}

bool holds_an_entry(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return false;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), ::closedir);
  if (!listing) throw fs::filesystem_error("cannot list", folder, std::error_code(errno, std::generic_category()));
  // `readdir` returns null both at the end and on failure, and only `errno` tells them apart, so
  // it is cleared before each call and checked after the loop.
  errno = 0;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") return true;
    errno = 0;
  }
  if (errno != 0) throw fs::filesystem_error("cannot list", folder, std::error_code(errno, std::generic_category()));
  return false;
}

namespace {

// Whether the project's registry holds any item of its plugin; a project never
// run (no folder of its own, no plugin) has produced nothing. Opens nothing
// that is not there.
bool produced_anything(CoreServices& core, const projects::Project& project) {
  if (!project.plugin_id()) return false;
  const auto folder = project_folder(core, project);
  std::error_code ec;
  if (!folder || !fs::is_directory(*folder, ec)) return false;
  storage::Connection db = storage::project_db::open_project_db(*folder);
  run::ProjectRegistry registry(db, *project.plugin_id());
  return registry.counts().total > 0;
}

}  // namespace

// `project` is held by reference across the wait, so the caller must keep it alive until the
// answer. A missing plugin does not end the checks, so both warnings can come together. A
// destination that cannot be listed throws, and then no warning is returned at all.
boost::asio::awaitable<std::vector<std::string>> warnings(CoreServices& core, const projects::Project& project) {
  std::vector<std::string> out;
  if (!runnable_now(*core.plugins, project.plugin_id())) out.emplace_back(NO_PLUGIN);
  const fs::path destination = project.destination();
  if (!core.pool) throw std::logic_error("the core's thread pool is not built");
  // A folder on a share that went away must not hold up the loop.
  auto look = [destination] { return holds_an_entry(destination); };
  const bool holds = co_await background::run_blocking(*core.pool, std::move(look));
  // From here the order runs from cheap to costly: an empty destination or the downloads folder in
  // force ends the matter before a database is opened on the loop.
  if (!holds) co_return out;
  if (core.downloads && paths::same_folder(destination, core.downloads().in_force)) co_return out;
  if (produced_anything(core, project)) co_return out;
  out.emplace_back(DESTINATION_NOT_EMPTY);
  co_return out;
}

}  // namespace ks_core::api
