/*
 * Keeps deleted projects as rows of the deleted_project table and turns them back into projects.
 * On deletion the limit, time and record id are fixed first, the settings are opened and sealed
 * again for the trash, and only then does a transaction write the copy; eviction and announcements
 * follow the commit. A restore runs the other way: the row is read, hydrated and checked, then one
 * transaction swaps the record for the project. Beside the table, two free functions carry the
 * resume entries of partial files through the trash, keeping only those whose file can be proven
 * to be the one described.
 */
#include "ks_core/trash/trash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <system_error>

#include "ks_core/cleanup/cleanup.hpp"
#include "ks_core/logs.hpp"
#include "ks_core/stop_points.hpp"
#include "ks_sdk/files.hpp"
#include "ks_sdk/paths.hpp"
#include "ks_sdk/pytext.hpp"
#include "ks_sdk/transfer/desk.hpp"
#include "ks_sdk/transfer/naming.hpp"
#include "ks_sdk/transfer/pump.hpp"

namespace ks_core::trash {

namespace {

// Keeps SQL NULL apart from an empty string; callers that treat both as missing test for empty
// themselves.
std::optional<std::string> optional_text(SQLite::Statement& row, const char* column) {
  const auto value = row.getColumn(column);
  if (value.isNull()) return std::nullopt;
  return value.getString();
}

// Elements that are not strings are kept as their JSON text rather than refused, so ["a", 5] gives
// "a" and "5". Only a value that is no array throws.
std::vector<std::string> texts_of(const Json& array, std::string_view what) {
  if (!array.is_array()) throw ks_sdk::JsonError(std::string(what) + " is not a JSON array", 0);
  std::vector<std::string> out;
  for (const auto& element : array) out.push_back(element.is_string() ? element.get<std::string>() : element.dump());
  return out;
}

// Binding an index without a value binds SQL NULL.
void bind_optional(SQLite::Statement& statement, int index, const std::optional<std::string>& value) {
  if (value) statement.bind(index, *value);
  else statement.bind(index);
}

namespace transfer = ks_sdk::transfer;

// Where the kept text names the state folder whose run wrote its entries.
constexpr const char* WRITER = "writer";

// `path` (resolved, below `root`) opened for a look, walked down from `root`
// one folder at a time without following a link: a folder the look at the
// path found may have become a link to anywhere since.
ks_sdk::UniqueFd opened_below(const fs::path& root, const fs::path& path) {
  // For root /data/out and path /data/out/a/b.bin this is a/b.bin: the loop below opens a, and the
  // last line opens b.bin inside it.
  const fs::path relative = path.lexically_relative(root);
  ks_sdk::UniqueFd folder(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid() || relative.empty()) return {};
  std::vector<std::string> parts;
  for (const auto& part : relative) parts.push_back(part.string());
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == ".." || parts[i] == ".") return {};
    // Each folder is opened relative to the descriptor of its parent, so renaming a parent midway
    // cannot redirect the walk. With O_PATH and O_NOFOLLOW alone, a link would be opened as
    // itself; O_DIRECTORY makes that fail instead.
    folder = ks_sdk::UniqueFd(::openat(folder.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) return {};
  }
  // The last part is opened for reading and not with O_PATH, because extended attributes cannot be
  // read or set through an O_PATH descriptor. O_NONBLOCK keeps the open from waiting when a pipe
  // stands there; whether it is a regular file is for the caller to check.
  return ks_sdk::UniqueFd(::openat(folder.get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

// The partial file an entry names, open for a look at it, when it stands
// below `root` as a regular file still described by the entry's mark and
// proven to be that very file: by its birth time, or else by the owner name
// `writer` gave it for `key`. Never follows a link.
ks_sdk::UniqueFd proven_part(const fs::path& root, const std::string& key, const Json& entry,
                             const std::string& writer) {
  // An entry without a textual path or without a mark proves nothing, and an invalid descriptor is
  // returned. The same empty result stands for every later failure, so callers need only ask
  // valid().
  const auto part = entry.find("part_path");
  const auto mark = entry.find(transfer::PART_MARK);
  if (part == entry.end() || !part->is_string() || mark == entry.end()) return {};
  const auto described = transfer::FileMark::from_json(*mark);
  const auto path = cleanup::inside(root, part->get<std::string>());
  if (!described || !path || !transfer::is_part_name(*path)) return {};
  stop_point("resume-entry:found");
  // What stands at the path may change after the checks above, so all that follows is asked of the
  // open descriptor and not of the path.
  ks_sdk::UniqueFd fd = opened_below(root, *path);
  transfer::Looked looked;
  if (!fd.valid() || !transfer::look_at_fd(fd.get(), looked) || !S_ISREG(looked.info.st_mode) ||
      !described->describes(looked.info, looked.born))
    return {};
  // A matching birth time settles it. Without one, the size of the evidence grows by the owner
  // name stored on the file, which must match both the writer and this key.
  if (described->proven_by_birth(looked.born)) return fd;
  if (!transfer::carries_owner_name(fd.get(), transfer::owner_name(writer, key))) return {};
  return fd;
}

// A run writes its resume file by moving a new one over it, so a run's own
// is a plain file of its state folder's, reached through no link. Anything
// else standing there (a pipe, which would hold the read for ever, a link
// leading anywhere, a device) is none of its runs', and neither is a file
// wider than the entries of any project's run.
constexpr std::uint64_t RESUME_TEXT_CEILING = std::uint64_t{64} << 20;

// Returns nothing when the folder or the file does not exist, which is the ordinary case of a
// project with nothing to resume. Anything else that prevents a full read throws, and
// kept_resume_entries turns that into a warning.
std::optional<std::string> resume_text(const fs::path& state_dir) {
  // The state folder itself must not be a link: O_NOFOLLOW with O_DIRECTORY makes the open fail,
  // and since the error is not ENOENT it is thrown below.
  const ks_sdk::UniqueFd folder(::open(state_dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) {
    if (errno == ENOENT) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), "the state folder is no folder of its own");
  }
  const ks_sdk::UniqueFd fd(
      ::openat(folder.get(), transfer::RESUME_FILE, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), "the resume file cannot be opened as a file of its own");
  }
  // Type and size are taken from the open descriptor, so they belong to the very file that is read
  // next.
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw std::system_error(errno, std::generic_category(), "cannot look at it");
  if (!S_ISREG(info.st_mode)) throw std::runtime_error("it is no plain file");
  if (static_cast<std::uint64_t>(info.st_size) > RESUME_TEXT_CEILING)
    throw std::runtime_error("it holds " + std::to_string(info.st_size) + " bytes, more than any run writes");
  std::string out;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::system_error(errno, std::generic_category(), "cannot read it");
    if (got == 0) return out;
    // A file that grows while it is read is held to the ceiling too.
    if (out.size() + static_cast<std::size_t>(got) > RESUME_TEXT_CEILING)
      throw std::runtime_error("it grows beyond what any run writes");
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

// An empty path means the destination could not be resolved. weakly_canonical accepts a tail that
// does not exist, so a destination folder that is gone is no failure in itself.
fs::path resolved_destination(const fs::path& destination) {
  std::error_code unresolved;
  fs::path root = fs::weakly_canonical(destination, unresolved);
  if (unresolved) return {};
  return root;
}

}  // namespace

// Gathers what a later restore needs to continue partial files, as JSON text with the entries and
// the name of their writer. A missing, unreadable or malformed resume file gives nothing instead
// of an exception, so such a file does not stop the caller; the cost is that those partial files
// start over.
std::optional<std::string> kept_resume_entries(const fs::path& state_dir, const fs::path& destination) {
  std::optional<std::string> text;
  try {
    text = resume_text(state_dir);
  } catch (const std::exception& error) {
    logs::logger(LOGGER)->warn("the resume file of {} cannot be read; its partial files start over after a restore: {}",
                               state_dir.string(), error.what());
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  Json whole;
  try {
    whole = ks_sdk::read_json(*text);
  } catch (const std::exception& error) {
    logs::logger(LOGGER)->warn("the resume file of {} is not JSON; its partial files start over after a restore: {}",
                               state_dir.string(), error.what());
    return std::nullopt;
  }
  // The text may be as large as 64 MiB and is no longer needed once parsed, so it is released
  // before the entries are walked.
  text.reset();
  // When the document is no object, items becomes whole.end(), and the test below covers that case
  // together with a missing key.
  const auto items = whole.is_object() ? whole.find("items") : whole.end();
  if (items == whole.end() || !items->is_object()) return std::nullopt;
  const fs::path root = resolved_destination(destination);
  if (root.empty()) return std::nullopt;
  // As the run named itself on its partial files.
  std::string writer = ks_sdk::paths::resolve_lenient(state_dir).string();
  Json kept = Json::object();
  for (auto& [key, entry] : items->items()) {
    // Only an entry that tells its file by its mark can prove, after the
    // trip, that the file standing there is still the one it left.
    if (entry.is_object() && proven_part(root, key, entry, writer).valid()) kept[key] = std::move(entry);
  }
  if (kept.empty()) return std::nullopt;
  // The writer travels with the entries because the restored project may have another state
  // folder, and the old name is still needed to prove the files.
  return ks_sdk::write_json(Json{{"version", 1}, {"items", std::move(kept)}, {WRITER, std::move(writer)}});
}

// The counterpart of kept_resume_entries: renews the owner names on the partial files, then writes
// the resume file. Text that is not JSON throws, while text without entries returns before
// anything is created.
void give_back_resume_entries(const fs::path& state_dir, const fs::path& destination, std::string_view text) {
  Json whole = ks_sdk::read_json(text);
  const auto items = whole.is_object() ? whole.find("items") : whole.end();
  if (items == whole.end() || !items->is_object() || items->empty()) return;
  // The folder is made before its path is resolved for the owner name and before the resume file
  // is created in it.
  fs::create_directories(state_dir);
  const fs::path root = resolved_destination(destination);
  const auto writer = whole.find(WRITER);
  if (!root.empty() && writer != whole.end() && writer->is_string()) {
    // Each partial file still the very one its entry describes carries the
    // restored project's name from now on, as it carried the deleted one's:
    // where no birth time tells a file, that name is what its next run
    // knows it by.
    const std::string now = ks_sdk::paths::resolve_lenient(state_dir).string();
    for (const auto& [key, entry] : items->items()) {
      if (!entry.is_object()) continue;
      // The proof is made against the old writer's name; only after it succeeds is that name
      // replaced. An entry that fails the proof keeps its place in the resume file, but its file
      // is not touched.
      const ks_sdk::UniqueFd fd = proven_part(root, key, entry, writer->get<std::string>());
      if (!fd.valid()) continue;
      const std::string name = transfer::owner_name(now, key);
      ::fsetxattr(fd.get(), transfer::OWNER_ATTRIBUTE, name.data(), name.size(), 0);
    }
  }
  try {
    // The writer is left out of the file: only version and items go back, and the owner names are
    // already renewed when the file appears.
    ks_sdk::create_file_exclusively(state_dir / transfer::RESUME_FILE,
                                    ks_sdk::write_json(Json{{"version", 1}, {"items", std::move(*items)}}));
  } catch (const fs::filesystem_error& error) {
    // A run of the project wrote its own already: what it knows is newer.
    if (error.code() != std::errc::file_exists) throw;
  }
}

UnknownRecord::UnknownRecord(std::string_view record_id)
    : std::runtime_error("no trash record " + projects::quoted_id(record_id)) {}

// Turns a loosely typed setting into a whole number, clamping what is too large instead of
// failing. true gives 1, 12.9 gives 12, -12.9 gives -12 and " +1_000 " gives 1000; null, arrays,
// objects and text such as "12.5" give nothing.
std::optional<std::int64_t> whole_number(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) {
    // An unsigned value above INT64_MAX would turn negative when read as signed, so it is clamped
    // first.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return INT64_MAX;
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    const double number = std::trunc(value.get<double>());
    if (!std::isfinite(number)) return std::nullopt;
    // Converting a double outside the range of int64 is undefined behaviour. The bound lies a
    // little below 2^63, about 9.223e18, so values between the two are clamped as well.
    if (number >= 9.2e18) return INT64_MAX;
    if (number <= -9.2e18) return INT64_MIN;
    return static_cast<std::int64_t>(number);
  }
  if (!value.is_string()) return std::nullopt;
  const std::string text = ks_sdk::pytext::strip(value.get<std::string>());
  std::size_t i = 0;
  bool negative = false;
  // A sign is taken once, and a sign with nothing after it is no number.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  std::int64_t number = 0;
  bool digit_before = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    // An underscore counts only between two digits. "1_000" passes, while "_1", "1__0" and "5_"
    // fall through to the digit test and are refused.
    if (c == '_' && digit_before && i + 1 < text.size() && text[i + 1] != '_') {
      digit_before = false;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    digit_before = true;
    // Below this bound, number * 10 + 9 still fits. Once clamped, number stays at INT64_MAX for
    // the remaining digits, and negating that value cannot overflow.
    if (number < (INT64_MAX - 9) / 10) number = number * 10 + (c - '0');
    else number = INT64_MAX;  // far beyond any ceiling that matters
  }
  if (!digit_before) return std::nullopt;
  return negative ? -number : number;
}

TrashRepository::TrashRepository(storage::Connection& connection, projects::ProjectRepository& projects,
                                 const storage::SecretBox& box, TrashHooks hooks)
    : db_(connection), projects_(projects), box_(box), hooks_(std::move(hooks)) {}

// Runs after the change is committed, so an exception from the hook is logged and goes no further:
// it could not undo the change and would make a finished operation look failed.
void TrashRepository::announce(const std::string& project_id, const std::string& what) {
  if (!hooks_.on_changed) return;
  try {
    hooks_.on_changed(project_id, what);
  } catch (const std::exception& error) {
    logs::logger(LOGGER)->error("could not announce a trash change for project {}: {}", project_id, error.what());
  } catch (...) {
    logs::logger(LOGGER)->error("could not announce a trash change for project {}", project_id);
  }
}

// Nothing as a result means the limit could not be read: the record is then kept and none is
// evicted. Zero means that no records are kept, and negative limits are raised to it. Without a
// hook the limit is 50. Only std::invalid_argument from the hook counts as unreadable; other
// exceptions pass through.
std::optional<std::int64_t> TrashRepository::ceiling() {
  std::optional<std::int64_t> limit;
  std::string why;
  try {
    limit = whole_number(hooks_.limit ? hooks_.limit() : Json(50));
    if (!limit) why = "not a whole number";
  } catch (const std::invalid_argument& error) {
    why = error.what();
  }
  if (!limit) {
    logs::logger(LOGGER)->warn("trash limit is unreadable; keeping the record ({})", why);
    return std::nullopt;
  }
  return std::max<std::int64_t>(0, *limit);
}

// Removes at most one record and returns its id, or nothing when the count is within the limit, so
// callers repeat it until it returns nothing. With a limit of 50 and 52 records, two calls delete
// and the third ends the loop.
std::optional<std::string> TrashRepository::evict_one(storage::Connection& connection, const CopyTerms& terms) const {
  if (!terms.limit) return std::nullopt;
  // One record a transaction: a record of wide settings takes a while to
  // free, and the loop's own writes wait for none but the one under way.
  storage::Transaction transaction(connection);
  // The lowest rowid goes first, whatever deleted_at says. Count and deletion are one statement,
  // so no other writer can come between them.
  SQLite::Statement remove = connection.prepare(
      "DELETE FROM deleted_project WHERE rowid = (SELECT MIN(rowid) FROM deleted_project) "
      "AND (SELECT COUNT(*) FROM deleted_project) > ? RETURNING id");
  remove.bind(1, *terms.limit);
  std::optional<std::string> evicted;
  if (remove.executeStep()) evicted = remove.getColumn(0).getString();
  // A DELETE with RETURNING that stands on its row is still in progress, and SQLite refuses to
  // commit while a write statement is. The id has been copied out before.
  remove.reset();
  transaction.commit();
  return evicted;
}

// Stores a copy of a project without removing the project's own rows; write_deletion does both in
// one transaction. With a limit of 0 no copy is written, but the loop at the end still empties the
// trash.
void TrashRepository::remember(const projects::Project& project, bool files_removed) {
  const CopyTerms terms = copy_terms();
  if (!terms.limit || *terms.limit > 0) {
    projects::ProjectRows rows;
    try {
      rows = projects_.get_rows(db_, project.id());
    } catch (const projects::UnknownProject&) {
      // When the project's rows are gone, the copy is made from the object alone: the plugin id is
      // kept, and the settings become empty objects.
      rows.fields.plugin_id = project.plugin_id();
    }
    // Opening and sealing happen before the transaction begins, so it is held only for the insert.
    // Settings that cannot be opened stop the whole step, since a record without them could not
    // restore the project.
    const auto copy = sealed_copy(rows);
    if (!copy)
      throw storage::SecretUnreadable("the stored settings of project " + projects::quoted_id(project.id()) +
                                      " cannot be opened with this installation's key");
    storage::Transaction transaction(db_);
    write_copy(db_, project, *copy, files_removed, terms);
    transaction.commit();
  }
  // Eviction comes after the commit, so the new record is counted. As the latest insert it is the
  // last to go.
  while (evict_one(db_, terms)) {
  }
  trashed(project.id(), terms);
}

// The terms are drawn once and passed along, so that writing, evicting and announcing act on the
// same limit even if the setting changes meanwhile.
TrashRepository::CopyTerms TrashRepository::copy_terms() {
  return CopyTerms{ceiling(), hooks_.now ? hooks_.now() : projects::now_text(), projects::new_id()};
}

// Returns nothing when a stored text does not open with the present key, leaving the caller to
// decide. A section that opens but holds no JSON object throws instead.
std::optional<TrashRepository::SealedCopy> TrashRepository::sealed_copy(const projects::ProjectRows& rows) const {
  // Copied as stored: the settings' text as it was written, the answers
  // gathered under their sections.
  std::string settings = "{}";
  Json sections = Json::object();
  try {
    // Without a plugin, stored settings and sections are not carried over, and both texts are
    // sealed as empty objects.
    if (rows.fields.plugin_id) {
      if (rows.settings) settings = box_.open(*rows.settings, projects::SETTINGS_COLUMN);
      for (const auto& [section, text] : rows.sections) {
        Json answers = ks_sdk::read_json(box_.open(text, projects::SECTIONS_COLUMN));
        if (!answers.is_object())
          throw ks_sdk::JsonError(std::string(projects::SECTIONS_COLUMN) + " is not a JSON object", 0);
        sections[section] = std::move(answers);
      }
    }
  } catch (const storage::SecretUnreadable&) {
    return std::nullopt;
  }
  // Each text is sealed again under the trash's own column name, because opened passes that same
  // name when it reads the record back.
  return SealedCopy{box_.seal(settings, SETTINGS_COLUMN), box_.seal(ks_sdk::write_json(sections), SECTIONS_COLUMN)};
}

// Opens no transaction of its own: the caller holds one, so that the record can stand or fall with
// the caller's other writes.
void TrashRepository::write_copy(storage::Connection& connection, const projects::Project& project,
                                 const SealedCopy& copy, bool files_removed, const CopyTerms& terms,
                                 const std::optional<std::string>& resume_entries) const {
  SQLite::Statement insert = connection.prepare(
      "INSERT INTO deleted_project (id, name, destination, plugin_id, sources, tags, settings, section_settings, "
      "description, schedule, files_removed, deleted_at, resume_entries) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)");
  // An id fixed in the terms is known to the caller before the insert; an empty one is replaced by
  // a fresh id here.
  insert.bind(1, terms.record_id.empty() ? projects::new_id() : terms.record_id);
  insert.bind(2, project.name());
  insert.bind(3, projects_.store_destination(project.destination()));
  bind_optional(insert, 4, project.plugin_id());
  insert.bind(5, ks_sdk::write_json(Json(project.sources())));
  insert.bind(6, ks_sdk::write_json(Json(project.tags())));
  // bindNoCopy leaves the bytes where they are, so copy must live until exec below. The
  // temporaries of the lines above need bind, which takes its own copy.
  insert.bindNoCopy(7, copy.settings);
  insert.bindNoCopy(8, copy.sections);
  bind_optional(insert, 9, project.description());
  const auto& schedule = project.schedule();
  // A null or empty schedule is stored as NULL, the same as none at all.
  bind_optional(insert, 10,
                schedule && !schedule->is_null() && !schedule->empty() ? std::optional(ks_sdk::write_json(*schedule))
                                                                         : std::nullopt);
  insert.bind(11, files_removed ? 1 : 0);
  insert.bind(12, terms.deleted_at);
  if (resume_entries) insert.bindNoCopy(13, *resume_entries);
  else insert.bind(13);
  insert.exec();
}

// Writes the record and removes the project in one transaction. Eviction and the announcement are
// left to the caller, and with a limit of 0 the project goes without a record.
bool TrashRepository::write_deletion(storage::Connection& connection, const projects::Project& project,
                                     const SealedCopy& copy, bool files_removed, const CopyTerms& terms,
                                     const std::optional<std::string>& resume_entries) const {
  storage::Transaction transaction(connection);
  if (!terms.limit || *terms.limit > 0) write_copy(connection, project, copy, files_removed, terms, resume_entries);
  // If there was no project to remove, the function leaves before the commit, so the copy just
  // inserted is not committed either.
  if (!projects_.remove_rows(connection, project.id())) return false;
  transaction.commit();
  // A kill from here on finds the record and no project, never both.
  stop_point("deletion:committed");
  return true;
}

// With a limit of 0 nothing entered the trash, so nothing is announced.
void TrashRepository::trashed(const std::string& project_id, const CopyTerms& terms) {
  if (!terms.limit || *terms.limit > 0) announce(project_id, "trashed");
}

// A sealed text that does not open reads as empty, with a warning naming
// the record, and marks the record unreadable.
Json TrashRepository::opened(std::string_view stored, std::string_view column, const std::string& record_id,
                             bool empty_is_none, bool& unreadable) const {
  // For a column where empty text means no value, there is nothing to open, and the record is not
  // marked unreadable.
  if (empty_is_none && stored.empty()) return Json::object();
  std::string plain;
  try {
    plain = box_.open(stored, column);
  } catch (const storage::SecretUnreadable& error) {
    logs::logger(LOGGER)->warn("a protected text cannot be opened and is left as it is: {} (record {}): {}", column,
                               record_id, error.what());
    // The flag is only ever set, never cleared, so one variable gathers the result over both
    // settings and sections.
    unreadable = true;
    return Json::object();
  }
  Json value = ks_sdk::read_json(plain);
  if (!value.is_object()) throw ks_sdk::JsonError(std::string(column) + " is not a JSON object", 0);
  return value;
}

// Copies the columns out by name, so the result outlives the statement. The query must deliver
// every column named here, as SELECT * does; a narrower one fails.
TrashRepository::StoredRecord TrashRepository::read_row(SQLite::Statement& row) {
  return StoredRecord{.id = row.getColumn("id").getString(),
                      .name = row.getColumn("name").getString(),
                      .destination = row.getColumn("destination").getString(),
                      .plugin_id = optional_text(row, "plugin_id"),
                      .deleted_at = row.getColumn("deleted_at").getString(),
                      .files_removed = row.getColumn("files_removed").getInt64() != 0,
                      .sources = row.getColumn("sources").getString(),
                      .tags = optional_text(row, "tags"),
                      .settings = row.getColumn("settings").getString(),
                      .section_settings = optional_text(row, "section_settings"),
                      .description = optional_text(row, "description"),
                      .schedule = optional_text(row, "schedule"),
                      .resume_entries = optional_text(row, "resume_entries")};
}

// Parses the stored texts and opens the sealed ones. Settings that do not open leave a record that
// can still be shown, with empty settings and unreadable set; restoring refuses it later.
DeletedProject TrashRepository::hydrate(const StoredRecord& stored) const {
  DeletedFields f;
  f.id = stored.id;
  f.name = stored.name;
  f.destination = projects_.load_destination(stored.destination);
  f.plugin_id = stored.plugin_id;
  f.deleted_at = stored.deleted_at;
  f.files_removed = stored.files_removed;
  f.sources = texts_of(ks_sdk::read_json(stored.sources), "deleted_project.sources");
  if (stored.tags && !stored.tags->empty()) f.tags = texts_of(ks_sdk::read_json(*stored.tags), "deleted_project.tags");
  f.settings = opened(stored.settings, SETTINGS_COLUMN, f.id, false, f.unreadable);
  if (stored.section_settings)
    f.section_settings = opened(*stored.section_settings, SECTIONS_COLUMN, f.id, true, f.unreadable);
  f.description = stored.description;
  if (stored.schedule && !stored.schedule->empty()) f.schedule = ks_sdk::read_json(*stored.schedule);
  return DeletedProject(std::move(f));
}

std::vector<DeletedProject> TrashRepository::list() { return list(db_); }

std::vector<DeletedProject> TrashRepository::list(storage::Connection& connection) const {
  // deleted_at is compared as stored, and rowid puts the later insert first among records of the
  // same time.
  SQLite::Statement rows = connection.prepare("SELECT * FROM deleted_project ORDER BY deleted_at DESC, rowid DESC");
  std::vector<DeletedProject> out;
  while (rows.executeStep()) out.push_back(hydrate(read_row(rows)));
  return out;
}

// The lighter listing: the sealed columns are neither selected nor opened, so it needs no key and
// does not report on unreadable settings.
std::vector<DeletedFields> TrashRepository::listed(storage::Connection& connection) const {
  SQLite::Statement rows = connection.prepare(
      "SELECT id, name, destination, plugin_id, sources, files_removed, deleted_at, tags FROM deleted_project "
      "ORDER BY deleted_at DESC, rowid DESC");
  std::vector<DeletedFields> out;
  while (rows.executeStep()) {
    // The numbers are positions in the SELECT above, where files_removed is 5 and deleted_at is 6,
    // so changing its order means changing them here.
    DeletedFields record{.id = rows.getColumn(0).getString(),
                  .name = rows.getColumn(1).getString(),
                  .destination = projects_.load_destination(rows.getColumn(2).getString()),
                  .plugin_id = optional_text(rows, "plugin_id"),
                  .deleted_at = rows.getColumn(6).getString(),
                  .files_removed = rows.getColumn(5).getInt64() != 0};
    record.sources = texts_of(ks_sdk::read_json(rows.getColumn(4).getString()), "deleted_project.sources");
    if (const auto tags = optional_text(rows, "tags"); tags && !tags->empty())
      record.tags = texts_of(ks_sdk::read_json(*tags), "deleted_project.tags");
    out.push_back(std::move(record));
  }
  return out;
}

// Oldest insert first, the order in which evict_one removes records.
std::vector<std::string> TrashRepository::record_ids(storage::Connection& connection) const {
  SQLite::Statement rows = connection.prepare("SELECT id FROM deleted_project ORDER BY rowid");
  std::vector<std::string> out;
  while (rows.executeStep()) out.push_back(rows.getColumn(0).getString());
  return out;
}

bool TrashRepository::forget(storage::Connection& connection, const std::string& record_id) const {
  SQLite::Statement remove = connection.prepare("DELETE FROM deleted_project WHERE id = ?");
  remove.bind(1, record_id);
  return remove.exec() > 0;
}

// Deletes ids from position from onwards until the time is used up, and returns the position to go
// on from. If the budget ends after four of ten ids, a call from 0 returns 4, and the next call
// starts there; the end is reached when the result equals ids.size(). Ids already gone count as
// done.
std::size_t TrashRepository::forget_some(storage::Connection& connection, const std::vector<std::string>& ids,
                                         std::size_t from, std::chrono::milliseconds budget) const {
  // The clock starts before the transaction, so time spent waiting for it counts against the
  // budget.
  const auto began = std::chrono::steady_clock::now();
  storage::Transaction transaction(connection);
  SQLite::Statement remove = connection.prepare("DELETE FROM deleted_project WHERE id = ?");
  while (from < ids.size()) {
    remove.bind(1, ids[from++]);
    remove.exec();
    remove.reset();
    // Checked after a deletion, so even a budget of zero moves on by one id and repeated calls
    // come to an end.
    if (std::chrono::steady_clock::now() - began >= budget) break;
  }
  transaction.commit();
  return from;
}

DeletedProject TrashRepository::get(const std::string& record_id) { return hydrate(stored_record(db_, record_id)); }

TrashRepository::StoredRecord TrashRepository::stored_record(storage::Connection& connection,
                                                             const std::string& record_id) const {
  SQLite::Statement row = connection.prepare("SELECT * FROM deleted_project WHERE id = ?");
  row.bind(1, record_id);
  if (!row.executeStep()) throw UnknownRecord(record_id);
  return read_row(row);
}

std::int64_t TrashRepository::count() {
  return db_.db().execAndGet("SELECT COUNT(*) AS total FROM deleted_project").getInt64();
}

projects::Project TrashRepository::restore(const std::string& record_id) {
  // The local variable hides the method of the same name within its own initializer, hence this->.
  const Restoring restoring = this->restoring(db_, record_id);
  // Checking the input and sealing the settings come before write_restored opens its transaction,
  // so a refusal here leaves the record in the trash.
  const projects::CheckedProject checked = projects_.check_new(restoring.input);
  // The conditional yields a temporary in either case, and binding it to the reference keeps it
  // alive to the end of the function.
  const Json& settings = restoring.input.settings ? *restoring.input.settings : Json::object();
  write_restored(db_, restoring, checked, projects_.sealed_settings(settings));
  restored(restoring, checked.id);
  return projects_.get(checked.id);
}

TrashRepository::Restoring TrashRepository::restoring(storage::Connection& connection,
                                                      const std::string& record_id) const {
  return restoring(stored_record(connection, record_id));
}

// Refuses a record whose settings did not open, and adds the remedy for a missing key only when
// the box holds none. Resume entries are not part of the result; their text is handed to
// give_back_resume_entries separately.
TrashRepository::Restoring TrashRepository::restoring(const StoredRecord& stored) const {
  const DeletedProject record = hydrate(stored);
  // Restored without them, the project would run on defaults, and the
  // record that still holds them would be gone.
  if (record.unreadable())
    throw storage::SecretUnreadable("the settings kept with trash record " + projects::quoted_id(record.id()) +
                                    " are protected with a key this installation does not hold now" +
                                    (box_.has_key() ? std::string() : "; " + storage::missing_key_remedy()));
  return Restoring{record.id(),
                   {.name = record.name(),
                    .sources = record.sources(),
                    .plugin_id = record.plugin_id(),
                    .destination = record.destination(),
                    .settings = record.settings(),
                    .section_settings = record.section_settings(),
                    .schedule = record.schedule(),
                    .tags = record.tags(),
                    .seen = true},
                   record.description()};
}

void TrashRepository::write_restored(storage::Connection& connection, const Restoring& restoring,
                                     const projects::CheckedProject& checked, const std::string& sealed_settings,
                                     const projects::SealedSections* sealed_sections) const {
  storage::Transaction transaction(connection);
  // The record goes first: of two restores of one record, the second finds
  // it gone and writes nothing.
  SQLite::Statement remove = connection.prepare("DELETE FROM deleted_project WHERE id = ?");
  remove.bind(1, restoring.record_id);
  if (remove.exec() == 0) throw UnknownRecord(restoring.record_id);
  projects_.write_new(connection, restoring.input, checked, sealed_settings, sealed_sections);
  // The description travels beside the input and is set on the new row here, inside the same
  // transaction.
  if (restoring.description) {
    SQLite::Statement describe = connection.prepare("UPDATE project SET description = ? WHERE id = ?");
    describe.bind(1, *restoring.description);
    describe.bind(2, checked.id);
    describe.exec();
  }
  transaction.commit();
  // A kill from here on finds the project and no record, never both.
  stop_point("restore:committed");
}

// Meant for after the commit: it tells the project repository first and then the trash hook, so
// listeners hear of a project that already exists.
void TrashRepository::restored(const Restoring& restoring, const std::string& project_id) {
  projects_.created(project_id);
  if (restoring.description) projects_.updated(project_id);
  announce(project_id, "restored");
}

// Unlike the overload it calls, which reports a missing record as false, this one throws.
void TrashRepository::forget(const std::string& record_id) {
  if (!forget(db_, record_id)) throw UnknownRecord(record_id);
}

// A single statement, so the trash is emptied as a whole or not at all; no announcement follows.
void TrashRepository::clear() { db_.exec("DELETE FROM deleted_project"); }

}  // namespace ks_core::trash
