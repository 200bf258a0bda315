#pragma once
// Deleted projects kept as recipes to make them again, under a live ceiling
// of records. Settings and answers are copied as stored and sealed at rest.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ks_core/projects/repository.hpp"
#include "ks_core/storage/connection.hpp"
#include "ks_core/storage/secretbox.hpp"

namespace ks_core::trash {

namespace fs = std::filesystem;
using ks_sdk::Json;

inline constexpr std::string_view LOGGER = "ks_core.trash";
inline constexpr std::string_view SETTINGS_COLUMN = "deleted_project.settings";
inline constexpr std::string_view SECTIONS_COLUMN = "deleted_project.section_settings";

// No record has the id: "no trash record '<id>'".
class UnknownRecord : public std::runtime_error {
 public:
  explicit UnknownRecord(std::string_view record_id);
};

struct DeletedFields {
  std::string id;
  std::string name;
  fs::path destination;
  std::optional<std::string> plugin_id;
  std::string deleted_at;
  bool files_removed = false;
  std::vector<std::string> sources{};
  std::vector<std::string> tags{};
  Json settings = Json::object();
  Json section_settings = Json::object();
  std::optional<std::string> description{};
  std::optional<Json> schedule{};
  // The kept settings or answers are protected with a key not held now:
  // they read as empty here, and the record is not restored from.
  bool unreadable = false;
  bool operator==(const DeletedFields&) const = default;
};

class DeletedProject {
 public:
  explicit DeletedProject(DeletedFields fields) : f_(std::move(fields)) {}
  const std::string& id() const { return f_.id; }
  const std::string& name() const { return f_.name; }
  const fs::path& destination() const { return f_.destination; }
  const std::optional<std::string>& plugin_id() const { return f_.plugin_id; }
  bool unreadable() const { return f_.unreadable; }
  const std::string& deleted_at() const { return f_.deleted_at; }
  bool files_removed() const { return f_.files_removed; }
  const std::vector<std::string>& sources() const { return f_.sources; }
  const std::vector<std::string>& tags() const { return f_.tags; }
  const Json& settings() const { return f_.settings; }
  const Json& section_settings() const { return f_.section_settings; }
  const std::optional<std::string>& description() const { return f_.description; }
  const std::optional<Json>& schedule() const { return f_.schedule; }
  bool operator==(const DeletedProject&) const = default;

 private:
  DeletedFields f_;
};

// What a deleted project's run left to continue its partial files with:
// the entries of the resume file in its plugin's state folder whose partial
// file still stands below `destination` as the very file the entry
// describes, as the text a resume file holds; none when no such entry is
// there (or no resume file, or one that cannot be read: anything but a
// plain file of the state folder's own, reached through no link, of a size
// a run writes). Blocking, and it reads JSON of megabytes: for a pool.
std::optional<std::string> kept_resume_entries(const fs::path& state_dir, const fs::path& destination);
// The kept entries made the resume file of a restored project's state
// folder, so that its next run continues those partial files below
// `destination`, each only while it is still the file its entry describes.
// A resume file standing there already stays as it is. Blocking, and it
// reads JSON of any size: for a pool. Throws ks_sdk::JsonError for a text
// that is not what kept_resume_entries makes, and
// std::filesystem::filesystem_error when the file cannot be written.
void give_back_resume_entries(const fs::path& state_dir, const fs::path& destination, std::string_view text);

// The ceiling as a whole number, the way the stored setting converts: a number
// truncated toward zero, a text spelling a whole number; anything else (null,
// a text spelling none, a list) is unreadable and answers none.
std::optional<std::int64_t> whole_number(const Json& value);

struct TrashHooks {
  // The stored `trash_limit` value, asked at every deletion.
  std::function<Json()> limit{};
  projects::ChangeCallback on_changed{};
  // The current time as stored; absent: the system clock.
  std::function<std::string()> now{};
};

class TrashRepository {
 public:
  TrashRepository(storage::Connection& connection, projects::ProjectRepository& projects,
                  const storage::SecretBox& box, TrashHooks hooks);

  // What a listing shows of a record, read from its own columns: the kept
  // settings and answers are never read, let alone opened (they stay empty).
  // Newest first, as list() orders them; on a connection of any thread.
  std::vector<DeletedFields> listed(storage::Connection& connection) const;
  // Every record's id, oldest written first.
  std::vector<std::string> record_ids(storage::Connection& connection) const;
  // One record gone in a transaction of its own; answers whether it was there.
  bool forget(storage::Connection& connection, const std::string& record_id) const;
  // The records of `ids` from `from` on gone, in one transaction that ends
  // once `budget` is spent (after one record at least): freeing a wide
  // record takes a while, and a transaction here holds the write lock.
  // Answers where the next one should begin.
  std::size_t forget_some(storage::Connection& connection, const std::vector<std::string>& ids, std::size_t from,
                          std::chrono::milliseconds budget) const;

