/*
 * Stores projects as SQLite rows with sealed settings, and turns them back into records. A read
 * has two stages: rows_of joins each project row with what children_of collected, still sealed,
 * and open_rows later opens the texts and lays them over the plugin's defaults, which declare has
 * attached. A write checks its input first, seals the settings, changes the rows and then tells
 * the listener. The methods that take a connection do the database part alone and announce
 * nothing; created, updated and deleted do that once the rows are written. A deletion takes the
 * row first and the project's folder after it.
 */
#include "ks_core/projects/repository.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "ks_core/background/json_aside.hpp"
#include "ks_core/foldername.hpp"
#include "ks_core/isotime.hpp"
#include "ks_core/logs.hpp"
#include "ks_core/settings/values.hpp"
#include "ks_core/sources/sources.hpp"
#include "ks_core/stop_points.hpp"
#include "ks_sdk/pytext.hpp"

namespace ks_core::projects {

namespace {

namespace pytext = ks_sdk::pytext;

// A project folder on its way out: the name is no project id, so nothing reads it as one.
constexpr std::string_view STAGING_PREFIX = ".removing-";

std::string text_of(SQLite::Statement& statement, const char* column) {
  return statement.getColumn(column).getString();
}

// Keeps NULL apart from an empty text: a description of "" comes back as a value, a NULL one as
// none.
std::optional<std::string> optional_text(SQLite::Statement& statement, const char* column) {
  const auto value = statement.getColumn(column);
  if (value.isNull()) return std::nullopt;
  return value.getString();
}

std::optional<std::int64_t> optional_int(SQLite::Statement& statement, const char* column) {
  const auto value = statement.getColumn(column);
  if (value.isNull()) return std::nullopt;
  return value.getInt64();
}

// Every stored settings text must hold a JSON object. Valid JSON of another kind, such as [1] or
// null, raises JsonError just as broken JSON does, so callers can index the result by field id
// without a test.
Json object_from(std::string_view text, std::string_view what) {
  Json value = ks_sdk::read_json(text);
  if (!value.is_object()) throw ks_sdk::JsonError(std::string(what) + " is not a JSON object", 0);
  return value;
}

// The bind call without a value binds NULL, so none is stored as NULL and not as an empty text.
void bind_optional(SQLite::Statement& statement, int index, const std::optional<std::string>& value) {
  if (value) statement.bind(index, *value);
  else statement.bind(index);
}

// Field id to field, for the fields of one plugin.
std::unordered_map<std::string, const ks_sdk::SettingField*> by_id(const Fields& fields) {
  // The index points into `fields` and copies nothing, so it may be used only while that list
  // lives and stays unchanged. Should two fields share an id, emplace keeps the first.
  std::unordered_map<std::string, const ks_sdk::SettingField*> index;
  for (const auto& field : fields) index.emplace(field.id, &field);
  return index;
}

// Two lower-case digits per byte, high half first: the byte 0xa7 gives "a7", so 8 bytes make 16
// characters.
std::string hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += DIGITS[bytes[i] >> 4];
    out += DIGITS[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace

// ---- helpers shared with the trash -----------------------------------------

std::string new_id() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("the system's random source failed");
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // the RFC's variant
  // The id is the first 8 bytes, 16 hex digits. The version bits set in byte 6 make the 13th digit
  // a 4, which leaves 60 random bits to tell ids apart. Nothing here looks for an id already in
  // use.
  return hex(bytes, 8);
}

std::string now_text() { return isotime::now_utc(); }

std::vector<std::string> clean_sources(const std::vector<std::string>& sources) {
  std::vector<std::string> out;
  for (const auto& source : sources) {
    std::string trimmed = pytext::strip(source);
    if (!trimmed.empty()) out.push_back(sources::with_scheme(trimmed));
  }
  return out;
}

std::string checked_name(std::string_view name) {
  std::string trimmed = pytext::strip(name);
  if (trimmed.empty()) throw ProjectError("a project needs a name");
  return trimmed;
}

std::vector<std::string> checked_sources(const std::vector<std::string>& sources) {
  std::vector<std::string> cleaned = clean_sources(sources);
  if (cleaned.empty()) throw ProjectError("a project needs at least one source");
  return cleaned;
}

// Null and absent both pass, as "nothing given". For sections each value must itself be an object:
// {"s": {"x": 1}} passes, {"s": 1} is refused. This runs before anything is sealed, because sealed
// text cannot be checked for its shape and a bad one would surface only at the next read.
void check_settings_shape(const Json* settings, const std::optional<Json>& sections) {
  if (settings != nullptr && !settings->is_null() && !settings->is_object())
    throw ProjectError("a project's settings must be a mapping of field ids to values");
  if (!sections || sections->is_null()) return;
  bool ok = sections->is_object();
  if (ok)
    for (const auto& [section, answers] : sections->items()) ok = ok && answers.is_object();
  if (!ok) throw ProjectError("a project's section answers must map section ids to mappings of answers");
}

// Returns the tags trimmed, without repeats and sorted: {" b", "a", "b "} becomes {"a", "b"}.
// Blank tags are skipped, while a single tag over the limit refuses the whole list, so a caller
// never stores part of what was asked.
std::vector<std::string> clean_tags(const std::vector<std::string>& tags) {
  std::set<std::string> kept;
  for (const auto& tag : tags) {
    std::string trimmed = pytext::strip(tag);
    if (trimmed.empty()) continue;
    if (pytext::length(trimmed) > MAX_TAG_LENGTH) {
      // The excerpt is cut on code points: a cut on bytes could split a character and leave
      // invalid UTF-8 in the message.
      const std::u32string points = pytext::to_utf32(trimmed);
      throw ProjectError("a tag may be at most " + std::to_string(MAX_TAG_LENGTH) + " characters: " +
                         pytext::repr(pytext::to_utf8(points.substr(0, 20))) + "\u2026");
    }
    kept.insert(std::move(trimmed));
  }
  return {kept.begin(), kept.end()};  // std::string orders by bytes, which is code-point order for UTF-8
}

// ---- construction ----------------------------------------------------------

ProjectRepository::ProjectRepository(storage::Connection& connection, const paths::CorePaths& paths,
                                     const storage::SecretBox& box, RepositoryHooks hooks)
    : db_(connection), paths_(paths), box_(box), hooks_(std::move(hooks)) {
  // Folders with the staging prefix are deletions that drop_folder began and whose tree was not
  // fully removed, for instance because the process ended first. The job captures the path by
  // value, since the background hook may run it after the constructor has returned. A projects
  // directory that does not exist yet sets `error`, and the sweep does nothing.
  const fs::path projects = paths_.projects_dir();
  auto sweep = [projects] {
    std::error_code error;
    for (fs::directory_iterator it(projects, error), end; !error && it != end; it.increment(error)) {
      if (it->path().filename().string().starts_with(STAGING_PREFIX)) {
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
      }
    }
  };
  if (hooks_.background) hooks_.background(std::move(sweep));
  else sweep();
}

std::string ProjectRepository::now() const { return hooks_.now ? hooks_.now() : now_text(); }

// Called after the rows are written, so a listener that throws cannot undo the change. Its
// exception is logged and swallowed; otherwise the caller would take a stored change for a failed
// one.
void ProjectRepository::announce(const std::string& project_id, const std::string& what) {
  if (!hooks_.on_changed) return;
  try {
    hooks_.on_changed(project_id, what);
  } catch (const std::exception& error) {
    logs::logger(LOGGER)->error("could not announce a change to project {}: {}", project_id, error.what());
  } catch (...) {
    logs::logger(LOGGER)->error("could not announce a change to project {}", project_id);
  }
}

// ---- destinations ----------------------------------------------------------

std::string ProjectRepository::store_destination(const fs::path& path) const {
  return paths::store_path(path, paths_.portable_root());
}

// Without a portable root the install directory serves as the base handed to load_path. Every
// destination read from the database passes through here, as every one written passes through
// store_destination, so the two must be changed together.
fs::path ProjectRepository::load_destination(std::string_view stored) const {
  return paths::load_path(stored, paths_.portable_root().value_or(paths_.install_dir()));
}

// ---- reading ---------------------------------------------------------------

struct ProjectRepository::Children {
  std::unordered_map<std::string, std::vector<std::string>> sources;
  std::unordered_map<std::string, std::vector<std::string>> tags;
  // Only the rows of the plugin each project names now.
  std::unordered_map<std::string, std::string> settings;
  std::unordered_map<std::string, std::vector<std::pair<std::string, std::string>>> sections;
};

// One project's child rows, or (for none) every project's in four statements,
// so that a listing costs the same per project at any size.
ProjectRepository::Children ProjectRepository::children_of(storage::Connection& db,
                                                           const std::optional<std::string>& project_id,
                                                           bool with_settings) const {
  // The id is bound as a parameter and not put into the SQL text, so `where` and `current` are
  // fixed strings. With `with_settings` false the two statements over sealed texts are left out,
  // which spares a caller that wants only sources and tags from loading them.
  Children children;
  const std::string where = project_id ? " WHERE project_id = ?" : "";
  auto bound = [&](const std::string& sql) {
    SQLite::Statement statement = db.prepare(sql);
    if (project_id) statement.bind(1, *project_id);
    return statement;
  };
  auto sources = bound("SELECT project_id, value FROM project_source" + where + " ORDER BY project_id, position");
  while (sources.executeStep()) children.sources[text_of(sources, "project_id")].push_back(text_of(sources, "value"));
  auto tags = bound("SELECT project_id, tag FROM project_tag" + where + " ORDER BY project_id, tag");
  while (tags.executeStep()) children.tags[text_of(tags, "project_id")].push_back(text_of(tags, "tag"));
  if (!with_settings) return children;
  const std::string current = project_id ? " WHERE s.project_id = ?" : "";
  // The join keeps only the row written for the plugin the project names now. Rows stored under a
  // plugin chosen earlier stay in the table unread, and show again if the project returns to that
  // plugin.
  auto settings = bound(
      "SELECT s.project_id, s.settings FROM project_settings s JOIN project p ON p.id = s.project_id AND "
      "p.plugin_id = s.plugin_id" +
      current);
  while (settings.executeStep()) children.settings[text_of(settings, "project_id")] = text_of(settings, "settings");
  auto sections = bound(
      "SELECT s.project_id, s.section_id, s.settings FROM project_section_settings s JOIN project p ON "
      "p.id = s.project_id AND p.plugin_id = s.plugin_id" +
      current + " ORDER BY s.project_id, s.section_id");
  while (sections.executeStep())
    children.sections[text_of(sections, "project_id")].emplace_back(text_of(sections, "section_id"),
                                                                    text_of(sections, "settings"));
  return children;
}

// None, with one warning naming the row, for a sealed text that does not
// open: a listing never fails because one key went missing, and the record
// says what it could not read.
std::optional<Json> ProjectRepository::opened(std::string_view stored, std::string_view column,
                                              const std::string& row_key) const {
  std::string plain;
  try {
    // Only SecretUnreadable becomes none. A text that opens but holds no JSON object still throws
    // from object_from below, because that is not a missing key.
    plain = box_.open(stored, column);
  } catch (const storage::SecretUnreadable& error) {
    logs::logger(LOGGER)->warn("a protected text cannot be opened and is left as it is: {} ({}): {}", column, row_key,
                               error.what());
    return std::nullopt;
  }
  return object_from(plain, column);
}

// What was written, exactly; SecretUnreadable (naming the row) when it cannot
// be opened, so no caller takes "nothing stored" for it.
Json ProjectRepository::opened_or_throw(std::string_view stored, std::string_view column,
                                        const std::string& row_key) const {
  try {
    // The column name given here has to be the one the text was sealed with: SETTINGS_COLUMN for
    // project settings, SECTIONS_COLUMN for section answers.
    return object_from(box_.open(stored, column), column);
  } catch (const storage::SecretUnreadable& error) {
    throw storage::SecretUnreadable(std::string(error.what()) + " (" + row_key + ")");
  }
}

// Fields whose default is null get no entry, so a missing key means "no default". Without a plugin
// or a schema hook the result is an empty object.
Json ProjectRepository::defaults_from(const std::optional<std::string>& plugin_id) {
  Json defaults = Json::object();
  if (!plugin_id || !hooks_.schemas) return defaults;
  for (const auto& field : hooks_.schemas(*plugin_id))
    if (!field.default_.is_null()) defaults[field.id] = field.default_;
  return defaults;
}

// Keeps the stored values the current fields can still hold. With fields "a" and "b", the stored
// {"a": null, "b": 3, "old": 1} becomes {"b": 3, "old": 1}, provided "b" can hold 3: the null
// goes, while "old", which no field declares, stays. With `fields` null there is nothing to judge
// by, and the stored object comes back whole.
Json ProjectRepository::carried(const std::optional<std::string>& plugin_id, const Json& stored,
                                const Fields* fields) const {
  if (!plugin_id || fields == nullptr) return stored;
  const auto index = by_id(*fields);
  Json kept = Json::object();
  for (const auto& [key, value] : stored.items()) {
    const auto found = index.find(key);
    // A stored null is never a value a field holds: the default shows instead.
    const bool holds =
        found == index.end() ||
        (!value.is_null() && (hooks_.representable ? hooks_.representable(*found->second, value)
                                                   : settings::representable(*found->second, value)));
    if (holds) kept[key] = value;
  }
  return kept;
}

// Turns project rows into records whose settings are still sealed text. `children` is taken by
// value so that each project can move its own lists out of it. A project missing from a map simply
// has none of those rows, and settings are attached only when the project names a plugin.
std::vector<ProjectRows> ProjectRepository::rows_of(SQLite::Statement& rows, Children children) const {
  std::vector<ProjectRows> out;
  while (rows.executeStep()) {
    ProjectRows read;
    ProjectFields& f = read.fields;
    f.id = text_of(rows, "id");
    f.name = text_of(rows, "name");
    f.destination = load_destination(text_of(rows, "destination"));
    f.plugin_id = optional_text(rows, "plugin_id");
    f.created_at = text_of(rows, "created_at");
    if (auto it = children.sources.find(f.id); it != children.sources.end()) f.sources = std::move(it->second);
    if (auto it = children.tags.find(f.id); it != children.tags.end()) f.tags = std::move(it->second);
    f.description = optional_text(rows, "description");
    if (f.plugin_id) {
      if (auto it = children.settings.find(f.id); it != children.settings.end()) read.settings = std::move(it->second);
      if (auto it = children.sections.find(f.id); it != children.sections.end()) read.sections = std::move(it->second);
    }
    read.schedule = optional_text(rows, "schedule");
    f.destination_created = optional_int(rows, "destination_created").value_or(0) != 0;
    f.files_count = optional_int(rows, "files_count");
    f.files_size = optional_int(rows, "files_size");
    f.seen = rows.getColumn("seen").getInt64() != 0;
    out.push_back(std::move(read));
  }
  return out;
}

// Attaches the plugin's fields to each row, so that open_rows can work later without calling the
// schema hook. Projects of the same plugin share one list through the shared pointer, which also
// keeps it alive for as long as a row holds it. `declared` stays null for a project without a
// plugin.
void ProjectRepository::declare(std::vector<ProjectRows>& rows) const {
  if (!hooks_.schemas) return;
  // One schema lookup per plugin per read: a changed schema still shows in the very next read.
  std::unordered_map<std::string, std::shared_ptr<const Fields>> schemas;
  for (auto& read : rows) {
    const auto& plugin_id = read.fields.plugin_id;
    if (!plugin_id) continue;
    auto cached = schemas.find(*plugin_id);
    if (cached == schemas.end())
      cached = schemas.emplace(*plugin_id, std::make_shared<const Fields>(hooks_.schemas(*plugin_id))).first;
    read.declared = cached->second;
  }
}

// Adds up the lengths of the sealed settings and section texts and compares the sum with the
// limit, the limit itself counting as wide. The check opens nothing, so it costs little even for a
// large record. The schedule is not counted.
bool wide_rows(const ProjectRows& rows) {
  std::size_t size = rows.settings ? rows.settings->size() : 0;
  for (const auto& [section, text] : rows.sections) size += text.size();
  return size >= background::JSON_ASIDE_FROM;
}

// Tries each sealed text and drops the plain text at once. Unlike opened() it logs nothing, and it
// stops at the first text that fails. It says nothing about the JSON inside, which is not parsed
// here. A project without a plugin has nothing to open and gives true.
bool ProjectRepository::opens(const ProjectRows& rows) const {
  if (!rows.fields.plugin_id) return true;
  const auto opens_text = [this](const std::string& text, std::string_view column) {
    try {
      box_.open(text, column);
      return true;
    } catch (const storage::SecretUnreadable&) {
      return false;
    }
  };
  if (rows.settings && !opens_text(*rows.settings, SETTINGS_COLUMN)) return false;
  for (const auto& [section, text] : rows.sections)
    if (!opens_text(text, SECTIONS_COLUMN)) return false;
  return true;
}

// Works on the given rows alone and runs no statement, so reading and opening can happen at
// different times. With the defaults {"depth": 2, "lang": "en"} and the stored {"depth": 5,
// "lang": null}, the settings become {"depth": 5, "lang": "en"}: carried drops the null and the
// default underneath shows.
Project ProjectRepository::open_rows(ProjectRows rows) const {
  ProjectFields f = std::move(rows.fields);
  if (f.plugin_id) {
    Json stored = Json::object();
    if (rows.settings) {
      auto read = opened(*rows.settings, SETTINGS_COLUMN, "project " + f.id + ", plugin " + *f.plugin_id);
      if (read) stored = std::move(*read);
      else f.settings_unreadable = true;
    }
    const Fields* fields = rows.declared.get();
    Json settings = Json::object();
    // Defaults are left out when the stored text did not open. Shown alone they would look like
    // the project's real settings, and saving them would replace the text that could not be read.
    if (fields != nullptr && !f.settings_unreadable)
      for (const auto& field : *fields)
        if (!field.default_.is_null()) settings[field.id] = field.default_;
    // A plugin that declares fields but no defaults must not take this way: its stored values
    // still have to pass through carried, which drops those a field can no longer hold.
    if (settings.empty() && (fields == nullptr || fields->empty())) {
      // Nothing to lay under or to drop: the stored object is the settings.
      settings = std::move(stored);
    } else {
      Json kept = carried(f.plugin_id, stored, fields);
      for (auto& [key, value] : kept.items()) settings[key] = std::move(value);
    }
    f.settings = std::move(settings);
    // Each section opens by itself, so one that fails is named in unreadable_sections and the
    // others still arrive. Sections get no defaults and no check against fields; they are shown as
    // stored.
    for (const auto& [section, text] : rows.sections) {
      auto read = opened(text, SECTIONS_COLUMN, "project " + f.id + ", plugin " + *f.plugin_id + ", section " + section);
      if (read) f.section_settings[section] = std::move(*read);
      else f.unreadable_sections.push_back(section);
    }
  }
  // An empty schedule text counts as no schedule, since the JSON reader is not asked to parse it.
  if (rows.schedule && !rows.schedule->empty()) f.schedule = ks_sdk::read_json(*rows.schedule);
  return Project(std::move(f));
}

// The id breaks ties between projects created at the same time, so the order is the same at each
// read. `declared` is not filled here: without a declare() afterwards, open_rows would show the
// stored values with no defaults beneath them.
std::vector<ProjectRows> ProjectRepository::list_rows(storage::Connection& connection) const {
  Children children = children_of(connection, std::nullopt);
  SQLite::Statement rows = connection.prepare("SELECT * FROM project ORDER BY created_at, id");
  return rows_of(rows, std::move(children));
}

// The statement is bound first but stepped inside rows_of, after children_of has run. No row means
// UnknownProject, so callers get exactly one record or an exception.
ProjectRows ProjectRepository::get_rows(storage::Connection& connection, const std::string& project_id) const {
  SQLite::Statement rows = connection.prepare("SELECT * FROM project WHERE id = ?");
  rows.bind(1, project_id);
  auto found = rows_of(rows, children_of(connection, project_id));
  if (found.empty()) throw UnknownProject(project_id);
  return std::move(found.front());
}

std::vector<ProjectRows> ProjectRepository::list_rows() {
  auto rows = list_rows(db_);
  declare(rows);
  return rows;
}

ProjectRows ProjectRepository::get_rows(const std::string& project_id) {
  std::vector<ProjectRows> rows;
  rows.push_back(get_rows(db_, project_id));
  declare(rows);
  return std::move(rows.front());
}

// Passes empty children, so just the project row is read. Sources, tags and settings in the result
// are empty whatever is stored, and must not be taken for the project's own.
ProjectFields ProjectRepository::head(const std::string& project_id) {
  SQLite::Statement rows = db_.prepare("SELECT * FROM project WHERE id = ?");
  rows.bind(1, project_id);
  auto found = rows_of(rows, Children{});
  if (found.empty()) throw UnknownProject(project_id);
  return std::move(found.front().fields);
}

std::vector<Project> ProjectRepository::list() {
  std::vector<Project> out;
  for (auto& read : list_rows()) out.push_back(open_rows(std::move(read)));
  return out;
}

Project ProjectRepository::get(const std::string& project_id) { return open_rows(get_rows(project_id)); }

// Sources and tags are real here, settings and section answers are not. Both are empty because
// they were not read, and readable() is true for the same reason, so neither tells whether
// something is stored or can be opened. The rows carry no `declared`, since nothing is laid out
// from it.
Project ProjectRepository::plain(const std::string& project_id) {
  SQLite::Statement rows = db_.prepare("SELECT * FROM project WHERE id = ?");
  rows.bind(1, project_id);
  auto found = rows_of(rows, children_of(db_, project_id, false));
  if (found.empty()) throw UnknownProject(project_id);
  ProjectRows& read = found.front();
  // Nothing stored is opened: no defaults are laid under what was not read.
  read.fields.settings = Json::object();
  read.fields.section_settings = Json::object();
  Project project(std::move(read.fields));
  return project;
}

// Compares exactly after taking off outer whitespace, so the value has to be spelled as it is
// stored, scheme included. DISTINCT lists a project once even if it holds the source twice.
std::vector<std::string> ProjectRepository::ids_with_source(storage::Connection& connection,
                                                            std::string_view value) const {
  SQLite::Statement ids = connection.prepare("SELECT DISTINCT project_id FROM project_source WHERE value = ?");
  ids.bind(1, pytext::strip(value));
  std::vector<std::string> found;
  while (ids.executeStep()) found.push_back(text_of(ids, "project_id"));
  return found;
}

std::vector<Project> ProjectRepository::with_source(std::string_view value) {
  // The ids are collected before any project is opened, so the search statement is finished when
  // get() starts its own reads.
  const std::vector<std::string> found = ids_with_source(db_, value);
  std::vector<Project> out;
  for (const auto& id : found) out.push_back(get(id));
  return out;
}

std::int64_t ProjectRepository::count() { return db_.db().execAndGet("SELECT COUNT(*) FROM project").getInt64(); }

std::vector<std::pair<std::string, fs::path>> ProjectRepository::destinations() {
  std::vector<std::pair<std::string, fs::path>> out;
  SQLite::Statement rows = db_.prepare("SELECT id, destination FROM project ORDER BY created_at, id");
  while (rows.executeStep()) out.emplace_back(text_of(rows, "id"), load_destination(text_of(rows, "destination")));
  return out;
}

fs::path ProjectRepository::project_dir(std::string_view project_id) const { return paths_.project_dir(project_id); }

Json ProjectRepository::stored_settings(const std::string& project_id) { return stored_settings(db_, project_id); }

Json ProjectRepository::stored_section_settings(const std::string& project_id) {
  return stored_section_settings(db_, project_id);
}

// Gives what was written, unlike get(): no defaults beneath and no values dropped. An empty object
// stands for "no row"; a row that cannot be opened throws, so the two cannot be confused.
Json ProjectRepository::stored_settings(storage::Connection& connection, const std::string& project_id) const {
  const auto stored = stored_settings_text(connection, project_id);
  return stored ? open_stored_settings(*stored, project_id) : Json::object();
}

// Returns the sealed text and the plugin it belongs to. If the project has no plugin, or does not
// exist, the subquery yields NULL, which equals nothing in SQL, so the result is none and not
// UnknownProject.
std::optional<StoredText> ProjectRepository::stored_settings_text(storage::Connection& connection,
                                                                  const std::string& project_id) const {
  SQLite::Statement row = connection.prepare(
      "SELECT settings, plugin_id FROM project_settings WHERE project_id = ? AND plugin_id = (SELECT plugin_id "
      "FROM project WHERE id = ?)");
  row.bind(1, project_id);
  row.bind(2, project_id);
  if (!row.executeStep()) return std::nullopt;
  return StoredText{text_of(row, "settings"), text_of(row, "plugin_id")};
}

// Touches no database, so the text can be read at one point and opened at another. The plugin id
// travels with the text because the error message names it.
Json ProjectRepository::open_stored_settings(const StoredText& stored, const std::string& project_id) const {
  return opened_or_throw(stored.text, SETTINGS_COLUMN, "project " + project_id + ", plugin " + stored.plugin_id);
}

// All or nothing: the first section that does not open throws and the ones already read are lost.
// open_rows, by contrast, returns the rest and lists the failed ones.
Json ProjectRepository::stored_section_settings(storage::Connection& connection,
                                                const std::string& project_id) const {
  SQLite::Statement rows = connection.prepare(
      "SELECT section_id, settings, plugin_id FROM project_section_settings WHERE project_id = ? AND plugin_id = "
      "(SELECT plugin_id FROM project WHERE id = ?) ORDER BY section_id");
  rows.bind(1, project_id);
  rows.bind(2, project_id);
  Json out = Json::object();
  while (rows.executeStep()) {
    const std::string section = text_of(rows, "section_id");
    out[section] = opened_or_throw(text_of(rows, "settings"), SECTIONS_COLUMN,
                                   "project " + project_id + ", plugin " + text_of(rows, "plugin_id") +
                                       ", section " + section);
  }
  return out;
}

// ---- writing ---------------------------------------------------------------

void ProjectRepository::write_sources(storage::Connection& db, const std::string& project_id, const std::vector<std::string>& sources) const {
  // Inserts only; write_change deletes the old rows first. The index is stored as the position,
  // counting from 0, because children_of sorts by it to give the sources back in the order they
  // were typed.
  SQLite::Statement insert = db.prepare("INSERT INTO project_source (project_id, position, value) VALUES (?,?,?)");
  for (std::size_t i = 0; i < sources.size(); ++i) {
    insert.bind(1, project_id);
    insert.bind(2, static_cast<std::int64_t>(i));
    insert.bind(3, sources[i]);
    insert.exec();
    // SQLite refuses to bind a statement that was stepped and not reset, so the next round depends
    // on this.
    insert.reset();
  }
}

// No position is stored for tags: they are read back sorted by the tag itself. As with sources,
// old rows must be gone before this runs for an existing project.
void ProjectRepository::write_tags(storage::Connection& db, const std::string& project_id, const std::vector<std::string>& tags) const {
  SQLite::Statement insert = db.prepare("INSERT INTO project_tag (project_id, tag) VALUES (?,?)");
  for (const auto& tag : tags) {
    insert.bind(1, project_id);
    insert.bind(2, tag);
    insert.exec();
    insert.reset();
  }
}

void ProjectRepository::write_sealed_settings(storage::Connection& db, const std::string& project_id, const std::string& plugin_id,
                                              const std::string& sealed) const {
  // Replaces the whole settings text of this project and plugin; there is no merging by field.
  // Rows the project has under other plugins are not touched.
  SQLite::Statement upsert = db.prepare(
      "INSERT INTO project_settings (project_id, plugin_id, settings) VALUES (?,?,?) "
      "ON CONFLICT(project_id, plugin_id) DO UPDATE SET settings = excluded.settings");
  upsert.bind(1, project_id);
  upsert.bind(2, plugin_id);
  // SQLite keeps a pointer to the text instead of a copy, which spares a second copy of a wide
  // one. `sealed` must therefore stay alive and unchanged until exec() has run, as the caller's
  // string does.
  upsert.bindNoCopy(3, sealed);
  upsert.exec();
}

// One sealed text per section, so that a section that cannot be opened later does not take the
// others with it. The values are not checked here; check_settings_shape is what makes sure they
// are objects.
SealedSections ProjectRepository::sealed_sections(const Json& sections) const {
  SealedSections out;
  for (const auto& [section, answers] : sections.items())
    out.emplace_back(section, box_.seal(ks_sdk::write_json(answers), SECTIONS_COLUMN));
  return out;
}

void ProjectRepository::write_section_settings(storage::Connection& db, const std::string& project_id, const std::string& plugin_id,
                                               const Json& sections) const {
  write_sealed_sections(db, project_id, plugin_id, sealed_sections(sections));
}

void ProjectRepository::write_sealed_sections(storage::Connection& db, const std::string& project_id,
                                              const std::string& plugin_id, const SealedSections& sealed) const {
  // Writes just the sections it is given. If "a" and "b" are stored and only "b" is passed, "a"
  // keeps its row, so leaving a section out does not clear it.
  SQLite::Statement upsert = db.prepare(
      "INSERT INTO project_section_settings (project_id, plugin_id, section_id, settings) VALUES (?,?,?,?) "
      "ON CONFLICT(project_id, plugin_id, section_id) DO UPDATE SET settings = excluded.settings");
  for (const auto& [section, text] : sealed) {
    upsert.bind(1, project_id);
    upsert.bind(2, plugin_id);
    upsert.bind(3, section);
    upsert.bind(4, text);
    upsert.exec();
    upsert.reset();
  }
}

namespace {

// Null and an empty object count as not given: write_new then stores no schedule, or no section
// rows.
bool filled(const std::optional<Json>& value) { return value && !value->is_null() && !value->empty(); }

}  // namespace

// Sealing is done before insert opens its transaction. A project with a plugin gets a settings row
// even when none were given, holding a sealed empty object. The record returned is read back, so
// it shows the plugin's defaults as a later get() would.
Project ProjectRepository::create(const NewProject& input) {
  const CheckedProject checked = check_new(input);
  std::string sealed;
  if (input.plugin_id) sealed = filled(input.settings) ? sealed_settings(*input.settings) : sealed_settings(Json::object());
  return get(insert(input, checked, sealed));
}

std::string ProjectRepository::sealed_settings(const Json& settings) const {
  // A null is written as an empty object, because object_from refuses anything else when the text
  // is read back.
  if (settings.is_null()) return box_.seal(ks_sdk::write_json(Json::object()), SETTINGS_COLUMN);
  return box_.seal(ks_sdk::write_json(settings), SETTINGS_COLUMN);
}

// Checks the input and works out all that insert needs, without writing a row or making a folder.
// A refusal therefore leaves nothing behind, and the returned id is not yet taken by any row.
CheckedProject ProjectRepository::check_new(const NewProject& input) {
  const std::string name = pytext::strip(input.name);
  if (name.empty()) throw ProjectError("a project needs a name");
  const std::vector<std::string> sources = clean_sources(input.sources);
  if (sources.empty()) throw ProjectError("a project needs at least one source");
  const std::vector<std::string> tags = clean_tags(input.tags.value_or(std::vector<std::string>{}));
  check_settings_shape(input.settings ? &*input.settings : nullptr, input.section_settings);
  // The system would read the path only up to its NUL: runs would fill, and
  // a deletion empty, a folder the person never named.
  if (input.destination && input.destination->native().find('\0') != std::string::npos)
    throw ProjectError("a destination cannot hold a NUL character");
  // Made before the destination, since the default folder's name is built from the project's name
  // and this id.
  const std::string id = new_id();

  fs::path destination;
  if (input.destination && !input.destination->empty()) {
    std::error_code error;
    // A relative path is settled against the working directory of this moment, so it does not
    // change its meaning when the process later runs from elsewhere.
    const fs::path given = fs::absolute(paths::expand_home(input.destination->string()), error);
    // Each name is held to the disk's limit, also below folders that are not
    // there yet: a run would only fail to make them.
    if (!error && paths::name_too_long(given)) error = std::make_error_code(std::errc::filename_too_long);
    // Resolves links and ".." in the part that exists, and does not ask that the rest exists: from
    // /srv, "new/../photos" becomes /srv/photos. The check on the core's own folders below needs
    // this form, or a link could lead into them under another name. Each step runs only if the one
    // before it left `error` clear.
    if (!error) destination = fs::weakly_canonical(given, error);
    if (error == std::errc::filename_too_long) throw ProjectError("the destination folder's name is too long");
    if (error) throw ProjectError("the destination cannot be resolved: " + error.message());
  } else {
    // Used when no destination was typed, an empty path counting as none. With subfolders off the
    // downloads folder itself is the destination, so several projects can share it.
    const fs::path downloads = hooks_.downloads ? hooks_.downloads() : paths_.downloads_dir();
    const bool own_folder = hooks_.subfolders ? hooks_.subfolders() : true;
    destination = own_folder ? downloads / foldername::folder_name_for(name, id) : downloads;
    // A name cut to its length in characters can still pass the disk's
    // limit in bytes (four-byte characters): refused as a typed one is.
    if (paths::name_too_long(destination)) throw ProjectError("the destination folder's name is too long");
  }
  // A download there could take the place of what the core keeps (its
  // database, its key, a plugin), and a deletion with its files remove it.
  if (const auto own = paths_.own_folder_holding(destination))
    throw ProjectError("a destination cannot be the core's own folder or lie inside it: " + own->string());
  // The destination is kept in its stored form from here on; load_destination turns it back into a
  // path when the row is read.
  return CheckedProject{.id = id,
                        .name = name,
                        .sources = sources,
                        .tags = tags,
                        .destination = store_destination(destination),
                        .created_at = now()};
}

// The listener is told only after the commit, so when it reads the project it finds it complete.
std::string ProjectRepository::insert(const NewProject& input, const CheckedProject& checked,
                                      const std::string& sealed_settings) {
  storage::Transaction transaction(db_);
  write_new(db_, input, checked, sealed_settings);
  transaction.commit();
  created(checked.id);
  return checked.id;
}

// Begins no transaction of its own: it writes several tables, so the caller must hold one or a
// failure midway would leave half a project. The project row goes first, as the other rows carry
// its id. Without a plugin, settings and section answers are not stored, since their rows are kept
// per plugin.
void ProjectRepository::write_new(storage::Connection& connection, const NewProject& input,
                                  const CheckedProject& checked, const std::string& sealed_settings,
                                  const SealedSections* sealed_sections) const {
  const std::string& id = checked.id;
  SQLite::Statement insert = connection.prepare(
      "INSERT INTO project (id, name, destination, plugin_id, schedule, created_at, seen) VALUES (?,?,?,?,?,?,?)");
  insert.bind(1, id);
  insert.bind(2, checked.name);
  insert.bind(3, checked.destination);
  bind_optional(insert, 4, input.plugin_id);
  bind_optional(insert, 5, filled(input.schedule) ? std::optional(ks_sdk::write_json(*input.schedule)) : std::nullopt);
  insert.bind(6, checked.created_at);
  insert.bind(7, input.seen ? 1 : 0);
  insert.exec();
  write_sources(connection, id, checked.sources);
  write_tags(connection, id, checked.tags);
  if (input.plugin_id) {
    write_sealed_settings(connection, id, *input.plugin_id, sealed_settings);
    // Sections already sealed take precedence, and input.section_settings is then ignored. Without
    // them the answers are sealed here, inside the caller's transaction.
    if (sealed_sections) write_sealed_sections(connection, id, *input.plugin_id, *sealed_sections);
    else if (filled(input.section_settings))
      write_section_settings(connection, id, *input.plugin_id, *input.section_settings);
  }
}

void ProjectRepository::created(const std::string& project_id) { announce(project_id, "created"); }

// ---- changing --------------------------------------------------------------

bool ProjectRepository::exists(const std::string& project_id) { return exists_in(db_, project_id); }

bool ProjectRepository::exists_in(storage::Connection& connection, const std::string& project_id) const {
  SQLite::Statement row = connection.prepare("SELECT 1 FROM project WHERE id = ?");
  row.bind(1, project_id);
  return row.executeStep();
}

// Each setter is one change written whole; an id of no project tells
// listeners nothing.
void ProjectRepository::rename(const std::string& project_id, std::string_view name) {
  // checked_name throws before the transaction opens. The change names a single member, and
  // write_change leaves everything not named as it is.
  write_change(db_, project_id, ProjectChange{.name = checked_name(name)});
  updated(project_id);
}

void ProjectRepository::set_sources(const std::string& project_id, const std::vector<std::string>& sources) {
  // Replaces the whole list. An empty one is refused, as it is at creation; set_tags, on the other
  // hand, accepts an empty list and so clears the tags.
  write_change(db_, project_id, ProjectChange{.sources = checked_sources(sources)});
  updated(project_id);
}

void ProjectRepository::set_tags(const std::string& project_id, const std::vector<std::string>& tags) {
  write_change(db_, project_id, ProjectChange{.tags = clean_tags(tags)});
  updated(project_id);
}

void ProjectRepository::set_description(const std::string& project_id,
                                        const std::optional<std::string>& description) {
  write_change(db_, project_id, ProjectChange{.description = description});
  updated(project_id);
}

// False covers three cases that are not told apart: a blank description, a project that already
// has one, and an id of no project. Listeners hear of it only when the text was written.
bool ProjectRepository::describe_if_unset(const std::string& project_id, std::string_view description) {
  if (!describe_if_unset_in(db_, project_id, description)) return false;
  announce(project_id, "updated");
  return true;
}

bool ProjectRepository::describe_if_unset_in(storage::Connection& connection, const std::string& project_id,
                                             std::string_view description) const {
  const std::string trimmed = pytext::strip(description);
  if (trimmed.empty()) return false;
  // The test for NULL is part of the update, so no other writer can set a description between a
  // check and the write. An empty text is not NULL and is left alone.
  SQLite::Statement update =
      connection.prepare("UPDATE project SET description = ? WHERE id = ? AND description IS NULL");
  update.bind(1, trimmed);
  update.bind(2, project_id);
  return update.exec() > 0;
}

void ProjectRepository::set_settings(const std::string& project_id, const std::optional<Json>& settings,
                                     const std::optional<Json>& sections) {
  // Only the plugin is read: the record itself may be too wide to open for this.
  SQLite::Statement row = db_.prepare("SELECT plugin_id FROM project WHERE id = ?");
  row.bind(1, project_id);
  if (!row.executeStep()) throw UnknownProject(project_id);
  std::optional<std::string> plugin_id = optional_text(row, "plugin_id");
  if (!plugin_id) throw ProjectError("project " + quoted_id(project_id) + " has no plugin to configure");
  check_settings_shape(settings ? &*settings : nullptr, sections);
  // The settings are written for the plugin read just above. Null settings leave the stored text
  // as it is, while {} replaces it with an empty object; given sections replace just their own
  // rows.
  ProjectChange change{.settings_plugin = std::move(*plugin_id), .sections = sections};
  // Sealed before write_change opens its transaction, so the database is not held during that
  // work.
  if (settings && !settings->is_null()) change.sealed_settings = sealed_settings(*settings);
  write_change(db_, project_id, change);
  updated(project_id);
}

// Applies each part the change names, in one transaction, or none of them. It announces nothing:
// callers call updated() after it returns. The existence test comes first because an update that
// matches no row is no error in SQL, and an unknown id would pass unnoticed.
void ProjectRepository::write_change(storage::Connection& connection, const std::string& project_id,
                                     const ProjectChange& change) const {
  storage::Transaction transaction(connection);
  if (!exists_in(connection, project_id)) throw UnknownProject(project_id);
  if (change.name) {
    SQLite::Statement update = connection.prepare("UPDATE project SET name = ? WHERE id = ?");
    update.bind(1, *change.name);
    update.bind(2, project_id);
    update.exec();
    // A kill here must leave the name as it was, with everything else.
    stop_point("project-change:renamed");
  }
  if (change.sources) {
    // Old rows go before the new ones are written, so positions start at 0 again and a shorter
    // list leaves no tail. Both steps lie in the same transaction, so a project is not left
    // without sources if an insert fails.
    SQLite::Statement remove = connection.prepare("DELETE FROM project_source WHERE project_id = ?");
    remove.bind(1, project_id);
    remove.exec();
    write_sources(connection, project_id, *change.sources);
  }
  if (change.tags) {
    SQLite::Statement remove = connection.prepare("DELETE FROM project_tag WHERE project_id = ?");
    remove.bind(1, project_id);
    remove.exec();
    write_tags(connection, project_id, *change.tags);
  }
  if (change.description) {
    SQLite::Statement update = connection.prepare("UPDATE project SET description = ? WHERE id = ?");
    // A description of none is stored as NULL, the state describe_if_unset looks for, so a cleared
    // description can be filled in again.
    bind_optional(update, 1, *change.description);
    update.bind(2, project_id);
    update.exec();
  }
  // Settings go to settings_plugin, which may differ from the plugin_id set further down. Whoever
  // builds a change that holds both has to name the right plugin for the settings.
  if (change.sealed_settings)
    write_sealed_settings(connection, project_id, change.settings_plugin, *change.sealed_settings);
  // As in write_new, sealed sections win over plain ones, and the plain ones are sealed here.
  if (change.sealed_sections)
    write_sealed_sections(connection, project_id, change.settings_plugin, *change.sealed_sections);
  else if (change.sections && !change.sections->is_null())
    write_section_settings(connection, project_id, change.settings_plugin, *change.sections);
  if (change.plugin_id) {
    // Changes the project row alone. What was stored under the former plugin stays in its tables,
    // out of sight of reads that follow the project's current plugin.
    SQLite::Statement update = connection.prepare("UPDATE project SET plugin_id = ? WHERE id = ?");
    bind_optional(update, 1, *change.plugin_id);
    update.bind(2, project_id);
    update.exec();
  }
  transaction.commit();
}

void ProjectRepository::updated(const std::string& project_id) { announce(project_id, "updated"); }

void ProjectRepository::set_plugin(const std::string& project_id, const std::optional<std::string>& plugin_id) {
  write_change(db_, project_id, ProjectChange{.plugin_id = plugin_id});
  updated(project_id);
}

// Announces only the step from unseen to seen, so opening the same project again and again sends
// no further events.
void ProjectRepository::mark_seen(const std::string& project_id) {
  if (mark_seen_in(db_, project_id)) announce(project_id, "updated");
}

bool ProjectRepository::mark_seen_in(storage::Connection& connection, const std::string& project_id) const {
  SQLite::Statement update = connection.prepare("UPDATE project SET seen = 1 WHERE id = ? AND seen = 0");
  update.bind(1, project_id);
  // No changed row can mean "already seen" or "no such project". The first returns false and the
  // second throws, which is why the existence test follows.
  if (update.exec() > 0) return true;
  if (!exists_in(connection, project_id)) throw UnknownProject(project_id);
  return false;
}

void ProjectRepository::note_files(const std::string& project_id, std::int64_t count, std::int64_t size) {
  if (note_files_in(db_, project_id, count, size)) announce(project_id, "updated");
}

// SQLite counts a matched row as changed even when the numbers are the same, so true means that
// the project exists, not that its totals moved. An unknown id gives false and does not throw.
bool ProjectRepository::note_files_in(storage::Connection& connection, const std::string& project_id,
                                      std::int64_t count, std::int64_t size) const {
  SQLite::Statement update = connection.prepare("UPDATE project SET files_count = ?, files_size = ? WHERE id = ?");
  update.bind(1, count);
  update.bind(2, size);
  update.bind(3, project_id);
  return update.exec() > 0;
}

// Tells listeners nothing, unlike the other setters, and an unknown id passes without an error.
void ProjectRepository::note_destination_created(const std::string& project_id) {
  note_destination_created_in(db_, project_id);
}

void ProjectRepository::note_destination_created_in(storage::Connection& connection,
                                                    const std::string& project_id) const {
  SQLite::Statement update = connection.prepare("UPDATE project SET destination_created = 1 WHERE id = ?");
  update.bind(1, project_id);
  update.exec();
}

// ---- deleting --------------------------------------------------------------

void ProjectRepository::delete_project(const std::string& project_id) {
  // The row goes first. If removing it throws, the folder is not touched and the project remains
  // whole.
  deleted(project_id, remove_rows(db_, project_id));
}

bool ProjectRepository::remove_rows(storage::Connection& connection, const std::string& project_id) const {
  SQLite::Statement remove = connection.prepare("DELETE FROM project WHERE id = ?");
  remove.bind(1, project_id);
  return remove.exec() > 0;
}

// The folder is dropped even when no row was removed, so one left over from an earlier deletion
// still goes. The event is sent only when a row really went.
void ProjectRepository::deleted(const std::string& project_id, bool removed) {
  // Anything but a project id could name another project's folder
  // ("x/../<id>"): a row the core did not write goes without touching a folder.
  if (paths::is_project_id(project_id)) drop_folder(project_id);
  if (removed) announce(project_id, "deleted");
}

void ProjectRepository::drop_folder(const std::string& project_id) {
  const fs::path folder = paths_.project_dir(project_id);
  std::error_code error;
  // Both paths are resolved before they are compared, so links in the way to the projects
  // directory do not count as leaving it. If either cannot be resolved, nothing is deleted.
  const fs::path resolved = fs::weakly_canonical(folder, error);
  if (error) return;
  fs::path projects = fs::weakly_canonical(paths_.projects_dir(), error);
  if (error) return;
  // A path ending in a separator has an empty last name. "/data/projects/" would not equal
  // "/data/projects", the parent of the project's folder, and every deletion would be refused. The
  // first test leaves a bare root alone.
  if (projects.has_relative_path() && projects.filename().empty()) projects = projects.parent_path();
  if (resolved.parent_path() != projects || resolved.filename() != folder.filename()) {
    // A link out of the projects directory, or to another project's folder.
    logs::logger(LOGGER)->error("refusing to delete {}: outside the projects directory", resolved.string());
    return;
  }
  // Runs while the folder is still at its usual path and after the refusal above, so whatever the
  // hook does with the folder happens before it is moved. It is called even if the folder does not
  // exist.
  if (hooks_.before_drop) hooks_.before_drop(folder);
  // Moved aside at once, so the id's folder is gone for every reader; the tree
  // itself goes off the loop thread.
  const fs::path staging = projects / (std::string(STAGING_PREFIX) + new_id());
  if (::rename(resolved.c_str(), staging.c_str()) != 0) return;  // nothing there, or it cannot move
  remove_in_background(staging);
}

void ProjectRepository::remove_in_background(const fs::path& folder) {
  // The path is copied into the job, which may run after this call has returned. Errors are
  // dropped; what remains is tried again when a repository is next constructed. Without the hook
  // the tree is removed here, before the call returns.
  auto job = [folder] {
    std::error_code ignored;
    fs::remove_all(folder, ignored);  // never follows a link inside
  };
  if (hooks_.background) hooks_.background(std::move(job));
  else job();
}

}  // namespace ks_core::projects
