// The rows' agreement with the disk: reconcile before a run (rows left in
// flight released, partial files that are gone forgotten), on the pool and a
// connection of its own; and the paths, discards and renames of the files
// a person removes or renames.

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ks_core/background/unstopped.hpp"
#include "ks_core/cleanup/cleanup.hpp"
#include "ks_core/run/registry.hpp"
#include "ks_core/run/registry_internal.hpp"
#include "ks_sdk/paths.hpp"
#include "ks_sdk/pytext.hpp"
#include "ks_sdk/transfer/naming.hpp"

namespace ks_core::run {

namespace fs = std::filesystem;
namespace pytext = ks_sdk::pytext;
using detail::in_list;
using detail::in_runs;
using storage::project_db::word;

namespace {

const auto& log() { return detail::registry_log(); }

}  // namespace

std::vector<std::string> ProjectRegistry::gone_partials(const fs::path& destination,
                                                        const std::vector<PartialRecord>& records) {
  std::vector<std::string> gone;
  const fs::path root = ks_sdk::paths::resolve_lenient(destination);
  for (const auto& record : records) {
    if (!record.part_path.ends_with(ks_sdk::transfer::PART_SUFFIX)) continue;
    // Nothing outside the destination is looked at; such a record is no
    // partial file this project can continue.
    const auto target = cleanup::inside(root, record.part_path);
    if (!target) {
      log()->warn("forgetting the recorded partial path {}: it leaves the destination",
                  pytext::repr(record.part_path));
      gone.push_back(record.key);
    } else if (!cleanup::is_there(*target)) {
      gone.push_back(record.key);
    }
  }
  return gone;
}

namespace {

// reconcile's steps, on its own connection. Each write is one statement, so
// each is atomic by itself and holds the file's write lock only for its own
// rows and sync.
std::int64_t release_some(storage::Connection& db, const std::string& plugin_id, std::int64_t limit) {
  auto& update = db.cached(
      "UPDATE item SET state = ? WHERE rowid IN (SELECT rowid FROM item WHERE plugin_id = ? AND state = ? LIMIT ?)");
  update.bind(1, std::string(word(ItemState::PENDING)));
  update.bind(2, plugin_id);
  update.bind(3, std::string(word(ItemState::ACTIVE)));
  update.bind(4, limit);
  const int changed = update.exec();
  update.reset();
  return std::max(0, changed);
}

std::vector<PartialRecord> partial_records(storage::Connection& db, std::int64_t after, std::int64_t limit) {
  std::vector<PartialRecord> out;
  auto& read = db.cached(
      "SELECT key, part_path, rowid FROM item WHERE part_path IS NOT NULL AND rowid > ? ORDER BY rowid LIMIT ?");
  read.bind(1, after);
  read.bind(2, limit);
  while (read.executeStep())
    out.push_back({read.getColumn(0).getString(), read.getColumn(1).getString(), read.getColumn(2).getInt64()});
  read.reset();
  return out;
}

std::int64_t forget_partials(storage::Connection& db, const std::vector<std::string>& keys) {
  std::int64_t forgotten = 0;
  for (const auto& run : in_runs(keys)) {
    std::vector<Json> params;
    auto& update = db.cached("UPDATE item SET part_path = NULL, resume = NULL WHERE key" + in_list(run, params));
    for (std::size_t i = 0; i < params.size(); ++i) detail::bind_value(update, static_cast<int>(i + 1), params[i]);
    const int changed = update.exec();
    update.reset();
    forgotten += std::max(0, changed);
  }
  return forgotten;
}

// Where a chunk of partial files left off.
struct PartialsDone {
  std::int64_t forgotten = 0;
  std::int64_t last_row = 0;
  bool finished = false;
};

// The pool's turns, plain functions holding what they use in their own
// frames (the connection too, should the caller's frame go first). The
// caller awaits each turn before the next, so the connection is never used
// by two threads at once.
using Side = std::shared_ptr<storage::Connection>;

boost::asio::awaitable<Side> open_side(fs::path file) {
  co_return std::make_shared<storage::Connection>(storage::open_companion(file));
}

boost::asio::awaitable<std::int64_t> release_chunk(Side side, std::string plugin_id) {
  co_return release_some(*side, plugin_id, RECONCILE_CHUNK);
}

boost::asio::awaitable<PartialsDone> partials_chunk(Side side, fs::path destination, std::int64_t after) {
  PartialsDone done;
  const auto records = partial_records(*side, after, RECONCILE_CHUNK);
  done.finished = static_cast<std::int64_t>(records.size()) < RECONCILE_CHUNK;
  if (records.empty()) co_return done;
  done.last_row = records.back().row;
  done.forgotten = forget_partials(*side, ProjectRegistry::gone_partials(destination, records));
  co_return done;
}

boost::asio::awaitable<void> close_side(Side side) {
  side->close();
  co_return;
}

}  // namespace

boost::asio::awaitable<Json> ProjectRegistry::reconcile(fs::path destination, boost::asio::any_io_executor pool) {
  // Everything runs on the pool through a connection of its own: each write
  // ends in a sync, which on a busy disk takes up to a second, and the loop
  // must not wait for it. The loop's connection is not touched, so whatever
  // else runs on the loop meanwhile may use it; its writes and these meet
  // under the file's lock and busy time-out.
  auto opened = boost::asio::co_spawn(pool, open_side(db_->path()), background::unstopped());
  Side side = co_await std::move(opened);
  std::int64_t stranded = 0;
  for (;;) {
    auto released = boost::asio::co_spawn(pool, release_chunk(side, plugin_id_), background::unstopped());
    const std::int64_t moved = co_await std::move(released);
    stranded += moved;
    if (moved < RECONCILE_CHUNK) break;
  }
  std::int64_t forgotten = 0;
  std::int64_t after = 0;
  for (;;) {
    auto chunk = boost::asio::co_spawn(pool, partials_chunk(side, destination, after), background::unstopped());
    const PartialsDone done = co_await std::move(chunk);
    forgotten += done.forgotten;
    after = done.last_row;
    if (done.finished) break;
  }
  auto closed = boost::asio::co_spawn(pool, close_side(std::move(side)), background::unstopped());
  co_await std::move(closed);
  Json out = Json::object();
  out["stranded"] = stranded;
  out["forgotten"] = forgotten;
  co_return out;
}

bool ProjectRegistry::holds_items() {
  auto read = statement("SELECT EXISTS (SELECT 1 FROM item)");
  return read.step() && read->getColumn(0).getInt() != 0;
}

std::vector<std::string> ProjectRegistry::paths_of(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const auto& run : in_runs(keys)) {
    std::vector<Json> params{plugin_id_};
    auto read = statement("SELECT path FROM item WHERE plugin_id = ? AND path IS NOT NULL AND key" + in_list(run, params));
    for (std::size_t i = 0; i < params.size(); ++i) read.bind(static_cast<int>(i + 1), params[i]);
    while (read.step()) {
      // As stored: the removal decides which it may touch, and counts the rest as kept.
      if (std::string path = read->getColumn(0).getString(); !path.empty()) out.push_back(std::move(path));
    }
  }
  return out;
}

