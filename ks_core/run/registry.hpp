#pragma once
// A project's registry in its project.db, bound to one plugin: lands the
// durable records a worker reports (exactly once, however often they come),
// keeps the metadata shelf, groups and journal, and answers every question
// asked about the rows: the worker's pages and cancellations, the
// interface's listing, counts and holdings, thumbnail bookkeeping, discards,
// renames and the agreement with the disk before a run.
//
// Everything runs on the thread that owns the connection (the core's loop);
// only reconcile leaves it, for the thread pool and a connection of its own.
//
// Members are defined in several files by concern: registry.cpp
// (construction, cached statements, paths below the destination),
// registry_records.cpp (landing a batch's records, groups, resolutions),
// registry_shelf.cpp (the metadata shelf), registry_items.cpp (item states
// and the person's marks), registry_journal.cpp, registry_listing.cpp (the
// worker's pages and the interface's listing), registry_counts.cpp (counts
// and holdings), registry_thumbs.cpp (thumbnail bookkeeping) and
// registry_disk.cpp (reconcile, discards, renames); registry_internal.hpp
// holds what they share.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ks_core/storage/connection.hpp"
#include "ks_core/storage/project_db.hpp"
#include "ks_sdk/categories.hpp"
#include "ks_sdk/json.hpp"
#include "ks_sdk/transfer/desk.hpp"
#include "ks_sdk/unique_fd.hpp"

namespace ks_core::storage {
class SecretBox;
}

namespace SQLite {
class Statement;
}

namespace ks_core::run {

using ks_sdk::Json;
using storage::project_db::ItemState;

inline constexpr std::string_view REGISTRY_LOGGER = "ks_core.run.registry";
// Where a sealed transport lies, bound into its seal.
inline constexpr std::string_view TRANSPORT_COLUMN = "item.transport";

// The shelf: the most fields one item keeps, and their byte budget measured
// with the writer that writes the stored document.
inline constexpr int META_FIELD_LIMIT = 64;
inline constexpr int META_BYTE_LIMIT = 8192;
// Lines a project's journal keeps by default.
inline constexpr std::int64_t JOURNAL_LIMIT = 20000;
// What one journal line keeps: a text (its key, its category, a parameter)
// of at most this many code points, and parameters written in at most this
// many bytes; what is cut says so (see journal_params).
inline constexpr std::size_t JOURNAL_TEXT_LIMIT = 1000;
inline constexpr std::size_t JOURNAL_PARAMS_LIMIT = 16384;
// The most bytes of stored lines one read of the journal takes.
inline constexpr std::size_t JOURNAL_READ_LIMIT = 4 * 1024 * 1024;
// The most rows or keys one page carries, whatever the caller asks.
inline constexpr std::int64_t PAGE_LIMIT = 5000;

inline constexpr std::string_view ARRIVAL = "arrival";
inline constexpr std::string_view ARRIVAL_COLUMN = "seq";
inline constexpr std::string_view LANDED_COLUMN = "landed_seq";

// What one frame of a batch left for the run: its last "outcome" record,
// whole, and what its last "checkpoint" said (none without one).
struct FrameEffects {
  std::optional<Json> outcome;
  std::optional<bool> resumable;
};

// Called at the end of each frame of a batch, inside the batch's
// transaction, so that what it writes lands in the frame's place.
using FrameEnd = std::function<void(const FrameEffects&)>;
struct Applied;
// Told what a batch landed just before its transaction commits.
using BeforeCommit = std::function<void(const Applied&)>;

// How a run counts the files a batch lands, told to the batch so that the
// count is written with the landings: what each key's partial held before
// the run took it up (its size less that is what the run fetched), and
// bytes counted before their offset was known, to take back.
struct TallyTerms {
  const std::unordered_map<std::string, std::int64_t>* kept = nullptr;
  std::int64_t taken_back = 0;
};

// What one batch hands back to the run.
struct Applied {
  // The batch's last "outcome" record, whole.
  std::optional<Json> outcome;
  // None without a "checkpoint" record; else what the last one said.
  std::optional<bool> resumable;
  // (key, path as recorded) of each file this batch landed that is on disk.
  std::vector<std::pair<std::string, std::string>> landed;
  // Where each of those lies inside the destination, every link resolved,
  // and its size on disk when it landed; in the same order.
  std::vector<std::pair<std::filesystem::path, std::int64_t>> found;
  // The identity of each file as that look saw it; in the same order.
  std::vector<ks_sdk::transfer::FileMark> marks;
  // What the run counts of each: its size less what its partial held
  // before; in the same order.
  std::vector<std::int64_t> counted;
  // The plugin's greatest landing number after the batch; only computed
  // when `landed` is not empty.
  std::int64_t watermark = 0;
  // One per frame the batch gathered, in frame order: a batch of several
  // frames means for the run what the frames one by one would have.
  std::vector<FrameEffects> frames;
};

// The item metadata shelf of one item.
struct MetaShelf {
  Json fields;  // an object, the source's order kept
  std::int64_t dropped = 0;
};

// Every field kept (in order) and how many were not.
std::pair<Json, std::int64_t> capped(const Json& meta);

// The state buckets of one plugin's items.
struct Counts {
  std::int64_t total = 0;
  std::int64_t done = 0;
  std::int64_t failed = 0;
  std::int64_t filtered = 0;
  std::int64_t pending = 0;
  std::int64_t active = 0;
  std::int64_t cancelled = 0;
  std::int64_t failed_outside = 0;

