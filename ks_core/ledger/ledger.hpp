#pragma once
// The install's one record of which files on disk are whose: every partial
// file (from the moment it exists, by the path it really has) and every
// landed file of every item of every project, each with the identity that
// tells it from a file made later at its name or under its freed inode
// number. Whoever recognises, keeps, writes over, resumes or removes a file
// asks here; a file no entry names is the person's.
//
// The entries are held in memory, so that an answer never waits for the
// disk, and written to files.db in the install folder by a thread of its
// own, all the changes waiting when it wakes in one transaction.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ks_sdk/paths.hpp"

namespace ks_core::ledger {

inline constexpr const char* LEDGER_FILE = "files.db";

// What tells a file from every other: its device and inode, and its birth
// time where the file system keeps one.
struct Identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::optional<std::int64_t> born;
  bool operator==(const Identity&) const = default;
};

enum class Match {
  same,      // device, inode and birth time agree
  differs,   // another file
  unproven,  // device and inode agree, but no birth time on one side to tell
};
Match compare(const Identity& recorded, const Identity& seen);
// Whether the file at `path` (a link there not followed) is the one
// `recorded` names, or one that cannot be told from it.
bool stands_at(const std::string& path, const Identity& recorded);

// The path an entry knows the file by that `recorded` names, a path an
// item's row holds relative to its project's destination: below `below`'s
// root (the destination, resolved by ks_sdk::paths::resolve_lenient), every
// folder on the way resolved, the last name as recorded unless a link stands
// there, which is followed. A run enters each landed file under it, and a
// removal weighs the rows' paths against the entries by it, so that a row
// and an entry naming one file are known as one. An absolute `recorded` is
// resolved in full.
std::string recorded_path(ks_sdk::paths::BelowResolver& below, const std::string& recorded);
std::string recorded_path(const std::filesystem::path& root_resolved, const std::string& recorded);

enum class Kind { partial, landed };

struct Entry {
  std::string path;  // absolute, its folders resolved, the last name as is
  Identity identity;
  std::int64_t size = 0;
  Kind kind = Kind::landed;
  std::string project;
  std::string key;
  // For a partial file: the bytes of it in the lifetime totals from runs
  // that ended, and what `run` (the last run to fetch into it) fetched.
  // A run ends however it ends counting what it fetched (a crashed one
  // through the next start), so once `run` is over its bytes are counted.
  std::int64_t counted = 0;
  std::string run;
  std::int64_t moving = 0;
  // A rename under way: the name the file had before it. Set before the
  // file moves and cleared once the item's row names the new one, so that a
  // kill between the two is mended from here.
  std::optional<std::string> renamed_from;
  // A file entered by `landing` or `begin`: since when, while its name may
  // not show it yet. Held in memory only.
  std::optional<std::chrono::steady_clock::time_point> naming_since;
  // Entered by `landing` and, until `landed` or `keep_unlanded`, in memory
  // only.
  bool unwritten = false;
};

// Entries handed from one owner to another (a project deleted into its
// trash record, a record restored into a new project), noted before the
// change commits in core.db and carried out after: a kill in between leaves
// the note, which the next start settles by what core.db says happened.
// An empty `to` means the entries are dropped.
struct Handover {
  std::string from;
  std::string to;
  bool operator==(const Handover&) const = default;
};

enum class Whose { this_item, another, nobody };

// Who holds a deleted project's entries while its trash record can bring it
// back: no project takes its files meanwhile, and a restore takes them all.
// Named by the record's own id: two projects of one name deleted within the
// same second are two records, and each restore takes back only its own.
std::string trashed_owner(const std::string& record_id);
bool is_trashed_owner(const std::string& owner);

struct Unwritten : std::runtime_error {
  Unwritten(const std::string& what, bool disk_full) : std::runtime_error(what), disk_full(disk_full) {}
  // Refused for want of room where files.db lies.
  bool disk_full;
};

class FileLedger {
 public:
  // Opens (or makes) files.db in `install_dir` and reads every entry.
  explicit FileLedger(const std::filesystem::path& install_dir);
  // Writes what is still waiting.
  ~FileLedger();
  FileLedger(const FileLedger&) = delete;
  FileLedger& operator=(const FileLedger&) = delete;

