/*
 * Keeps each project's thumbnails in an SQLite file inside that project's folder and holds a
 * bounded set of connections open between calls. Reads, writes and deletions take the store's
 * lock, then go through _connection, which finds, opens or refuses the folder's connection and
 * evicts the least recently used one. The list owns the connections in order of use, and the map
 * points into it by resolved folder, so both must change together.
 */
#include "ks_core/thumbs/store.hpp"

#include <SQLiteCpp/Exception.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ks_core/logs.hpp"
#include "ks_sdk/files.hpp"

namespace ks_core::thumbs {

const std::vector<std::string> _V1_STATEMENTS{"CREATE TABLE thumb (key TEXT PRIMARY KEY, data BLOB NOT NULL)"};

const std::vector<storage::Migration> MIGRATIONS{
    {1, "thumbnail cache", [](storage::Connection& c) { storage::apply_statements(c, _V1_STATEMENTS); }}};

namespace {

auto log() { return logs::logger("ks_core.thumbs.store"); }

}  // namespace

// Its result is the key of the map and of the retired set, so two spellings of one folder, such as
// /p/a and /p/b/../a, share one connection. Failures fall back to a less resolved path instead of
// throwing.
fs::path _resolve(const fs::path& project_dir) {
  std::error_code error;
  fs::path absolute = fs::absolute(project_dir, error);
  if (error) absolute = project_dir;
  fs::path resolved = fs::weakly_canonical(absolute, error);
  if (error) return absolute.lexically_normal();
  return resolved;
}

std::unique_ptr<storage::Connection> _open(const fs::path& path) {
  // Owner-only like the core's other databases.
  storage::create_owner_only(path);
  auto connection = std::make_unique<storage::Connection>(
      std::make_unique<SQLite::Database>(path.string(),
                                         SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX),
      storage::Connection::AnyThread{});
  try {
    connection->exec("PRAGMA journal_mode = WAL");
    connection->exec("PRAGMA synchronous = NORMAL");
    connection->exec("PRAGMA busy_timeout = " + std::to_string(BUSY_TIMEOUT_MS));
    storage::migrate(*connection, MIGRATIONS);
  } catch (...) {
    // Closed here because the caller never receives a connection whose setup failed.
    connection->close();
    throw;
  }
  return connection;
}

void _shut(std::unique_ptr<storage::Connection> connection) {
  if (!connection) return;
  try {
    connection->close();
  } catch (const SQLite::Exception& error) {
    log()->warn("could not close a thumbnail cache: {}", error.what());
  }
}

ThumbStore::~ThumbStore() { close(); }

storage::Connection* ThumbStore::_connection(const fs::path& project_dir, bool create) {
  const fs::path folder = _resolve(project_dir);
  if (auto found = _connections.find(folder); found != _connections.end()) {
    // splice moves the node without invalidating iterators, so the one held in the map stays good.
    _order.splice(_order.begin(), _order, found->second);
    return found->second->connection.get();
  }
  // Checked after the lookup, so this stops a reopening; a connection still held is dropped by
  // release.
  if (_retired.count(folder)) return nullptr;
  const fs::path db_path = folder / THUMBS_DB_NAME;
  std::error_code error;
  if (!create && !fs::exists(fs::symlink_status(db_path, error))) return nullptr;
  ks_sdk::create_private_folders(folder);
  // Opened before anything is evicted: if this throws, the list and map are unchanged. With 64
  // held, a 65th is briefly open before the oldest goes.
  auto connection = _open(db_path);
  if (_connections.size() >= MAX_OPEN_CACHES) {
    auto oldest = std::prev(_order.end());
    // The map entry goes first, since its key is read from the list node erased below.
    _connections.erase(oldest->folder);
    auto evicted = std::move(oldest->connection);
    _order.erase(oldest);
    _shut(std::move(evicted));
  }
  _order.push_front(Entry{folder, std::move(connection)});
  _connections[folder] = _order.begin();
  return _order.front().connection.get();
}

std::optional<std::string> ThumbStore::read(const fs::path& project_dir, std::string_view key) {
  std::unique_lock lock(_lock);
  storage::Connection* connection = _connection(project_dir, false);
  if (connection == nullptr) return std::nullopt;
  // The statement is declared after the lock and so is destroyed before it is released; no other
  // thread can close the connection under it.
  auto statement = connection->prepare("SELECT data FROM thumb WHERE key = ?");
  statement.bind(1, std::string(key));
  if (!statement.executeStep()) return std::nullopt;
  const auto column = statement.getColumn(0);
  // Copied out, because the blob's memory belongs to the statement.
  return std::string(static_cast<const char*>(column.getBlob()), static_cast<std::size_t>(column.getBytes()));
}

bool ThumbStore::write(const fs::path& project_dir, std::string_view key, std::string_view data) {
  std::unique_lock lock(_lock);
  storage::Connection* connection = _connection(project_dir, true);
  if (connection == nullptr) return false;
  auto statement = connection->prepare("INSERT OR REPLACE INTO thumb (key, data) VALUES (?, ?)");
  statement.bind(1, std::string(key));
  statement.bind(2, data.data(), static_cast<int>(data.size()));
  statement.exec();
  return true;
}

void ThumbStore::forget(const fs::path& project_dir, std::string_view key) {
  std::unique_lock lock(_lock);
  storage::Connection* connection = _connection(project_dir, false);
  if (connection == nullptr) return;
  auto statement = connection->prepare("DELETE FROM thumb WHERE key = ?");
  statement.bind(1, std::string(key));
  statement.exec();
}

std::uintmax_t ThumbStore::size(const fs::path& project_dir) const {
  const fs::path folder = _resolve(project_dir);
  std::uintmax_t total = 0;
  // The WAL file is counted too, as recent writes may still sit there and not in the main file.
  for (const auto& name : CACHE_FILES) {
    struct stat info {};
    if (::stat((folder / name).c_str(), &info) == 0) total += static_cast<std::uintmax_t>(info.st_size);
  }
  return total;
}

void ThumbStore::release(const fs::path& project_dir) {
  std::unique_ptr<storage::Connection> removed;
  {
    std::lock_guard lock(_lock);
    const auto found = _connections.find(_resolve(project_dir));
    if (found == _connections.end()) return;
    removed = std::move(found->second->connection);
    _order.erase(found->second);
    _connections.erase(found);
  }
  // Closed outside the lock, so a slow close does not hold up other projects.
  _shut(std::move(removed));
}

void ThumbStore::retire(const fs::path& project_dir) {
  {
    std::lock_guard lock(_lock);
    // Marked before the release: in the reverse order, a write between the two steps could open
    // the cache again. The lock is dropped first because release takes it and the mutex is not
    // recursive.
    _retired.insert(_resolve(project_dir));
  }
  release(project_dir);
}

void ThumbStore::close() {
  std::vector<std::unique_ptr<storage::Connection>> removed;
  {
    std::lock_guard lock(_lock);
    // Only the pointers are taken under the lock. A second call finds an empty list, and the
    // retired set is kept.
    for (auto& entry : _order) removed.push_back(std::move(entry.connection));
    _order.clear();
    _connections.clear();
  }
  for (auto& connection : removed) _shut(std::move(connection));
}

std::size_t ThumbStore::open_count() {
  std::lock_guard lock(_lock);
  return _connections.size();
}

}  // namespace ks_core::thumbs