  // What nothing more will happen to: done, failed, filtered, cancelled.
  std::int64_t finished() const { return done + failed + filtered + cancelled; }
  // The eight fields, in this order, under their own names.
  Json to_dict() const;
  bool operator==(const Counts&) const = default;
};

// An item seen from its thumbnail's side.
struct ThumbState {
  std::string key;
  std::string state;
  std::optional<std::string> path;
  std::string updated_at;
  std::optional<std::string> thumb_at;
  std::optional<std::string> thumb_failed_at;

  bool has_file() const { return state == "done" && path && !path->empty(); }
  bool fresh() const { return thumb_at && *thumb_at == updated_at; }
  bool refused() const { return thumb_failed_at && *thumb_failed_at == updated_at; }
};

// Filters and order of the interface's listing; `locate` ignores `since`,
// `offset` and `limit`.
struct ListingQuery {
  std::optional<std::string> state;
  std::optional<std::int64_t> since;
  std::int64_t offset = 0;
  std::int64_t limit = 200;
  std::string order = std::string(ARRIVAL);
  bool descending = false;
  bool unseen = false;
  bool favorite = false;
  std::optional<std::string> category;
  std::optional<std::string> search;
};

// A worker's "items.query".
struct ItemsQuery {
  std::optional<std::string> state;
  std::optional<std::vector<std::string>> keys;
  std::optional<std::vector<std::string>> paths;
  std::optional<std::string> cursor;
  std::int64_t limit = 500;
};

// locate of a key outside the selection.
class ItemNotFound : public std::runtime_error {
 public:
  explicit ItemNotFound(std::string key);
  const std::string& key() const { return key_; }

