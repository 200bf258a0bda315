// The registry's construction and what its files share: the cached
// statements, the clock, the column readers, and where a path the plugin
// names lies below the destination.

#include "ks_core/run/registry.hpp"
#include "ks_sdk/transfer/desk.hpp"

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "ks_core/isotime.hpp"
#include "ks_core/ledger/ledger.hpp"
#include "ks_core/logs.hpp"
#include "ks_core/run/registry_internal.hpp"
#include "ks_sdk/paths.hpp"
#include "ks_sdk/pytext.hpp"

namespace ks_core::run {

namespace fs = std::filesystem;
namespace pytext = ks_sdk::pytext;

namespace detail {

const std::shared_ptr<spdlog::logger>& registry_log() {
  static const auto logger = logs::logger(REGISTRY_LOGGER);
  return logger;
}

const Json* member(const Json& record, std::string_view field) {
  // A record's members are a short list in order: walked in place, each
  // name told apart by its length first, with no key made for the asking.
  // A record is asked for a dozen fields it mostly does not carry.
  if (!record.is_object()) return nullptr;
  for (const auto& [name, value] : record.get_ref<const Json::object_t&>())
    if (name.size() == field.size() && name == field) return &value;
  return nullptr;
}

std::string in_list(const std::vector<std::string>& values, std::vector<Json>& params) {
  std::size_t places = 1;
  while (places < values.size() && places < KEYS_AT_ONCE) places *= 2;
  if (values.size() > places) places = (values.size() + KEYS_AT_ONCE - 1) / KEYS_AT_ONCE * KEYS_AT_ONCE;
  std::string sql = " IN (";
  for (std::size_t i = 0; i < places; ++i) {
    sql += i ? ",?" : "?";
    params.emplace_back(values.empty() ? std::string() : values[std::min(i, values.size() - 1)]);
  }
  return sql + ")";
}

std::vector<std::vector<std::string>> in_runs(const std::vector<std::string>& values) {
  std::vector<std::vector<std::string>> runs;
  std::unordered_set<std::string_view> seen;
  for (const auto& value : values) {
    if (!seen.insert(value).second) continue;
    if (runs.empty() || runs.back().size() == KEYS_AT_ONCE) runs.emplace_back();
    runs.back().push_back(value);
  }
  return runs;
}

std::optional<std::string> column_text(SQLite::Statement& row, int index) {
  const SQLite::Column column = row.getColumn(index);
  if (column.isNull()) return std::nullopt;
  return column.getString();
}

Json column_json(SQLite::Statement& row, int index) {
  const SQLite::Column column = row.getColumn(index);
  switch (column.getType()) {
    case SQLITE_NULL: return nullptr;
    case SQLITE_INTEGER: return column.getInt64();
    case SQLITE_FLOAT: return column.getDouble();
    default: return column.getString();
  }
}

void bind_value(SQLite::Statement& statement, int index, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: statement.bind(index); return;
    case Json::value_t::boolean: statement.bind(index, value.get<bool>() ? 1 : 0); return;
    case Json::value_t::number_integer: statement.bind(index, value.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: {
      const auto number = value.get<std::uint64_t>();
      if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw UnstorableValue("an integer too large for the database: " + std::to_string(number));
      statement.bind(index, static_cast<std::int64_t>(number));
      return;
    }
    case Json::value_t::number_float: {
      const double number = value.get<double>();
      if (!std::isfinite(number)) throw UnstorableValue("a number that is not finite");
      statement.bind(index, number);
      return;
    }
    case Json::value_t::string: statement.bind(index, value.get_ref<const std::string&>()); return;
    default: throw UnstorableValue("a " + pytext::type_name(value) + " cannot be stored in a plain column");
  }
}

}  // namespace detail

std::string registry_now() { return isotime::now_utc_millis(); }

ProjectRegistry::ProjectRegistry(storage::Connection& db, std::string plugin_id,
                                 std::optional<fs::path> destination, RegistryClock clock,
                                 const storage::SecretBox* box)
    : db_(&db),
      plugin_id_(std::move(plugin_id)),
      destination_(std::move(destination)),
      clock_(std::move(clock)),
      box_(box) {
  if (!clock_) clock_ = &registry_now;
}

ProjectRegistry::~ProjectRegistry() = default;

ProjectRegistry::Use ProjectRegistry::statement(const std::string& sql) {
  auto found = statements_.find(sql);
  if (found == statements_.end())
    found = statements_.emplace(sql, std::make_unique<SQLite::Statement>(db_->db(), sql)).first;
  return Use(*found->second);
}

std::string ProjectRegistry::now() { return clock_(); }

const fs::path& ProjectRegistry::resolved_destination() {
  if (!resolved_destination_) resolved_destination_ = ks_sdk::paths::resolve_lenient(*destination_);
  return *resolved_destination_;
}

void ProjectRegistry::keep_out(const std::vector<fs::path>& folders) {
  kept_out_.clear();
  folders_.clear();
  last_place_.reset();
  if (!destination_) return;
  const fs::path& root = resolved_destination();
  for (const auto& folder : folders) {
    if (folder.empty()) continue;
    fs::path resolved = ks_sdk::paths::resolve_lenient(folder);
    if (ks_sdk::paths::is_within(root, resolved) || ks_sdk::paths::is_within(resolved, root))
      kept_out_.push_back(std::move(resolved));
  }
}

const fs::path* ProjectRegistry::kept_out_holding(const fs::path& resolved) const {
  for (const auto& folder : kept_out_)
    if (ks_sdk::paths::is_within(folder, resolved)) return &folder;
  return nullptr;
}

ProjectRegistry::Folder& ProjectRegistry::folder_of(const std::string& folder) {
  auto found = folders_.find(folder);
  if (found == folders_.end()) {
    const fs::path& root = resolved_destination();
    Folder seen;
    seen.resolved = folder.empty() ? root : ks_sdk::paths::resolve_lenient_below(root, fs::path(folder));
    seen.inside = ks_sdk::paths::is_within(root, seen.resolved) && !kept_out_holding(seen.resolved);
    found = folders_.emplace(folder, std::move(seen)).first;
  }
  return found->second;
}

ProjectRegistry::Place ProjectRegistry::placed(const std::string& relative, bool look) {
  if (!in_batch_) forget_folders();
  Place place;
  if (look) place.relative = relative;
  // The name and its folder are cut from the text, not parsed as a path:
  // the last component, and what comes before it without its separators.
  const std::size_t slash = relative.rfind('/');
  const std::size_t leaf_at = slash == std::string::npos ? 0 : slash + 1;
  const std::string_view leaf = std::string_view(relative).substr(leaf_at);
  std::size_t folder_ends = slash == std::string::npos ? 0 : slash;
  while (folder_ends > 0 && relative[folder_ends - 1] == '/') --folder_ends;
  // The file's identity comes with the same look, for the ledger of files.
  ks_sdk::transfer::Looked seen;
  struct stat& status = seen.info;
  bool settled = false;
  // A plain name in a folder seen already costs at most one look at the
  // name, from the folder held open for the batch: what it is, and its size when it is a
  // file. A link at the name, or a name that is no plain name, or one below
  // the root of the file system, is resolved in full.
  if (!leaf.empty() && leaf != "." && leaf != ".." && (slash == std::string::npos || folder_ends > 0)) {
    Folder& folder = folder_of(relative.substr(0, folder_ends));
    place.inside = folder.inside;
    // A name that is itself a folder kept out (the core's, straight in the
    // folder asked about) is refused as what lies in it is.
    if (place.inside && !kept_out_.empty() && kept_out_holding(folder.resolved / leaf)) place.inside = false;
    // Without a look only whether it stays inside is asked: the full name
    // is made only for the refusal that tells it.
    if (!look && place.inside) return place;
    place.file = folder.resolved / leaf;
    if (!look) return place;
    // Outside a batch the folder is not kept, and a look costs no opening.
    if (in_batch_ && !folder.opened && held_folders_ < HELD_FOLDERS) {
      folder.opened = true;
      folder.handle.reset(::open(folder.resolved.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (folder.handle.valid()) ++held_folders_;
    }
    const bool looked_at = folder.handle.valid()
                               ? ks_sdk::transfer::look_at(folder.handle.get(), relative.c_str() + leaf_at,
                                                           AT_SYMLINK_NOFOLLOW, seen)
                               : ks_sdk::transfer::look_at(AT_FDCWD, place.file.c_str(), AT_SYMLINK_NOFOLLOW, seen);
    const int looked = looked_at ? 0 : -1;
    if (looked != 0) {
      place.missing = std::error_code(errno, std::generic_category());
      settled = true;
    } else {
      settled = !S_ISLNK(status.st_mode);
    }
  }
  if (!settled) {
    const fs::path& root = resolved_destination();
    // The path the ledger enters the file under, which the look above
    // (a plain name in a folder resolved once) comes to as well.
    place.file = ledger::recorded_path(root, relative);
    place.inside = place.file != root && ks_sdk::paths::is_within(root, place.file) && !kept_out_holding(place.file);
    if (!look) return place;
    if (!ks_sdk::transfer::look_at(AT_FDCWD, place.file.c_str(), 0, seen))
      place.missing = std::error_code(errno, std::generic_category());
  }
  if (!place.missing) {
    // What asking for the size of anything but a file answers.
    if (S_ISDIR(status.st_mode)) place.missing = std::make_error_code(std::errc::is_a_directory);
    else if (!S_ISREG(status.st_mode)) place.missing = std::make_error_code(std::errc::not_supported);
    else {
      place.size = static_cast<std::int64_t>(status.st_size);
      place.mark = ks_sdk::transfer::FileMark::of(seen);
    }
  }
  return place;
}

const ProjectRegistry::Place& ProjectRegistry::place_of(const std::string& relative) {
  if (!in_batch_ || !last_place_ || last_place_->relative != relative) last_place_ = placed(relative, true);
  return *last_place_;
}

bool ProjectRegistry::contained(const std::string& relative, std::string* why, bool look) {
  try {
    ks_sdk::paths::ensure_relative(relative, "path");
    if (destination_) {
      Place folders_only;
      const Place& place = look ? place_of(relative) : (folders_only = placed(relative, false));
      if (!place.inside) {
        if (const fs::path* own = kept_out_holding(place.file))
          throw ks_sdk::paths::PathEscapeError("it lies in the core's own folder (" + own->string() + ")");
        throw ks_sdk::paths::PathEscapeError("it leaves the destination (" + place.file.string() + ")");
      }
    }
    return true;
  } catch (const ks_sdk::paths::PathEscapeError& e) {
    if (why) *why = e.what();
    return false;
  }
}

}  // namespace ks_core::run
