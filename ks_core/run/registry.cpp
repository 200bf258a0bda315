// The registry's construction and what its files share: the cached
// statements, the clock, the column readers, and where a path the plugin
// names lies below the destination.

#include "ks_core/run/registry.hpp"

#include <sqlite3.h>

#include <cmath>
#include <limits>

#include "ks_core/isotime.hpp"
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

const Json* member(const Json& record, const char* field) {
  const auto found = record.find(field);
  return found == record.end() ? nullptr : &*found;
}

std::string json_keys(const std::vector<std::string>& keys) {
  Json list = Json::array();
  for (const auto& key : keys) list.push_back(key);
  // Keys that are not UTF-8 still bind: their bytes go through untouched.
  return list.dump(-1, ' ', false, Json::error_handler_t::replace);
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

fs::path ProjectRegistry::below_destination(const fs::path& relative) {
  if (below_ != nullptr) {
    if (relative.empty() || relative.native() != last_below_.first.native())
      last_below_ = {relative, below_->resolve(relative)};
    return last_below_.second;
  }
  return ks_sdk::paths::resolve_lenient_below(resolved_destination(), relative);
}

bool ProjectRegistry::contained(const std::string& relative, std::string* why) {
  try {
    ks_sdk::paths::ensure_relative(relative, "path");
    if (destination_) {
      const fs::path& root = resolved_destination();
      const fs::path target = below_destination(relative);
      if (target == root || !ks_sdk::paths::is_within(root, target))
        throw ks_sdk::paths::PathEscapeError("it leaves the destination (" + target.string() + ")");
    }
    return true;
  } catch (const ks_sdk::paths::PathEscapeError& e) {
    if (why) *why = e.what();
    return false;
  }
}

}  // namespace ks_core::run
