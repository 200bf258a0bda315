#pragma once
// The one reader and writer of the project tables of core.db. Reading lays
// the plugin's declared defaults of today under the stored values and leaves
// out what its fields can no longer hold, without writing; every change is
// announced after it committed. Project settings and section answers may
// hold secrets and are stored sealed.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ks_core/paths.hpp"
#include "ks_core/projects/project.hpp"
#include "ks_core/storage/connection.hpp"
#include "ks_core/storage/secretbox.hpp"
#include "ks_sdk/manifest.hpp"

namespace ks_core::projects {

inline constexpr std::size_t MAX_TAG_LENGTH = 64;
inline constexpr std::string_view LOGGER = "ks_core.projects";

// Where the sealed texts live; each is the associated data of its column.
inline constexpr std::string_view SETTINGS_COLUMN = "project_settings.settings";
inline constexpr std::string_view SECTIONS_COLUMN = "project_section_settings.settings";

using Fields = std::vector<ks_sdk::SettingField>;
// A plugin id to the project-settings fields it declares today; an empty list
// for a plugin that is not installed.
using SchemaLookup = std::function<Fields(const std::string& plugin_id)>;
// Whether a field as declared today can still hold a stored value.
using Representable = std::function<bool(const ks_sdk::SettingField& field, const Json& value)>;
using ChangeCallback = std::function<void(const std::string& project_id, const std::string& what)>;
// Runs a job off the loop thread; the caller never waits for it.
using BackgroundRunner = std::function<void(std::function<void()> job)>;

// What the composition root hands in; every member may be left empty.
struct RepositoryHooks {
  // Absent: every plugin declares nothing, so nothing is merged or dropped.
  SchemaLookup schemas{};
  // Lets go of files held open in a project folder before it goes.
  std::function<void(const fs::path& folder)> before_drop{};
  ChangeCallback on_changed{};
  // The downloads folder in force; absent: the directories' downloads folder.
  std::function<fs::path()> downloads{};
  // Whether a new project without a destination gets a folder of its own; absent: yes.
  std::function<bool()> subfolders{};
  // Absent: the settings layer's own check.
  Representable representable{};
  // The current time as stored ("YYYY-MM-DDTHH:MM:SS+00:00"); absent: the system clock.
  std::function<std::string()> now{};
  // Where a dropped project folder is removed; absent: at once, on the caller's thread.
  BackgroundRunner background{};
};

// A project's rows as the database holds them, before anything stored in
// them is opened or read: what ProjectRepository::open_rows makes a Project
// of, on any thread.
struct ProjectRows {
  // Everything but the settings, the section answers and the schedule.
  ProjectFields fields;
  // The sealed texts of the current plugin's settings and of its sections.
  std::optional<std::string> settings;
  std::vector<std::pair<std::string, std::string>> sections{};
  std::optional<std::string> schedule{};
  // The plugin's project-settings fields as declared when the rows were
  // read; none without a plugin or without a schema lookup.
  std::shared_ptr<const Fields> declared{};
};

// The sealed text of a project's settings for its current plugin, as stored.
struct StoredText {
  std::string text;
  std::string plugin_id;
};

// Whether the stored texts of `rows` are so big that opening them is work
// for the body pool rather than for the loop.
bool wide_rows(const ProjectRows& rows);

struct NewProject {
  std::string name;
  std::vector<std::string> sources;
  std::optional<std::string> plugin_id;
  // None or empty: the downloads folder in force (with a folder of the project's own).
  std::optional<fs::path> destination{};
  // Field id to value, without the plugin's defaults.
  std::optional<Json> settings{};
  // Section id to that section's answers.
  std::optional<Json> section_settings{};
  std::optional<Json> schedule{};
  std::optional<std::vector<std::string>> tags{};
  bool seen = false;
};

// A new project as it will be written: named, its lists cleaned, its
// destination resolved and in its stored form.
struct CheckedProject {
  std::string id;
  std::string name;
  std::vector<std::string> sources;
  std::vector<std::string> tags;
  std::string destination;
  std::string created_at;
};

// A change of a project's own rows as one request asks it: each part given
// replaces what is stored, what is absent stays. Every part is checked as it
// is made (checked_name(), checked_sources(), clean_tags(),
// check_settings_shape()), so that write_change() writes it whole or, for a
// project that is no more, not at all.
// Section id to its answers as stored, sealed.
using SealedSections = std::vector<std::pair<std::string, std::string>>;

struct ProjectChange {
  std::optional<std::string> name{};
  std::optional<std::vector<std::string>> sources{};
  std::optional<std::vector<std::string>> tags{};
  // Inside, none: no description, so the plugin's draft may land again.
  std::optional<std::optional<std::string>> description{};
  // The plugin the settings and section answers below are kept for: the
  // project's own before any switch of this change.
  std::string settings_plugin{};
  // The settings as stored, sealed (ProjectRepository::sealed_settings()).
  std::optional<std::string> sealed_settings{};
  // Section id to answers; sections not named are left alone.
  std::optional<Json> sections{};
  // The same sealed already, written in their place: sealing wide answers
  // is no work for the transaction.
  std::optional<SealedSections> sealed_sections{};
  // Inside, none: no plugin any more.
  std::optional<std::optional<std::string>> plugin_id{};
};

// Trimmed; ProjectError for a name that is blank.
std::string checked_name(std::string_view name);
// clean_sources(); ProjectError when none is left.
std::vector<std::string> checked_sources(const std::vector<std::string>& sources);
// ProjectError unless the settings are none or an object and the section
// answers none or an object of objects.
void check_settings_shape(const Json* settings, const std::optional<Json>& sections);

// Trimmed, blanks dropped, order and repeats kept, each completed with a scheme.
std::vector<std::string> clean_sources(const std::vector<std::string>& sources);
// Trimmed, blanks and repeats dropped, sorted by code point; ProjectError for a
// tag over MAX_TAG_LENGTH code points.
std::vector<std::string> clean_tags(const std::vector<std::string>& tags);
// The first 16 hexadecimal digits of a fresh version-4 UUID.
std::string new_id();
// "YYYY-MM-DDTHH:MM:SS+00:00" of the system clock.
std::string now_text();

class ProjectRepository {
 public:
  // Removes, in the background, staging folders an interrupted deletion left.
  ProjectRepository(storage::Connection& connection, const paths::CorePaths& paths, const storage::SecretBox& box,
                    RepositoryHooks hooks = {});

