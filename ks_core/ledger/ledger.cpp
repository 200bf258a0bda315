#include "ks_core/ledger/ledger.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>

#include "ks_core/logs.hpp"
#include "ks_core/storage/aside.hpp"
#include "ks_core/storage/connection.hpp"
#include "ks_core/storage/migrations.hpp"
#include "ks_sdk/transfer/desk.hpp"

namespace ks_core::ledger {

std::string recorded_path(ks_sdk::paths::BelowResolver& below, const std::string& recorded) {
  return below.resolve(std::filesystem::path(recorded)).string();
}

std::string recorded_path(const std::filesystem::path& root_resolved, const std::string& recorded) {
  ks_sdk::paths::BelowResolver below(root_resolved);
  return recorded_path(below, recorded);
}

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

// How long the writer gathers changes before a transaction, unless one
// waits for them or that many are there.
constexpr std::chrono::milliseconds GATHERING{2};
constexpr std::size_t GATHERED = 4096;
// How long a write files.db refused waits before it is tried again, unless
// a flush asks for it sooner.
constexpr std::chrono::seconds RETRY_PAUSE{1};

// How long a file entered by `landing` holds its name before its link shows
// it there: a worker names a round within moments of the answer, and one
// killed meanwhile leaves nothing at the name.
constexpr std::chrono::seconds NAMING{30};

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

bool stands_at(const std::string& path, const Identity& recorded) {
  ks_sdk::transfer::Looked looked;
  if (!ks_sdk::transfer::look_at(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, looked)) return false;
  const Identity seen{static_cast<std::uint64_t>(looked.info.st_dev), static_cast<std::uint64_t>(looked.info.st_ino),
                      looked.born};
  return compare(recorded, seen) != Match::differs;
}

std::size_t FileLedger::item_hash(std::string_view project, std::string_view key) noexcept {
  const std::size_t owner = std::hash<std::string_view>{}(project);
  return owner ^ (std::hash<std::string_view>{}(key) + 0x9e3779b97f4a7c15ULL + (owner << 6) + (owner >> 2));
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
    // What was read before the fault goes, its indexes with it: they point
    // into the entries.
    by_item_.clear();
    by_inode_.clear();
    owned_.clear();
    unwritten_.clear();
    by_path_.clear();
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
    keep_unlanded_locked(nullptr);
    closing_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
}

Entry FileLedger::entry_of(const Held::value_type& held) {
  Entry out = held.second;
  out.path = held.first;
  return out;
}

template <class Visit>
void FileLedger::each_of_item_locked(const std::string& project, const std::string& key, Visit visit) const {
  const auto [first, last] = by_item_.equal_range(item_hash(project, key));
  for (auto it = first; it != last; ++it)
    if (it->second->second.project == project && it->second->second.key == key) visit(it->second);
}

namespace {

template <class Index>
void unfile(Index& index, typename Index::key_type under, typename Index::mapped_type place) {
  const auto [first, last] = index.equal_range(under);
  for (auto it = first; it != last; ++it)
    if (it->second == place) {
      index.erase(it);
      return;
    }
}

}  // namespace

void FileLedger::unindex_locked(Place held) {
  const Entry& entry = held->second;
  unfile(by_item_, item_hash(entry.project, entry.key), held);
  unfile(by_inode_, entry.identity.inode, held);
  if (const auto owner = owned_.find(entry.project); owner != owned_.end()) {
    std::vector<Place>& places = owner->second;
    const std::size_t slot = held->second.slot;
    if (slot < places.size() && places[slot] == held) {
      places[slot] = places.back();
      places[slot]->second.slot = slot;
      places.pop_back();
    }
    if (places.empty()) owned_.erase(owner);
  }
  unwritten_.erase(held);
}

void FileLedger::erase_locked(Held::iterator at) {
  unindex_locked(&*at);
  by_path_.erase(at);
}

void FileLedger::erase_locked(const std::string& path) {
  if (const auto it = by_path_.find(path); it != by_path_.end()) erase_locked(it);
}

void FileLedger::put_locked(Held::iterator at, bool fresh, Entry entry) {
  const Place held = &*at;
  // An entry changing in place (a partial file's progress, say) keeps its
  // places in the indexes; one of another item or file takes new ones.
  const bool same = !fresh && held->second.project == entry.project && held->second.key == entry.key &&
                    held->second.identity.inode == entry.identity.inode;
  if (!same) {
    if (!fresh) unindex_locked(held);
    by_item_.emplace(item_hash(entry.project, entry.key), held);
    by_inode_.emplace(entry.identity.inode, held);
    std::vector<Place>& places = owned_[entry.project];
    held->second.slot = places.size();
    places.push_back(held);
  }
  if (entry.unwritten)
    unwritten_.insert(held);
  else if (held->second.unwritten)
    unwritten_.erase(held);
  entry.path.clear();
  static_cast<Entry&>(held->second) = std::move(entry);
}

void FileLedger::put_locked(Entry entry) {
  const auto [at, fresh] = by_path_.try_emplace(entry.path);
  put_locked(at, fresh, std::move(entry));
}

const FileLedger::Held::value_type* FileLedger::moved_here_locked(const std::string& path, const Identity& seen,
                                                                  bool& proven) const {
  const Held::value_type* found = nullptr;
  const auto [first, last] = by_inode_.equal_range(seen.inode);
  for (auto it = first; it != last; ++it) {
    if (it->second->first == path) continue;
    const auto& held = *it->second;
    const Match match = compare(held.second.identity, seen);
    if (match == Match::differs) continue;
    if (match == Match::same) {
      proven = true;
      return &held;
    }
    found = &held;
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
    erase_locked(it);
    queue_locked(Change{Change::What::path, path});
  }
  // A file an entry names under another path (a partial file a killed run
  // gave its name, the core never hearing of it) is still that entry's:
  // another record's when it may be, this item's only when proven.
  if (seen) {
    bool proven = false;
    if (const auto* moved = moved_here_locked(path, *seen, proven)) {
      if (moved->second.project != project || moved->second.key != key) return Whose::another;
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
  if (const auto* moved = moved_here_locked(path, seen, proven))
    if (moved->second.project != project || moved->second.key != key) return false;
  put_locked(Entry{path, seen, size, Kind::landed, project, key, 0});
  queue_locked(Change{Change::What::path, path});
  return true;
}

bool FileLedger::begin(const std::string& project, const std::string& key, const std::string& path,
                       const Identity& identity, std::int64_t counted) {
  std::lock_guard hold(lock_);
  const auto [at, fresh] = by_path_.try_emplace(path);
  const auto now = std::chrono::steady_clock::now();
  if (!fresh && (held_by_another_locked(at->first, at->second, project, key, now) ||
                 (compare(at->second.identity, identity) != Match::differs &&
                  (at->second.project != project || at->second.key != key))))
    return false;
  Entry entry{{}, identity, counted, Kind::partial, project, key, counted};
  entry.naming_since = now;
  put_locked(at, fresh, std::move(entry));
  queue_locked(Change{Change::What::path, path});
  return true;
}

// Another file entered for the name and about to get it: the first to ask
// has it. Past that moment only the disk tells whether the file the entry
// names still stands: the worker asks before it looks, and its link never
// replaces one.
bool FileLedger::held_by_another_locked(const std::string& path, const Entry& entry, const std::string& project,
                                        const std::string& key, std::chrono::steady_clock::time_point now) {
  if (entry.project == project && entry.key == key) return false;
  return (entry.naming_since && now - *entry.naming_since < NAMING) || stands_at(path, entry.identity);
}

bool FileLedger::landing(const std::string& project, const std::string& key, const std::string& path,
                         const Identity& identity, std::int64_t size) {
  std::lock_guard hold(lock_);
  const auto [at, fresh] = by_path_.try_emplace(path);
  const auto now = std::chrono::steady_clock::now();
  if (!fresh && held_by_another_locked(at->first, at->second, project, key, now)) return false;
  // Held as a partial file's entry is until the item's row records the file
  // landed (see `landed`, which writes it): a removal names it by its path
  // meanwhile. Kept in memory only: the row is a moment behind, and a core
  // killed before it finds the file as it found any unrecorded one.
  Entry entry{{}, identity, size, Kind::partial, project, key, 0};
  entry.naming_since = now;
  entry.unwritten = true;
  put_locked(at, fresh, std::move(entry));
  return true;
}

void FileLedger::withdraw(const std::string& project, const std::string& key, const std::string& path,
                          const Identity& identity) {
  std::lock_guard hold(lock_);
  const auto it = by_path_.find(path);
  if (it == by_path_.end() || it->second.project != project || it->second.key != key ||
      compare(it->second.identity, identity) != Match::same)
    return;
  erase_locked(it);
  queue_locked(Change{Change::What::path, path});
}

void FileLedger::landed_locked(const std::string& project, const std::string& key, const std::string& path,
                               const Identity& identity, std::int64_t size) {
  auto at = by_path_.find(path);
  if (at != by_path_.end()) {
    const Entry& entry = at->second;
    if ((entry.project != project || entry.key != key) && compare(entry.identity, identity) != Match::differs) {
      log()->warn("{} landed for item {} of project {}, but it is the file of item {} of project {}; it stays theirs",
                  path, key, project, entry.key, entry.project);
      return;
    }
  }
  // The item's partial files are this file now, or were left for it;
  // one still standing at its own name is not this file (a killed run's,
  // begun at a name its next run passed by) and stays the item's, so that
  // a removal of the project's files still finds it.
  std::vector<std::string> partials;
  each_of_item_locked(project, key, [&](const Place held) {
    const Entry& partial = held->second;
    if (held->first == path || partial.kind != Kind::partial) return;
    if (compare(partial.identity, identity) == Match::differs && stands_at(held->first, partial.identity)) return;
    partials.push_back(held->first);
  });
  for (auto& held : partials) {
    erase_locked(held);
    queue_locked(Change{Change::What::path, std::move(held)});
  }
  const bool fresh = at == by_path_.end();
  if (fresh) {
    at = by_path_.try_emplace(path).first;
  } else {
    // Entered so as it was given its name: nothing more to write.
    const Entry& entry = at->second;
    if (entry.kind == Kind::landed && entry.project == project && entry.key == key && entry.identity == identity &&
        entry.size == size && !entry.renamed_from)
      return;
  }
  put_locked(at, fresh, Entry{{}, identity, size, Kind::landed, project, key, 0});
  queue_locked(Change{Change::What::path, path});
}

void FileLedger::keep_unlanded(const std::string& project, bool named_only) {
  // An entry whose file is not the one at its name (something stood there,
  // and the worker ended before it withdrew the entry) would name the
  // person's file as the project's; its unnamed file went with the worker.
  // The names are looked at without the lock, so that no other run's
  // question waits on the disk meanwhile.
  std::vector<std::pair<std::string, Identity>> unseen;
  if (named_only) {
    std::lock_guard hold(lock_);
    for (const Place held : unwritten_)
      if (held->second.project == project) unseen.emplace_back(held->first, held->second.identity);
  }
  std::erase_if(unseen, [](const auto& entry) { return stands_at(entry.first, entry.second); });
  std::lock_guard hold(lock_);
  for (const auto& [path, identity] : unseen) {
    const auto it = by_path_.find(path);
    // Only the very entry looked at: another run may have the name by now.
    if (it == by_path_.end() || !it->second.unwritten || it->second.project != project ||
        !(it->second.identity == identity))
      continue;
    erase_locked(it);
    queue_locked(Change{Change::What::path, path});
  }
  keep_unlanded_locked(&project);
}

void FileLedger::keep_unlanded_locked(const std::string* project) {
  for (auto it = unwritten_.begin(); it != unwritten_.end();) {
    Entry& entry = (*it)->second;
    if (project != nullptr && entry.project != *project) {
      ++it;
      continue;
    }
    entry.unwritten = false;
    queue_locked(Change{Change::What::path, (*it)->first});
    it = unwritten_.erase(it);
  }
}

void FileLedger::landed(const std::string& project, const std::string& key, const std::string& path,
                        const Identity& identity, std::int64_t size) {
  std::lock_guard hold(lock_);
  landed_locked(project, key, path, identity, size);
}

void FileLedger::landed(const std::string& project, const std::vector<Landed>& files) {
  if (files.empty()) return;
  std::lock_guard hold(lock_);
  for (const Landed& file : files) landed_locked(project, file.key, file.path, file.identity, file.size);
}

std::vector<Entry> FileLedger::of(const std::string& project, const std::vector<std::string>* keys) const {
  std::vector<Entry> out;
  std::lock_guard hold(lock_);
  if (keys) {
    for (const auto& key : *keys)
      each_of_item_locked(project, key, [&](const Place held) { out.push_back(entry_of(*held)); });
    return out;
  }
  const auto owner = owned_.find(project);
  if (owner == owned_.end()) return out;
  out.reserve(owner->second.size());
  for (const Place held : owner->second) out.push_back(entry_of(*held));
  return out;
}

std::optional<Entry> FileLedger::at(const std::string& path) const {
  std::lock_guard hold(lock_);
  const auto it = by_path_.find(path);
  if (it == by_path_.end()) return std::nullopt;
  return entry_of(*it);
}

void FileLedger::forget(const std::string& path, const std::string& project) {
  std::lock_guard hold(lock_);
  const auto it = by_path_.find(path);
  if (it == by_path_.end() || it->second.project != project) return;
  erase_locked(it);
  queue_locked(Change{Change::What::path, path});
}

void FileLedger::reown(const std::string& from, const std::string& to) {
  std::lock_guard hold(lock_);
  const auto owner = owned_.find(from);
  if (owner == owned_.end()) return;
  std::vector<Entry> moved;
  moved.reserve(owner->second.size());
  for (const Place held : owner->second) moved.push_back(entry_of(*held));
  for (auto& entry : moved) {
    entry.project = to;
    put_locked(std::move(entry));
  }
  queue_locked(Change{Change::What::reown, from, to});
}

void FileLedger::drop(const std::string& project) {
  std::lock_guard hold(lock_);
  const auto owner = owned_.find(project);
  if (owner == owned_.end()) return;
  std::vector<std::string> paths;
  paths.reserve(owner->second.size());
  for (const Place held : owner->second) paths.push_back(held->first);
  for (const auto& path : paths) erase_locked(path);
  queue_locked(Change{Change::What::drop, project});
}

void FileLedger::fetching(const std::string& project, const std::string& key, const std::string& run,
                          std::int64_t from, std::int64_t fetched) {
  std::lock_guard hold(lock_);
  each_of_item_locked(project, key, [&](const Place held) {
    Entry& entry = held->second;
    if (entry.kind != Kind::partial) return;
    if (entry.run != run) {
      // The run before is over, and its bytes counted; a file taken up
      // from its start holds none of them any more.
      entry.counted = from == 0 ? 0 : entry.counted + entry.moving;
      entry.run = run;
      entry.moving = -1;
    }
    if (entry.moving == fetched) return;
    entry.moving = fetched;
    if (entry.unwritten) {
      entry.unwritten = false;
      unwritten_.erase(held);
    }
    queue_locked(Change{Change::What::path, held->first});
  });
}

std::optional<std::int64_t> FileLedger::counted_before(const std::string& project, const std::string& key,
                                                       const std::string& run) const {
  std::lock_guard hold(lock_);
  std::optional<std::int64_t> out;
  each_of_item_locked(project, key, [&](const Place held) {
    const Entry& entry = held->second;
    if (entry.kind != Kind::partial) return;
    const std::int64_t counted = entry.counted + (entry.run != run ? std::max<std::int64_t>(0, entry.moving) : 0);
    out = std::max(out.value_or(0), counted);
  });
  return out;
}

std::unordered_map<std::string, std::int64_t> FileLedger::fetched_by_run() const {
  std::unordered_map<std::string, std::int64_t> out;
  std::lock_guard hold(lock_);
  for (const auto& [path, entry] : by_path_)
    if (entry.kind == Kind::partial && !entry.run.empty() && entry.moving > 0) out[entry.run] += entry.moving;
  return out;
}

bool FileLedger::moving(const std::string& project, const std::string& key, const std::string& from,
                        const std::string& to) {
  std::lock_guard hold(lock_);
  const auto it = by_path_.find(from);
  if (it == by_path_.end() || it->second.project != project || it->second.key != key) return false;
  Entry entry = entry_of(*it);
  erase_locked(it);
  queue_locked(Change{Change::What::path, from});
  entry.path = to;
  entry.renamed_from = from;
  // Written with the rename: no longer an entry in memory only.
  entry.unwritten = false;
  put_locked(std::move(entry));
  queue_locked(Change{Change::What::path, to});
  return true;
}

void FileLedger::moved(const std::string& to) {
  std::lock_guard hold(lock_);
  const auto it = by_path_.find(to);
  if (it == by_path_.end() || !it->second.renamed_from) return;
  it->second.renamed_from.reset();
  queue_locked(Change{Change::What::path, to});
}

void FileLedger::unmoved(const std::string& to) {
  std::lock_guard hold(lock_);
  const auto it = by_path_.find(to);
  if (it == by_path_.end() || !it->second.renamed_from) return;
  Entry entry = entry_of(*it);
  erase_locked(it);
  queue_locked(Change{Change::What::path, to});
  entry.path = *entry.renamed_from;
  entry.renamed_from.reset();
  entry.unwritten = false;
  const std::string back = entry.path;
  put_locked(std::move(entry));
  queue_locked(Change{Change::What::path, back});
}

std::vector<Entry> FileLedger::renames_under_way() const {
  std::vector<Entry> out;
  std::lock_guard hold(lock_);
  for (const auto& held : by_path_)
    if (held.second.renamed_from) out.push_back(entry_of(held));
  return out;
}

void FileLedger::intend(const Handover& handover) {
  std::lock_guard hold(lock_);
  if (std::find(handovers_.begin(), handovers_.end(), handover) != handovers_.end()) return;
  handovers_.push_back(handover);
  queue_locked(Change{Change::What::intend, handover.from, handover.to});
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
  queue_locked(Change{Change::What::settle, handover.from, handover.to});
}

std::vector<Handover> FileLedger::handovers() const {
  std::lock_guard hold(lock_);
  return handovers_;
}

bool FileLedger::holds(const std::string& project) const {
  std::lock_guard hold(lock_);
  return owned_.contains(project);
}

std::set<std::string> FileLedger::owners() const {
  std::set<std::string> out;
  std::lock_guard hold(lock_);
  for (const auto& [owner, entries] : owned_) out.insert(owner);
  return out;
}

void FileLedger::flush() {
  std::unique_lock hold(lock_);
  const std::uint64_t wanted = queued_;
  if (written_ >= wanted || !writer_.joinable()) return;
  const std::uint64_t refusals = refusals_;
  ++asked_;
  ++flushing_;
  wake_.notify_one();
  const auto refused = [&] { return refusals_ != refusals && refused_upto_ >= wanted; };
  done_.wait(hold, [&] { return written_ >= wanted || refused() || !writer_.joinable(); });
  --flushing_;
  if (written_ < wanted && refused())
    throw Unwritten("the record of files on disk (" + file_.string() + ") cannot be written: " + refused_why_,
                    refused_full_);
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
  // What a path's change writes: the entry as it stands when the batch is
  // taken, or none (its row goes). The steps stay from batch to batch, the
  // room of their texts with them: copied under the lock, the entries of a
  // batch of thousands then take no allocation each.
  struct Step {
    Change change;
    bool present = false;
    Entry entry;
  };
  std::vector<Step> batch;
  // Whether the last write was refused: the log says so once, and once
  // more when a write succeeds again.
  bool refused_before = false;
  std::unique_lock hold(lock_);
  for (;;) {
    wake_.wait(hold, [&] { return closing_ || !waiting_.empty(); });
    if (waiting_.empty() && closing_) break;
    // Files landing by the thousand come as one change each: gathered for
    // a moment, they take one transaction, not one apiece. Whoever waits
    // for them is not kept waiting.
    wake_.wait_for(hold, GATHERING, [&] { return closing_ || flushing_ > 0 || waiting_.size() >= GATHERED; });
    const std::size_t steps = waiting_.size();
    if (batch.size() < steps) batch.resize(steps);
    // A batch as long as a refused write gathers keeps its room no longer.
    if (batch.size() > GATHERED && steps <= GATHERED) {
      batch.resize(GATHERED);
      batch.shrink_to_fit();
    }
    for (std::size_t i = 0; i < steps; ++i) {
      Step& step = batch[i];
      step.change = std::move(waiting_[i]);
      step.present = false;
      if (step.change.what != Change::What::path) continue;
      if (const auto it = by_path_.find(step.change.first); it != by_path_.end()) {
        step.entry = it->second;
        step.entry.path = it->first;
        step.present = true;
      }
    }
    waiting_.clear();
    const std::uint64_t upto = queued_;
    hold.unlock();
    std::optional<std::string> refusal;
    bool full = false;
    if (db) {
      try {
        storage::Transaction transaction(*db);
        auto& put = db->cached(
            "INSERT OR REPLACE INTO file (path, device, inode, born, size, kind, project, key, counted, "
            "renamed_from, run, moving) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        auto& erase = db->cached("DELETE FROM file WHERE path = ?");
        // The texts are bound where they lie: the batch holds them until
        // its transaction is written.
        for (std::size_t i = 0; i < steps; ++i) {
          const Change& change = batch[i].change;
          switch (change.what) {
            case Change::What::path: {
              if (!batch[i].present) {
                erase.bindNoCopy(1, change.first);
                erase.exec();
                erase.reset();
                break;
              }
              const Entry& e = batch[i].entry;
              put.bindNoCopy(1, e.path);
              put.bind(2, as_stored(e.identity.device));
              put.bind(3, as_stored(e.identity.inode));
              if (e.identity.born) put.bind(4, *e.identity.born);
              else put.bind(4);
              put.bind(5, e.size);
              put.bindNoCopy(6, kind_word(e.kind));
              put.bindNoCopy(7, e.project);
              put.bindNoCopy(8, e.key);
              put.bind(9, e.counted);
              if (e.renamed_from) put.bindNoCopy(10, *e.renamed_from);
              else put.bind(10);
              put.bindNoCopy(11, e.run);
              put.bind(12, e.moving);
              put.exec();
              put.reset();
              break;
            }
            case Change::What::reown: {
              auto& reown = db->cached("UPDATE file SET project = ? WHERE project = ?");
              reown.bind(1, change.other);
              reown.bind(2, change.first);
              reown.exec();
              reown.reset();
              break;
            }
            case Change::What::drop: {
              auto& drop = db->cached("DELETE FROM file WHERE project = ?");
              drop.bind(1, change.first);
              drop.exec();
              drop.reset();
              break;
            }
            case Change::What::intend:
            case Change::What::settle: {
              auto& note = db->cached(change.what == Change::What::intend
                                          ? "INSERT OR IGNORE INTO handover (from_owner, to_owner) VALUES (?, ?)"
                                          : "DELETE FROM handover WHERE from_owner = ? AND to_owner = ?");
              note.bind(1, change.first);
              note.bind(2, change.other);
              note.exec();
              note.reset();
              break;
            }
          }
        }
        transaction.commit();
      } catch (const std::exception& error) {
        refusal = error.what();
        full = storage::disk_full(error);
      }
    }
    // Set while the lock on files.db is not held: the connection is the
    // writer's own. Once refused, a run that cannot be recorded fails in
    // moments rather than crawl on, each step that waits for its write (a
    // partial file begun, a landing batch) waiting out the busy time-out.
    if (db && refused_before != refusal.has_value()) storage::wait_for_locks(*db, refusal.has_value());
    hold.lock();
    if (!refusal) {
      if (refused_before)
        log()->info("{} is written again, the {} changes it had refused with it", file_.string(), steps);
      refused_before = false;
      written_ = upto;
      done_.notify_all();
      continue;
    }
    if (!refused_before)
      log()->error("{} changes to {} could not be written, and are kept to be written again: {}", steps,
                   file_.string(), *refusal);
    refused_before = true;
    ++refusals_;
    refused_why_ = *refusal;
    refused_full_ = full;
    // A core stopping tries once more, no longer: what came meanwhile is
    // refused with the rest, not told as written.
    refused_upto_ = closing_ ? queued_ : upto;
    done_.notify_all();
    if (closing_) {
      log()->error("{} changes to {} are not written: the core stops", steps + waiting_.size(),
                   file_.string());
      break;
    }
    // Back in front of what came meanwhile: each writes its entry as it
    // stands when written, so the order is theirs.
    std::vector<Change> again;
    again.reserve(steps + waiting_.size());
    for (std::size_t i = 0; i < steps; ++i) again.push_back(std::move(batch[i].change));
    for (auto& change : waiting_) again.push_back(std::move(change));
    waiting_ = std::move(again);
    const std::uint64_t asked = asked_;
    wake_.wait_for(hold, RETRY_PAUSE, [&] { return closing_ || asked_ != asked; });
  }
  hold.unlock();
  if (db) db->close();
  hold.lock();
  if (!refused_before) written_ = queued_;
  done_.notify_all();
}

}  // namespace ks_core::ledger