 private:
  std::string key_;
};

// A value of a record that no plain column can hold (a list, an object, an
// integer beyond 64 bits, a number that is not finite).
class UnstorableValue : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// One partial file a row records, for reconcile.
struct PartialRecord {
  std::string key;
  std::string part_path;
  std::int64_t row = 0;  // the row's place, for reading on after it
};

// A file a row holds as its own: a done file and the size it landed at, or
// a recorded partial (no size).
struct HeldFile {
  std::string key;
  std::string path;
  std::optional<std::int64_t> size;
};

// Rows reconcile reads or writes between two returns to the loop, so that a
// project of any size never holds the loop long.
inline constexpr std::int64_t RECONCILE_CHUNK = 2000;

// The registry's clock: ISO 8601 UTC to the millisecond, "+00:00".
using RegistryClock = std::function<std::string()>;
std::string registry_now();

// What the run `run_id` has landed by the project database's tally (files,
// bytes); none when it holds none for that run, or cannot be read (with a
// warning).
std::optional<std::pair<std::int64_t, std::int64_t>> run_tally(storage::Connection& db, const std::string& run_id);

// A journal line's text as the line keeps it: longer than
// JOURNAL_TEXT_LIMIT code points, its start and a mark that says how long
// it was.
std::string journal_text(std::string_view text);
// A journal line's parameters as the line keeps them: as given while they
// are written in JOURNAL_PARAMS_LIMIT bytes; else each long text cut as
// journal_text cuts it, then, largest first, values put in place by a mark
// of their size, and last the parameters beyond the limit left out, a member
// "…" saying how many.
Json journal_params(const Json& params);

// A category filter's names: split at ",", trimmed, empty parts dropped.
std::vector<std::string> categories_of(const std::optional<std::string>& text);
// What a journal line calls a file: the last segment of its path or name
// hint, else of its address (cut at "?"), else the key.
std::string name_from_row(const std::optional<std::string>& path, const std::optional<std::string>& name_hint,
                          const std::optional<std::string>& url, const std::string& key);

class ProjectRegistry {
 public:
  // Touches nothing in the database. A registry without a destination
  // records landings but never reports a file as present. With `box`, an
  // item's transport (its cookies and headers) is sealed before it is
  // stored; the box outlives the registry.
  ProjectRegistry(storage::Connection& db, std::string plugin_id,
                  std::optional<std::filesystem::path> destination = std::nullopt, RegistryClock clock = {},
                  const storage::SecretBox* box = nullptr);
  ~ProjectRegistry();
  ProjectRegistry(const ProjectRegistry&) = delete;
  ProjectRegistry& operator=(const ProjectRegistry&) = delete;

  const std::string& plugin_id() const { return plugin_id_; }
  const std::optional<std::filesystem::path>& destination() const { return destination_; }
  // Folders no landed path may lie in, though the destination hold them (the
  // core's own): such a path is refused as one leaving the destination is.
  void keep_out(const std::vector<std::filesystem::path>& folders);

  // ---- landing ------------------------------------------------------------
  // One state frame's records as one transaction; a record the database
  // refuses is skipped alone with a warning (the batch is then landed again
  // with each record under its own savepoint). A failure that is no record's
  // own (busy, full, read-only, I/O) rolls the whole batch back and passes on.
  // Files both announced and landed in one batch take their landing numbers
  // in the order of their announcements.
  Applied apply(const std::vector<Json>& records);
  Applied apply(const Json& records);
  // The records of several frames as one transaction: `ends` holds where
  // each frame's records end (the last at records.size()), and `at_end` is
  // called as each frame's records have landed; `before_commit` is told
  // what the batch landed before its rows commit.
  Applied apply(const std::vector<Json>& records, const std::vector<std::size_t>& ends,
                const FrameEnd& at_end = {}, const TallyTerms& terms = {}, const BeforeCommit& before_commit = {});
  std::int64_t latest_landed();
  // The run's tally from now on: what each batch lands is added to it in
  // the batch's transaction. The tally of any earlier run goes, in the
  // transaction of the first batch that counts, so that it costs no commit
  // of its own: until then the file holds no row of this run, which tells a
  // later start what a row of nothing would (the run landed nothing).
  void open_tally(const std::string& run_id);
  // Writes the run's tally of nothing when no batch has written it, so the
  // run leaves the same row whatever it landed.
  void settle_tally();

  // ---- metadata shelf -----------------------------------------------------
  std::optional<MetaShelf> meta_of(const std::string& key);

