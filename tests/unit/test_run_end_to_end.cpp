// Whole runs through the real run manager: the pump fixture plugin under the
// real `ks-core --run-worker` fetching from the scripted local HTTP server,
// into real project.db and core.db files, with the thumbnail queue and the
// card drawn from a real JPEG.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ks_core/thumbs/cover.hpp"
#include "run_parts.hpp"
#include "support/test_server.hpp"
#include "temp_folder.hpp"
#include "thumbs_pictures.hpp"

namespace fs = std::filesystem;
using ks_sdk::Json;

namespace {

std::string seeded(std::size_t size, int seed) {
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < size; ++i) out += static_cast<char>((i * 31 + 7 + seed) % 251);
  return out;
}

// Requests the server saw for the file numbered `n`, with their Range header ("" when none).
std::vector<std::string> ranges_asked(const Json& requests, int n) {
  std::vector<std::string> out;
  const std::string tag = "n=" + std::to_string(n);
  for (const auto& request : requests) {
    const std::string path = request["path"];
    const auto at = path.find(tag);
    if (at == std::string::npos || (at + tag.size() < path.size() && path[at + tag.size()] != '&')) continue;
    out.push_back(request["headers"].value("range", ""));
  }
  return out;
}

}  // namespace

TEST(RunEndToEnd, FiftyFilesLandWithTheirHistoryCountAndCover) {
  ks_test::TestServer server;
  ks_test::TempFolder dir("ks-e2e");
  const fs::path root = fs::canonical(dir.path());
  ks_test::RunParts parts(root);

  const fs::path jpeg = root / "source.jpg";
  {
    auto image = ks_test::pictures::ramp(120, 80);
    ks_test::pictures::check(vips_jpegsave(image.p, jpeg.c_str(), nullptr), "jpeg");
  }
  Json files = Json::array();
  std::map<std::string, std::string> expected;  // name -> bytes
  std::int64_t total = 0;
  for (int i = 0; i < 50; ++i) {
    const std::string key = "k" + std::to_string(i);
    if (i == 20) {
      files.push_back({{"key", key}, {"name", "pic.jpg"}, {"url", server.url("/file?type=image/jpeg&path=" + jpeg.string())}});
      expected["pic.jpg"] = ks_test::slurp(jpeg);
    } else {
      const std::size_t size = 3000 + i * 997;
      const std::string name = "f" + std::to_string(i) + ".bin";
      files.push_back({{"key", key}, {"name", name}, {"url", server.url("/bytes/" + std::to_string(size) + "?n=" + std::to_string(i))}});
      expected[name] = ks_test::pattern(0, size);
    }
  }
  for (const auto& [name, bytes] : expected) total += static_cast<std::int64_t>(bytes.size());
  const auto project = parts.add_project("Fifty", Json{{"files", files}});

  const auto placed = parts.start(project);
  ASSERT_TRUE(placed.started());
  ASSERT_TRUE(parts.run_until([&] { return parts.ends == 1; })) << "the run did not end";

  // The events in their order.
  std::vector<std::string> order;
  for (const auto& [name, payload] : parts.events_seen)
    if (name.starts_with("run.") || name == "items.arrived")
      if (order.empty() || order.back() != name) order.push_back(name);
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), "run.started");
  EXPECT_EQ(order.back(), "run.finished");
  const auto first = [&](const std::string& name) { return std::find(order.begin(), order.end(), name) - order.begin(); };
  EXPECT_LT(first("items.arrived"), first("run.finished"));
  EXPECT_LT(first("run.progress"), first("run.finished"));
  EXPECT_EQ(std::count(order.begin(), order.end(), "run.finished"), 1);
  const Json finished = parts.seen("run.finished").at(0);
  EXPECT_EQ(finished["result"], "completed") << finished.dump();
  EXPECT_EQ(finished["landed"], 50);
  std::int64_t announced = 0;
  for (const auto& arrived : parts.seen("items.arrived")) announced += arrived["added"].get<std::int64_t>();
  EXPECT_EQ(announced, 50);

  // Every file whole, every row done.
  const fs::path destination = parts.paths.downloads_dir() / "Fifty";
  for (const auto& [name, bytes] : expected) EXPECT_EQ(ks_test::slurp(destination / name), bytes) << name;
  const auto states = parts.item_states(project.id());
  EXPECT_EQ(states.size(), 50u);
  for (const auto& [key, state] : states) EXPECT_EQ(state, "done") << key;

  // The history in core.db, the lifetime totals, the emptied queue file.
  const std::string run_id = finished["id"];
  EXPECT_EQ(parts.cell("SELECT result FROM run WHERE id = ?", run_id), "completed");
  EXPECT_NE(parts.cell("SELECT finished_at FROM run WHERE id = ?", run_id), "<null>");
  EXPECT_EQ(parts.cell("SELECT group_concat(key, ' ') FROM (SELECT key FROM core_journal WHERE project_id = ? ORDER BY id)",
                       project.id()),
            "run.started run.finished");
  const auto totals = parts.lifetime.read();
  EXPECT_EQ(totals.files_downloaded, 50);
  EXPECT_EQ(totals.bytes_downloaded, total);
  EXPECT_EQ(ks_test::slurp(parts.paths.install_dir() / "queue.json"), R"({"version": 1, "entries": []})");

  // The card: the file count and the cover made from the JPEG.
  EXPECT_EQ(parts.cell("SELECT files_count FROM project WHERE id = ?", project.id()), "50");
  EXPECT_EQ(parts.cell("SELECT files_size FROM project WHERE id = ?", project.id()), std::to_string(total));
  const fs::path cover = ks_core::thumbs::cover::cover_path(parts.paths.project_dir(project.id()));
  ASSERT_TRUE(fs::exists(cover));
  const auto measured = ks_test::pictures::measure(ks_test::slurp(cover));
  EXPECT_EQ(measured.width, 512);
  EXPECT_EQ(measured.loader, "webpload_buffer");
}