  // --- reading ---
  // Every project, oldest first (created_at, then id).
  std::vector<Project> list();
  // Throws UnknownProject.
  Project get(const std::string& project_id);
  // get() without the settings and section answers, which are neither read
  // nor opened (both empty): for what never looks at them (a project's
  // items, files and folders), however wide they are. Throws UnknownProject.
  Project plain(const std::string& project_id);
  // The projects holding exactly that source (trimmed only), each once.
  std::vector<Project> with_source(std::string_view value);
  // Their ids, read on a connection of any thread.
  std::vector<std::string> ids_with_source(storage::Connection& connection, std::string_view value) const;
  std::int64_t count();
  // (id, destination) of every project, read without its settings.
  std::vector<std::pair<std::string, fs::path>> destinations();
  bool exists(const std::string& project_id);
  // The same on a connection of any thread.
  bool exists_in(storage::Connection& connection, const std::string& project_id) const;
  // The project's own row alone, without its sources, tags, settings or
  // answers, which may be too wide to open for what needs only its name and
  // plugin. Throws UnknownProject.
  ProjectFields head(const std::string& project_id);
  // Throws paths::InvalidId for anything but a project id; creates nothing.
  fs::path project_dir(std::string_view project_id) const;
  // What was written for the current plugin, exactly; storage::SecretUnreadable
  // when a protected text of it cannot be opened.
  Json stored_settings(const std::string& project_id);
  Json stored_section_settings(const std::string& project_id);
  // The same two read on a connection of any thread.
  Json stored_settings(storage::Connection& connection, const std::string& project_id) const;
  // stored_settings() in two halves, for settings too wide to open on the
  // connection's thread: the text read (none without a row), then opened on
  // any thread.
  std::optional<StoredText> stored_settings_text(storage::Connection& connection, const std::string& project_id) const;
  Json open_stored_settings(const StoredText& stored, const std::string& project_id) const;
  Json stored_section_settings(storage::Connection& connection, const std::string& project_id) const;
  // Field id to declared default, in declaration order; empty without a plugin or schemas.
  Json defaults_from(const std::optional<std::string>& plugin_id);

  // --- destinations ---
  // Relative to the portable root when inside it, else absolute.
  std::string store_destination(const fs::path& path) const;
  fs::path load_destination(std::string_view stored) const;

  // list() and get() in two halves, for a record too big to open on the
  // connection's thread: the rows, read here, and open_rows, which reads no
  // database and calls no hook but `representable`, on any thread.
  std::vector<ProjectRows> list_rows();
  // Throws UnknownProject.
  ProjectRows get_rows(const std::string& project_id);
  Project open_rows(ProjectRows rows) const;
  // Whether every protected text of `rows` opens with this installation's
  // key, as open_rows() would find it, without reading what they hold.
  bool opens(const ProjectRows& rows) const;
  // The same rows read on a connection of another thread, where nothing but
  // the database is read: each row's declared fields are put in after, by
  // declare(), on the repository's own thread, where plugins are looked up.
  std::vector<ProjectRows> list_rows(storage::Connection& connection) const;
  ProjectRows get_rows(storage::Connection& connection, const std::string& project_id) const;
  void declare(std::vector<ProjectRows>& rows) const;

