// Counts and holdings: the state buckets of one plugin's items, the files
// and bytes every plugin's rows hold, the paths a removal weighs, and the
// first rows of a kind of file.

#include <map>
#include <set>

#include "ks_core/run/registry.hpp"
#include "ks_core/run/registry_internal.hpp"
#include "ks_core/storage/fold.hpp"
#include "ks_sdk/pytext.hpp"

namespace ks_core::run {

namespace pytext = ks_sdk::pytext;
using detail::column_text;
using storage::project_db::word;

Json Counts::to_dict() const {
  Json out = Json::object();
  out["total"] = total;
  out["done"] = done;
  out["failed"] = failed;
  out["filtered"] = filtered;
  out["pending"] = pending;
  out["active"] = active;
  out["cancelled"] = cancelled;
  out["failed_outside"] = failed_outside;
  return out;
}

// One grouped pass fills total and the buckets. The total adds up every group, also states without
// a field of their own such as DISCARDED, so it can exceed the sum of the buckets: 5 done and 2
// discarded rows give total 7, done 5.
Counts ProjectRegistry::counts() {
  std::map<std::string, std::int64_t, std::less<>> by_state;
  Counts out;
  {
    auto read = statement("SELECT state, COUNT(*) AS n FROM item WHERE plugin_id = ? GROUP BY state");
    read.bind(1, plugin_id_);
    while (read.step()) {
      const std::int64_t n = read->getColumn(1).getInt64();
      out.total += n;
      by_state[read->getColumn(0).getString()] += n;
    }
  }
  // GROUP BY returns no row for a state that no item is in, so a state missing from the map reads
  // as 0.
  auto bucket = [&](ItemState state) {
    const auto found = by_state.find(word(state));
    return found == by_state.end() ? std::int64_t{0} : found->second;
  };
  out.done = bucket(ItemState::DONE);
  out.failed = bucket(ItemState::FAILED);
  out.filtered = bucket(ItemState::FILTERED);
  out.pending = bucket(ItemState::PENDING);
  out.active = bucket(ItemState::ACTIVE);
  out.cancelled = bucket(ItemState::CANCELLED);
  // These rows are already in failed. Adding failed_outside to the other buckets would count them
  // twice.
  auto outside = statement("SELECT COUNT(*) AS n FROM item WHERE plugin_id = ? AND state = ? AND outside = 1");
  outside.bind(1, plugin_id_).bind(2, std::string(word(ItemState::FAILED)));
  if (outside.step()) out.failed_outside = outside->getColumn(0).getInt64();
  return out;
}

// Spans the rows of every plugin, unlike counts(). A row with no size still counts as a file but
// adds 0 bytes: sizes 10, NULL and 5 give {3, 15}. The outer COALESCE is for a table with no
// matching row, where SUM yields NULL.
std::pair<std::int64_t, std::int64_t> ProjectRegistry::holdings() {
  auto read = statement(
      "SELECT COUNT(*) AS files, COALESCE(SUM(COALESCE(size, 0)), 0) AS bytes FROM item WHERE path IS NOT NULL");
  // An aggregate without GROUP BY yields exactly one row, even from an empty table.
  read.step();
  return {read->getColumn(0).getInt64(), read->getColumn(1).getInt64()};
}

// A row with both a path and a partial path counts once, and one with only a partial path counts
// too, so this can exceed the files of holdings().
std::int64_t ProjectRegistry::downloaded_count() {
  auto read = statement("SELECT COUNT(*) AS total FROM item WHERE path IS NOT NULL OR part_path IS NOT NULL");
  read.step();
  return read->getColumn(0).getInt64();
}

ProjectRegistry::RecordedFiles ProjectRegistry::recorded_files() {
  RecordedFiles out;
  const std::string discarded(word(ItemState::DISCARDED));
  auto read = statement("SELECT key, path, part_path, state = '" + discarded +
                        "' FROM item WHERE path IS NOT NULL OR part_path IS NOT NULL OR state = '" + discarded + "'");
  while (read.step()) {
    // discard() clears both paths of a row, so its state is what still brings its key into
    // keys_with_files.
    bool names_a_file = read->getColumn(3).getInt() != 0;
    for (int i = 1; i < 3; ++i) {
      // Every recorded path, as stored: the removal decides which it may touch.
      if (auto value = column_text(*read, i); value && !value->empty()) {
        // Only column 1, the finished path, marks the key. A row with just a partial path adds
        // that path but not its key.
        names_a_file = names_a_file || i == 1;
        out.paths.insert(std::move(*value));
      }
    }
    if (names_a_file) out.keys_with_files.insert(read->getColumn(0).getString());
  }
  return out;
}

std::vector<HeldFile> ProjectRegistry::held_files() {
  std::vector<HeldFile> out;
  auto read = statement("SELECT key, path, size, part_path, state = '" + std::string(word(ItemState::DONE)) +
                        "' FROM item WHERE path IS NOT NULL OR part_path IS NOT NULL");
  while (read.step()) {
    const std::string key = read->getColumn(0).getString();
    const bool done = read->getColumn(4).getInt() != 0;
    // A path on a row that is not DONE is passed over, though its partial path is still listed
    // below. A DONE row with both gives two entries under one key.
    if (auto path = column_text(*read, 1); done && path && !path->empty()) {
      const auto size = read->getColumn(2);
      // An unknown size stays empty here, where holdings() takes it as 0.
      out.push_back({key, std::move(*path), size.isNull() ? std::nullopt : std::optional(size.getInt64())});
    }
    if (auto part = column_text(*read, 3); part && !part->empty()) out.push_back({key, std::move(*part), std::nullopt});
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ProjectRegistry::representatives(
    const std::vector<std::string>& extensions, std::int64_t limit) {
  // Lower case, no leading dots, no duplicates: ".JPG", "jpg" and "..jpg" become the one entry
  // "jpg", and "." is dropped.
  std::set<std::string> normal;
  for (const auto& extension : extensions) {
    std::string lower = pytext::lower(extension);
    const auto first = lower.find_first_not_of('.');
    lower = first == std::string::npos ? "" : lower.substr(first);
    if (!lower.empty()) normal.insert(std::move(lower));
  }
  std::vector<std::pair<std::string, std::string>> out;
  // With no extension the SQL below would not parse, and SQLite takes a negative LIMIT as no limit
  // at all.
  if (normal.empty() || limit <= 0) return out;
  // A project without a single picture is read to its end: one comparison
  // per row, where a pattern per extension made the end of a large run wait.
  std::string marks;
  for (std::size_t i = 0; i < normal.size(); ++i) marks += i ? ", ?" : "?";
  auto read = statement("SELECT key, path FROM item WHERE path IS NOT NULL AND ks_has_extension(path, " + marks +
                        ") ORDER BY rowid LIMIT ?");
  // Parameters count from 1. With two extensions they take 1 and 2, which leaves index at 3 for
  // the limit.
  int index = 1;
  for (const auto& extension : normal) read.bind(index++, extension);
  read.bind(index, limit);
  while (read.step()) out.emplace_back(read->getColumn(0).getString(), read->getColumn(1).getString());
  return out;
}

}  // namespace ks_core::run