  // ---- item states and marks ------------------------------------------------
  void mark_failed(const std::string& key, const std::string& error_key, const std::optional<Json>& params = {});
  void mark_filtered(const std::string& key, const std::optional<std::string>& reason_key);
  void mark_cancelled(const std::string& key);
  void mark_done(const std::string& key, const std::string& path, std::int64_t size);
  // active -> pending for this plugin; rows moved.
  std::int64_t release_in_flight();
  // pending and active -> failed for this plugin; rows failed.
  std::int64_t give_up_on_unresolved();
  // Per key: "unknown", "already_finished" or "cancelled".
  Json cancel(const std::vector<std::string>& keys);
  // Sets or clears the person's marks; std::invalid_argument without exactly
  // one scope or with nothing to set. Rows the update matched.
  std::int64_t mark(const std::optional<std::vector<std::string>>& keys, bool everything,
                    std::optional<bool> seen, std::optional<bool> favorite);

  // ---- journal -------------------------------------------------------------
  void journal(const std::string& key, const std::optional<Json>& params = std::nullopt,
               const std::optional<std::string>& category = std::nullopt);
  std::int64_t trim_journal(std::int64_t limit = JOURNAL_LIMIT);
  // Lines written from here on are the run's that holds this registry: a
  // resolution delivered again within it writes no line again, while the
  // same failure in a later run writes its own.
  void begin_run();
  // Newest first: {"at", "category", "key", "params"}; the lines read stop
  // where their stored text passes `max_bytes`. A line kept whole before
  // lines were capped is answered as it would be kept now.
  Json entries(std::int64_t limit = 200, const std::optional<std::string>& category = std::nullopt,
               std::size_t max_bytes = JOURNAL_READ_LIMIT);

  // ---- worker pages ----------------------------------------------------------
  // {"items": [{"key", "state", "path", "size"}], "cursor": text or null}
  Json query(const ItemsQuery& ask);
  // {"keys": [...], "cursor": text or null} over done and discarded rows.
  Json skip_list(const std::optional<std::string>& cursor = std::nullopt, std::int64_t limit = 1000);

  // ---- listing ---------------------------------------------------------------
  // {"items", "matched", "offset", "latest_seq"}
  Json listing(const ListingQuery& ask);
  // Zero-based row number of `key` under the same filters and order, or
  // ItemNotFound.
  std::int64_t locate(const std::string& key, const ListingQuery& ask);

  // ---- counts and holdings -----------------------------------------------------
  Counts counts();
  // (files, bytes) of every plugin's rows with a finished path.
  std::pair<std::int64_t, std::int64_t> holdings();
  std::int64_t downloaded_count();
  struct RecordedFiles {
    // Every non-empty finished and partial path of every plugin's rows, as
    // recorded: whether one may be touched is the removal's to decide.
    std::set<std::string> paths;
    // The keys of the rows that record a finished path, or were discarded:
    // the landed files of their items are the ones the rows name, or were
    // weighed when the discard took them.
    std::set<std::string> keys_with_files;
  };
  // Those paths and those keys, in one read of the rows.
  RecordedFiles recorded_files();
  // Every done file and recorded partial of every plugin's rows: what the
  // rows say is theirs, for a removal of somebody else's files to spare.
  std::vector<HeldFile> held_files();
  // (key, path) of the first rows whose path ends in one of the extensions.
  std::vector<std::pair<std::string, std::string>> representatives(const std::vector<std::string>& extensions,
                                                                   std::int64_t limit);

  // ---- thumbnails ----------------------------------------------------------------
  std::optional<ThumbState> thumb_state(const std::string& key);
  // Given a version, marks the item only while it is at that version (a
  // picture of a file since renamed, swapped or fetched again marks nothing);
  // whether it marked.
  bool mark_thumb(const std::string& key, bool failed = false,
                  const std::optional<std::string>& version = std::nullopt);
  void measure(const std::string& key, std::optional<std::int64_t> width, std::optional<std::int64_t> height,
               std::optional<std::int64_t> duration);
  void recategorise(const std::string& key, ks_sdk::FileCategory category);
  std::optional<std::string> path_of(const std::string& key);

