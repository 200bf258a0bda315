#pragma once
// Numbered schema steps kept in PRAGMA user_version, one transaction each.

#include <exception>
#include <functional>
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

// Brings the database to the last step and returns the version reached.
// Must be called outside any transaction.
int migrate(Connection& connection, const std::vector<Migration>& migrations);

}  // namespace ks_core::storage
