#pragma once
// The thumbnail caches of all projects: one SQLite file `thumbs.db` per
// project folder, one row per item key, one held connection per folder.
//
// Used from the core's thread pool: every use of every connection is
// serialised by the store's one lock, so connections may cross threads.

#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ks_core/storage/connection.hpp"
#include "ks_core/storage/migrations.hpp"

namespace ks_core::thumbs {

namespace fs = std::filesystem;

inline constexpr std::string_view THUMBS_DB_NAME = "thumbs.db";
inline const std::vector<std::string> CACHE_FILES{"thumbs.db", "thumbs.db-wal", "thumbs.db-shm"};
inline constexpr int BUSY_TIMEOUT_MS = 5000;
// A core that runs for weeks may touch thousands of projects; each open
// cache holds three descriptors and a mapping, so the least recently used
// connection is let go beyond this many.
inline constexpr std::size_t MAX_OPEN_CACHES = 64;

extern const std::vector<std::string> _V1_STATEMENTS;
extern const std::vector<storage::Migration> MIGRATIONS;

// The folder's path made absolute, links and "."/".." resolved as far as the
// path exists; a missing path is no error.
fs::path _resolve(const fs::path& project_dir);

class ThumbStore {
 public:
  ThumbStore() = default;
  ThumbStore(const ThumbStore&) = delete;
  ThumbStore& operator=(const ThumbStore&) = delete;
  ~ThumbStore();

  // The bytes stored under `key`, or none. Never creates a folder or file.
  std::optional<std::string> read(const fs::path& project_dir, std::string_view key);
  // Stores `data` under `key`, replacing any earlier row; creates the folder
  // and the database when missing. False, storing nothing, for a retired folder.
  bool write(const fs::path& project_dir, std::string_view key, std::string_view data);
  // Deletes the key's row; never creates anything.
  void forget(const fs::path& project_dir, std::string_view key);
  // Total bytes of the cache files; missing ones count 0. Takes no lock.
  std::uintmax_t size(const fs::path& project_dir) const;
  // Closes the folder's connection, because the folder is about to go.
  void release(const fs::path& project_dir);
  // Releases the folder for good: its project was deleted (ids are never
  // used again), so no later write may make the folder or its cache again.
  void retire(const fs::path& project_dir);
  // Closes every connection; idempotent. The store stays usable.
  void close();

  // How many connections are open now (for tests and diagnostics).
  std::size_t open_count();

 private:
  struct Entry {
    fs::path folder;
    std::unique_ptr<storage::Connection> connection;
  };
  using Order = std::list<Entry>;

  // With _lock held.
  storage::Connection* _connection(const fs::path& project_dir, bool create);

  std::mutex _lock;
  Order _order;  // most recently used first
  std::map<fs::path, Order::iterator> _connections;
  std::set<fs::path> _retired;
};

// Opens (creating when absent) the cache database at `path`: autocommit,
// usable from any thread, WAL, synchronous NORMAL, the busy time-out, then
// the migrations. A failure closes the connection and passes on.
std::unique_ptr<storage::Connection> _open(const fs::path& path);

// Closes a connection; a database error while closing is logged, not passed on.
void _shut(std::unique_ptr<storage::Connection> connection);

}  // namespace ks_core::thumbs