  // ---- disk agreement ------------------------------------------------------------
  // Releases this plugin's active rows, then forgets every recorded partial
  // file that is gone. All of it runs on `pool`, through a connection of its
  // own to the same file (the loop's connection stays free for others), a
  // chunk of RECONCILE_CHUNK rows at a time; each chunk's writes are one
  // statement. The connection this registry was built on must have a file.
  // {"stranded": n, "forgotten": n}.
  boost::asio::awaitable<Json> reconcile(std::filesystem::path destination, boost::asio::any_io_executor pool);
  // Whether the project holds any row at all: one without (a new project)
  // has nothing for reconcile to release or forget.
  bool holds_items();
  // Keys of the records whose partial file is gone (or whose path would
  // leave the destination). Touches no database; safe on any thread.
  static std::vector<std::string> gone_partials(const std::filesystem::path& destination,
                                                const std::vector<PartialRecord>& records);

  std::vector<std::string> paths_of(const std::vector<std::string>& keys);
  std::int64_t discard(const std::vector<std::string>& keys);
  void rename(const std::string& key, const std::string& path);

 private:
  struct Landing {
    std::string key;
    std::string path;
    bool present = false;
    std::filesystem::path file;
    std::int64_t size = 0;
    ks_sdk::transfer::FileMark mark;
  };
  class Use;
  // A relative path below the destination and what one look at it saw.
  struct Place {
    std::string relative;
    std::filesystem::path file;  // every link resolved
    bool inside = false;         // strictly below the destination
    std::error_code missing;     // why no regular file is there; clear when one is
    std::int64_t size = 0;
    ks_sdk::transfer::FileMark mark;  // the file's identity, when one is there
  };
  // A folder below the destination, resolved, and whether it stays inside;
  // once a name in it is looked at, the folder held open, so that the next
  // look walks no path but the name's own.
  struct Folder {
    std::filesystem::path resolved;
    bool inside = false;
    bool opened = false;
    ks_sdk::UniqueFd handle;
  };
  // Folders held open in one batch at most: a batch spread over many folders
  // looks at the rest by their whole path rather than spend the process's
  // descriptors, which its sockets and pipes need meanwhile.
  static constexpr std::size_t HELD_FOLDERS = 16;

  // ---- statements, clock, paths below the destination -------------------------
  Use statement(const std::string& sql);
  std::string now();
  // Whether a stored or announced relative path stays inside the destination.
  // With `look`, the file itself is looked at (a link at its name followed),
  // and what was seen is kept for its landing; without, only its folders are.
  bool contained(const std::string& relative, std::string* why = nullptr, bool look = true);
  const std::filesystem::path& resolved_destination();
  // The folder kept out that `resolved` is or lies in, if any.
  const std::filesystem::path* kept_out_holding(const std::filesystem::path& resolved) const;
  // Where a relative path lies below the destination; with `look`, what is
  // at its name, else only its folders are asked about.
  Place placed(const std::string& relative, bool look);
  // placed with a look, once: the same path asked again straight after in a
  // batch is answered from that look.
  const Place& place_of(const std::string& relative);
  Folder& folder_of(const std::string& folder);
  friend class BatchPaths;