  // Whose the file at `path` is, for `key` of `project`: `seen` is the file
  // standing there now (none when nobody looked). An entry whose file is
  // another one now says nothing, and is dropped.
  Whose whose(const std::string& project, const std::string& key, const std::string& path,
              const std::optional<Identity>& seen);
  // The file at `path` taken as `key`'s own landed file, to keep or to
  // write over, unless another record names it: the answer and the entry
  // are one step. True when taken.
  bool take(const std::string& project, const std::string& key, const std::string& path, const Identity& seen,
            std::int64_t size);
  // A partial file about to be given the name `path`: entered before the
  // name shows it. An entry another record holds for the same file stays
  // (false), as does one for a file at the name or about to be (`landing`).
  bool begin(const std::string& project, const std::string& key, const std::string& path, const Identity& identity,
             std::int64_t counted);
  // A file written whole, about to be given the name `path` as `key`'s:
  // entered before the name shows it, so that no other run that meets it
  // there takes it for nobody's, and until `landed` hears of it held as a
  // partial file is (a removal finds it by its path, no row naming it yet).
  // Refused (false) where another record's file stands at the name; an
  // entry there whose file is gone gives way.
  bool landing(const std::string& project, const std::string& key, const std::string& path,
               const Identity& identity, std::int64_t size);
  // A file entered by `landing` that did not get its name: its entry goes,
  // when it still is that file's.
  void withdraw(const std::string& project, const std::string& key, const std::string& path,
                const Identity& identity);
  // `key`'s file landed at `path`: its partial files' entries go, the
  // landed one comes. A file another record names stays that record's.
  void landed(const std::string& project, const std::string& key, const std::string& path, const Identity& identity,
              std::int64_t size);
  struct Landed {
    std::string key;
    std::string path;
    Identity identity;
    std::int64_t size = 0;
  };
  // A batch of `project`'s files landed, as `landed` one by one.
  void landed(const std::string& project, const std::vector<Landed>& files);
  // The entries `landing` made for `project` whose files were never told
  // landed (their run failed or was stopped first) written to files.db:
  // the files may have their names, and a restart must still know them.
  // `named_only`: the run's worker is gone, so an entry whose file is not
  // at its name is dropped (the file never got it, and whatever stands
  // there is not the project's).
  void keep_unlanded(const std::string& project, bool named_only = false);
  // Every entry of `project` (of `keys` only, when given).
  std::vector<Entry> of(const std::string& project, const std::vector<std::string>* keys = nullptr) const;
  // The entry at `path`, if any.
  std::optional<Entry> at(const std::string& path) const;
  // The entry at `path` dropped, when it still is `project`'s.
  void forget(const std::string& path, const std::string& project);
  // Every entry of `from` becomes `to`'s (a restored project taking back
  // what it had).
  void reown(const std::string& from, const std::string& to);
  // Every entry of `project` dropped: its files are the person's now.
  void drop(const std::string& project);
  // The entry of `key`'s file at `from` moved to `to`, marked as a rename
  // under way; false (nothing changed) when no entry of the item is there.
  bool moving(const std::string& project, const std::string& key, const std::string& from, const std::string& to);
  // The rename to `to` is whole: its row names the new name.
  void moved(const std::string& to);
  // The rename to `to` did not happen: the entry goes back to its name.
  void unmoved(const std::string& to);
  // Every entry whose rename was under way when the core last stopped.
  std::vector<Entry> renames_under_way() const;
  // A handover noted before the change it follows commits elsewhere.
  void intend(const Handover& handover);
  // The handover carried out (the entries change hands, or go) and its
  // note dropped, in one write.
  void hand_over(const Handover& handover);
  // The change did not happen: the note goes, the entries stay.
  void call_off(const Handover& handover);
  std::vector<Handover> handovers() const;
  // Whether any entry is `project`'s.
  bool holds(const std::string& project) const;
  // Every owner some entry names.
  std::set<std::string> owners() const;
  // What `run` has fetched so far into `key`'s partial file (`fetched`),
  // having taken it up at `from` bytes (0: started afresh, so nothing an
  // earlier run counted is in it any more).
  void fetching(const std::string& project, const std::string& key, const std::string& run, std::int64_t from,
                std::int64_t fetched);
  // The bytes of `key`'s partial file already in the totals, for `run`
  // taking it up: none where no partial file of the item is entered.
  std::optional<std::int64_t> counted_before(const std::string& project, const std::string& key,
                                             const std::string& run) const;
  // What each run fetched into partial files, over all of them: one walk
  // for all the runs a kill left unfinished.
  std::unordered_map<std::string, std::int64_t> fetched_by_run() const;
  // Waits until everything handed over so far is written. Throws
  // `Unwritten` when files.db refused the write that held it (locked past
  // the busy time-out, a full disk): what was handed over stays, and is
  // written with the next write that succeeds.
  void flush();

