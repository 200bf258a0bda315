// Whole runs through the real run manager: the pump fixture plugin under the
// real `ks-core --run-worker` fetching from the scripted local HTTP server,
// into real project.db and core.db files, with the thumbnail queue and the
// card drawn from a real JPEG.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ks_core/run/history.hpp"
#include "ks_core/storage/core_db.hpp"
#include "ks_core/thumbs/cover.hpp"
#include "run_parts.hpp"
#include "support/test_server.hpp"
#include "temp_folder.hpp"
#include "thumbs_pictures.hpp"

namespace fs = std::filesystem;
using ks_sdk::Json;

namespace {

// Byte i is (i * 31 + 7 + seed) % 251: seed 0 starts 7, 38, 69 and seed 1 starts 8, 39, 70. Files
// with different seeds differ from the first byte, so bytes that end up in the wrong file fail the
// comparison. The formula must agree with what the server sends for the same `seed`.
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
    // The number must end at `&` or at the end of the path, or else n=1 would also match a request
    // for n=12. Just the first match in the path is looked at, so no earlier parameter may contain
    // the tag.
    if (at == std::string::npos || (at + tag.size() < path.size() && path[at + tag.size()] != '&')) continue;
    // A request without a Range header still adds an empty string, so an empty result means that
    // the file was not asked for at all.
    out.push_back(request["headers"].value("range", ""));
  }
  return out;
}

}  // namespace

// Runs one project of fifty files to its end, then checks the same run from every side: the
// events, the files, the item rows, core.db, the queue file and the project's card.
TEST(RunEndToEnd, FiftyFilesLandWithTheirHistoryCountAndCover) {
  ks_test::TestServer server;
  ks_test::TempFolder dir("ks-e2e");
  // Links in the temporary path are resolved once here, so every path built from `root` is already
  // in its resolved form.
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
    // File 20 is the one picture among the fifty, so the cover checked at the end has a single
    // possible source. The server reads it from `source.jpg`, which must therefore be written
    // before the run starts.
    if (i == 20) {
      files.push_back({{"key", key}, {"name", "pic.jpg"}, {"url", server.url("/file?type=image/jpeg&path=" + jpeg.string())}});
      expected["pic.jpg"] = ks_test::slurp(jpeg);
    } else {
      // Sizes grow with the index, from 3000 bytes for file 0 to 51853 for file 49, so no two of
      // the binary files have the same length.
      const std::size_t size = 3000 + i * 997;
      const std::string name = "f" + std::to_string(i) + ".bin";
      files.push_back({{"key", key}, {"name", name}, {"url", server.url("/bytes/" + std::to_string(size) + "?n=" + std::to_string(i))}});
      expected[name] = ks_test::pattern(0, size);
    }
  }
  // The sum is taken from the expected bytes because the JPEG's size depends on the encoder. Both
  // the lifetime total and the card's size are held against it.
  for (const auto& [name, bytes] : expected) total += static_cast<std::int64_t>(bytes.size());
  const auto project = parts.add_project("Fifty", Json{{"files", files}});

  const auto placed = parts.start(project);
  ASSERT_TRUE(placed.started());
  ASSERT_TRUE(parts.run_until([&] { return parts.ends == 1; })) << "the run did not end";

  // The events in their order.
  std::vector<std::string> order;
  // Repeats in a row are folded into one entry, since progress and arrivals may be announced many
  // times. What remains is the sequence of changes from one kind of event to another.
  for (const auto& [name, payload] : parts.events_seen)
    if (name.starts_with("run.") || name == "items.arrived")
      if (order.empty() || order.back() != name) order.push_back(name);
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), "run.started");
  EXPECT_EQ(order.back(), "run.finished");
  // A name that never occurred gives `order.size()`, which is past the position of `run.finished`,
  // so the comparisons below also fail when an event is missing.
  const auto first = [&](const std::string& name) { return std::find(order.begin(), order.end(), name) - order.begin(); };
  EXPECT_LT(first("items.arrived"), first("run.finished"));
  EXPECT_LT(first("run.progress"), first("run.finished"));
  EXPECT_EQ(std::count(order.begin(), order.end(), "run.finished"), 1);
  const Json finished = parts.seen("run.finished").at(0);
  EXPECT_EQ(finished["result"], "completed") << finished.dump();
  EXPECT_EQ(finished["landed"], 50);
  // Arrivals may be announced in batches, so the test adds up their `added` counts and does not
  // depend on how many events there were.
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
  // The inner SELECT puts the journal rows in id order before `group_concat` joins them, so the
  // text shows the order in which they were written.
  EXPECT_EQ(parts.cell("SELECT group_concat(key, ' ') FROM (SELECT key FROM core_journal WHERE project_id = ? ORDER BY id)",
                       project.id()),
            "run.started run.finished");
  const auto totals = parts.lifetime.read();
  EXPECT_EQ(totals.files_downloaded, 50);
  EXPECT_EQ(totals.bytes_downloaded, total);
  // The queue's file follows the run's end on its own thread.
  parts.manager->queue().wait_written();
  // The file is compared as text, so its spacing and key order count as well as its empty list.
  EXPECT_EQ(ks_test::slurp(parts.paths.install_dir() / "queue.json"), R"({"version": 1, "entries": []})");

  // The card: the file count and the cover made from the JPEG.
  EXPECT_EQ(parts.cell("SELECT files_count FROM project WHERE id = ?", project.id()), "50");
  EXPECT_EQ(parts.cell("SELECT files_size FROM project WHERE id = ?", project.id()), std::to_string(total));
  const fs::path cover = ks_core::thumbs::cover::cover_path(parts.paths.project_dir(project.id()));
  ASSERT_TRUE(fs::exists(cover));
  // The cover is judged by its decoded bytes and not by its file name. The source was drawn with
  // sides of 120 and 80, so a width of 512 means it was enlarged, and `webpload_buffer` is the
  // libvips loader for WebP data held in memory.
  const auto measured = ks_test::pictures::measure(ks_test::slurp(cover));
  EXPECT_EQ(measured.width, 512);
  EXPECT_EQ(measured.loader, "webpload_buffer");
}