  // --- creating ---
  Project create(const NewProject& input);
  // create() in three steps, the same way: the input checked (refused as
  // create() refuses it), its settings sealed as create() stores them, on
  // any thread, then the rows written. insert() returns the new project's
  // id; the record is not read back.
  CheckedProject check_new(const NewProject& input);
  std::string sealed_settings(const Json& settings) const;
  // Each section's answers written and sealed as their rows keep them; on any thread.
  SealedSections sealed_sections(const Json& sections) const;
  std::string insert(const NewProject& input, const CheckedProject& checked, const std::string& sealed_settings);
  // insert() in two halves, for rows too big to write on the repository's
  // thread: the rows written on `connection` inside a transaction the caller
  // holds (with whatever else goes with them), announcing nothing, then
  // created(), on the repository's thread once they committed.
  // Section answers come sealed already in `sealed_sections` when given
  // (sealed_sections() of the input's, made beside the transaction).
  void write_new(storage::Connection& connection, const NewProject& input, const CheckedProject& checked,
                 const std::string& sealed_settings, const SealedSections* sealed_sections = nullptr) const;
  void created(const std::string& project_id);

  // --- changing ---
  // Each changes rows only and announces the change; none reads the record
  // back, which may be too wide to open on the loop.
  void rename(const std::string& project_id, std::string_view name);
  void set_sources(const std::string& project_id, const std::vector<std::string>& sources);
  void set_tags(const std::string& project_id, const std::vector<std::string>& tags);
  // None stores null: the plugin's draft may land again.
  void set_description(const std::string& project_id, const std::optional<std::string>& description);
  // Whether the trimmed draft landed (only over no description at all).
  bool describe_if_unset(const std::string& project_id, std::string_view description);
  // The same on `connection` (any thread), announcing nothing: its caller
  // calls updated() here once it answered true.
  bool describe_if_unset_in(storage::Connection& connection, const std::string& project_id,
                            std::string_view description) const;
  // None leaves a basket alone; sections not named are left alone.
  void set_settings(const std::string& project_id, const std::optional<Json>& settings = std::nullopt,
                    const std::optional<Json>& sections = std::nullopt);
  // The whole change in one transaction on `connection` (any thread),
  // announcing nothing: UnknownProject, with nothing written, when the
  // project is no more. Then updated(), once it committed.
  void write_change(storage::Connection& connection, const std::string& project_id,
                    const ProjectChange& change) const;
  void updated(const std::string& project_id);
  void set_plugin(const std::string& project_id, const std::optional<std::string>& plugin_id);
  // Announced only when it changed the row.
  void mark_seen(const std::string& project_id);
  void note_files(const std::string& project_id, std::int64_t count, std::int64_t size);
  void note_destination_created(const std::string& project_id);
  // The three on `connection` (any thread), announcing nothing; each answers
  // whether it changed the row. mark_seen_in throws UnknownProject.
  bool mark_seen_in(storage::Connection& connection, const std::string& project_id) const;
  bool note_files_in(storage::Connection& connection, const std::string& project_id, std::int64_t count,
                     std::int64_t size) const;
  void note_destination_created_in(storage::Connection& connection, const std::string& project_id) const;

  // --- deleting ---
  // The rows go (with their cascades); only for a project id is the project
  // folder moved aside and removed in the background; "deleted" is announced
  // when a row went.
  void delete_project(const std::string& project_id);
  // delete_project() in two halves, for rows too big to delete on the
  // repository's thread: whether rows went from `connection`, on any
  // thread, inside a transaction the caller holds (with the trash's copy),
  // then the folder and the announcement.
  bool remove_rows(storage::Connection& connection, const std::string& project_id) const;
  void deleted(const std::string& project_id, bool removed);

 private:
  struct Children;
  std::vector<ProjectRows> rows_of(SQLite::Statement& rows, Children children) const;
  Children children_of(storage::Connection& db, const std::optional<std::string>& project_id,
                       bool with_settings = true) const;
  Json carried(const std::optional<std::string>& plugin_id, const Json& stored, const Fields* fields) const;
  std::optional<Json> opened(std::string_view stored, std::string_view column, const std::string& row_key) const;
  Json opened_or_throw(std::string_view stored, std::string_view column, const std::string& row_key) const;
  void write_sources(storage::Connection& db, const std::string& project_id, const std::vector<std::string>& sources) const;
  void write_tags(storage::Connection& db, const std::string& project_id, const std::vector<std::string>& tags) const;
  void write_sealed_settings(storage::Connection& db, const std::string& project_id, const std::string& plugin_id,
                             const std::string& sealed) const;
  void write_section_settings(storage::Connection& db, const std::string& project_id, const std::string& plugin_id,
                              const Json& sections) const;
  void write_sealed_sections(storage::Connection& db, const std::string& project_id, const std::string& plugin_id,
                             const SealedSections& sealed) const;
  void drop_folder(const std::string& project_id);
  void remove_in_background(const fs::path& folder);
  void announce(const std::string& project_id, const std::string& what);
  std::string now() const;

  storage::Connection& db_;
  paths::CorePaths paths_;
  const storage::SecretBox& box_;
  RepositoryHooks hooks_;
};

}  // namespace ks_core::projects
