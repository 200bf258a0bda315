#pragma once
// What the files of the project registry share, private to them: its
// logger, the statements and column readers more than one of them uses, a
// cached statement in use, and a batch's look at its paths.

#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ks_core/logs.hpp"
#include "ks_core/run/registry.hpp"

namespace ks_core::run {

namespace detail {

const std::shared_ptr<spdlog::logger>& registry_log();

// The landing number the next landed file takes.
inline const std::string NEXT_LANDED = "(SELECT COALESCE(MAX(landed_seq), 0) + 1 FROM item)";

inline const std::string LAND_ITEM =
    "UPDATE item SET state = ?, path = ?, size = ?, category = ?, part_path = NULL, updated_at = ?, "
    "landed_seq = COALESCE(landed_seq, " + NEXT_LANDED + ") WHERE key = ?";

// Lists of keys, paths and names are bound one value each, so that every
// one reaches the database exactly as given, a NUL inside it included. A
// list whose values cannot all go into one statement goes in runs of at most
// this many.
inline constexpr std::size_t KEYS_AT_ONCE = 512;

const Json* member(const Json& record, std::string_view field);
// " IN (?,…)" with a place for each of `values`, appended to `params` with
// them. The places are rounded up (to a power of two, past KEYS_AT_ONCE to
// a multiple of it) and the last value fills the rest: the same rows are
// selected, and a registry holds few statements for lists of every length.
std::string in_list(const std::vector<std::string>& values, std::vector<Json>& params);
// The distinct values of `values`, in their order, in runs of at most
// KEYS_AT_ONCE: for a write or a gathering read that may take them a run at a
// time.
std::vector<std::vector<std::string>> in_runs(const std::vector<std::string>& values);
// `write()` as one transaction when it takes more than one statement and
// none is open: a list written a run at a time lands whole or not at all.
template <class Write>
std::int64_t in_one_write(storage::Connection& db, std::size_t statements, Write write) {
  if (statements <= 1 || db.in_transaction()) return write();
  storage::Transaction whole(db);
  const std::int64_t written = write();
  whole.commit();
  return written;
}
std::optional<std::string> column_text(SQLite::Statement& row, int index);
Json column_json(SQLite::Statement& row, int index);
// Binding as Python's sqlite3 does: text, integers, reals and null as they
// are, a truth value as 1 or 0, and nothing else.
void bind_value(SQLite::Statement& statement, int index, const Json& value);

}  // namespace detail

// A cached statement in use: reset when the use ends, so no read holds a
// snapshot open past its answer.
class ProjectRegistry::Use {
 public:
  explicit Use(SQLite::Statement& statement) : statement_(&statement) {}
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  ~Use() {
    statement_->tryReset();
    try {
      statement_->clearBindings();
    } catch (...) {
    }
  }
  SQLite::Statement* operator->() { return statement_; }
  SQLite::Statement& operator*() { return *statement_; }

  Use& bind(int index, const Json& value) {
    detail::bind_value(*statement_, index, value);
    return *this;
  }
  Use& bind(int index, const std::string& value) {
    statement_->bind(index, value);
    return *this;
  }
  Use& bind(int index, const char* value) {
    statement_->bind(index, value);
    return *this;
  }
  Use& bind(int index, std::int64_t value) {
    statement_->bind(index, value);
    return *this;
  }
  Use& bind(int index, const std::optional<std::string>& value) {
    if (value) statement_->bind(index, *value);
    else statement_->bind(index);
    return *this;
  }
  Use& bind_null(int index) {
    statement_->bind(index);
    return *this;
  }
  // Runs a statement without rows; the rows it changed.
  std::int64_t run() { return statement_->exec(); }
  bool step() { return statement_->executeStep(); }

 private:
  SQLite::Statement* statement_;
};

// The folders of the paths one batch names are resolved once for the batch.
class BatchPaths {
 public:
  explicit BatchPaths(ProjectRegistry& registry) : registry_(registry), outer_(registry.in_batch_) {
    registry.in_batch_ = true;
  }
  ~BatchPaths() {
    if (outer_) return;
    registry_.in_batch_ = false;
    registry_.forget_folders();
    registry_.last_place_.reset();
  }
  BatchPaths(const BatchPaths&) = delete;
  BatchPaths& operator=(const BatchPaths&) = delete;

 private:
  ProjectRegistry& registry_;
  bool outer_;
};

}  // namespace ks_core::run