  // ---- landing ----------------------------------------------------------------
  Applied apply_one_by_one(const std::vector<Json>& records, const std::vector<std::size_t>& ends,
                           const FrameEnd& at_end, const TallyTerms& terms, const BeforeCommit& before_commit);
  // Fills `counted` and adds the batch to the open tally, inside its transaction.
  void count_landed(Applied& applied, const TallyTerms& terms);
  // Walks the frames of a batch, handing `land` each record's place.
  template <class Land>
  void walk_frames(const std::vector<std::size_t>& ends, const FrameEnd& at_end, Applied& applied, Land land);
  // With `landing`, the record of the same file's landing further on in the
  // batch, which `took` says was written with this one.
  void apply_record(const Json& record, Applied& applied, const Json* landing = nullptr, bool* took = nullptr);
  // A warning of the landing: logged now, or held while a batch may still
  // be landed again record by record.
  void warn(const std::string& line);
  void warn_not_there(const std::string& key, const std::string& path, const std::error_code& why);
  // The record's path of `field` when it is safe to keep, else none (with a
  // warning when it was present and refused); `look` as for contained.
  std::optional<std::string> safe_path(const Json& record, const char* field, const std::string& key,
                                       bool look = true);
  std::optional<Landing> upsert_item(const Json& record, const Json* landing = nullptr, bool* took = nullptr);
  // The twelve source columns of an item record, a group the project does
  // not hold left out and told, or with `unheld`, kept there to be told.
  std::array<Json, 12> source_values(const Json& record, const std::string& key, Json* unheld = nullptr);
  // Whether `parent` names a group the project holds; true for a value that
  // names no group.
  bool group_held(const Json& parent);
  void warn_no_group(const std::string& key, const Json& parent);
  // An announcement and its landing written as one new row; none when the
  // key is held already or the landing's path is not to be kept.
  std::optional<Landing> insert_landed(const std::string& key, const Json& announcement, const Json& landing);
  // An announced item's twelve source columns, written with its landing:
  // to the row looked up when `row` is given, else to the key's row when
  // its state takes a landing and its group and position are the record's
  // (none comes back when it is not so).
  struct Sources {
    const std::array<Json, 12>* values = nullptr;
    std::optional<std::int64_t> row;
  };
  std::optional<Landing> land(const std::string& key, const std::string& path, const Sources* announced = nullptr);
  void note_source_words(const std::string& key, const Json& record);
  void upsert_group(const Json& record);
  bool would_cycle(const std::string& id, const std::string& parent);
  void apply_resolution(const Json& record);

  // ---- metadata shelf ---------------------------------------------------------
  void store_meta(const std::string& key, const Json& record);

  // ---- item states ------------------------------------------------------------
  void set_state(const std::string& key, ItemState state);
  // Whether the item is already in `state` with this very line journalled
  // since it moved there.
  bool heard_before(const std::string& key, ItemState state, const std::string& line_key, const Json& words,
                    const char* category);

  // ---- journal ----------------------------------------------------------------
  Json about(const std::string& key);

  // ---- listing ----------------------------------------------------------------
  std::pair<std::string, std::vector<Json>> selection(const ListingQuery& ask, bool with_since);

  storage::Connection* db_;
  std::string plugin_id_;
  std::optional<std::filesystem::path> destination_;
  std::optional<std::filesystem::path> resolved_destination_;
  // The folders kept out that the destination holds or lies in, resolved.
  std::vector<std::filesystem::path> kept_out_;
  // The folders a batch's paths name, each resolved once for the batch, and
  // the last place looked at: a landing's containment check and its size
  // come from one look. Both are dropped when the batch ends.
  bool in_batch_ = false;
  std::unordered_map<std::string, Folder> folders_;
  std::size_t held_folders_ = 0;
  void forget_folders() {
    folders_.clear();
    held_folders_ = 0;
  }
  std::optional<Place> last_place_;
  // The journal's last line before the run began (begin_run); 0 without one.
  std::int64_t lines_before_run_ = 0;
  // The run whose tally the batches add to; none until open_tally.
  std::optional<std::string> tally_run_;
  // Its row, and no other run's, is in the file (committed).
  bool tally_written_ = false;
  // The batch's transaction writes the row: written once it commits.
  bool tally_due_ = false;
  RegistryClock clock_;
  const storage::SecretBox* box_;
  std::map<std::string, std::unique_ptr<SQLite::Statement>, std::less<>> statements_;
  std::vector<std::string>* held_warnings_ = nullptr;
};

}  // namespace ks_core::run
