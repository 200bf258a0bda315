#include "ks_core/storage/core_db.hpp"

#include <array>
#include <string>
#include <utility>

#include "ks_core/isotime.hpp"

namespace ks_core::storage::core_db {

namespace {

using Statements = std::vector<std::string>;

// The cascades work because set_pragmas turns foreign_keys on for the connection; without it,
// deleting a project would leave its sources, settings and journal rows behind. A source is keyed
// by its position, so one project may list the same value twice. A journal row may have no
// project, and such a row outlives them all.
const Statements V1_STATEMENTS = {
    "CREATE TABLE project (id TEXT PRIMARY KEY, name TEXT NOT NULL, destination TEXT NOT NULL, plugin_id TEXT, "
    "schedule TEXT, created_at TEXT NOT NULL)",
    "CREATE TABLE project_source (project_id TEXT NOT NULL REFERENCES project(id) ON DELETE CASCADE, "
    "position INTEGER NOT NULL, value TEXT NOT NULL, PRIMARY KEY (project_id, position))",
    "CREATE INDEX project_source_value ON project_source (value)",
    "CREATE TABLE project_settings (project_id TEXT NOT NULL REFERENCES project(id) ON DELETE CASCADE, "
    "plugin_id TEXT NOT NULL, settings TEXT NOT NULL DEFAULT '{}', PRIMARY KEY (project_id, plugin_id))",
    "CREATE TABLE plugin (id TEXT PRIMARY KEY, version TEXT NOT NULL, source TEXT, installed_at TEXT NOT NULL)",
    "CREATE TABLE core_journal (id INTEGER PRIMARY KEY AUTOINCREMENT, at TEXT NOT NULL, "
    "project_id TEXT REFERENCES project(id) ON DELETE CASCADE, key TEXT NOT NULL, params TEXT NOT NULL DEFAULT '{}')",
    "CREATE INDEX core_journal_at ON core_journal (at)",
};

// TRIGGER is an SQL keyword, hence the quotes around that column's name.
const Statements V2_STATEMENTS = {
    "CREATE TABLE run (id TEXT PRIMARY KEY, project_id TEXT NOT NULL REFERENCES project(id) ON DELETE CASCADE, "
    "plugin_id TEXT, \"trigger\" TEXT NOT NULL, resumed INTEGER NOT NULL DEFAULT 0, started_at TEXT NOT NULL, "
    "finished_at TEXT, result TEXT, error_key TEXT, params TEXT NOT NULL DEFAULT '{}')",
    "CREATE INDEX run_project ON run (project_id, started_at)",
};

const Statements V3_STATEMENTS = {
    "CREATE TABLE setting (owner TEXT NOT NULL, key TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY (owner, key))",
};

// A column added without a default reads NULL in the rows already there, which keeps "not known"
// apart from a recorded 0. Steps 5, 7 and 20 rely on the same.
const Statements V4_STATEMENTS = {"ALTER TABLE run ADD COLUMN resumable INTEGER"};

const Statements V5_STATEMENTS = {"ALTER TABLE project ADD COLUMN destination_created INTEGER"};

// There is no reference to project here, since the record must outlive the row it was made from.
// Sources and settings are held as text in the record itself, because the project's own rows in
// those tables go by cascade.
const Statements V6_STATEMENTS = {
    "CREATE TABLE deleted_project (id TEXT PRIMARY KEY, name TEXT NOT NULL, destination TEXT NOT NULL, "
    "plugin_id TEXT, sources TEXT NOT NULL, settings TEXT NOT NULL, schedule TEXT, files_removed INTEGER NOT NULL, "
    "deleted_at TEXT NOT NULL)",
    "CREATE INDEX deleted_project_at ON deleted_project (deleted_at)",
};

const Statements V7_STATEMENTS = {
    "ALTER TABLE project ADD COLUMN files_count INTEGER",
    "ALTER TABLE project ADD COLUMN files_size INTEGER",
};

// The key allows a tag once per project. The project's tag rows go with it, so the trash record
// gets a column of its own for them.
const Statements V8_STATEMENTS = {
    "CREATE TABLE project_tag (project_id TEXT NOT NULL REFERENCES project(id) ON DELETE CASCADE, "
    "tag TEXT NOT NULL, PRIMARY KEY (project_id, tag))",
    "ALTER TABLE deleted_project ADD COLUMN tags TEXT",
};

const Statements V9_STATEMENTS = {
    "CREATE TABLE project_section_settings (project_id TEXT NOT NULL REFERENCES project(id) ON DELETE CASCADE, "
    "plugin_id TEXT NOT NULL, section_id TEXT NOT NULL, settings TEXT NOT NULL DEFAULT '{}', "
    "PRIMARY KEY (project_id, plugin_id, section_id))",
    "ALTER TABLE deleted_project ADD COLUMN section_settings TEXT",
};

const Statements V10_STATEMENTS = {
    "CREATE TABLE remembered_answer (plugin_id TEXT NOT NULL, section_id TEXT NOT NULL, "
    "settings TEXT NOT NULL DEFAULT '{}', secrets TEXT NOT NULL DEFAULT '[]', PRIMARY KEY (plugin_id, section_id))",
};

const Statements V11_STATEMENTS = {
    "ALTER TABLE project ADD COLUMN description TEXT",
    "ALTER TABLE deleted_project ADD COLUMN description TEXT",
};

const Statements V12_STATEMENTS = {
    "CREATE TABLE domain_choice (host TEXT PRIMARY KEY, plugin_id TEXT NOT NULL, settings TEXT NOT NULL DEFAULT '{}', "
    "section_settings TEXT NOT NULL DEFAULT '{}')",
};

// The CHECK together with the primary key holds this table to a single row, which v13 inserts.
const Statements V13_STATEMENTS = {
    "CREATE TABLE lifetime (id INTEGER PRIMARY KEY CHECK (id = 1), installed_at TEXT NOT NULL, "
    "files_downloaded INTEGER NOT NULL DEFAULT 0, bytes_downloaded INTEGER NOT NULL DEFAULT 0)",
};

const Statements V15_STATEMENTS = {
    "CREATE TABLE remembered_setting (plugin_id TEXT PRIMARY KEY, settings TEXT NOT NULL DEFAULT '{}')",
};

// The single agent_state row is inserted with its table, so that later writes can be plain
// updates; step 17 already counts on finding id 1.
const Statements V16_STATEMENTS = {
    "CREATE TABLE agent_activity (seq INTEGER PRIMARY KEY AUTOINCREMENT, at TEXT NOT NULL, "
    "client TEXT NOT NULL DEFAULT '', plugin TEXT, tool TEXT NOT NULL, outcome TEXT NOT NULL, code TEXT, "
    "line_key TEXT NOT NULL, line_params TEXT NOT NULL DEFAULT '{}', site TEXT, off_site INTEGER NOT NULL DEFAULT 0, "
    "page TEXT, ask TEXT)",
    "CREATE TABLE agent_state (id INTEGER PRIMARY KEY CHECK (id = 1), stopped INTEGER NOT NULL DEFAULT 0, "
    "connected_at TEXT)",
    "INSERT INTO agent_state (id) VALUES (1)",
};

// Both subqueries pick the same row, the newest call that names a client. If seq 8 has client 'a'
// and seq 9 has an empty one, both values come from seq 8; with no named client at all, both stay
// NULL.
const Statements V17_STATEMENTS = {
    "ALTER TABLE agent_state ADD COLUMN last_client TEXT",
    "ALTER TABLE agent_state ADD COLUMN last_call_at TEXT",
    "UPDATE agent_state SET "
    "last_client = (SELECT client FROM agent_activity WHERE client <> '' ORDER BY seq DESC LIMIT 1), "
    "last_call_at = (SELECT at FROM agent_activity WHERE client <> '' ORDER BY seq DESC LIMIT 1) "
    "WHERE id = 1",
};

// The CHECK splits the rows in two kinds: a root has a role and no parent, anything else has a
// parent and no role. A row with both fails (0 = 1), and so does one with neither (1 = 0). UNIQUE
// on role still lets many rows have none, as SQLite counts NULLs as distinct. Deleting a folder
// takes its whole subtree by cascade.
const Statements V18_STATEMENTS = {
    "CREATE TABLE bookmark (id INTEGER PRIMARY KEY, parent INTEGER REFERENCES bookmark(id) ON DELETE CASCADE, "
    "role TEXT UNIQUE, title TEXT NOT NULL DEFAULT '', url TEXT, position INTEGER NOT NULL DEFAULT 0, "
    "added TEXT NOT NULL, CHECK ((parent IS NULL) = (role IS NOT NULL)))",
    "CREATE INDEX bookmark_by_parent ON bookmark (parent, position)",
    "CREATE TABLE bookmark_icon (site TEXT PRIMARY KEY, type TEXT NOT NULL, data BLOB NOT NULL, "
    "fetched TEXT NOT NULL)",
};

// With the default of 1, projects that were there before this step count as seen. An insert that
// leaves the column out gets 1 too, so an unseen project has to be written with 0.
const Statements V19_STATEMENTS = {"ALTER TABLE project ADD COLUMN seen INTEGER NOT NULL DEFAULT 1"};

const Statements V20_STATEMENTS = {"ALTER TABLE run ADD COLUMN stranded INTEGER"};

const Statements V21_STATEMENTS = {"ALTER TABLE deleted_project ADD COLUMN resume_entries TEXT"};

// Old id, new id: written into the step so it stays what it was when it ran.
const std::array<std::pair<const char*, const char*>, 2> V14_RENAMED = {{
    {"yt-dlp", "video-downloader"},
    {"gallery-dl", "gallery-downloader"},
}};

// The tables that have a plugin_id column by step 13. remembered_setting is made in step 15 and so
// cannot be named here; plugin and setting hold the id under other columns, and v14 updates them
// apart.
const std::array<const char*, 7> V14_PLUGIN_TABLES = {
    "project", "project_settings", "project_section_settings", "remembered_answer", "domain_choice", "run",
    "deleted_project",
};

const std::array<std::pair<const char*, const char*>, 14> V18_SHORTCUTS = {{
    {"Google Images", "https://images.google.com/"},
    {"YouTube", "https://www.youtube.com/"},
    {"YouTube Music", "https://music.youtube.com/"},
    {"Instagram", "https://www.instagram.com/"},
    {"Pinterest", "https://www.pinterest.com/"},
    {"Reddit", "https://www.reddit.com/"},
    {"X", "https://x.com/"},
    {"Flickr", "https://www.flickr.com/"},
    {"DeviantArt", "https://www.deviantart.com/"},
    {"TikTok", "https://www.tiktok.com/"},
    {"Imgur", "https://imgur.com/"},
    {"Unsplash", "https://unsplash.com/"},
    {"Pexels", "https://www.pexels.com/"},
    {"Vimeo", "https://vimeo.com/"},
}};

// The lambda keeps a reference to the list, not a copy, so `statements` must outlive the returned
// step. The constants above do; a temporary list would be gone before the step ran.
Migration statements_step(int version, std::string description, const Statements& statements) {
  return Migration{version, std::move(description),
                   [&statements](Connection& connection) { apply_statements(connection, statements); }};
}

// Dates the installation from its oldest project, or from now when there is none, and starts both
// totals at 0 through the column defaults.
void v13(Connection& connection) {
  apply_statements(connection, V13_STATEMENTS);
  auto oldest = connection.prepare("SELECT MIN(created_at) FROM project");
  std::string installed_at;
  // MIN over an empty table still returns one row, holding NULL, so it is the NULL test that tells
  // there are no projects.
  if (oldest.executeStep() && !oldest.getColumn(0).isNull()) installed_at = oldest.getColumn(0).getString();
  if (installed_at.empty()) installed_at = isotime::now_utc(false);
  auto insert = connection.prepare("INSERT INTO lifetime (id, installed_at) VALUES (1, ?)");
  insert.bind(1, installed_at);
  insert.exec();
}

void v14(Connection& connection) {
  for (const auto& [old_id, new_id] : V14_RENAMED) {
    for (const char* table : V14_PLUGIN_TABLES) {
      // SQLite binds values, not table names, so the name is joined into the text; it comes from
      // the constant list alone.
      auto update = connection.prepare(std::string("UPDATE ") + table + " SET plugin_id = ? WHERE plugin_id = ?");
      update.bind(1, new_id);
      update.bind(2, old_id);
      update.exec();
    }
    auto plugin = connection.prepare("UPDATE plugin SET id = ? WHERE id = ?");
    plugin.bind(1, new_id);
    plugin.bind(2, old_id);
    plugin.exec();
    // Owners of this kind carry a prefix: 'plugin:yt-dlp' becomes 'plugin:video-downloader'. The
    // whole text is compared, so other owners stay as they are.
    auto owner = connection.prepare("UPDATE setting SET owner = ? WHERE owner = ?");
    owner.bind(1, std::string("plugin:") + new_id);
    owner.bind(2, std::string("plugin:") + old_id);
    owner.exec();
  }
}

void v18(Connection& connection) {
  apply_statements(connection, V18_STATEMENTS);
  const std::string added = isotime::now_utc(true);
  auto root = connection.prepare("INSERT INTO bookmark (role, added) VALUES ('shortcuts', ?)");
  root.bind(1, added);
  root.exec();
  // Read before the links are inserted, as each insert replaces it. The id column is the rowid, so
  // this is the parent the links need.
  const long long root_id = connection.db().getLastInsertRowid();
  auto link = connection.prepare("INSERT INTO bookmark (parent, title, url, position, added) VALUES (?, ?, ?, ?, ?)");
  int position = 0;
  for (const auto& [title, url] : V18_SHORTCUTS) {
    link.bind(1, static_cast<int64_t>(root_id));
    link.bind(2, title);
    link.bind(3, url);
    // Numbers the links in list order, from 0 for the first of the 14 to 13 for the last.
    link.bind(4, position++);
    link.bind(5, added);
    link.exec();
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the next
    // round depends on this.
    link.reset();
  }
}

}  // namespace

// Built once, on the first call, and kept for the life of the program, so the reference stays
// valid. A schema change goes at the end under the next number.
const std::vector<Migration>& MIGRATIONS() {
  static const std::vector<Migration> steps = {
      statements_step(1, "core schema: projects, sources, settings, plugins, journal", V1_STATEMENTS),
      statements_step(2, "run history", V2_STATEMENTS),
      statements_step(3, "global settings", V3_STATEMENTS),
      statements_step(4, "what a run left to continue from", V4_STATEMENTS),
      statements_step(5, "whether the destination folder was created by the project", V5_STATEMENTS),
      statements_step(6, "the trash: what a deleted project can be recreated from", V6_STATEMENTS),
      statements_step(7, "how many files a project holds and how big they are", V7_STATEMENTS),
      statements_step(8, "tags a person put on a project, and the trash carrying them", V8_STATEMENTS),
      statements_step(9, "answers to what a plugin asked about this project's address", V9_STATEMENTS),
      statements_step(10, "the last answers given, to start the next project from", V10_STATEMENTS),
      statements_step(11, "text a person keeps with the project, and the plugin's first draft of it", V11_STATEMENTS),
      statements_step(12, "what was last chosen for a site, replayed by one press in the wizard", V12_STATEMENTS),
      Migration{13, "what this installation has downloaded in total, added up as runs end", &v13},
      Migration{14, "two plugins took ids of their own, and every row naming them follows", &v14},
      statements_step(15, "the last choices among a plugin's own settings, to start the next project from",
                      V15_STATEMENTS),
      statements_step(16, "what an AI agent did, and whether the person stopped it", V16_STATEMENTS),
      statements_step(17, "which AI app called last, and when", V17_STATEMENTS),
      Migration{18, "the browser's bookmarks, and the shortcuts its empty tab starts with", &v18},
      statements_step(19, "whether the person has opened a project yet", V19_STATEMENTS),
      statements_step(20, "the rows a killed core left in flight, kept until a run has told them", V20_STATEMENTS),
      statements_step(21, "what a deleted project's partial files need to be continued after a restore",
                      V21_STATEMENTS),
  };
  return steps;
}

// Gives no fresh schema, so a new file is built by the steps themselves. The connection belongs to
// the calling thread. A ConnectionAside on this file expects it migrated, so this comes first.
Connection open_core_db(const std::filesystem::path& install_dir) {
  return open_database(install_dir / CORE_DB_NAME, MIGRATIONS());
}

namespace {

// Every column a protected text may be written to, and what dropping one
// that no key opens leaves: the row gone, or the column an empty object
// where the row holds more than the text (a trash record, the list of a
// section's secret keys).
struct SealedColumn {
  const char* table;
  const char* column;
  bool row_goes;
};
// Both functions below see just what is listed here: a further column that may hold sealed text
// needs its own entry. The trash has two, as each of its columns is emptied by itself.
constexpr SealedColumn SEALED_COLUMNS[] = {
    {"project_settings", "settings", true},       {"project_section_settings", "settings", true},
    {"remembered_answer", "settings", false},     {"deleted_project", "settings", false},
    {"deleted_project", "section_settings", false}, {"setting", "value", true},
};

// The prefix is the sealed form's own; GLOB compares bytes, so the case counts.
std::string where_sealed(const SealedColumn& sealed) {
  // The pattern is anchored at the start: 'ksbox1:abc' matches, while '{}' or a text with the
  // prefix further in does not. NULL does not match either, so a trash record without section
  // settings keeps its NULL.
  return std::string(" WHERE ") + sealed.column + " GLOB 'ksbox1:*'";
}

}  // namespace

// Stops at the first sealed value found. It only reads, so it also works on a connection kept to
// reads.
bool holds_sealed_values(Connection& db) {
  for (const SealedColumn& sealed : SEALED_COLUMNS) {
    SQLite::Statement found = db.prepare(std::string("SELECT 1 FROM ") + sealed.table + where_sealed(sealed) +
                                         " LIMIT 1");
    if (found.executeStep()) return true;
  }
  return false;
}

// Clears all the listed columns in one transaction, so a failure part way rolls everything back.
// The Transaction throws on a connection kept to reads, and its BEGIN fails if one is already open
// on `db`. A second call finds nothing and returns 0, since '{}' no longer matches.
std::size_t drop_sealed_values(Connection& db) {
  Transaction write(db);
  std::size_t dropped = 0;
  for (const SealedColumn& sealed : SEALED_COLUMNS) {
    const std::string table(sealed.table);
    SQLite::Statement statement =
        db.prepare(sealed.row_goes ? "DELETE FROM " + table + where_sealed(sealed)
                                   : "UPDATE " + table + " SET " + sealed.column + " = '{}'" + where_sealed(sealed));
    // Counts changed rows per statement, so a trash record with both columns sealed adds 2.
    dropped += static_cast<std::size_t>(statement.exec());
  }
  write.commit();
  return dropped;
}

}  // namespace ks_core::storage::core_db
