#include "ks_core/storage/migrations.hpp"

#include <sqlite3.h>

#include "ks_core/logs.hpp"
#include "ks_core/storage/fold.hpp"

namespace ks_core::storage {

namespace {

// True when nothing but white space and comments is left.
bool only_trivia(const char* p) {
  while (*p) {
    if (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') {
      ++p;
    } else if (p[0] == '-' && p[1] == '-') {
      while (*p && *p != '\n') ++p;
    } else if (p[0] == '/' && p[1] == '*') {
      p += 2;
      while (*p && !(p[0] == '*' && p[1] == '/')) ++p;
      if (*p) p += 2;
    } else {
      return false;
    }
  }
  return true;
}

void validate(const std::vector<Migration>& migrations) {
  int expected = 1;
  for (const auto& step : migrations) {
    if (step.version != expected)
      throw MigrationError("migrations must be numbered 1..n without gaps; expected " + std::to_string(expected) +
                           ", found " + std::to_string(step.version));
    ++expected;
  }
}

std::string step_name(const Migration& step) {
  return "migration " + std::to_string(step.version) + " (" + step.description + ")";
}

}  // namespace

void apply_statements(Connection& connection, const std::vector<std::string>& statements) {
  sqlite3* db = connection.handle();
  for (const auto& text : statements) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, text.c_str(), static_cast<int>(text.size()), &raw, &tail);
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, &sqlite3_finalize);
    if (rc != SQLITE_OK) throw SQLite::Exception(db, rc);
    if (tail && !only_trivia(tail))
      throw SQLite::Exception("a statement text holds more than one statement: " + text, SQLITE_MISUSE);
    if (!statement) continue;
    do {
      rc = sqlite3_step(statement.get());
    } while (rc == SQLITE_ROW);
    if (rc != SQLITE_DONE) throw SQLite::Exception(db, rc);
  }
}

int current_version(Connection& connection) {
  return connection.db().execAndGet("PRAGMA user_version").getInt();
}

namespace {

int run_steps(Connection& connection, const std::vector<Migration>& migrations, int current, bool tell) {
  const int target = migrations.empty() ? 0 : migrations.back().version;
  if (current > target)
    throw MigrationError("database schema is version " + std::to_string(current) + ", this build only knows " +
                         std::to_string(target) + " \u2014 it was written by a newer version of the application");
  const auto log = logs::logger("ks_core.storage.migrations");
  for (const auto& step : migrations) {
    if (step.version <= current) continue;
    auto roll_back = [&] {
      try {
        if (connection.in_transaction()) connection.exec("ROLLBACK");
      } catch (const SQLite::Exception&) {
      }
    };
    try {
      // Two connections may open the same new file at once (a run's on its
      // own thread, a route's on the loop): the version is read again under
      // the write lock, and a step the other one applied meanwhile is passed.
      connection.exec("BEGIN IMMEDIATE");
      // The steps take turns between the two, so this connection's picture
      // of the schema may predate the other's last step; a statement that
      // reads a table reloads it. Without that an ALTER TABLE naming a
      // column the other step added fails: "no such column".
      connection.exec("SELECT 1 FROM sqlite_schema LIMIT 0");
      current = current_version(connection);
      if (step.version <= current) {
        connection.exec("COMMIT");
        continue;
      }
      if (tell) log->info("applying migration {}: {}", step.version, step.description);
      step.apply(connection);
      if (!connection.in_transaction())
        throw MigrationError(step_name(step) +
                             " ended its own transaction \u2014 executescript() commits; pass separate statements instead");
      connection.exec("PRAGMA user_version = " + std::to_string(step.version));
      connection.exec("COMMIT");
    } catch (const SQLite::Exception& e) {
      roll_back();
      throw MigrationError(step_name(step) + " failed: " + e.what(), std::current_exception());
    } catch (...) {
      // Not a database error: passed on unchanged, but the step's work is
      // not left pending on a connection the caller may keep using.
      roll_back();
      throw;
    }
    current = step.version;
  }
  return current;
}

// What every step makes of a new database, as the statements that make it
// at once: tables, then indexes, views and triggers, each kind in the order
// the steps left them. Nothing when the steps leave anything a schema's
// text does not carry (a row, one of SQLite's own tables but the sequence
// of AUTOINCREMENT, which comes back with its table).
std::optional<FreshSchema> made_fresh(const std::vector<Migration>& migrations) {
  configure_sqlite();
  Connection scratch(std::make_unique<SQLite::Database>(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE),
                     Connection::AnyThread{});
  scratch.exec("PRAGMA foreign_keys = ON");
  register_functions(scratch.handle());
  FreshSchema fresh{run_steps(scratch, migrations, 0, false), {}};
  SQLite::Statement rows(scratch.db(),
                         "SELECT type, name, sql FROM sqlite_schema WHERE sql IS NOT NULL ORDER BY "
                         "CASE type WHEN 'table' THEN 0 WHEN 'index' THEN 1 WHEN 'view' THEN 2 ELSE 3 END, rowid");
  while (rows.executeStep()) {
    const std::string type = rows.getColumn(0).getString();
    const std::string name = rows.getColumn(1).getString();
    if (name == "sqlite_sequence") continue;
    if (name.rfind("sqlite_", 0) == 0) return std::nullopt;
    if (type == "table") {
      std::string quoted = "\"";
      for (const char c : name) quoted.append(c == '"' ? 2 : 1, c);
      SQLite::Statement any(scratch.db(), "SELECT EXISTS (SELECT 1 FROM " + quoted + "\")");
      if (any.executeStep() && any.getColumn(0).getInt() != 0) return std::nullopt;
    }
    fresh.statements.push_back(rows.getColumn(2).getString());
  }
  return fresh;
}

}  // namespace

std::optional<FreshSchema> make_fresh_schema(const std::vector<Migration>& migrations) {
  try {
    validate(migrations);
    return made_fresh(migrations);
  } catch (const std::exception&) {
    // The steps themselves then fail where a database is opened, with their own error.
    return std::nullopt;
  }
}

int migrate(Connection& connection, const std::vector<Migration>& migrations, const FreshSchema* fresh) {
  validate(migrations);
  int current = current_version(connection);
  if (current == 0 && fresh != nullptr && !migrations.empty() && fresh->version == migrations.back().version) {
    // A new file gets the schema the steps lead to in one transaction: the
    // steps one by one make SQLite read and check its whole schema again at
    // each change, most of a new project's first open. Under the write lock,
    // the file is looked at again: another connection may have made it.
    Transaction transaction(connection);
    const bool empty = connection.db().execAndGet("SELECT count(*) FROM sqlite_schema").getInt() == 0;
    if (current_version(connection) == 0 && empty) {
      try {
        apply_statements(connection, fresh->statements);
        connection.exec("PRAGMA user_version = " + std::to_string(fresh->version));
      } catch (const SQLite::Exception& e) {
        throw MigrationError("making schema version " + std::to_string(fresh->version) + " failed: " + e.what(),
                             std::current_exception());
      }
      transaction.commit();
      logs::logger("ks_core.storage.migrations")->info("made schema version {} at once", fresh->version);
      return fresh->version;
    }
    transaction.commit();
    current = current_version(connection);
  }
  return run_steps(connection, migrations, current, true);
}

}  // namespace ks_core::storage