// The first run is broken off by a SIGKILL to its worker while large files are under way. The
// second must leave the landed files alone and ask for the partial ones from the byte where they
// stopped.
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
    // Small files have 2000 to 2003 bytes and large ones 400004 to 400011, so the length alone
    // tells the files apart.
    const std::size_t size = small ? 2000 + i : LARGE + i;
    // `%22` is an encoded double quote, because an HTTP etag is a quoted string: file 4 gets "e4".
    // `n` repeats the index so that `ranges_asked` can find the file's requests in the server's
    // log.
    const std::string query = "?seed=" + std::to_string(i) + (small ? "" : "&piece=8192&delay=0.05&etag=%22e" + std::to_string(i) + "%22") +
                              "&n=" + std::to_string(i);
    const std::string name = "f" + std::to_string(i) + ".bin";
    files.push_back({{"key", "k" + std::to_string(i)}, {"name", name}, {"url", server.url("/bytes/" + std::to_string(size) + query)}});
    expected[name] = seeded(size, i);
  }
  const auto project = parts.add_project("Killed", Json{{"files", files}});
  const fs::path destination = parts.paths.downloads_dir() / "Killed";
  // Maps the name of each non-empty `.part` file to its size. The error code makes a missing
  // destination folder read as an empty map instead of throwing.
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
    // The worker may be writing this file while it is read here. Parsing without exceptions turns
    // incomplete text into a discarded value, which the next check treats as nothing noted yet.
    const Json noted = Json::parse(ks_test::slurp(resume_file), nullptr, false);
    if (!noted.is_object() || !noted.contains("items")) return out;
    for (const auto& [key, entry] : noted["items"].items())
      out[fs::path(entry.value("part_path", "")).filename().string()] = key;
    return out;
  };
  parts.start(project);
  // Both conditions are needed before the kill: the small files done, to prove that they are not
  // fetched twice, and a noted partial file, to prove that it is resumed.
  ASSERT_TRUE(parts.run_until([&] { return parts.count_in(project.id(), "done") >= SMALL && !noted_parts().empty(); }))
      << "nothing landed";
  const auto workers = ks_test::run_worker_pids();
  // With exactly one worker running, the process killed next is certain to be the one that serves
  // this run.
  ASSERT_EQ(workers.size(), 1u);
  ::kill(workers[0], SIGKILL);
  ASSERT_TRUE(parts.run_until([&] { return parts.ends == 1; })) << "the run did not end";

  const Json crashed = parts.seen("run.finished").at(0);
  EXPECT_EQ(crashed["result"], "crashed") << crashed.dump();
  EXPECT_EQ(crashed["error_key"], "run.worker_crashed");
  EXPECT_EQ(parts.cell("SELECT result FROM run WHERE id = ?", crashed["id"].get<std::string>()), "crashed");
  const auto after_crash = parts.item_states(project.id());
  std::vector<int> landed_first;
  // After the crash a row may be done or pending, but not active or failed, as a row left in
  // another state would not be an ordinary candidate for the next run. The indexes of the done
  // ones are kept for the check on repeated requests.
  for (int i = 0; i < FILES; ++i) {
    const std::string state = after_crash.at("k" + std::to_string(i));
    if (state == "done") landed_first.push_back(i);
    EXPECT_TRUE(state == "done" || state == "pending") << i << " " << state;
  }
  for (int i = 0; i < SMALL; ++i) EXPECT_EQ(after_crash.at("k" + std::to_string(i)), "done");
  const auto on_disk = parts_written();
  // A part counts as resumable here if it is both noted and present on disk. Its size comes from
  // the disk, after the worker is gone, since the note may lag behind the bytes already written.
  std::map<std::string, std::uintmax_t> partial;  // noted and on disk
  for (const auto& [part, key] : noted_parts())
    if (on_disk.count(part)) partial[part] = on_disk.at(part);
  ASSERT_FALSE(partial.empty());
  // The length of this log marks where the second run begins, so it must be fetched before that
  // run starts.
  const Json before = Json::parse(ks_test::fetch(server.url("/_requests")));

  parts.start(project, true);
  ASSERT_TRUE(parts.run_until([&] { return parts.ends == 2; })) << "the second run did not end";
  const Json completed = parts.seen("run.finished").at(1);
  EXPECT_EQ(completed["result"], "completed") << completed.dump();

  const Json requests = Json::parse(ks_test::fetch(server.url("/_requests")));
  // The server's log grows at its end, so what follows the first `before.size()` entries belongs
  // to the second run.
  const Json later(std::vector<Json>(requests.begin() + static_cast<std::ptrdiff_t>(before.size()), requests.end()));
  for (int i : landed_first) EXPECT_TRUE(ranges_asked(later, i).empty()) << "file " << i << " was asked for again";
  for (const auto& [part, size] : partial) {
    // Takes the number between the leading letter and the first dot: for a name starting `f10.`
    // the dot is at 3, and `substr(1, 2)` gives 10.
    const int n = std::stoi(part.substr(1, part.find('.') - 1));
    const auto asked = ranges_asked(later, n);
    ASSERT_FALSE(asked.empty()) << part;
    // The first request must begin at the size found on disk: with 81920 bytes there, the header
    // is `bytes=81920-`, which asks for everything from that offset on.
    EXPECT_EQ(asked.front(), "bytes=" + std::to_string(size) + "-") << part;
  }

  // Each file once, whole, under its own name; nothing left half written.
  std::vector<std::string> names;
  // The whole folder is listed, so a leftover `.part` file or a second copy under another name
  // makes the lists differ. Both are in plain string order, with `f10.bin` ahead of `f2.bin`.
  for (const auto& entry : fs::directory_iterator(destination)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  std::vector<std::string> wanted;
  for (const auto& [name, bytes] : expected) wanted.push_back(name);
  EXPECT_EQ(names, wanted);
  for (const auto& [name, bytes] : expected) EXPECT_EQ(ks_test::slurp(destination / name), bytes) << name;
  for (const auto& [key, state] : parts.item_states(project.id())) EXPECT_EQ(state, "done") << key;
}