 private:
  // A change waiting for files.db. One about a path carries the path alone:
  // the writer writes what the entry is when it takes the change (or drops
  // the row when there is none), so each batch leaves files.db as the
  // entries stood then, and the one asking never copies an entry.
  struct Change {
    enum class What { path, reown, drop, intend, settle } what = What::path;
    std::string first;  // the path, or the owner the change is about
    std::string other;
  };
  // An entry as held: with its place in its owner's list.
  struct Stored : Entry {
    std::size_t slot = 0;
  };
  using Held = std::unordered_map<std::string, Stored>;
  // An entry of `by_path_`, which stays where it is until it goes.
  using Place = Held::value_type*;
  // What the item index files an item's entries under.
  static std::size_t item_hash(std::string_view project, std::string_view key) noexcept;

  // Every entry and note of files.db into memory.
  void read_all();
  // `entry` (its path the map's key) in place of what was there.
  void put_locked(Held::iterator at, bool fresh, Entry entry);
  void put_locked(Entry entry);
  // An entry as handed out: with its path.
  static Entry entry_of(const Held::value_type& held);
  // Calls `visit` with each entry of `key` of `project`.
  template <class Visit>
  void each_of_item_locked(const std::string& project, const std::string& key, Visit visit) const;
  // The entry elsewhere than `path` naming the very file `seen` (or one
  // that cannot be told from it), if any; `proven` says which.
  const Held::value_type* moved_here_locked(const std::string& path, const Identity& seen, bool& proven) const;
  // `held` out of the indexes, as it stands.
  void unindex_locked(Place held);
  void erase_locked(Held::iterator at);
  void erase_locked(const std::string& path);
  void landed_locked(const std::string& project, const std::string& key, const std::string& path,
                     const Identity& identity, std::int64_t size);
  void queue_locked(Change change);
  // `keep_unlanded` for `project`, or for every project.
  void keep_unlanded_locked(const std::string* project);
  // Whether `entry` at `path` keeps the name from `key` of `project`.
  static bool held_by_another_locked(const std::string& path, const Entry& entry, const std::string& project,
                                     const std::string& key, std::chrono::steady_clock::time_point now);
  void write_loop();

  std::filesystem::path file_;
  mutable std::mutex lock_;
  // The map's key is the entry's path; the entry's own `path` stays empty
  // there and is filled in on the copies handed out.
  Held by_path_;
  // Each item's entries, and those entered under each inode number (a file
  // moved by a rename, say a partial file given its name by a run the core
  // heard no more of, is still the one its entry names).
  // Filed under a hash of the item, the entry itself holding its project
  // and key: small files land one item each, and an index that copied the
  // texts would cost each one as much again as its entry.
  std::unordered_multimap<std::size_t, Place> by_item_;
  std::unordered_multimap<std::uint64_t, Place> by_inode_;
  // Each owner's entries: whether a project holds any (asked at each run's
  // start), what it holds and handing it on take its own entries, never a
  // walk over every entry of the install.
  std::unordered_map<std::string, std::vector<Place>> owned_;
  // The entries `landing` made that are in memory only.
  std::unordered_set<Place> unwritten_;
  std::vector<Handover> handovers_;
  std::vector<Change> waiting_;
  std::uint64_t queued_ = 0;
  std::uint64_t written_ = 0;
  // The writes files.db refused: how many, why the last was refused, and
  // how far into `queued_` it reached (a flush that waited for less hears
  // of it; one that waited for more waits for the next write).
  std::uint64_t refusals_ = 0;
  std::string refused_why_;
  bool refused_full_ = false;
  std::uint64_t refused_upto_ = 0;
  // Flushes asked for so far: a refused write is tried again at once for
  // one asked after it, and otherwise after a pause.
  std::uint64_t asked_ = 0;
  // How many wait in flush(): the writer then writes at once, and
  // otherwise gathers what comes for a moment into one transaction.
  int flushing_ = 0;
  bool closing_ = false;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::thread writer_;
};

}  // namespace ks_core::ledger