TEST(RunEndToEnd, AWorkerKilledMidRunCrashesTheRunAndTheNextResumesFromThePart) {
  ks_test::TestServer server;
  ks_test::TempFolder dir("ks-e2e-kill");
  const fs::path root = fs::canonical(dir.path());
  ks_test::RunParts parts(root);

  // Four small files land at once; eight large ones come slowly, each with
  // an etag so that a later run may ask for the rest only.
  constexpr int SMALL = 4;
  constexpr int FILES = 12;
  constexpr std::size_t LARGE = 400000;
  Json files = Json::array();
  std::map<std::string, std::string> expected;
  for (int i = 0; i < FILES; ++i) {
    const bool small = i < SMALL;
    const std::size_t size = small ? 2000 + i : LARGE + i;
    const std::string query = "?seed=" + std::to_string(i) + (small ? "" : "&piece=8192&delay=0.05&etag=%22e" + std::to_string(i) + "%22") +
                              "&n=" + std::to_string(i);
    const std::string name = "f" + std::to_string(i) + ".bin";
    files.push_back({{"key", "k" + std::to_string(i)}, {"name", name}, {"url", server.url("/bytes/" + std::to_string(size) + query)}});
    expected[name] = seeded(size, i);
  }
  const auto project = parts.add_project("Killed", Json{{"files", files}});
  const fs::path destination = parts.paths.downloads_dir() / "Killed";
  const auto parts_written = [&] {
    std::map<std::string, std::uintmax_t> out;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(destination, error))
      if (entry.path().extension() == ".part" && entry.file_size() > 0) out[entry.path().filename().string()] = entry.file_size();
    return out;
  };

  // The pump notes its partial files at most once a second; the kill waits
  // until one is noted, so that the next run has something to resume.
  const fs::path resume_file = parts.paths.project_dir(project.id()) / "plugins" / "pump" / "transfers.json";
  const auto noted_parts = [&] {
    std::map<std::string, std::string> out;  // part file name -> key
    std::error_code error;
    if (!fs::is_regular_file(resume_file, error)) return out;
    const Json noted = Json::parse(ks_test::slurp(resume_file), nullptr, false);
    if (!noted.is_object() || !noted.contains("items")) return out;
    for (const auto& [key, entry] : noted["items"].items())
      out[fs::path(entry.value("part_path", "")).filename().string()] = key;
    return out;
  };
  parts.start(project);
  ASSERT_TRUE(parts.run_until([&] { return parts.count_in(project.id(), "done") >= SMALL && !noted_parts().empty(); }))
      << "nothing landed";
  const auto workers = ks_test::run_worker_pids();
  ASSERT_EQ(workers.size(), 1u);
  ::kill(workers[0], SIGKILL);
  ASSERT_TRUE(parts.run_until([&] { return parts.ends == 1; })) << "the run did not end";

  const Json crashed = parts.seen("run.finished").at(0);
  EXPECT_EQ(crashed["result"], "crashed") << crashed.dump();
  EXPECT_EQ(crashed["error_key"], "run.worker_crashed");
  EXPECT_EQ(parts.cell("SELECT result FROM run WHERE id = ?", crashed["id"].get<std::string>()), "crashed");
  const auto after_crash = parts.item_states(project.id());
  std::vector<int> landed_first;
  for (int i = 0; i < FILES; ++i) {
    const std::string state = after_crash.at("k" + std::to_string(i));
    if (state == "done") landed_first.push_back(i);
    EXPECT_TRUE(state == "done" || state == "pending") << i << " " << state;
  }
  for (int i = 0; i < SMALL; ++i) EXPECT_EQ(after_crash.at("k" + std::to_string(i)), "done");
  const auto on_disk = parts_written();
  std::map<std::string, std::uintmax_t> partial;  // noted and on disk
  for (const auto& [part, key] : noted_parts())
    if (on_disk.count(part)) partial[part] = on_disk.at(part);
  ASSERT_FALSE(partial.empty());
  const Json before = Json::parse(ks_test::fetch(server.url("/_requests")));

  parts.start(project, true);
  ASSERT_TRUE(parts.run_until([&] { return parts.ends == 2; })) << "the second run did not end";
  const Json completed = parts.seen("run.finished").at(1);
  EXPECT_EQ(completed["result"], "completed") << completed.dump();

  const Json requests = Json::parse(ks_test::fetch(server.url("/_requests")));
  const Json later(std::vector<Json>(requests.begin() + static_cast<std::ptrdiff_t>(before.size()), requests.end()));
  for (int i : landed_first) EXPECT_TRUE(ranges_asked(later, i).empty()) << "file " << i << " was asked for again";
  for (const auto& [part, size] : partial) {
    const int n = std::stoi(part.substr(1, part.find('.') - 1));
    const auto asked = ranges_asked(later, n);
    ASSERT_FALSE(asked.empty()) << part;
    EXPECT_EQ(asked.front(), "bytes=" + std::to_string(size) + "-") << part;
  }

  // Each file once, whole, under its own name; nothing left half written.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(destination)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  std::vector<std::string> wanted;
  for (const auto& [name, bytes] : expected) wanted.push_back(name);
  EXPECT_EQ(names, wanted);
  for (const auto& [name, bytes] : expected) EXPECT_EQ(ks_test::slurp(destination / name), bytes) << name;
  for (const auto& [key, state] : parts.item_states(project.id())) EXPECT_EQ(state, "done") << key;
}
