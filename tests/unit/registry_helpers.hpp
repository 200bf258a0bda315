/*
 * Opens a project database under a temporary folder, puts a registry on that connection and reads
 * rows back as JSON, so a test can look at what was stored without going through the registry. The
 * free builders make JSON records of three kinds, with extra keys merged over the defaults.
 * Registries made by the fixture share its connection and destination, but each starts with a
 * clock of its own.
 */
#pragma once
// A real project.db in a temporary folder with a registry over it, and small
// readers of its rows.

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ks_core/run/registry.hpp"
#include "ks_core/storage/project_db.hpp"
#include "ks_sdk/json.hpp"
#include "log_capture.hpp"
#include "temp_folder.hpp"

namespace ks_test {

using ks_sdk::Json;

// A clock that moves one millisecond per reading, so stamps taken one after
// the other differ and sort.
class SteppingClock {
 public:
  // Counts before formatting, so the first reading ends in 00:00.001 and reading 61001 in
  // 01:01.001. The hour is fixed: after 3,600,000 readings the minutes wrap to zero and stamps
  // repeat.
  std::string operator()() {
    const auto ms = ++ticks_;
    char text[64];
    std::snprintf(text, sizeof text, "2026-01-01T00:%02lld:%02lld.%03lld+00:00", (ms / 60000) % 60,
                  (ms / 1000) % 60, ms % 1000);
    return text;
  }

 private:
  long long ticks_ = 0;
};

inline Json parse(const char* text) { return Json::parse(text); }

// {"kind": "item", "key": key, ...extra}
inline Json item(const std::string& key, Json extra = Json::object()) {
  Json out = {{"kind", "item"}, {"key", key}};
  // Extra keys win over the defaults, so passing "key" here replaces the argument.
  for (auto& [name, value] : extra.items()) out[name] = value;
  return out;
}

inline Json group(const std::string& id, Json extra = Json::object()) {
  Json out = {{"kind", "group"}, {"id", id}};
  for (auto& [name, value] : extra.items()) out[name] = value;
  return out;
}

inline Json resolution(const std::string& key, const std::string& result, Json extra = Json::object()) {
  Json out = {{"kind", "resolution"}, {"key", key}, {"result", result}};
  for (auto& [name, value] : extra.items()) out[name] = value;
  return out;
}

// Creates missing parent folders and replaces an existing file; zero bytes leaves an empty one.
inline void write_file(const std::filesystem::path& path, std::size_t bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

class RegistryFixture {
 public:
  explicit RegistryFixture(std::string plugin = "p1")
      : folder_("ks-registry"),
        destination_(folder_ / "dest"),
        db_(ks_core::storage::project_db::open_project_db(folder_ / "project")),
        registry_(db_, std::move(plugin), destination_, SteppingClock()) {
    std::filesystem::create_directories(destination_);
  }

  ks_core::run::ProjectRegistry& registry() { return registry_; }
  ks_core::storage::Connection& db() { return db_; }
  const std::filesystem::path& destination() const { return destination_; }
  const std::filesystem::path& folder() const { return folder_.path(); }

  // Another plugin's registry over the same connection.
  ks_core::run::ProjectRegistry other(const std::string& plugin) {
    // The fresh clock begins at its first tick again, so stamps from two registries can be equal
    // and do not order their writes against each other.
    return ks_core::run::ProjectRegistry(db_, plugin, destination_, SteppingClock());
  }

  // One row of a table as {column: value}; null when there is none.
  Json row(const std::string& key, const std::string& table = "item", const std::string& id = "key") {
    // SQL parameters stand for values, not for table or column names, so those are joined into the
    // text and only the key is bound.
    auto q = db_.prepare("SELECT * FROM " + table + " WHERE " + id + " = ?");
    q.bind(1, key);
    if (!q.executeStep()) return nullptr;
    Json out = Json::object();
    for (int i = 0; i < q.getColumnCount(); ++i) {
      const auto column = q.getColumn(i);
      // SQLite types each value rather than the column, so the type is asked per cell. Text and
      // blobs both end up as strings.
      switch (column.getType()) {
        case SQLITE_NULL: out[q.getColumnName(i)] = nullptr; break;
        case SQLITE_INTEGER: out[q.getColumnName(i)] = column.getInt64(); break;
        case SQLITE_FLOAT: out[q.getColumnName(i)] = column.getDouble(); break;
        default: out[q.getColumnName(i)] = column.getString();
      }
    }
    return out;
  }
  Json column(const std::string& key, const std::string& name) { return row(key)[name]; }
  // Reads the first column of the first row, so the query must yield one, as SELECT COUNT(*) does
  // even on an empty table.
  long long count(const std::string& sql) {
    auto q = db_.prepare(sql);
    q.executeStep();
    return q.getColumn(0).getInt64();
  }

 private:
  // Order matters: the registry is built from the connection and destination above it, and
  // destruction runs backwards, so the registry goes first and the folder last.
  TempFolder folder_;
  std::filesystem::path destination_;
  ks_core::storage::Connection db_;
  ks_core::run::ProjectRegistry registry_;
};

}  // namespace ks_test
