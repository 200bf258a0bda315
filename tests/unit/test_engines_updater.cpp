// The engine updater against a stand-in package index on 127.0.0.1 and
// stand-in check children: the download, the child's run, one install, one
// check, and the daily rhythm on a virtual clock.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>
#include <stdlib.h>

#include <fmt/format.h>

#include <fstream>
#include <thread>

#include "ks_core/background/tasks.hpp"
#include "ks_core/engines/updater.hpp"
#include "ks_core/isotime.hpp"
#include "ks_sdk/engine.hpp"
#include "ks_sdk/json.hpp"
#include "log_capture.hpp"
#include "support/test_server.hpp"
#include "temp_folder.hpp"
#include "support/run_loop.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace ks_core::engines;
using index::WheelFile;
using ks_sdk::Json;
namespace background = ks_core::background;
namespace ipc = ks_core::ipc;

// Gives the digest as lower-case hex, two digits a byte, so 32 bytes become 64 characters. The
// index listing and the Damaged message are compared with it as plain text.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  for (unsigned char c : digest) out += fmt::format("{:02x}", c);
  return out;
}

// Sorted, because a directory is walked in no particular order. The error_code overload makes a
// missing folder read as an empty list instead of throwing.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code missing;
  for (const auto& entry : fs::directory_iterator(folder, missing)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A check child in shell: $1 is the request file. It reads what it needs
// of the request with Python.
std::vector<std::string> child(const std::string& script) {
  // With `sh -c` the word after the script becomes $0. The placeholder "child" fills that slot, so
  // the request path that options() and make() append lands in $1.
  return {"/bin/sh", "-c", script, "child"};
}
// Plays a check that succeeds: it reads the request, creates the folder named by "out" and puts a
// small engine.zip in it. os.mkdir raises when the folder is already there, so this script also
// needs the installer to leave that folder uncreated.
const std::string MAKE_ARCHIVE =
    "/usr/bin/python3 -c 'import json,os,sys; r=json.load(open(sys.argv[1])); os.mkdir(r[\"out\"]); "
    "open(os.path.join(r[\"out\"], \"engine.zip\"), \"w\").write(\"z\")' \"$1\"";

// One server serves the whole suite, while folder, store, loop and client are made anew for each
// test. The index is just files under the test's own folder, so packages published by one test are
// not listed for another.
class UpdaterTest : public ::testing::Test {
 protected:
  // RhythmTest inherits these two statics, and gtest runs them once per suite, so it gets a server
  // of its own and server_ is simply overwritten.
  static void SetUpTestSuite() { server_ = new ks_test::TestServer(); }
  static void TearDownTestSuite() { delete server_; }

  void SetUp() override {
    fs::create_directories(index_dir() / "files");
    fs::create_directories(plugin_dir());
    std::ofstream(plugin_dir() / "libs.txt") << "pkg==1.0\n";
    // The store asks for the time through now_ at each call, so a test that moves now_ moves the
    // store's time with it.
    store_ = std::make_shared<DiskEngineStore>(folder_ / "engines", RUNTIME_MAGIC, [this] { return now_; });
  }

  fs::path index_dir() const { return folder_ / "index"; }
  fs::path plugin_dir() const { return folder_ / "plugins" / "fresh"; }
  fs::path home() const { return store_->plugin_dir("fresh"); }
  // The folder's path travels as a single URL segment: base64url has no slash in its alphabet, so
  // the path cannot split the URL. It also makes the URL unique to this test, which listings()
  // relies on.
  std::string root() const { return "/index/" + ks_test::base64url(index_dir().string()); }
  std::string index() const { return server_->url(root() + "/simple"); }

  // A wheel of `bytes` put on the index and listed with `more`.
  WheelFile publish(const std::string& version, const std::string& bytes, Json more = Json::object(),
                    const std::string& query = "") {
    const std::string name = "pkg-" + version + "-py3-none-any.whl";
    std::ofstream(index_dir() / "files" / name, std::ios::binary) << bytes;
    // Relative to the listing page at root()/simple/pkg/, two steps up and into files/ gives
    // root()/files/<name>, the same address the returned WheelFile carries in full.
    Json entry = {{"filename", name},
                  {"url", "../../files/" + name + query},
                  {"hashes", {{"sha256", sha256_hex(bytes)}}},
                  {"size", bytes.size()},
                  {"upload-time", "2025-01-01T00:00:00Z"}};
    // A key in `more` replaces the whole value of the true entry, which is how a test makes the
    // index lie about size or hash while the file on disk stays right.
    for (auto& [key, value] : more.items()) entry[key] = value;
    // The list grows and is written out whole each time, so earlier versions stay listed. A test
    // that edits listed_ directly has to publish once more before the index shows the edit.
    listed_.push_back(entry);
    std::ofstream(index_dir() / "pkg.json") << Json{{"files", listed_}}.dump();
    WheelFile file{name,     server_->url(root() + "/files/" + name + query), entry["hashes"]["sha256"],
                   *ks_core::packaging::Version::parse(version), *ks_core::isotime::parse_iso("2025-01-01T00:00:00Z"),
                   false,    std::nullopt, true, std::nullopt};
    // Follows the entry after `more` was applied: a null size leaves the WheelFile without one, as
    // for version 1.1 in the download cases.
    if (entry["size"].is_number_integer()) file.size = entry["size"].get<std::int64_t>();
    if (entry["hashes"]["sha256"].is_string()) file.sha256 = entry["hashes"]["sha256"];
    return file;
  }

  ks_sdk::Manifest manifest() const {
    return ks_sdk::parse_manifest(Json{{"id", "fresh"},
                                       {"version", "1.0"},
                                       {"protocol", 1},
                                       {"entry", "worker.py"},
                                       {"addresses", {"s.test"}},
                                       {"engine_updates", {{{"package", "pkg"}, {"channel", "stable"}}}}},
                                  plugin_dir());
  }
  // Goes through the real manifest parsing, and at(0) throws if the manifest yields no engine, so
  // a broken fixture fails loudly.
  Engine engine() const { return engines_of(manifest()).at(0); }

  CheckOptions options(std::vector<std::string> command, double timeout = 30.0) {
    CheckOptions out{plugin_dir(), client_.get(), index(), now_, std::nullopt, timeout, {}};
    // The captured words are copied on each call, so every command line ends in exactly one
    // request path however often the callable is used.
    out.command = [command](const fs::path& request) {
      auto argv = command;
      argv.push_back(request.string());
      return argv;
    };
    return out;
  }

  template <typename T>
  T run(asio::awaitable<T> work) {
    return ks_test::run_on(io_, std::move(work));
  }

  // Runs `work` as a task, cancels it once `ready` holds, and gives what
  // it ended with.
  background::Task::End cancel_when(asio::awaitable<void> work, const std::function<bool()>& ready) {
    auto task = background::spawn(io_.get_executor(), "under-test", std::move(work));
    // Polls in slices of 10 ms, at most 1000 of them, so a condition that does not come true costs
    // about 10 s instead of hanging the run.
    for (int i = 0; i < 1000 && !ready(); ++i) {
      // An io_context that ran out of work stays stopped, and a later run_for would return at
      // once. restart() clears that before each slice.
      io_.restart();
      io_.run_for(std::chrono::milliseconds(10));
    }
    // Not fatal on purpose of flow: the task is still cancelled and driven to its end below, since
    // `work` may refer to locals of the calling test.
    EXPECT_TRUE(ready());
    task->cancel();
    for (int i = 0; i < 1000 && !task->done(); ++i) {
      io_.restart();
      io_.run_for(std::chrono::milliseconds(10));
    }
    return task->end();
  }

  static ks_test::TestServer* server_;
  // Declared ahead of the store, the loop and the client, so it is destroyed after them and their
  // files keep a folder to the last.
  ks_test::TempFolder folder_{"ks-updater"};
  // Midnight UTC on 1 June 2025, which is why the stamps expected below read
  // "2025-06-01T00:00:00Z". It moves only when a test moves it.
  std::chrono::system_clock::time_point now_ = std::chrono::sys_days{std::chrono::year{2025} / 6 / 1};
  std::shared_ptr<DiskEngineStore> store_;
  Json listed_ = Json::array();
  asio::io_context io_;
  std::unique_ptr<index::Client> client_ = index::new_client();
};

ks_test::TestServer* UpdaterTest::server_ = nullptr;

// ---- the download ----------------------------------------------------------------

TEST_F(UpdaterTest, ADownloadIsTheListedFileOrNothingAtAll) {
  const std::string body = ks_test::pattern(0, 300000);
  struct Case {
    std::string version;
    Json more;
    std::string query;
    std::string failure;  // "" for a file kept
  };
  // Each row sets what the index claims against what the server sends. 1.2 loses one byte of
  // 300000, so the size check names 299999; 1.3 has the right size and a wrong hash; 1.1 lists no
  // size, which leaves the hash to vouch for the file. Where the failure is only a prefix, the
  // rest of the message is not pinned.
  const std::vector<Case> cases = {
      {"1.0", {}, "", ""},
      {"1.1", {{"size", nullptr}}, "?mode=unsized", ""},
      {"1.2", {}, "?mode=short", "Damaged: 299999 bytes arrived, the index said 300000"},
      {"1.3", {{"hashes", {{"sha256", std::string(64, 'a')}}}}, "",
       "Damaged: sha256 " + sha256_hex(body) + " is not the " + std::string(64, 'a') + " the index gave"},
      {"1.4", {{"size", 1000}}, "", "Damaged: "},
      {"1.5", {}, "?mode=cut", "ClientError: "},
      {"1.6", {}, "-missing", "ClientError: "},
  };
  for (const auto& c : cases) {
    WheelFile wheel = publish(c.version, body, c.more, c.query);
    // Nothing was written under this name, so the request itself fails and the outcome is a
    // ClientError, not Damaged.
    if (c.query == "-missing") wheel.url = server_->url(root() + "/files/nothing.whl");
    const fs::path destination = folder_ / ("got-" + c.version + ".whl");
    std::string failure;
    // The two exception types are folded into one string with the type as prefix, so a table row
    // can state both type and text. Any other exception escapes and fails the test.
    try {
      run(_download(*client_, wheel, destination));
    } catch (const Damaged& error) {
      failure = std::string("Damaged: ") + error.what();
    } catch (const index::ClientError& error) {
      failure = std::string("ClientError: ") + error.what();
    }
    // starts_with("") holds for every string, so the second half is needed: without it, a failure
    // in a row that expects none would pass.
    EXPECT_TRUE(failure.starts_with(c.failure) && (c.failure.empty() == failure.empty())) << c.version << failure;
    // The destination exists exactly when the download succeeded; a partial or mismatching file
    // must not be left where a caller could take it for the wheel.
    EXPECT_EQ(fs::exists(destination), c.failure.empty()) << c.version;
    if (c.failure.empty()) {
      EXPECT_EQ(ks_test::slurp(destination), body);
    }
  }
  // Past the listed size the download stops at once.
  const WheelFile oversized = publish("1.7", body, {{"size", 10}});
  try {
    run(_download(*client_, oversized, folder_ / "over.whl"));
    ADD_FAILURE();
  } catch (const Damaged& error) {
    EXPECT_TRUE(std::string(error.what()).find("the index said 10") != std::string::npos) << error.what();
  }
}

TEST_F(UpdaterTest, ACancelledDownloadLeavesNoFile) {
  // 200 pieces of 1000 bytes at 0.05 s each take about 10 s, and cancellation is triggered by the
  // file's appearance, so it falls while the body is still arriving.
  const WheelFile slow = publish("1.0", ks_test::pattern(0, 200000), {}, "?mode=slow&piece=1000&delay=0.05");
  const fs::path destination = folder_ / "slow.whl";
  const auto end = cancel_when(_download(*client_, slow, destination), [&] { return fs::exists(destination); });
  EXPECT_EQ(end, background::Task::End::cancelled);
  EXPECT_FALSE(fs::exists(destination));
}

// ---- the check child ----------------------------------------------------------------

TEST_F(UpdaterTest, TheChildsStreamsAreReadWholeAndDecoded) {
  // The child must see these two variables and nothing inherited. PWD, SHLVL and _ are filtered
  // out in the script because a shell may set them by itself.
  ipc::Environment env = {{"PATH", "/usr/bin:/bin"}, {"ONLY", "this"}};
  // Covers the decoding in one run: CRLF and a lone CR both become a newline, and the invalid byte
  // 0xFF becomes U+FFFD. The 300000 bytes on stderr exceed a usual pipe buffer and come before the
  // rest of stdout, so the child would block if stderr were not drained at the same time.
  const auto done = run(_run_check(child("printf 'a\\r\\nb\\rc\\377\\n'; head -c 300000 /dev/zero | tr '\\0' x >&2; "
                                         "env | sort | grep -v '^PWD=' | grep -v '^SHLVL=' | grep -v '^_='; pwd; exit 5"),
                                   folder_.path(), env, 30.0));
  EXPECT_EQ(done.returncode, 5);
  EXPECT_EQ(done.out, "a\nb\nc\xEF\xBF\xBD\nONLY=this\nPATH=/usr/bin:/bin\n" + folder_.path().string() + "\n");
  // Only the end of a long stderr is kept, STREAM_TAIL_BYTES of the 300000.
  EXPECT_EQ(done.err, std::string(STREAM_TAIL_BYTES, 'x'));
  // Death by a signal is reported as the negative signal number, here -9, while a program that
  // cannot be started at all throws instead of giving a code.
  EXPECT_EQ(run(_run_check(child("kill -9 $$"), folder_.path(), env, 30.0)).returncode, -9);
  EXPECT_THROW(run(_run_check({"/no/such/program"}, folder_.path(), env, 30.0)), std::system_error);
}

TEST_F(UpdaterTest, AChildPastItsDeadlineIsEndedWithWhatItStartedThenHung) {
  const auto pid_file = folder_ / "grandchild";
  struct Case {
    std::string script;
  };
  // In the second row the ignored TERM is inherited by the sleep as well, so only KILL ends either
  // process. In the third the shell exits with 0 at once, yet the sleep holds the output pipes
  // open, so the run still counts as hung.
  const std::vector<Case> cases = {
      {"sleep 60"},                                                       // ends on TERM
      {"trap '' TERM; sleep 60 & echo $! > " + pid_file.string() + "; wait"},  // ignores it; KILL 5 s later
      {"sleep 600 & echo $! > " + pid_file.string() + "; exit 0"},      // leaves a grandchild on its pipes
  };
  for (const auto& c : cases) {
    // The file's presence decides whether a grandchild is looked for, so one left by the previous
    // row would point at the wrong process.
    fs::remove(pid_file);
    EXPECT_THROW(run(_run_check(child(c.script), folder_.path(), check_environment(), 0.5)), Hung) << c.script;
    if (fs::exists(pid_file)) {
      const pid_t grandchild = std::stoi(ks_test::slurp(pid_file));
      // Gone, or a zombie nobody reaps until init does.
      for (int i = 0; i < 100 && ::kill(grandchild, 0) == 0; ++i) {
        // Signal 0 succeeds for a zombie too, so the state is read from /proc. It follows the
        // command name in parentheses, hence the search for ") Z".
        if (ks_test::slurp("/proc/" + std::to_string(grandchild) + "/stat").find(") Z") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      // Read again after the wait of at most 2 s: empty text means the process is gone, and
      // anything but a zombie means it survived its deadline.
      const std::string stat = ks_test::slurp("/proc/" + std::to_string(grandchild) + "/stat");
      EXPECT_TRUE(stat.empty() || stat.find(") Z") != std::string::npos) << c.script << stat;
    }
  }
}

TEST_F(UpdaterTest, ACancelledCheckKillsTheChildAtOnce) {
  const auto pid_file = folder_ / "child";
  // The closure is a temporary that lives until this whole statement ends, so its captures are
  // valid while cancel_when drives the coroutine.
  const auto end = cancel_when(
      [&]() -> asio::awaitable<void> {
        // exec keeps the pid that $$ wrote, and an ignored TERM stays ignored across exec, so only
        // KILL can end this child. The limit of 300 s keeps the deadline out of the picture. The
        // readiness test also asks for content, because the shell creates the file before echo
        // fills it.
        co_await _run_check(child("trap '' TERM; echo $$ > " + pid_file.string() + "; exec sleep 60"), folder_.path(),
                            check_environment(), 300.0);
      }(),
      [&] { return fs::exists(pid_file) && !ks_test::slurp(pid_file).empty(); });
  EXPECT_EQ(end, background::Task::End::cancelled);
  const pid_t pid = std::stoi(ks_test::slurp(pid_file));
  // The pid answers signal 0 until the dead child has been reaped, so the loop is turned meanwhile
  // to let pending work finish.
  for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) {
    io_.restart();
    io_.run_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(Refusal, OnlyTheLastLineIsReadAsTheChildsAnswer) {
  const std::string long_text(2000, 'q');
  struct Case {
    std::string out;
    std::string kind;
    std::string reason;
  };
  // The last non-blank line must be an object whose kind and reason are both strings; further keys
  // are ignored. Otherwise the kind is "unknown" and the reason is the output itself, cut to 500
  // characters, or empty when the output is blank. U+2028 counts as a line break too, so the
  // object after it is found.
  const std::vector<Case> cases = {
      {"", "unknown", ""},
      {" \n\t ", "unknown", ""},
      {"noise\n{\"kind\": \"deps\", \"reason\": \"r\"}\n", "deps", "r"},
      {"{\"kind\": \"deps\", \"reason\": \"r\"}\nmore", "unknown", "{\"kind\": \"deps\", \"reason\": \"r\"}\nmore"},
      {"[1]", "unknown", "[1]"},
      {"\"text\"", "unknown", "\"text\""},
      {"{\"kind\": 1, \"reason\": \"r\"}", "unknown", "{\"kind\": 1, \"reason\": \"r\"}"},
      {"{\"kind\": \"wheel\"}", "unknown", "{\"kind\": \"wheel\"}"},
      {"a\u2028{\"kind\": \"other\", \"reason\": \"\\u00e9\", \"more\": 1}", "other", "\xC3\xA9"},
      {long_text, "unknown", std::string(500, 'q')},
  };
  for (const auto& c : cases) {
    const auto [kind, reason] = _refusal(c.out);
    EXPECT_EQ(kind, c.kind) << c.out;
    EXPECT_EQ(reason, c.reason) << c.out;
  }
}

// ---- one install, one check ------------------------------------------------------------

TEST_F(UpdaterTest, AnInstallEndsAsTheChildAnswersAndLeavesNoTransientFile) {
  ::setenv(ks_sdk::ENGINE_PATHS_ENV, "/somewhere", 1);
  ks_test::LogCapture log(UPDATER_LOGGER);
  const std::string env_dump = folder_.path().string() + "/env";
  struct Case {
    std::string script;
    Outcome outcome;
    bool remembered;
  };
  // Exit code 3 is a refusal by the child, and it is remembered so the version can be passed over.
  // Any other ending without an archive is a failure and leaves no mark, even exit 0, since
  // success needs the engine.zip as well.
  const std::vector<Case> cases = {
      {"env > " + env_dump + "; cat \"$1\" > " + folder_.path().string() + "/request; " + MAKE_ARCHIVE,
       {Result::taken, "1.1"}, false},
      {"echo '{\"kind\": \"deps\", \"reason\": \"needs more\"}'; exit 3", {Result::refused, "deps: needs more"}, true},
      {"echo garbage; exit 3", {Result::refused, "unknown: garbage"}, true},
      {"exit 3", {Result::refused, "unknown: "}, true},
      {"echo '  lots   of\n\terror ' >&2; exit 2", {Result::failed, "exit 2"}, false},
      {"exit 0", {Result::failed, "exit 0"}, false},
      {"kill -9 $$", {Result::failed, "exit -9"}, false},
  };
  const WheelFile wheel = publish("1.1", "wheel bytes");
  for (const auto& c : cases) {
    // Starts each row from an empty state; a copy or refusal recorded by the previous row would
    // otherwise show up in this one.
    store_->write("fresh", PluginState{});
    const Outcome outcome = run(install(*store_, engine(), wheel, options(child(c.script))));
    EXPECT_EQ(outcome, c.outcome) << c.script;
    const PluginState state = store_->read("fresh");
    EXPECT_EQ(state.rejected.find("pkg") != nullptr, c.remembered) << c.script;
    if (c.remembered) {
      // Refusals are kept by package and then by version. Kind and reason are stored apart and
      // joined with ": " in the outcome, so "deps" and "needs more" give "deps: needs more".
      const auto* refusal = state.rejected.find("pkg")->find("1.1");
      ASSERT_NE(refusal, nullptr) << c.script;
      EXPECT_EQ(refusal->kind + ": " + refusal->reason, c.outcome.detail) << c.script;
    }
    std::vector<std::string> left;
    // Names with a leading dot are the installer's working files, such as the
    // .download-<folder>.whl checked below; none may outlive the install, whatever its ending.
    for (const auto& name : entries(home()))
      if (name.starts_with(".")) left.push_back(name);
    EXPECT_EQ(left, std::vector<std::string>{}) << c.script;
    if (c.outcome.result == Result::taken) {
      const ActiveCopy* copy = state.active.find("pkg");
      ASSERT_NE(copy, nullptr);
      EXPECT_EQ(copy->version, "1.1");
      EXPECT_EQ(copy->sha256, wheel.sha256);
      EXPECT_EQ(copy->uploaded_at, "2025-01-01T00:00:00Z");
      // installed_at comes from now_, while uploaded_at above comes from the index listing.
      EXPECT_EQ(copy->installed_at, "2025-06-01T00:00:00Z");
      EXPECT_TRUE(fs::is_regular_file(home() / copy->folder / "engine.zip"));
      // Written by the first row's script, which copies its $1. It shows that the child was told
      // to write straight into the folder the state later names as the active copy.
      const Json request = ks_sdk::read_json(ks_test::slurp(folder_ / "request"));
      EXPECT_EQ(request["out"], (home() / copy->folder).string());
      EXPECT_EQ(request["wheel"], (home() / (".download-" + copy->folder + ".whl")).string());
      EXPECT_EQ(request["plugin_dir"], plugin_dir().string());
      EXPECT_EQ(request["version"], "1.1");
      // The variable was set in this process before the loop, so its absence shows that the child
      // does not inherit the engine paths in use here.
      EXPECT_EQ(ks_test::slurp(env_dump).find("KS_ENGINE_PATHS"), std::string::npos);
      EXPECT_NE(ks_test::slurp(env_dump).find("PWD=" + home().string()), std::string::npos);
    }
  }
  // Runs of whitespace in stderr are squeezed to single spaces before logging. A refusal with exit
  // code 3 is an expected answer, so it does not produce this line.
  EXPECT_EQ(log.count("Engine pkg of fresh: the check of 1.1 failed with 2: lots of error"), 1u);
  EXPECT_EQ(log.count("Engine pkg of fresh: the check of 1.1 failed with 3"), 0u);
  ::unsetenv(ks_sdk::ENGINE_PATHS_ENV);

  // "other bytes" is 11 bytes long and the server drops one, hence 10 against 11 in the log.
  const WheelFile damaged = publish("1.2", "other bytes", {}, "?mode=short");
  EXPECT_EQ(run(install(*store_, engine(), damaged, options(child(MAKE_ARCHIVE)))).result, Result::failed);
  EXPECT_EQ(log.count("Engine pkg of fresh: 1.2 did not download: 10 bytes arrived, the index said 11"), 1u);
  EXPECT_EQ(run(install(*store_, engine(), wheel, options(child("sleep 60"), 0.3))),
            (Outcome{Result::failed, "the check did not finish"}));
  // The limit is logged in whole seconds, so 0.3 shows as 0.
  EXPECT_EQ(log.count("Engine pkg of fresh: the check of 1.1 did not finish in 0 s"), 1u);
}

TEST_F(UpdaterTest, ACancelledInstallRecordsNothingAndRemovesItsFiles) {
  const WheelFile wheel = publish("1.1", "wheel bytes");
  const auto pid_file = folder_ / "child";
  const auto end = cancel_when(
      [&]() -> asio::awaitable<void> {
        // The pid file appears only once the child runs, so the cancellation falls after the
        // download, when both the wheel and the request are on disk.
        co_await install(*store_, engine(), wheel, options(child("echo $$ > " + pid_file.string() + "; exec sleep 60")));
      }(),
      [&] { return fs::exists(pid_file) && !ks_test::slurp(pid_file).empty(); });
  EXPECT_EQ(end, background::Task::End::cancelled);
  // A cancelled check says nothing about the wheel, so neither an active copy nor a refusal may be
  // recorded and the version stays open for a later try.
  EXPECT_EQ(store_->read("fresh"), PluginState{});
  for (const auto& name : entries(home())) EXPECT_FALSE(name.starts_with(".")) << name;
}

TEST_F(UpdaterTest, OneCheckWithdrawsChoosesAndTellsWhyNothingWasTaken) {
  ks_test::LogCapture log(UPDATER_LOGGER);
  ks_test::LogCapture store_log("ks_core.engines.store");
  // Nothing on the index for the package yet.
  EXPECT_EQ(run(update_engine(*store_, engine(), options(child(MAKE_ARCHIVE)))),
            (Outcome{Result::failed, index() + "/pkg/: the index has no pkg"}));
  // An index that cannot be reached gives `unreachable`, kept apart from the `failed` of an index
  // that answers but lacks the package.
  CheckOptions away = options(child(MAKE_ARCHIVE));
  away.index = "http://10.0.0.1/simple";
  EXPECT_EQ(run(update_engine(*store_, engine(), away)).result, Result::unreachable);

  const WheelFile one = publish("1.1", "one");
  EXPECT_EQ(run(update_engine(*store_, engine(), options(child(MAKE_ARCHIVE)))), (Outcome{Result::taken, "1.1"}));
  // The same listing a second time: 1.1 is already the active copy, so there is nothing newer to
  // take.
  EXPECT_EQ(run(update_engine(*store_, engine(), options(child(MAKE_ARCHIVE)))), (Outcome{Result::current, ""}));
  // The index withdraws the file in use: the copy goes, and the bar falls
  // back to the floor.
  listed_[0]["yanked"] = "broken";
  // Publishing also writes out the yanked mark set on listed_[0] just above. With 1.1 withdrawn,
  // 1.0.1 becomes a candidate although it is lower than the version that was in use.
  publish("1.0.1", "older");
  EXPECT_EQ(run(update_engine(*store_, engine(), options(child("exit 2")))), (Outcome{Result::failed, "exit 2"}));
  // The child failed, so nothing replaced 1.1. That the entry is gone shows the withdrawal is
  // stored on its own and does not depend on a successful install.
  EXPECT_EQ(store_->read("fresh").active.find("pkg"), nullptr);
  EXPECT_EQ(store_log.count("Engine pkg of fresh: 1.1 is no longer used, the index withdrew it"), 1u);

  // A state that cannot be parsed ends the check as failed, with one log line.
  std::ofstream(home() / "state.json") << "not json";
  EXPECT_EQ(run(update_engine(*store_, engine(), options(child(MAKE_ARCHIVE)))).result, Result::failed);
  EXPECT_EQ(log.count("Engines of fresh are left as they are: "), 1u);
}

// ---- the updater -----------------------------------------------------------------------

class RhythmTest : public UpdaterTest {
 protected:
  std::unique_ptr<EngineUpdater> make(std::vector<std::string> command = {}) {
    UpdaterOptions options;
    options.loop = io_.get_executor();
    // The switch, the time and the plugin list are all handed over as callables that read the
    // fixture, so a test can change them while the updater runs. The updater must therefore not
    // outlive the fixture.
    options.enabled = [this] { return switch_on_; };
    options.index = index();
    // Two separate times: clock_ is the virtual clock the updater sleeps on, and now_ is the date
    // it compares with stored checks. For a day to pass for a sleeping updater, both have to be
    // moved.
    options.clock = &clock_;
    options.now = [this] { return now_; };
    options.client = [this] {
      ++clients_;
      return index::new_client();
    };
    options.timeout = 30.0;
    if (command.empty()) command = child(MAKE_ARCHIVE);
    options.command = [command](const fs::path& request) {
      auto argv = command;
      argv.push_back(request.string());
      return argv;
    };
    return std::make_unique<EngineUpdater>(store_, [this] { return plugins_; }, std::move(options));
  }
  // 30 rounds of 10 ms give the loop at most about 0.3 s of real time; the virtual clock does not
  // move.
  void turn(int rounds = 30) {
    for (int i = 0; i < rounds; ++i) {
      io_.restart();
      io_.run_for(std::chrono::milliseconds(10));
    }
  }
  // Asked on a loop of its own: the updater's task keeps io_ busy.
  int listings() {
    asio::io_context own;
    auto client = index::new_client();
    // Named, so that its captures outlive the coroutine it starts.
    auto ask = [&]() -> asio::awaitable<std::string> {
      auto response = co_await client->get(server_->url("/_requests"));
      co_return co_await response->read(1 << 24);
    };
    // own.run() returns once the request is done, so the future is ready and get() does not block.
    auto future = asio::co_spawn(own, ask(), asio::use_future);
    own.run();
    const Json seen = ks_sdk::read_json(future.get());
    int n = 0;
    // Adds one for each request to this test's own listing page. The server is shared by the
    // suite, and root() carries the test's folder, so requests from other tests do not count.
    for (const auto& request : seen) n += request["path"].get<std::string>() == root() + "/simple/pkg/";
    return n;
  }
  void stop(EngineUpdater& updater) {
    // stop() needs io_ to run, and only this thread runs it, so the future is polled between
    // turns; waiting on it directly would block for good.
    auto stopped = asio::co_spawn(io_, updater.stop(), asio::use_future);
    while (stopped.wait_for(std::chrono::seconds(0)) != std::future_status::ready) turn(1);
    stopped.get();
  }

  ks_sdk::VirtualClock clock_;
  bool switch_on_ = true;
  int clients_ = 0;
  // Filled while the fixture is constructed, after the base's folder_ exists but before SetUp
  // creates the plugin folder, so manifest() must not depend on files in there.
  std::vector<ks_sdk::Manifest> plugins_ = {manifest()};
};

TEST_F(RhythmTest, APluginsDayCountsFromTheLaterOfItsStoredCheckAndThisRunsAttempt) {
  auto updater = make();
  using std::chrono::hours;
  // Stores a check made `before` ago and asks how many seconds the plugin still has to wait; a
  // negative duration puts the check in the future.
  const auto at = [&](std::chrono::system_clock::duration before) {
    PluginState state;
    state.checked_at = stamp(now_ - before);
    store_->write("fresh", state);
    return updater->_wait_for("fresh");
  };
  EXPECT_EQ(updater->_wait_for("fresh"), 0.0);
  // An hour of the day has gone, so 86400 - 3600 = 82800 s remain.
  EXPECT_EQ(at(hours(1)), DAY - 3600);
  EXPECT_EQ(at(hours(24)), 0.0);
  EXPECT_EQ(at(hours(-2)), 0.0);  // a stored time ahead counts as none
  EXPECT_EQ(at(std::chrono::seconds(0)), DAY);
  // A stamp that does not parse counts as no check at all, so the plugin is due at once.
  store_->write("fresh", PluginState{.checked_at = "not a time"});
  EXPECT_EQ(updater->_wait_for("fresh"), 0.0);
  EXPECT_EQ(updater->due_in(), 0.0);
  std::ofstream(home() / "state.json") << "not json";
  // An unreadable state differs from an empty one: the plugin gets no waiting time and is left
  // out, so due_in() falls back to a full DAY, as it does with no plugins.
  EXPECT_EQ(updater->_wait_for("fresh"), std::nullopt);
  EXPECT_EQ(updater->due_in(), DAY);
  plugins_.clear();
  EXPECT_EQ(updater->due_in(), DAY);
  EXPECT_TRUE(run(updater->run_once()).empty());
  // A cycle with nothing due must not even build a client.
  EXPECT_EQ(clients_, 0);
}

TEST_F(RhythmTest, ACycleChecksEachDuePluginOverOneClientAndWritesItsTime) {
  publish("1.1", "one");
  auto updater = make();
  const CycleResult result = run(updater->run_once());
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].second, (std::vector<Outcome>{{Result::taken, "1.1"}}));
  EXPECT_EQ(clients_, 1);
  EXPECT_EQ(store_->read("fresh").checked_at, "2025-06-01T00:00:00Z");
  EXPECT_EQ(updater->due_in(), DAY);
  // The attempt keeps the plugin from being due again within the day even
  // when the clock is set back.
  now_ -= std::chrono::hours(3);
  // The stored time is now three hours ahead and by itself would make the plugin due at once. The
  // attempt remembered in memory prevents that, and the wait is one DAY, not 27 hours.
  EXPECT_EQ(updater->_wait_for("fresh"), DAY);
  EXPECT_TRUE(run(updater->run_once()).empty());
}

TEST_F(RhythmTest, AStoredTimeAheadThatCannotBeRewrittenIsStillCheckedOnceADay) {
  ks_test::LogCapture log(UPDATER_LOGGER);
  const std::string ahead = stamp(now_ + std::chrono::hours(2));
  store_->write("fresh", PluginState{.checked_at = ahead});
  // Every later write of the state fails: its staging name is a folder.
  fs::create_directories(home() / "state.json.part");
  auto updater = make();
  // A stored time ahead of now_ counts as none, so the plugin is due although its state names a
  // check.
  EXPECT_EQ(updater->due_in(), 0.0);
  EXPECT_EQ(run(updater->run_once()).size(), 1u);
  // Failing to store the time does not undo the cycle: the result above still holds the plugin,
  // and the failure is only logged.
  EXPECT_EQ(log.count("Engines of fresh: the time of the check is not written: "), 1u);
  EXPECT_EQ(store_->read("fresh").checked_at, ahead);
  // This run's attempt holds the day the stored time cannot.
  EXPECT_EQ(updater->due_in(), DAY);
  EXPECT_TRUE(run(updater->run_once()).empty());
  // Once the stored time has passed, the later of the two counts.
  now_ += std::chrono::hours(24);
  // The stored time is start + 2 h and the attempt is at start. At start + 24 h the later one is
  // 22 h old, which leaves 2 h, or 7200 s.
  EXPECT_EQ(updater->due_in(), 7200.0);
  now_ += std::chrono::hours(2);
  EXPECT_EQ(updater->due_in(), 0.0);
}

TEST_F(RhythmTest, LooksAtStartSleepsADayWakesOnAskingAndStopsMidCheck) {
  // Three bytes at 0.2 s each take about 0.6 s, longer than the 0.3 s of one turn(), so the stop
  // below lands in the middle of the download.
  publish("1.1", "one", {}, "?mode=slow&piece=1&delay=0.2");
  auto updater = make(child("sleep 60"));
  updater->wake();  // as the core's start adopts its settings first
  updater->start();
  // A second start must not add a second task; the single listing counted below shows it.
  updater->start();
  turn();
  EXPECT_EQ(listings(), 1);
  EXPECT_EQ(updater->task()->name(), "engine-update");
  // Stopped during the download: nothing recorded, nothing left.
  stop(*updater);
  EXPECT_EQ(store_->read("fresh"), PluginState{});
  for (const auto& name : entries(home())) EXPECT_FALSE(name.starts_with(".")) << name;

  // A day later, switched off: asleep a day, and a wake asks nothing.
  switch_on_ = false;
  updater->start();
  turn();
  EXPECT_EQ(listings(), 1);  // the attempt of this run holds the day
  // The date moves 25 h, so the plugin is due, and the virtual clock moves a DAY, so the sleep
  // ends as well. With the switch off, neither that nor the wake may reach the index.
  now_ += std::chrono::hours(25);
  clock_.advance(DAY);
  updater->wake();
  turn();
  EXPECT_EQ(listings(), 1);
  switch_on_ = true;
  // Turning the switch on is not noticed by itself within the sleep; the wake makes the updater
  // look again, and the second listing follows.
  updater->wake();
  turn();
  EXPECT_EQ(listings(), 2);
  stop(*updater);
  EXPECT_EQ(updater->task(), nullptr);
}

}  // namespace
