// Listing projects at growing counts (the cost per project should stay flat:
// one schema lookup per plugin and four child statements per listing), and
// removing 100,000 recorded files in 1,000 folders against `rm -r` of the
// same tree, both on the real disk.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "ks_core/cleanup/cleanup.hpp"
#include "ks_core/paths.hpp"
#include "ks_core/projects/repository.hpp"
#include "ks_core/storage/core_db.hpp"
#include "ks_core/storage/secretbox.hpp"
#include "support/file_server.hpp"

namespace {

namespace fs = std::filesystem;
using ks_sdk::Json;

// Sets the three members the listing benchmark needs and leaves the rest of the field at its
// defaults.
ks_sdk::SettingField field(std::string id, ks_sdk::SettingType type, Json default_) {
  ks_sdk::SettingField f;
  f.id = std::move(id);
  f.type = type;
  f.default_ = std::move(default_);
  return f;
}

// Creates the projects once per argument, outside the timed loop, so only repeated calls of list()
// are measured. Declaration order matters here: locals are destroyed in reverse, so the repository
// goes before the database, paths and box it was built from, and the temporary folder goes last.
void BM_List(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  ks_bench::TempFolder dir("ks-bench-list");
  const fs::path install = dir.path() / "install";
  auto db = ks_core::storage::core_db::open_core_db(install);
  const ks_core::paths::CorePaths paths(install, install / "projects", install / "downloads", install / "plugins");
  const auto box = ks_core::storage::SecretBox::for_install(install);
  const ks_core::projects::Fields fields = {field("quality", ks_sdk::SettingType::STRING, "high"),
                                            field("videos", ks_sdk::SettingType::BOOLEAN, true)};
  ks_core::projects::RepositoryHooks hooks;
  // Answers with the same fields whatever plugin is asked for. The lambda holds fields by
  // reference, so fields must outlive repo.
  hooks.schemas = [&](const std::string&) { return fields; };
  ks_core::projects::ProjectRepository repo(db, paths, box, std::move(hooks));
  // Without waiting for the disk at each commit, creating up to 10,000 projects stays quick.
  db.exec("PRAGMA synchronous = OFF");  // setting up only
  for (int i = 0; i < count; ++i)
    repo.create({.name = "project " + std::to_string(i),
                 .sources = {"gallery" + std::to_string(i) + ".test/a", "cdn.gallery.test/b"},
                 .plugin_id = "pics",
                 .settings = Json{{"quality", "low"}},
                 .section_settings = Json{{"login", {{"user", "me"}}}},
                 .tags = std::vector<std::string>{"cats", "dogs"}});
  db.exec("PRAGMA synchronous = NORMAL");
  for (auto _ : state) benchmark::DoNotOptimize(repo.list());
  // Counting projects, not listings, makes the rate comparable across sizes: a flat cost per
  // project shows as the same items per second at 100 and at 10,000.
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_List)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

constexpr int FOLDERS = 1000;
constexpr int FILES_PER_FOLDER = 100;

// Returns names relative to root, such as "album-0/photo-0.jpg", in creation order. Each stream is
// a temporary that closes at the end of its statement, so files do not stay open.
std::vector<std::string> make_tree(const fs::path& root) {
  std::vector<std::string> recorded;
  recorded.reserve(FOLDERS * FILES_PER_FOLDER);
  for (int f = 0; f < FOLDERS; ++f) {
    const std::string folder = "album-" + std::to_string(f);
    fs::create_directories(root / folder);
    for (int i = 0; i < FILES_PER_FOLDER; ++i) {
      const std::string name = folder + "/photo-" + std::to_string(i) + ".jpg";
      std::ofstream(root / name) << "x";
      recorded.push_back(name);
    }
  }
  return recorded;
}

// Every round builds a new tree of 100,000 files, and only the span between the two clock readings
// is reported.
void BM_RemoveDownloads(benchmark::State& state) {
  ks_bench::TempFolder dir("ks-bench-remove");
  for (auto _ : state) {
    const fs::path root = dir.path() / "dest";
    const auto recorded = make_tree(root);
    const auto start = std::chrono::steady_clock::now();
    const auto removal = ks_core::cleanup::remove_downloads(root, recorded, true);
    const auto end = std::chrono::steady_clock::now();
    // A quick but partial removal must not count as a result, so both the exact file count and the
    // root folder's removal are checked.
    if (removal.files_removed != FOLDERS * FILES_PER_FOLDER || !removal.folder_removed)
      state.SkipWithError("not everything went");
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.SetItemsProcessed(state.iterations() * FOLDERS * FILES_PER_FOLDER);
}
// The rounds are fixed at three because building the tree is not in the manual time, and the
// library would otherwise choose the count from that time alone.
BENCHMARK(BM_RemoveDownloads)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The baseline needs no recorded names, since rm walks the tree itself. Its time includes starting
// the shell and the rm process.
void BM_RmR(benchmark::State& state) {
  ks_bench::TempFolder dir("ks-bench-rm");
  for (auto _ : state) {
    const fs::path root = dir.path() / "dest";
    make_tree(root);
    const std::string command = "rm -r '" + root.string() + "'";
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    const auto end = std::chrono::steady_clock::now();
    if (status != 0 || fs::exists(root)) state.SkipWithError("rm -r failed");
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.SetItemsProcessed(state.iterations() * FOLDERS * FILES_PER_FOLDER);
}
BENCHMARK(BM_RmR)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
