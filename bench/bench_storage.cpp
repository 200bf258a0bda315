// Opening and migrating a fresh project.db, and opening a current one.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "ks_core/storage/project_db.hpp"

namespace fs = std::filesystem;
namespace project_db = ks_core::storage::project_db;

namespace {

// mkdtemp overwrites the six X's in place, which is why the pattern is a mutable string;
// afterwards it holds the path of the created folder.
fs::path scratch() {
  std::string pattern = (fs::temp_directory_path() / "ks-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

}  // namespace

static void open_and_migrate_fresh_project_db(benchmark::State& state) {
  const fs::path root = scratch();
  int n = 0;
  for (auto _ : state) {
    // A new number per pass (0, 1, 2 and so on) gives every open a folder without a database;
    // reusing one would time the migration only once.
    const fs::path folder = root / std::to_string(n++);
    auto connection = project_db::open_project_db(folder);
    benchmark::DoNotOptimize(connection.is_open());
  }
  fs::remove_all(root);
}
BENCHMARK(open_and_migrate_fresh_project_db)->Unit(benchmark::kMillisecond);

static void open_current_project_db(benchmark::State& state) {
  const fs::path root = scratch();
  { project_db::open_project_db(root); }
  // The open above creates and migrates the database untimed. Here the connection also closes
  // inside each timed pass.
  for (auto _ : state) {
    auto connection = project_db::open_project_db(root);
    benchmark::DoNotOptimize(connection.is_open());
  }
  fs::remove_all(root);
}
BENCHMARK(open_current_project_db)->Unit(benchmark::kMicrosecond);
