#include "ks_core/ledger/ledger.hpp"

#include <algorithm>
#include <cstring>
#include <exception>

#include "ks_core/logs.hpp"
#include "ks_core/storage/connection.hpp"
#include "ks_core/storage/migrations.hpp"

namespace ks_core::ledger {

namespace fs = std::filesystem;

namespace {

const std::vector<storage::Migration>& migrations() {
  static const std::vector<storage::Migration> steps = {
      storage::Migration{1, "which file on disk is whose",
                         [](storage::Connection& db) {
                           // Read whole at the start and asked in memory: the one
                           // index is the path's, so that each landing writes one
                           // row; a project's entries change hands or go rarely.
                           db.exec(
                               "CREATE TABLE file (path TEXT PRIMARY KEY, device INTEGER NOT NULL, "
                               "inode INTEGER NOT NULL, born INTEGER, size INTEGER NOT NULL, kind TEXT NOT NULL, "
                               "project TEXT NOT NULL, key TEXT NOT NULL, counted INTEGER NOT NULL DEFAULT 0, "
                               "run TEXT NOT NULL DEFAULT '', moving INTEGER NOT NULL DEFAULT 0, renamed_from TEXT)");
                           db.exec(
                               "CREATE TABLE handover (from_owner TEXT NOT NULL, to_owner TEXT NOT NULL, "
                               "PRIMARY KEY (from_owner, to_owner))");
                         }},
  };
  return steps;
}

// SQLite keeps signed 64-bit numbers; device and inode numbers go in as
// their bits.
std::int64_t as_stored(std::uint64_t value) {
  std::int64_t out;
  std::memcpy(&out, &value, sizeof out);
  return out;
}

std::uint64_t as_read(std::int64_t value) {
  std::uint64_t out;
  std::memcpy(&out, &value, sizeof out);
  return out;
}

const char* kind_word(Kind kind) { return kind == Kind::partial ? "partial" : "landed"; }

const auto& log() {
  static const auto logger = logs::logger("ks_core.ledger");
  return logger;
}

}  // namespace

std::string trashed_owner(const std::string& record_id) { return "trash:" + record_id; }

bool is_trashed_owner(const std::string& owner) { return owner.starts_with("trash:"); }

Match compare(const Identity& recorded, const Identity& seen) {
  if (recorded.device != seen.device || recorded.inode != seen.inode) return Match::differs;
  if (recorded.born && seen.born) return *recorded.born == *seen.born ? Match::same : Match::differs;
  return Match::unproven;
}

std::string FileLedger::item_of(const std::string& project, const std::string& key) {
  std::string out = project;
  out.push_back('\0');
  out += key;
  return out;
}

FileLedger::FileLedger(const fs::path& install_dir) : file_(install_dir / LEDGER_FILE) {
  try {
    read_all();
  } catch (const std::exception& error) {
    // A files.db that does not open is set aside, never the core's start
    // stopped: with no entries every file stands as the person's, so none is
    // removed or written over, and a file of a project is at worst fetched
    // again beside its own.
    std::error_code ec;
    const fs::path aside = file_.string() + ".unreadable";
    for (const char* end : {"", "-wal", "-shm", "-journal"}) fs::rename(file_.string() + end, aside.string() + end, ec);
    log()->error("{} cannot be read ({}); it is set aside as {} and the core starts a new one: files its projects "
                 "had on disk count as the person's, kept and never removed by the core",
                 file_.string(), error.what(), aside.string());
    by_path_.clear();
    by_item_.clear();
    handovers_.clear();
    read_all();
  }
  writer_ = std::thread([this] { write_loop(); });
}

void FileLedger::read_all() {
  {
    storage::Connection db = storage::open_database(file_, migrations(), true);
    SQLite::Statement read =
        db.prepare("SELECT path, device, inode, born, size, kind, project, key, counted, renamed_from, run, moving FROM file");
    while (read.executeStep()) {
      Entry entry;
      entry.path = read.getColumn(0).getString();
      entry.identity.device = as_read(read.getColumn(1).getInt64());
      entry.identity.inode = as_read(read.getColumn(2).getInt64());
      if (!read.getColumn(3).isNull()) entry.identity.born = read.getColumn(3).getInt64();
      entry.size = read.getColumn(4).getInt64();
      entry.kind = read.getColumn(5).getString() == "partial" ? Kind::partial : Kind::landed;
      entry.project = read.getColumn(6).getString();
      entry.key = read.getColumn(7).getString();
      entry.counted = read.getColumn(8).getInt64();
      if (!read.getColumn(9).isNull()) entry.renamed_from = read.getColumn(9).getString();
      entry.run = read.getColumn(10).getString();
      entry.moving = read.getColumn(11).getInt64();
      put_locked(std::move(entry));
    }
    SQLite::Statement noted = db.prepare("SELECT from_owner, to_owner FROM handover");
    while (noted.executeStep())
      handovers_.push_back(Handover{noted.getColumn(0).getString(), noted.getColumn(1).getString()});
  }
}

FileLedger::~FileLedger() {
  {
    std::lock_guard hold(lock_);
    closing_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
}

namespace {

void unindex(std::unordered_multimap<std::uint64_t, std::string>& by_inode, std::uint64_t inode,
             const std::string& path) {
  const auto [first, last] = by_inode.equal_range(inode);
  for (auto it = first; it != last; ++it)
    if (it->second == path) {
      by_inode.erase(it);
      return;
    }
}

}  // namespace

void FileLedger::put_locked(Entry entry) {
  if (const auto it = by_path_.find(entry.path); it != by_path_.end()) {
    const std::string item = item_of(it->second.project, it->second.key);
    if (const auto owned = by_item_.find(item); owned != by_item_.end()) {
      owned->second.erase(entry.path);
      if (owned->second.empty()) by_item_.erase(owned);
    }
    unindex(by_inode_, it->second.identity.inode, entry.path);
  }
  by_item_[item_of(entry.project, entry.key)].insert(entry.path);
  by_inode_.emplace(entry.identity.inode, entry.path);
  std::string path = entry.path;
  by_path_.insert_or_assign(std::move(path), std::move(entry));
}

void FileLedger::erase_locked(const std::string& path) {
  const auto it = by_path_.find(path);
  if (it == by_path_.end()) return;
  const std::string item = item_of(it->second.project, it->second.key);
  if (const auto owned = by_item_.find(item); owned != by_item_.end()) {
    owned->second.erase(path);
    if (owned->second.empty()) by_item_.erase(owned);
  }
  unindex(by_inode_, it->second.identity.inode, path);
  by_path_.erase(it);
}

const Entry* FileLedger::moved_here_locked(const std::string& path, const Identity& seen, bool& proven) const {
  const Entry* found = nullptr;
  const auto [first, last] = by_inode_.equal_range(seen.inode);
  for (auto it = first; it != last; ++it) {
    if (it->second == path) continue;
    const Entry& entry = by_path_.at(it->second);
    const Match match = compare(entry.identity, seen);
    if (match == Match::differs) continue;
    if (match == Match::same) {
      proven = true;
      return &entry;
    }
    found = &entry;
  }
  proven = false;
  return found;
}

void FileLedger::queue_locked(Change change) {
  waiting_.push_back(std::move(change));
  ++queued_;
  if (waiting_.size() == 1) wake_.notify_one();
}

Whose FileLedger::whose(const std::string& project, const std::string& key, const std::string& path,
                        const std::optional<Identity>& seen) {
  std::lock_guard hold(lock_);
  const auto it = by_path_.find(path);
  if (it != by_path_.end()) {
    const Entry& entry = it->second;
    if (!seen || compare(entry.identity, *seen) != Match::differs)
      return entry.project == project && entry.key == key ? Whose::this_item : Whose::another;
    // The file it named is gone; what stands there now is somebody else's.
    queue_locked(Change{Change::What::erase, Entry{path}});
    erase_locked(path);
  }
  // A file an entry names under another path (a partial file a killed run
  // gave its name, the core never hearing of it) is still that entry's:
  // another record's when it may be, this item's only when proven.
  if (seen) {
    bool proven = false;
    if (const Entry* moved = moved_here_locked(path, *seen, proven)) {
      if (moved->project != project || moved->key != key) return Whose::another;
      if (proven) return Whose::this_item;
    }
  }
  return Whose::nobody;
}

bool FileLedger::take(const std::string& project, const std::string& key, const std::string& path,
                      const Identity& seen, std::int64_t size) {
  std::lock_guard hold(lock_);
  if (const auto it = by_path_.find(path); it != by_path_.end()) {
    const Entry& entry = it->second;
    const bool stale = compare(entry.identity, seen) == Match::differs;
    if (!stale && (entry.project != project || entry.key != key)) return false;
  }
  bool proven = false;
  if (const Entry* moved = moved_here_locked(path, seen, proven))
    if (moved->project != project || moved->key != key) return false;
  Entry entry{path, seen, size, Kind::landed, project, key, 0};
  queue_locked(Change{Change::What::put, entry});
  put_locked(std::move(entry));
  return true;
}

bool FileLedger::begin(const std::string& project, const std::string& key, const std::string& path,
                       const Identity& identity, std::int64_t counted) {
  std::lock_guard hold(lock_);
  if (const auto it = by_path_.find(path); it != by_path_.end()) {
    const Entry& entry = it->second;
    if (compare(entry.identity, identity) != Match::differs && (entry.project != project || entry.key != key))
      return false;
  }
  Entry entry{path, identity, counted, Kind::partial, project, key, counted};
  queue_locked(Change{Change::What::put, entry});
  put_locked(std::move(entry));
  return true;
}

void FileLedger::landed(const std::string& project, const std::string& key, const std::string& path,
                        const Identity& identity, std::int64_t size) {
  std::lock_guard hold(lock_);
  if (const auto it = by_path_.find(path); it != by_path_.end()) {
    const Entry& entry = it->second;
    if ((entry.project != project || entry.key != key) && compare(entry.identity, identity) != Match::differs) {
      log()->warn("{} landed for item {} of project {}, but it is the file of item {} of project {}; it stays theirs",
                  path, key, project, entry.key, entry.project);
      return;
    }
  }
  // The item's partial files are this file now, or were left for it.
  if (const auto owned = by_item_.find(item_of(project, key)); owned != by_item_.end()) {
    std::vector<std::string> partials;
    for (const auto& held : owned->second)
      if (held != path && by_path_.at(held).kind == Kind::partial) partials.push_back(held);
    for (const auto& held : partials) {
      queue_locked(Change{Change::What::erase, Entry{held}});
      erase_locked(held);
    }
  }
  Entry entry{path, identity, size, Kind::landed, project, key, 0};
  queue_locked(Change{Change::What::put, entry});
  put_locked(std::move(entry));
}

std::vector<Entry> FileLedger::of(const std::string& project, const std::vector<std::string>* keys) const {
  std::vector<Entry> out;
  std::lock_guard hold(lock_);
  if (keys) {
    for (const auto& key : *keys)
      if (const auto owned = by_item_.find(item_of(project, key)); owned != by_item_.end())
        for (const auto& path : owned->second) out.push_back(by_path_.at(path));
    return out;
  }
  for (const auto& [path, entry] : by_path_)
    if (entry.project == project) out.push_back(entry);
  return out;
}

std::optional<Entry> FileLedger::at(const std::string& path) const {
  std::lock_guard hold(lock_);
  const auto it = by_path_.find(path);
  if (it == by_path_.end()) return std::nullopt;
  return it->second;
}

void FileLedger::forget(const std::string& path, const std::string& project) {
  std::lock_guard hold(lock_);
  const auto it = by_path_.find(path);
  if (it == by_path_.end() || it->second.project != project) return;
  queue_locked(Change{Change::What::erase, Entry{path}});
  erase_locked(path);
}

void FileLedger::reown(const std::string& from, const std::string& to) {
  std::lock_guard hold(lock_);
  std::vector<Entry> moved;
  for (const auto& [path, entry] : by_path_)
    if (entry.project == from) moved.push_back(entry);
  if (moved.empty()) return;
  for (auto& entry : moved) {
    entry.project = to;
    put_locked(std::move(entry));
  }
  queue_locked(Change{Change::What::reown, Entry{{}, {}, 0, Kind::landed, from}, to});
}

void FileLedger::drop(const std::string& project) {
  std::lock_guard hold(lock_);
  std::vector<std::string> paths;
  for (const auto& [path, entry] : by_path_)
    if (entry.project == project) paths.push_back(path);
  if (paths.empty()) return;
  for (const auto& path : paths) erase_locked(path);
  queue_locked(Change{Change::What::drop, Entry{{}, {}, 0, Kind::landed, project}});
}

void FileLedger::fetching(const std::string& project, const std::string& key, const std::string& run,
                          std::int64_t from, std::int64_t fetched) {
  std::lock_guard hold(lock_);
  const auto owned = by_item_.find(item_of(project, key));
  if (owned == by_item_.end()) return;
  for (const auto& path : owned->second) {
    Entry& entry = by_path_.at(path);
    if (entry.kind != Kind::partial) continue;
    if (entry.run != run) {
      // The run before is over, and its bytes counted; a file taken up
      // from its start holds none of them any more.
      entry.counted = from == 0 ? 0 : entry.counted + entry.moving;
      entry.run = run;
      entry.moving = -1;
    }
    if (entry.moving == fetched) continue;
    entry.moving = fetched;
    queue_locked(Change{Change::What::put, entry});
  }
}

std::optional<std::int64_t> FileLedger::counted_before(const std::string& project, const std::string& key,
                                                       const std::string& run) const {
  std::lock_guard hold(lock_);
  const auto owned = by_item_.find(item_of(project, key));
  if (owned == by_item_.end()) return std::nullopt;
  std::optional<std::int64_t> out;
  for (const auto& path : owned->second) {
    const Entry& entry = by_path_.at(path);
    if (entry.kind != Kind::partial) continue;
    const std::int64_t counted = entry.counted + (entry.run != run ? std::max<std::int64_t>(0, entry.moving) : 0);
    out = std::max(out.value_or(0), counted);
  }
  return out;
}

std::int64_t FileLedger::fetched_by(const std::string& run) const {
  std::lock_guard hold(lock_);
  std::int64_t out = 0;
  for (const auto& [path, entry] : by_path_)
    if (entry.kind == Kind::partial && entry.run == run && entry.moving > 0) out += entry.moving;
  return out;
}

bool FileLedger::moving(const std::string& project, const std::string& key, const std::string& from,
                        const std::string& to) {
  std::lock_guard hold(lock_);
  const auto it = by_path_.find(from);
  if (it == by_path_.end() || it->second.project != project || it->second.key != key) return false;
  Entry entry = it->second;
  queue_locked(Change{Change::What::erase, Entry{from}});
  erase_locked(from);
  entry.path = to;
  entry.renamed_from = from;
  queue_locked(Change{Change::What::put, entry});
  put_locked(std::move(entry));
  return true;
}

void FileLedger::moved(const std::string& to) {
  std::lock_guard hold(lock_);
  const auto it = by_path_.find(to);
  if (it == by_path_.end() || !it->second.renamed_from) return;
  it->second.renamed_from.reset();
  queue_locked(Change{Change::What::put, it->second});
}

void FileLedger::unmoved(const std::string& to) {
  std::lock_guard hold(lock_);
  const auto it = by_path_.find(to);
  if (it == by_path_.end() || !it->second.renamed_from) return;
  Entry entry = it->second;
  queue_locked(Change{Change::What::erase, Entry{to}});
  erase_locked(to);
  entry.path = *entry.renamed_from;
  entry.renamed_from.reset();
  queue_locked(Change{Change::What::put, entry});
  put_locked(std::move(entry));
}

std::vector<Entry> FileLedger::renames_under_way() const {
  std::vector<Entry> out;
  std::lock_guard hold(lock_);
  for (const auto& [path, entry] : by_path_)
    if (entry.renamed_from) out.push_back(entry);
  return out;
}

void FileLedger::intend(const Handover& handover) {
  std::lock_guard hold(lock_);
  if (std::find(handovers_.begin(), handovers_.end(), handover) != handovers_.end()) return;
  handovers_.push_back(handover);
  queue_locked(Change{Change::What::intend, Entry{{}, {}, 0, Kind::landed, handover.from}, handover.to});
}

void FileLedger::hand_over(const Handover& handover) {
  if (handover.to.empty())
    drop(handover.from);
  else
    reown(handover.from, handover.to);
  call_off(handover);
}

void FileLedger::call_off(const Handover& handover) {
  std::lock_guard hold(lock_);
  const auto it = std::find(handovers_.begin(), handovers_.end(), handover);
  if (it == handovers_.end()) return;
  handovers_.erase(it);
  queue_locked(Change{Change::What::settle, Entry{{}, {}, 0, Kind::landed, handover.from}, handover.to});
}

bool FileLedger::holds(const std::string& project) const {
  std::lock_guard hold(lock_);
  for (const auto& [path, entry] : by_path_)
    if (entry.project == project) return true;
  return false;
}

std::set<std::string> FileLedger::owners() const {
  std::set<std::string> out;
  std::lock_guard hold(lock_);
  for (const auto& [path, entry] : by_path_) out.insert(entry.project);
  return out;
}

std::vector<Handover> FileLedger::handovers() const {
  std::lock_guard hold(lock_);
  return handovers_;
}

void FileLedger::flush() {
  std::unique_lock hold(lock_);
  const std::uint64_t wanted = queued_;
  done_.wait(hold, [&] { return written_ >= wanted || !writer_.joinable(); });
}

void FileLedger::write_loop() {
  std::optional<storage::Connection> db;
  try {
    db.emplace(storage::open_companion(file_));
    // A process killed keeps what was handed to the kernel; only a power cut
    // may take the last batch, whose files are then looked at afresh.
    db->exec("PRAGMA synchronous = NORMAL");
  } catch (const std::exception& error) {
    log()->error("{} cannot be opened for writing; what it records lasts only while the core runs: {}",
                 file_.string(), error.what());
  }
  std::unique_lock hold(lock_);
  for (;;) {
    wake_.wait(hold, [&] { return closing_ || !waiting_.empty(); });
    if (waiting_.empty() && closing_) break;
    std::vector<Change> batch = std::move(waiting_);
    waiting_.clear();
    const std::uint64_t upto = queued_;
    hold.unlock();
    if (db) {
      try {
        storage::Transaction transaction(*db);
        for (const auto& change : batch) {
          switch (change.what) {
            case Change::What::put: {
              auto& put = db->cached(
                  "INSERT OR REPLACE INTO file (path, device, inode, born, size, kind, project, key, counted, "
                  "renamed_from, run, moving) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
              const Entry& e = change.entry;
              put.bind(1, e.path);
              put.bind(2, as_stored(e.identity.device));
              put.bind(3, as_stored(e.identity.inode));
              if (e.identity.born) put.bind(4, *e.identity.born);
              else put.bind(4);
              put.bind(5, e.size);
              put.bind(6, kind_word(e.kind));
              put.bind(7, e.project);
              put.bind(8, e.key);
              put.bind(9, e.counted);
              if (e.renamed_from) put.bind(10, *e.renamed_from);
              else put.bind(10);
              put.bind(11, e.run);
              put.bind(12, e.moving);
              put.exec();
              put.reset();
              break;
            }
            case Change::What::erase: {
              auto& erase = db->cached("DELETE FROM file WHERE path = ?");
              erase.bind(1, change.entry.path);
              erase.exec();
              erase.reset();
              break;
            }
            case Change::What::reown: {
              auto& reown = db->cached("UPDATE file SET project = ? WHERE project = ?");
              reown.bind(1, change.other);
              reown.bind(2, change.entry.project);
              reown.exec();
              reown.reset();
              break;
            }
            case Change::What::drop: {
              auto& drop = db->cached("DELETE FROM file WHERE project = ?");
              drop.bind(1, change.entry.project);
              drop.exec();
              drop.reset();
              break;
            }
            case Change::What::intend:
            case Change::What::settle: {
              auto& note = db->cached(change.what == Change::What::intend
                                          ? "INSERT OR IGNORE INTO handover (from_owner, to_owner) VALUES (?, ?)"
                                          : "DELETE FROM handover WHERE from_owner = ? AND to_owner = ?");
              note.bind(1, change.entry.project);
              note.bind(2, change.other);
              note.exec();
              note.reset();
              break;
            }
          }
        }
        transaction.commit();
      } catch (const std::exception& error) {
        log()->error("{} changes to {} could not be written: {}", batch.size(), file_.string(), error.what());
      }
    }
    hold.lock();
    written_ = upto;
    done_.notify_all();
  }
  hold.unlock();
  if (db) db->close();
  hold.lock();
  written_ = queued_;
  done_.notify_all();
}

}  // namespace ks_core::ledger