std::int64_t ProjectRegistry::discard(const std::vector<std::string>& keys) {
  const auto runs = in_runs(keys);
  if (runs.empty()) return 0;
  const std::string stamp = now();
  return detail::in_one_write(*db_, runs.size(), [&] {
    std::int64_t discarded = 0;
    for (const auto& run : runs) {
      std::vector<Json> params{std::string(word(ItemState::DISCARDED)), stamp, plugin_id_};
      auto update = statement(
          "UPDATE item SET state = ?, path = NULL, part_path = NULL, updated_at = ? WHERE plugin_id = ? AND key" +
          in_list(run, params));
      for (std::size_t i = 0; i < params.size(); ++i) update.bind(static_cast<int>(i + 1), params[i]);
      discarded += std::max<std::int64_t>(0, update.run());
    }
    return discarded;
  });
}

void ProjectRegistry::rename(const std::string& key, const std::string& path) {
  const std::string category(ks_sdk::to_text(ks_sdk::category_of_name(path)));
  auto update = statement("UPDATE item SET path = ?, category = ?, updated_at = ? WHERE plugin_id = ? AND key = ?");
  update.bind(1, path).bind(2, category).bind(3, now()).bind(4, plugin_id_).bind(5, key);
  update.run();
}


}  // namespace ks_core::run
