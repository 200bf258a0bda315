// The browser screen's whole bookmark tree, as every GET of it builds it: 3,000
// rows in nested folders with icons for some sites, read from a real core.db
// on the calling thread (the loop's, in the core). The rows alone, read with
// the same statement and nothing built, are the floor it is measured against.

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ks_core/bookmarks/bookmarks.hpp"
#include "ks_core/events.hpp"
#include "ks_core/storage/connection.hpp"
#include "ks_core/storage/core_db.hpp"
#include "support/file_server.hpp"

namespace {

constexpr int ROWS = 3000;
constexpr int FOLDERS = 150;  // each below the one a fifth of its number
constexpr int SITES = 400;

struct Filled {
  ks_bench::TempFolder dir{"ks-bench-bookmarks"};
  ks_core::storage::Connection db = ks_core::storage::core_db::open_core_db(dir.path());
  ks_core::events::Broadcaster events;
  ks_core::bookmarks::BookmarkStore store{db, events};

  Filled() {
    db.exec("PRAGMA synchronous = OFF");  // setting up only
    db.exec("DELETE FROM bookmark WHERE parent IS NOT NULL");
    auto shortcuts = db.prepare("SELECT id FROM bookmark WHERE role = 'shortcuts'");
    shortcuts.executeStep();
    const std::int64_t root = shortcuts.getColumn(0).getInt64();
    ks_core::storage::Transaction filling(db);
    std::vector<std::int64_t> folders;
    std::map<std::int64_t, int> held;
    auto insert = db.prepare("INSERT INTO bookmark (parent, title, url, position, added) VALUES (?, ?, ?, ?, ?)");
    const auto add = [&](std::int64_t parent, const std::string& title, const std::optional<std::string>& url) {
      insert.bind(1, parent);
      insert.bind(2, title);
      if (url) insert.bind(3, *url); else insert.bind(3);
      insert.bind(4, held[parent]++);
      insert.bind(5, "2026-12-27T12:00:00.000000+00:00");
      insert.exec();
      insert.reset();
      return db.db().getLastInsertRowid();
    };
    for (int i = 0; i < FOLDERS; ++i)
      folders.push_back(add(i == 0 ? root : folders[static_cast<std::size_t>(i / 5)], "folder " + std::to_string(i),
                            std::nullopt));
    for (int i = FOLDERS; i < ROWS; ++i)
      add(folders[static_cast<std::size_t>(i % FOLDERS)], "link " + std::to_string(i),
          "https://site" + std::to_string(i % (SITES * 2)) + ".test/page/" + std::to_string(i));
    filling.commit();
    for (int i = 0; i < SITES; ++i) store.keep_icon("https://site" + std::to_string(i) + ".test", "GIF89a....");
    db.exec("PRAGMA synchronous = NORMAL");
  }
};

void BM_Tree(benchmark::State& state) {
  Filled filled;
  for (auto _ : state) benchmark::DoNotOptimize(filled.store.tree());
  state.SetItemsProcessed(state.iterations() * ROWS);
}
BENCHMARK(BM_Tree)->Unit(benchmark::kMillisecond);

void BM_RowsOnly(benchmark::State& state) {
  Filled filled;
  for (auto _ : state) {
    auto query = filled.db.prepare("SELECT id, parent, role, title, url, position FROM bookmark "
                                   "ORDER BY parent, position, id");
    std::size_t bytes = 0;
    while (query.executeStep()) bytes += query.getColumn(3).getString().size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * ROWS);
}
BENCHMARK(BM_RowsOnly)->Unit(benchmark::kMillisecond);

}  // namespace