  // Newest first: deleted_at, then the later written.
  std::vector<DeletedProject> list();
  // The same on a connection of any thread: a record of wide settings takes
  // a while to open.
  std::vector<DeletedProject> list(storage::Connection& connection) const;
  // Throws UnknownRecord.
  DeletedProject get(const std::string& record_id);
  std::int64_t count();
  // Copies the project as stored (no defaults) under the ceiling and announces
  // "trashed" with the project's id. An unreadable ceiling keeps the record
  // and evicts nothing; eviction goes by order of writing, so the record just
  // written is never the one evicted, whatever the clock did.
  void remember(const projects::Project& project, bool files_removed);
  // A deletion in steps, for a project too wide to copy on the repository's
  // thread: what the copy needs of the settings store and the clock, read
  // here; the project's settings and answers protected again for the trash,
  // from its rows as stored, on any thread; the copy written and the
  // project's rows deleted in one transaction on `connection`, on any
  // thread, with nothing announced; each record over the ceiling evicted in
  // a transaction of its own after it; then trashed(), once it committed.
  struct CopyTerms {
    std::optional<std::int64_t> limit;
    std::string deleted_at;
    // The id the record will have: known before it is written, so that
    // what hands the project's files to the record can name it.
    std::string record_id;
  };
  CopyTerms copy_terms();
  struct SealedCopy {
    std::string settings;
    std::string sections;
  };
  // None when a text stored for the project does not open with the key held now.
  std::optional<SealedCopy> sealed_copy(const projects::ProjectRows& rows) const;
  // Answers whether the project's rows went; when none did (it was gone
  // already), nothing is kept either.
  // `resume_entries` (kept_resume_entries) goes with the record, for the
  // restored project's run to continue the partial files with.
  bool write_deletion(storage::Connection& connection, const projects::Project& project, const SealedCopy& copy,
                      bool files_removed, const CopyTerms& terms,
                      const std::optional<std::string>& resume_entries = std::nullopt) const;
  // The oldest record written, when the records are more than the ceiling;
  // answers the id of the one that went, if one did.
  std::optional<std::string> evict_one(storage::Connection& connection, const CopyTerms& terms) const;
  // Announced only when a copy was kept (a ceiling of 0 keeps none).
  void trashed(const std::string& project_id, const CopyTerms& terms);
  // A new project from the record (seen), its description, the record gone,
  // then "restored" with the new id.
  projects::Project restore(const std::string& record_id);
  // restore() in steps, for a record too wide to open or write on the
  // repository's thread: the record's row read on `connection` (any thread);
  // opened and made the new project's input, refused as restore() refuses
  // it, on any thread; the record dropped and the project written in one
  // transaction there, once ProjectRepository::check_new() and
  // sealed_settings() made their part, UnknownRecord (with nothing written)
  // when the record went meanwhile; then restored(), on the repository's
  // thread, announces it all.
  struct StoredRecord {
    std::string id;
    std::string name;
    std::string destination;
    std::optional<std::string> plugin_id;
    std::string deleted_at;
    bool files_removed = false;
    std::string sources;
    std::optional<std::string> tags;
    std::string settings;
    std::optional<std::string> section_settings;
    std::optional<std::string> description;
    std::optional<std::string> schedule;
    // Kept by a deletion that left partial files to continue; none for a
    // record written before records kept them.
    std::optional<std::string> resume_entries;
  };
  StoredRecord stored_record(storage::Connection& connection, const std::string& record_id) const;
  struct Restoring {
    std::string record_id;
    projects::NewProject input;
    std::optional<std::string> description;
  };
  Restoring restoring(const StoredRecord& stored) const;
  Restoring restoring(storage::Connection& connection, const std::string& record_id) const;
  void write_restored(storage::Connection& connection, const Restoring& restoring,
                      const projects::CheckedProject& checked, const std::string& sealed_settings,
                      const projects::SealedSections* sealed_sections = nullptr) const;
  void restored(const Restoring& restoring, const std::string& project_id);
  // Throws UnknownRecord.
  void forget(const std::string& record_id);
  void clear();

 private:
  std::optional<std::int64_t> ceiling();
  void write_copy(storage::Connection& connection, const projects::Project& project, const SealedCopy& copy,
                  bool files_removed, const CopyTerms& terms,
                  const std::optional<std::string>& resume_entries = std::nullopt) const;
  void announce(const std::string& project_id, const std::string& what);
  static StoredRecord read_row(SQLite::Statement& row);
  DeletedProject hydrate(const StoredRecord& stored) const;
  Json opened(std::string_view stored, std::string_view column, const std::string& record_id, bool empty_is_none,
              bool& unreadable) const;

  storage::Connection& db_;
  projects::ProjectRepository& projects_;
  const storage::SecretBox& box_;
  TrashHooks hooks_;
};

}  // namespace ks_core::trash
