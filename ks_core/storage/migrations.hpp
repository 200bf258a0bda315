#pragma once
// Numbered schema steps kept in PRAGMA user_version, one transaction each.

#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ks_core/storage/connection.hpp"

namespace ks_core::storage {

struct Migration {
  int version;
  std::string description;
  // Runs inside the runner's transaction and must leave it open.
  std::function<void(Connection&)> apply;
};

// A database that cannot be brought to the expected schema. For a failed
// step, cause() holds the database error.
class MigrationError : public std::runtime_error {
 public:
  explicit MigrationError(const std::string& message, std::exception_ptr cause = nullptr)
      : std::runtime_error(message), cause_(std::move(cause)) {}
  std::exception_ptr cause() const { return cause_; }

 private:
  std::exception_ptr cause_;
};

// Runs each text as exactly one statement inside the open transaction; a
// text holding a second statement is refused (SQLite::Exception) unrun.
void apply_statements(Connection& connection, const std::vector<std::string>& statements);

int current_version(Connection& connection);

// The schema the steps lead a new database to, as statements that make it
// at once. A new database (version 0, nothing in it) is made so; the steps
// one by one bring every older one up.
struct FreshSchema {
  int version = 0;
  std::vector<std::string> statements;
};
// Worked out by running the steps on an in-memory database; nothing when
// they leave more than a schema (rows) or fail.
std::optional<FreshSchema> make_fresh_schema(const std::vector<Migration>& migrations);

// Brings the database to the last step and returns the version reached; a
// new one straight to `fresh` when it is given and ends where the steps do.
// Must be called outside any transaction.
int migrate(Connection& connection, const std::vector<Migration>& migrations,
            const FreshSchema* fresh = nullptr);

}  // namespace ks_core::storage