namespace {

// The run host started with `args`; its standard output is read through `out`.
pid_t spawn_host(const std::vector<std::string>& args, FILE** out) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  const pid_t pid = ::fork();
  // The child makes the pipe its standard output and leaves through `_exit` if the program cannot
  // be started, so it never goes on running the tests as a second copy. The parent closes its own
  // write end, or its reads would never reach the end of the output.
  if (pid == 0) {
    ::dup2(pipe_fds[1], 1);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    std::vector<char*> argv;
    std::string program = KS_RUN_HOST;
    argv.push_back(program.data());
    // `execv` wants writable, null-terminated pointers. The strings are copied first and the
    // pointers taken afterwards, so that they stay valid until the call.
    std::vector<std::string> copies = args;
    for (auto& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  *out = ::fdopen(pipe_fds[0], "r");
  // The caller must both close `*out` and wait for the process.
  return pid;
}

// Worker processes whose command line names `root` (a killed host's orphans).
bool workers_under(const fs::path& root) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    // The arguments in `cmdline` are separated by zero bytes, so the file is read whole as binary
    // and searched as one string. A process that ends during the scan reads as empty and does not
    // match.
    std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
    const std::string args((std::istreambuf_iterator<char>(cmdline)), {});
    if (args.find("--run-worker") != std::string::npos && args.find(root.string()) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// Here the whole host is killed, not just a worker. A second host on the same folders must take up
// the unfinished queue, and the test reads the databases itself between the two.
TEST(RunEndToEnd, TheCoreKilledMidQueueFinishesEveryRunOnceTheOfferIsAccepted) {
  ks_test::TestServer server;
  ks_test::TempFolder dir("ks-e2e-host");
  const fs::path root = fs::canonical(dir.path());
  // These have to be the folders the host uses under `root`, because the test opens the same
  // databases and downloads from outside.
  const ks_core::paths::CorePaths paths(root / "install", root / "install" / "projects", root / "Downloads",
                                        root / "install" / "plugins");

  // Three projects; the first has slow files, so the kill finds it under way.
  std::map<std::string, std::string> expected;  // "<project>/<name>" -> bytes
  std::vector<std::string> plan_files;
  // `n` runs on across the projects, 0 to 5, 6 to 11 and 12 to 17, so one number identifies a file
  // in the server's shared log.
  int n = 0;
  for (int p = 1; p <= 3; ++p) {
    Json files = Json::array();
    for (int i = 0; i < 6; ++i, ++n) {
      // In the first project files 0 to 2 land quickly, while 3 to 5 have about 300000 bytes and
      // arrive slowly. That leaves time for the kill between the third file and the last.
      const bool slow = p == 1 && i >= 3;
      const std::size_t size = slow ? 300000 + n : 3000 + n;
      const std::string query = "?seed=" + std::to_string(n) +
                                (slow ? "&piece=8192&delay=0.05&etag=%22e" + std::to_string(n) + "%22" : "") +
                                "&n=" + std::to_string(n);
      const std::string name = "f" + std::to_string(n) + ".bin";
      files.push_back({{"key", "k" + std::to_string(n)}, {"name", name},
                       {"url", server.url("/bytes/" + std::to_string(size) + query)}});
      expected["Project " + std::to_string(p) + "/" + name] = seeded(size, n);
    }
    plan_files.push_back((root / ("plan" + std::to_string(p) + ".json")).string());
    // The stream is a temporary, so the plan is flushed and closed at the end of this statement,
    // before the host is started.
    std::ofstream(plan_files.back()) << Json{{"files", files}}.dump();
  }

  std::vector<std::string> args{root.string(), "first"};
  args.insert(args.end(), plan_files.begin(), plan_files.end());
  FILE* out = nullptr;
  const pid_t first = spawn_host(args, &out);
  ASSERT_GT(first, 0);
  std::vector<std::string> ids;
  char line[128];
  while (ids.size() < 3 && std::fgets(line, sizeof line, out) != nullptr) ids.emplace_back(std::string(line).substr(0, 16));
  std::fclose(out);
  ASSERT_EQ(ids.size(), 3u);
  const auto done_in = [&](const std::string& id) {
    std::set<std::string> out;
    for (const auto& [key, state] : ks_test::item_states_in(paths.project_dir(id)))
      if (state == "done") out.insert(key);
    return out;
  };
  // The wait is bounded: if three files have not landed in 120 seconds, the loop ends and the
  // count below fails the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (done_in(ids[0]).size() < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::kill(first, SIGKILL);
  ::waitpid(first, nullptr, 0);
  const auto landed_first = done_in(ids[0]).size();
  // Fewer than three means the wait ran out, and six would mean that the first project had nothing
  // left to resume.
  ASSERT_TRUE(landed_first >= 3 && landed_first < 6) << landed_first << " files of the first run had landed";
  // Its worker dies with it.
  for (int i = 0; i < 3000 && workers_under(root); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The wait above lasts up to 3000 times 10 ms, about 30 seconds. A worker still alive would go
  // on writing into the folders that the next host is about to use.
  ASSERT_FALSE(workers_under(root));

  std::map<std::string, std::set<std::string>> done_before;
  std::string killed_run;
  {
    // The connection lives in this block alone, so the test holds no handle on core.db when the
    // second host starts.
    auto db = ks_core::storage::core_db::open_core_db(paths.install_dir());
    const auto last = ks_core::run::last_stored_run(db, paths, ids[0]);
    ASSERT_TRUE(last);
    killed_run = last->id;
    EXPECT_FALSE(last->finished_at);
    EXPECT_FALSE(last->result);  // finished, without a result
    for (const auto& id : ids) done_before[id] = done_in(id);
    int in_flight = 0;
    for (const auto& [key, state] : ks_test::item_states_in(paths.project_dir(ids[0]))) in_flight += state == "active";
    EXPECT_GT(in_flight, 0);  // what the next start must set back
  }
  // Taken after the old worker is gone and before the new host starts, so the requests of the two
  // do not mix.
  const std::size_t asked_before = Json::parse(ks_test::fetch(server.url("/_requests"))).size();

  const pid_t again = spawn_host({root.string(), "again"}, &out);
  ASSERT_GT(again, 0);
  // The output is read to its end before the wait, so the host cannot block on a full pipe while
  // the test waits for it to exit.
  std::string said;
  while (std::fgets(line, sizeof line, out) != nullptr) said += line;
  std::fclose(out);
  int status = 0;
  ::waitpid(again, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  // The killed project is offered again along with the two others, and each of the three is added
  // and ended once.
  EXPECT_EQ(said, "offered 3 added 3 ended 3\n");

  auto db = ks_core::storage::core_db::open_core_db(paths.install_dir());
  for (const auto& id : ids) {
    const auto last = ks_core::run::last_stored_run(db, paths, id);
    ASSERT_TRUE(last) << id;
    EXPECT_NE(last->id, killed_run);
    EXPECT_EQ(last->result, "completed") << id;
    for (const auto& [key, state] : ks_test::item_states_in(paths.project_dir(id))) EXPECT_EQ(state, "done") << id << " " << key;
  }
  // The count covers the whole table, so the killed run's own row must have been closed too, not
  // just followed by a newer one.
  auto unfinished = db.prepare("SELECT count(*) FROM run WHERE finished_at IS NULL");
  ASSERT_TRUE(unfinished.executeStep());
  EXPECT_EQ(unfinished.getColumn(0).getInt(), 0);
  // The killed one was ended at the next start, as the core's end.
  auto killed = db.prepare("SELECT result, error_key FROM run WHERE id = ?");
  killed.bind(1, killed_run);
  ASSERT_TRUE(killed.executeStep());
  // The error key tells the two kinds of crash apart: a dead worker gives `run.worker_crashed`, as
  // in the test above, and a dead core gives `run.core_error`.
  EXPECT_EQ(killed.getColumn(0).getString(), "crashed");
  EXPECT_EQ(killed.getColumn(1).getString(), "run.core_error");

  // No file that had landed was asked for again.
  const Json requests = Json::parse(ks_test::fetch(server.url("/_requests")));
  const Json later(std::vector<Json>(requests.begin() + static_cast<std::ptrdiff_t>(asked_before), requests.end()));
  for (const auto& [id, keys] : done_before)
    for (const auto& key : keys) EXPECT_TRUE(ranges_asked(later, std::stoi(key.substr(1))).empty()) << key;
  for (const auto& [where, bytes] : expected) EXPECT_EQ(ks_test::slurp(paths.downloads_dir() / where), bytes) << where;
}
