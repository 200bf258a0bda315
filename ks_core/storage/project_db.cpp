/*
 * Builds a project's SQLite database from sixteen numbered steps and translates item states to and
 * from the words stored in it. Opening a project passes the step list and, if one could be made, a
 * schema computed once per process by running the same steps on an empty in-memory database. Most
 * steps are fixed lists of SQL texts; those that must build JSON, file names into categories or
 * swap ids are functions. The steps depend on their order, as later ones rename, drop or read what
 * earlier ones made. The state words are also part of the SQL, so the schema and the stored rows
 * rely on their spelling.
 */
#include "ks_core/storage/project_db.hpp"

#include <string>
#include <utility>

#include "ks_sdk/categories.hpp"
#include "ks_sdk/pytext.hpp"
#include "ks_sdk/json.hpp"

namespace ks_core::storage::project_db {

namespace {

using Statements = std::vector<std::string>;

// The default state is spelled through word(), so an item inserted without a state starts as
// 'pending'. With foreign keys enforced, deleting a group also deletes its child groups, while its
// items stay and get a NULL group_id.
const Statements& v1_statements() {
  static const Statements statements = {
      "CREATE TABLE item_group (id TEXT PRIMARY KEY, parent_id TEXT REFERENCES item_group(id) ON DELETE CASCADE, "
      "name TEXT NOT NULL, plugin_id TEXT NOT NULL)",
      "CREATE TABLE item (key TEXT PRIMARY KEY, plugin_id TEXT NOT NULL, url TEXT, referer TEXT, cookies TEXT, "
      "name_hint TEXT, size_hint INTEGER, mime_hint TEXT, "
      "group_id TEXT REFERENCES item_group(id) ON DELETE SET NULL, position INTEGER, source_ref TEXT, "
      "state TEXT NOT NULL DEFAULT '" +
          std::string(word(ItemState::PENDING)) +
          "', path TEXT, part_path TEXT, validator TEXT, resume_impossible INTEGER NOT NULL DEFAULT 0, "
          "size INTEGER, created_at TEXT NOT NULL, updated_at TEXT NOT NULL)",
      "CREATE INDEX item_state ON item (state)",
      "CREATE INDEX item_group_position ON item (group_id, position)",
      "CREATE INDEX item_path ON item (path)",
      "CREATE TABLE journal (id INTEGER PRIMARY KEY AUTOINCREMENT, at TEXT NOT NULL, category TEXT, "
      "key TEXT NOT NULL, params TEXT NOT NULL DEFAULT '{}')",
      "CREATE INDEX journal_at ON journal (at)",
  };
  return statements;
}

// The new index leads with plugin_id, so it serves lookups by plugin, with or without a state.
// After this step no index starts with state.
const Statements V4_STATEMENTS = {
    "CREATE INDEX item_plugin_state ON item (plugin_id, state)",
    "DROP INDEX item_state",
};

// Existing items are numbered by created_at, with rowid settling ties so that no number repeats.
// Rows 1, 2 and 3 created at 10:00, 10:00 and 09:00 get seq 2, 3 and 1. The unique index still
// accepts any number of rows whose seq is NULL.
const Statements V5_STATEMENTS = {
    "ALTER TABLE item ADD COLUMN seq INTEGER",
    "ALTER TABLE item ADD COLUMN seen_at TEXT",
    "ALTER TABLE item ADD COLUMN favorite INTEGER NOT NULL DEFAULT 0",
    "UPDATE item SET seq = numbered.n FROM "
    "(SELECT key, ROW_NUMBER() OVER (ORDER BY created_at, rowid) AS n FROM item) AS numbered "
    "WHERE item.key = numbered.key",
    "CREATE UNIQUE INDEX item_seq ON item (seq)",
};

const Statements V6_STATEMENTS = {
    "ALTER TABLE item ADD COLUMN thumb_at TEXT",
    "ALTER TABLE item ADD COLUMN thumb_failed_at TEXT",
};

// Only items in the done state get a number; the others keep NULL, which the unique index allows
// many times. updated_at stands in for the landing time: done rows updated at 09:00 and 08:00 get
// 2 and 1, and a failed row gets none.
const Statements& v7_statements() {
  static const Statements statements = {
      "ALTER TABLE item ADD COLUMN landed_seq INTEGER",
      "UPDATE item SET landed_seq = numbered.n FROM "
      "(SELECT key, ROW_NUMBER() OVER (ORDER BY updated_at, rowid) AS n FROM item WHERE state = '" +
          std::string(word(ItemState::DONE)) +
          "') AS numbered WHERE item.key = numbered.key",
      "CREATE UNIQUE INDEX item_landed_seq ON item (landed_seq)",
  };
  return statements;
}

const Statements V8_STATEMENTS = {"ALTER TABLE item ADD COLUMN source_page TEXT"};

// The kind column made here is called category from step 10 on, so SQL in later steps must use the
// new name. An item_meta row goes with its item when foreign keys are enforced.
const Statements V9_STATEMENTS = {
    "ALTER TABLE item ADD COLUMN kind TEXT",
    "ALTER TABLE item ADD COLUMN width INTEGER",
    "ALTER TABLE item ADD COLUMN height INTEGER",
    "ALTER TABLE item ADD COLUMN duration INTEGER",
    "ALTER TABLE item ADD COLUMN published_at TEXT",
    "CREATE TABLE item_meta (key TEXT PRIMARY KEY REFERENCES item(key) ON DELETE CASCADE, fields TEXT NOT NULL, "
    "dropped INTEGER NOT NULL DEFAULT 0)",
};

const Statements V10_STATEMENTS = {"ALTER TABLE item RENAME COLUMN kind TO category"};
// SQLite adds a NOT NULL column to a table only with a default that is not NULL; existing rows
// then read 0.
const Statements V12_STATEMENTS = {"ALTER TABLE item ADD COLUMN outside INTEGER NOT NULL DEFAULT 0"};
const Statements V13_STATEMENTS = {"ALTER TABLE item ADD COLUMN description TEXT"};

// What the project's last run has landed, written with each of its
// batches: the next start adds it to the lifetime totals of a run the core
// never saw end.
const Statements V16_STATEMENTS = {
    "CREATE TABLE run_tally (run_id TEXT PRIMARY KEY, files INTEGER NOT NULL DEFAULT 0, "
    "bytes INTEGER NOT NULL DEFAULT 0)",
};

// Each pair is the old id, then the new one. No new id is also an old one, so the order of the
// pairs does not matter.
const std::array<std::pair<const char*, const char*>, 2> V15_RENAMED = {{
    {"yt-dlp", "video-downloader"},
    {"gallery-dl", "gallery-downloader"},
}};
const std::array<const char*, 2> V15_PLUGIN_TABLES = {"item", "item_group"};

// Stored text is not guaranteed to be UTF-8; a payload must still be
// written, so bytes that are not UTF-8 become U+FFFD.
std::string valid_utf8(const std::string& text) { return ks_sdk::pytext::to_valid_utf8(text); }

// A NULL column would come back as empty text, so callers test isNull() first where the difference
// counts.
std::string text_of(const SQLite::Column& column) { return valid_utf8(column.getString()); }

// Moves referer and cookies into one JSON payload. The new column must exist before the UPDATE is
// prepared, and the old ones can go only after they have been read. Rows where both are NULL keep
// a NULL transport.
void v2(Connection& connection) {
  apply_statements(connection, {"ALTER TABLE item ADD COLUMN transport TEXT"});
  std::vector<std::pair<std::string, std::string>> payloads;
  {
    // Everything is collected before the first write, and the inner block ends the reading
    // statement, so the table is not changed while it is being walked.
    auto rows = connection.prepare(
        "SELECT key, referer, cookies FROM item WHERE referer IS NOT NULL OR cookies IS NOT NULL");
    while (rows.executeStep()) {
      ks_sdk::Json headers = ks_sdk::Json::object();
      const auto referer = rows.getColumn("referer");
      // Empty text counts as no header. A row with referer 'r' and cookies '' gets a headers
      // object holding only referer; a row with '' and NULL still gets a payload, with empty
      // headers.
      if (!referer.isNull() && !referer.getString().empty()) headers["referer"] = text_of(referer);
      const auto cookies = rows.getColumn("cookies");
      if (!cookies.isNull() && !cookies.getString().empty()) headers["cookie"] = text_of(cookies);
      ks_sdk::Json payload = ks_sdk::Json::object();
      payload["headers"] = std::move(headers);
      // The key is kept byte for byte, without the UTF-8 repair the values get; a repaired key
      // would no longer match its row in the UPDATE.
      payloads.emplace_back(rows.getColumn("key").getString(), ks_sdk::write_json_python(payload));
    }
  }
  auto update = connection.prepare("UPDATE item SET transport = ? WHERE key = ?");
  for (const auto& [key, payload] : payloads) {
    update.bind(1, payload);
    update.bind(2, key);
    update.exec();
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    update.reset();
  }
  apply_statements(connection, {"ALTER TABLE item DROP COLUMN referer", "ALTER TABLE item DROP COLUMN cookies"});
}

// Same course as v2. Validator 'abc' with flag 0 becomes validator 'abc', impossible false; a NULL
// validator with flag 1 becomes null and true. A row with a NULL validator and flag 0 keeps a NULL
// resume.
void v3(Connection& connection) {
  apply_statements(connection, {"ALTER TABLE item ADD COLUMN resume TEXT"});
  std::vector<std::pair<std::string, std::string>> payloads;
  {
    auto rows = connection.prepare(
        "SELECT key, validator, resume_impossible FROM item WHERE validator IS NOT NULL OR resume_impossible = 1");
    while (rows.executeStep()) {
      ks_sdk::Json payload = ks_sdk::Json::object();
      const auto validator = rows.getColumn("validator");
      payload["validator"] = validator.isNull() ? ks_sdk::Json(nullptr) : ks_sdk::Json(text_of(validator));
      payload["impossible"] = rows.getColumn("resume_impossible").getInt64() != 0;
      payloads.emplace_back(rows.getColumn("key").getString(), ks_sdk::write_json_python(payload));
    }
  }
  auto update = connection.prepare("UPDATE item SET resume = ? WHERE key = ?");
  for (const auto& [key, payload] : payloads) {
    update.bind(1, payload);
    update.bind(2, key);
    update.exec();
    update.reset();
  }
  apply_statements(connection,
                   {"ALTER TABLE item DROP COLUMN validator", "ALTER TABLE item DROP COLUMN resume_impossible"});
}

// Category worked out again from the stored path, for rows filed "other".
void recompute_categories(Connection& connection) {
  // Used by steps 11 and 14. Running it again is harmless, since a corrected row no longer matches
  // the query; rows whose name still gives "other" are left unwritten. A NULL category is not
  // matched either.
  const std::string other(ks_sdk::to_text(ks_sdk::FileCategory::other));
  std::vector<std::pair<std::string, std::string>> corrections;
  {
    auto rows = connection.prepare(
        "SELECT key, path FROM item WHERE category = ? AND path IS NOT NULL AND path <> ''");
    rows.bind(1, other);
    while (rows.executeStep()) {
      const auto found = ks_sdk::category_of_name(rows.getColumn("path").getString());
      if (found != ks_sdk::FileCategory::other)
        corrections.emplace_back(std::string(ks_sdk::to_text(found)), rows.getColumn("key").getString());
    }
  }
  auto update = connection.prepare("UPDATE item SET category = ? WHERE key = ?");
  for (const auto& [category, key] : corrections) {
    update.bind(1, category);
    update.bind(2, key);
    update.exec();
    update.reset();
  }
}

void v15(Connection& connection) {
  for (const auto& [old_id, new_id] : V15_RENAMED) {
    for (const char* table : V15_PLUGIN_TABLES) {
      // A table name cannot be bound as a parameter, so it is joined into the text; it comes only
      // from the constant list above.
      auto update = connection.prepare(std::string("UPDATE ") + table + " SET plugin_id = ? WHERE plugin_id = ?");
      update.bind(1, new_id);
      update.bind(2, old_id);
      update.exec();
    }
  }
}

// The step keeps a reference to the list, not a copy, so the list must live as long as the step:
// pass a namespace constant or a function's static, never a temporary.
Migration statements_step(int version, std::string description, const Statements& statements) {
  return Migration{version, std::move(description),
                   [&statements](Connection& connection) { apply_statements(connection, statements); }};
}

}  // namespace

std::string_view word(ItemState state) {
  switch (state) {
    case ItemState::PENDING: return "pending";
    case ItemState::ACTIVE: return "active";
    case ItemState::DONE: return "done";
    case ItemState::FAILED: return "failed";
    case ItemState::FILTERED: return "filtered";
    case ItemState::CANCELLED: return "cancelled";
    case ItemState::DISCARDED: return "discarded";
  }
  // Reached only by a value outside the enumeration, which therefore reads as pending.
  return "pending";
}

// Exact, case-sensitive match: "Done" gives nothing. The loop counts from 0 to DISCARDED, so the
// states must be numbered without gaps and DISCARDED must stay last, or a later state is never
// found.
std::optional<ItemState> item_state_from(std::string_view text) {
  for (int i = 0; i <= static_cast<int>(ItemState::DISCARDED); ++i) {
    const auto state = static_cast<ItemState>(i);
    if (word(state) == text) return state;
  }
  return std::nullopt;
}

bool is_terminal(ItemState state) {
  for (auto terminal : TERMINAL_STATES)
    if (terminal == state) return true;
  return false;
}

// Versions must run from 1 without gaps, or migrate() throws. A database at version 9 runs only
// steps 10 to 16, so an edit to a step never reaches databases already past it; a schema change
// belongs in a new step at the end.
const std::vector<Migration>& MIGRATIONS() {
  static const std::vector<Migration> steps = {
      statements_step(1, "project schema: registry, groups, journal", v1_statements()),
      Migration{2, "item: transport payload replaces referer and cookies", &v2},
      Migration{3, "item: resume payload replaces validator and resume_impossible", &v3},
      statements_step(4, "item: (plugin_id, state) index replaces the one on state alone", V4_STATEMENTS),
      statements_step(5, "item: arrival order plus the person's marks (seen, favorite)", V5_STATEMENTS),
      statements_step(6, "item: thumbnail state \u2014 generated at, failed at", V6_STATEMENTS),
      statements_step(7, "item: landing order, separate from the order files were announced in", v7_statements()),
      statements_step(8, "item: source_page \u2014 the page a file was found on", V8_STATEMENTS),
      statements_step(9, "item: what a file is \u2014 kind, pixels, duration, publication date, plugin metadata",
                      V9_STATEMENTS),
      statements_step(10, "item: kind becomes category, freeing the word for the record kind", V10_STATEMENTS),
      Migration{11, "item: category worked out again where a name was read as an address", &recompute_categories},
      statements_step(12, "item: outside \u2014 the file lives beyond what this project is about", V12_STATEMENTS),
      statements_step(13, "item: description \u2014 what the file has to say about itself", V13_STATEMENTS),
      Migration{14, "item: category repaired where the name gained its extension after _v11", &recompute_categories},
      Migration{15, "item: plugin_id follows the two plugins that took ids of their own", &v15},
      statements_step(16, "run_tally: what the last run landed, kept with its landings", V16_STATEMENTS),
  };
  return steps;
}

// Worked out on the first call and kept, including an empty result. That call runs the steps, so
// it must come after this file's namespace constants have been initialized.
const std::optional<FreshSchema>& fresh_schema() {
  static const std::optional<FreshSchema> made = make_fresh_schema(MIGRATIONS());
  return made;
}

Connection open_project_db(const std::filesystem::path& project_dir) {
  const auto& fresh = fresh_schema();
  // The pointer leads into the static above and stays valid after this call; null means there is
  // no ready-made schema to offer.
  return open_database(project_dir / PROJECT_DB_NAME, MIGRATIONS(), true, fresh ? &*fresh : nullptr);
}

}  // namespace ks_core::storage::project_db
