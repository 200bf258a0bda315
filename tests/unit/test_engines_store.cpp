// The engine store in a temporary install folder: declarations from
// libs.txt, state.json read tolerantly and written as Python writes it,
// leases, the sweep, switches and the settle.

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>

#include "ks_core/engines/declaration.hpp"
#include "ks_core/engines/pack.hpp"
#include "ks_core/engines/store.hpp"
#include "ks_core/plugins/harness.hpp"
#include "log_capture.hpp"
#include "plugin_folders.hpp"
#include "temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using ks_core::engines::ActiveCopy;
using ks_core::engines::DiskEngineStore;
using ks_core::engines::PluginState;
using ks_core::engines::UnreadableState;
using ks_sdk::Json;

// Makes the plugin's folder and parses a manifest built in memory. No libs.txt is written here, so
// a test can leave it out, write it later or change it between calls. A second call with the same
// id gives another manifest over the same folder.
ks_sdk::Manifest manifest(const fs::path& plugins, const std::string& id, const Json& updates) {
  const fs::path directory = plugins / id;
  fs::create_directories(directory);
  return ks_sdk::parse_manifest(ks_test::plugin_manifest(id, {{"engine_updates", updates}}), directory);
}

// Starts from an explicit array because a default Json is null. The order of the arguments is
// kept, and the engines come back in that order.
Json declare(std::initializer_list<const char*> packages) {
  Json out = Json::array();
  for (const char* package : packages) out.push_back({{"package", package}, {"channel", "stable"}});
  return out;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The digest "ab" does not match the archives' bytes, so no test may rely on it being compared.
// The last field, the magic, keeps its default, which has to count as this runtime's: the settle
// keeps such a copy and drops one whose magic is "another".
ActiveCopy copy(const std::string& version, const std::string& folder) {
  return ActiveCopy{version, folder, "ab", "2025-01-01T00:00:00Z", "2025-01-02T00:00:00Z"};
}

// Members are built in the order they are declared, so the temporary folder has to come first:
// both paths are made from it, and the store from the root.
struct Engines : ::testing::Test {
  ks_test::TempFolder install{"engines"};
  fs::path plugins = install / "plugins";
  fs::path root = install / "engines";
  // The clock stands still at 1767225599 seconds, which is 2025-12-31T23:59:59Z, so tests can
  // compare the times the store writes as plain text.
  DiskEngineStore store{root, ks_core::engines::RUNTIME_MAGIC,
                        [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1767225599)); }};

  // An install folder holding its archive.
  fs::path installed(const std::string& plugin_id, const std::string& folder) {
    // The content is no real archive. These tests need the file to exist, not to open.
    ks_test::write_text(root / plugin_id / folder / ks_core::engines::ARCHIVE_NAME, "zip");
    return root / plugin_id / folder;
  }
};

TEST_F(Engines, DeclarationsReadTheirFloorsFromLibsTxt) {
  // The lines end in \n, \r\n and a lone \r, and the text closes with the bytes of U+2028, which
  // must not add a warning. Names match in normalized form, so Yt_DLP serves yt-dlp. A # starts a
  // comment after a space, but in "1.0#x" it belongs to the version and spoils that line.
  ks_test::write_text(plugins / "p" / "libs.txt",
                      "# the engines\n"
                      "Yt_DLP==2024.1.1 # pinned\r\n"
                      "gallery-dl==1.0#x\r"
                      "-e listed-by-option\n"
                      "win-only==1.0 ; sys_platform == 'win32'\n"
                      "gui==1.0; extra == 'gui'\n"
                      "lower>=1.0\ncompat~=1.4\nexcl!=2\narb===1.0\ntwo==1.0,<2\nbare\n"
                      "url @ https://example.org/url.whl\nwild==1.*\n"
                      "extras[b, a,b]==3.0.0\n"
                      "again==1.0\nagain==2.0\n"
                      "mixed>=1\nmixed==5.0\n"
                      "\xe2\x80\xa8");
  const auto m = manifest(plugins, "p",
                          declare({"yt-dlp", "Gallery.DL", "nowhere", "listed-by-option", "win-only", "gui", "lower",
                                   "compat", "excl", "arb", "two", "bare", "url", "wild", "extras", "again", "mixed"}));
  ks_test::LogCapture log("ks_core.engines.declaration");
  const auto engines = ks_core::engines::engines_of(m);
  std::vector<std::string> floors;
  for (const auto& engine : engines) floors.push_back(engine.package + " " + engine.floor);
  // The engines follow the manifest's order. Of two pins the later one wins, so again gets 2.0,
  // and the unpinned line of mixed does not spoil the pin 5.0 after it.
  EXPECT_EQ(floors, (std::vector<std::string>{"yt-dlp 2024.1.1", "extras 3.0.0", "again 2.0", "mixed 5.0"}));
  // The extras written as "b, a,b" come back sorted and without the duplicate.
  EXPECT_EQ(engines[1].extras, (std::vector<std::string>{"a", "b"}));
  const std::string tail = "; that engine stays as shipped";
  // Counts one exact message. The package is spelled as the manifest has it, so Gallery.DL is
  // expected here and not its normalized form.
  auto warned = [&](const std::string& package, const std::string& reason) {
    return log.count("Plugin p declares engine_updates for " + package + ", but its libs.txt " + reason + tail);
  };
  EXPECT_EQ(warned("Gallery.DL", "lists it in a line that does not read"), 1u);
  EXPECT_EQ(warned("nowhere", "does not list it"), 1u);
  EXPECT_EQ(warned("listed-by-option", "does not list it"), 1u);
  EXPECT_EQ(warned("win-only", "lists it only under a marker this runtime does not meet"), 1u);
  // No extra is asked for when the markers are evaluated, so a line bound to an extra counts as
  // unmet, just like one for another platform.
  EXPECT_EQ(warned("gui", "lists it only under a marker this runtime does not meet"), 1u);
  // A pin is a single == clause: "two" fails by its second clause although the first is ==, and
  // "arb" because === is another operator.
  for (const char* package : {"lower", "compat", "excl", "arb", "two", "bare", "url"})
    EXPECT_EQ(warned(package, "lists it without =="), 1u) << package;
  // The wildcard passes as an == clause but cannot serve as a floor, so it gets a reason of its
  // own that quotes the text.
  EXPECT_EQ(warned("wild", "pins it to '1.*', which is not a version"), 1u);
  // 17 packages are declared and 4 engines came out, so 13 warnings account for the rest and
  // nothing else was logged.
  EXPECT_EQ(log.lines().size(), 13u);
}

TEST_F(Engines, AnUnreadableLibsTxtLeavesEveryEngineAsShipped) {
  // Three ways to be unreadable follow: no file, a byte that is not UTF-8, and a marker that does
  // not read. In the last two a==1.0 would be a good pin, yet the whole file is given up.
  const auto m = manifest(plugins, "p", declare({"a", "b"}));
  ks_test::LogCapture log("ks_core.engines.declaration");
  // The message is matched up to the bracket, since the reason inside differs between the three
  // cases.
  const char* first = "Plugin p declares engine_updates but its libs.txt is unreadable (";
  EXPECT_TRUE(ks_core::engines::engines_of(m).empty());
  ks_test::write_text(plugins / "p" / "libs.txt", "a==1.0\n\xff\n");
  EXPECT_TRUE(ks_core::engines::engines_of(m).empty());
  ks_test::write_text(plugins / "p" / "libs.txt", "a==1.0 ; os_name ~= 'posix'\n");
  EXPECT_TRUE(ks_core::engines::engines_of(m).empty());
  EXPECT_EQ(log.count(first), 3u);
  // Two packages are declared but each call logs once: the warning is about the file and not about
  // its engines.
  EXPECT_EQ(log.lines().size(), 3u);
  // A manifest declaring nothing never opens the file.
  const auto none = manifest(plugins, "q", Json::array());
  // Plugin q has no libs.txt, so opening it would have logged a fourth line.
  EXPECT_TRUE(ks_core::engines::engines_of(none).empty());
  EXPECT_EQ(log.lines().size(), 3u);
}

TEST_F(Engines, StateFilesReadTolerantlyAndRefuseWhatDoesNotRead) {
  struct Case {
    std::string text;
    std::string refused;  // empty: reads
  };
  // A complete copy with an unknown key added, to show that unknown keys do not make a copy
  // unreadable.
  const std::string good_copy =
      R"({"version": "2", "folder": "ABCDEF12", "sha256": "x", "uploaded_at": "", "installed_at": "", "magic": "m", "extra": 1})";
  // The order matters at the end: the last case is left on disk, and the checks after the loop
  // read it again.
  const std::vector<Case> cases = {
      {"", "parse"},
      {"\xEF\xBB\xBF{}", "parse"},
      {"{\"floor\": {\"a\": \"\xff\"}}", "UTF-8"},
      {"[]", "not an object"},
      {"null", "not an object"},
      {R"({} {})", "parse"},
      {R"({"floor": null})", "floor, active and rejected must be objects"},
      {R"({"checked_at": 0})", "checked_at must be a string"},
      {R"({"active": {"a": {"version": "1"}}})", "not an active copy: {'version': '1'}"},
      {R"({"active": {"a": {"version": "1", "folder": "f", "sha256": 3, "uploaded_at": "", "installed_at": "", "magic": ""}}})",
       "not an active copy: "},
      {R"({"checked_at": null, "unknown": 1})", ""},
      {R"({"floor": {"a": 7, "b": true, "c": null}, "active": {"x": )" + good_copy +
           R"(}, "rejected": {"s": "str", "p": [1], "q": {"1.0": "str", "2.0": {"kind": 2, "at": null, "more": 1}}}, "checked_at": "no time"})",
       ""},
  };
  for (const auto& c : cases) {
    ks_test::write_text(root / "p" / "state.json", c.text);
    try {
      (void)store.read("p");
      EXPECT_TRUE(c.refused.empty()) << c.text;
    } catch (const UnreadableState& error) {
      const std::string message = error.what();
      EXPECT_FALSE(c.refused.empty()) << c.text << ": " << message;
      // Searching backwards from position 0 can match only at the start, so this checks that the
      // message begins with the file's path.
      EXPECT_EQ(message.rfind((root / "p" / "state.json").string() + ": ", 0), 0u) << message;
      // "parse" and "UTF-8" are labels and not expected text, so for these two the error and its
      // path prefix are enough.
      if (c.refused != "parse" && c.refused != "UTF-8") {
        EXPECT_NE(message.find(c.refused), std::string::npos) << message;
      }
    }
  }
  const PluginState state = store.read("p");
  // Floors that are not strings are turned into text as Python's str does it: 7 gives "7", true
  // gives "True" and null gives "None".
  EXPECT_EQ(*state.floor.find("a"), "7");
  EXPECT_EQ(*state.floor.find("b"), "True");
  EXPECT_EQ(*state.floor.find("c"), "None");
  // The entries "s" and "p" are dropped because they hold a string and an array where an object
  // belongs. They do not make the file unreadable.
  EXPECT_EQ(state.rejected.size(), 1u);
  EXPECT_EQ(state.rejected.find("q")->find("2.0")->kind, "2");
  EXPECT_EQ(state.rejected.find("q")->find("2.0")->at, "None");
  // Any string is kept as it stands, whether or not it is a time. A number there is refused, as
  // the case with 0 shows, while null is accepted.
  EXPECT_EQ(*state.checked_at, "no time");
  // No folder and no file: an empty state, nothing made.
  EXPECT_EQ(store.read("absent"), PluginState{});
  EXPECT_FALSE(fs::exists(root / "absent"));
}

TEST_F(Engines, TheWrittenStateIsWhatPythonWritesWithIndentTwo) {
  PluginState empty;
  store.write("empty", empty);
  // Empty objects stay on one line and no newline follows the last brace, as with json.dumps. This
  // also fixes the order of the four top keys, which the comparison with Python below cannot
  // check.
  EXPECT_EQ(read_text(root / "empty" / "state.json"),
            "{\n  \"floor\": {},\n  \"active\": {},\n  \"rejected\": {},\n  \"checked_at\": null\n}");
  PluginState state;
  state.floor.set("yt-dlp", "2024.1.1");
  state.floor.set("caf\xc3\xa9", "1.0");
  state.active.set("yt-dlp", copy("2024.2.1", "3f9a02c1"));
  // set hands back the stored value, so the chained call adds the version inside the new entry.
  // The reason holds a dash, a character beyond 16 bits, a backslash and a slash, which each take
  // a different path through the escaping.
  state.rejected.set("yt-dlp", {}).set("2024.3.1", {"broken", "it says \"\xe2\x80\x94\" and \xf0\x9f\x98\x80 \\ /", "2025"});
  state.rejected.set("none", {});
  state.checked_at = "2025-01-01T00:00:00Z";
  store.write("full", state);
  const fs::path file = root / "full" / "state.json";
  // Python loads the written file and dumps it again, so the file must equal its own dump. Its
  // dicts keep the order of the file, so a wrong key order would pass here. The path stands in
  // single quotes for the shell and must hold none itself.
  const std::string command = "/usr/bin/python3 -c 'import json,sys; sys.stdout.write(json.dumps(json.load(open(sys.argv[1])), indent=2))' '" +
                              file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string python;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = ::fread(buffer, 1, sizeof buffer, pipe)) > 0) python.append(buffer, got);
  ::pclose(pipe);
  EXPECT_EQ(read_text(file), python);
  EXPECT_NE(python.find("\\u2014"), std::string::npos);
  // JSON escapes have 16 bits, so U+1F600 has to appear as a surrogate pair.
  EXPECT_NE(python.find("\\ud83d\\ude00"), std::string::npos);
  EXPECT_EQ(store.read("full"), state);
}

TEST_F(Engines, LeasesNameTheArchivesInUseAndHoldTheirFolders) {
  const auto m = manifest(plugins, "p", declare({"a", "b"}));
  const fs::path first = installed("p", "0000000a");
  const fs::path second = installed("p", "0000000b");
  PluginState state;
  // b is set before a on purpose: the archives are expected in the order of the state and not in
  // that of the names or the manifest.
  state.active.set("b", copy("2", "0000000b"));
  state.active.set("a", copy("2", "0000000a"));
  state.active.set("c", copy("2", "0000000c"));  // its archive is gone
  // This folder resolves to a's archive, which exists, so a check for the file alone would let it
  // through. Neither c nor d is declared by the manifest either.
  state.active.set("d", copy("2", "../p/0000000a"));
  store.write("p", state);
  auto lease = store.lease(ks_core::plugins::WorkerPlugin::of(m));
  EXPECT_EQ(lease.env.at("KS_ENGINE_PATHS"), (second / "engine.zip").string() + ":" + (first / "engine.zip").string());
  auto again = store.lease(ks_core::plugins::WorkerPlugin::of(m));
  // Two leases now hold both folders. The first release takes the count from 2 to 1, the repeated
  // ones must leave it at 1, and the last one ends it. Without that rule a double release would
  // free folders another worker still reads from.
  EXPECT_TRUE(store.held(first) && store.held(second));
  lease.release();
  // The same lease released again, through a copy too, uncounts nothing.
  lease.release();
  ks_core::plugins::Lease copied = lease;
  copied.release();
  EXPECT_TRUE(store.held(first) && store.held(second));
  again.release();
  EXPECT_FALSE(store.held(first) || store.held(second));
  // The notices read the archives and hold nothing.
  EXPECT_EQ(store.archives(m).size(), 2u);
  EXPECT_FALSE(store.held(first));
  // A plugin without engine_updates, or whose state does not read: nothing.
  EXPECT_TRUE(store.lease(ks_core::plugins::WorkerPlugin::of(manifest(plugins, "p", Json::array()))).env.empty());
  ks_test::write_text(root / "p" / "state.json", "{");
  // A state that does not parse gives an empty lease instead of an exception, so a worker can
  // still start without the updated engines.
  EXPECT_TRUE(store.lease(ks_core::plugins::WorkerPlugin::of(m)).env.empty());
}

TEST_F(Engines, AnEnginesFolderTheVariableCannotNameLeasesNothing) {
  // The worker splits the value at every ":", so a piece of the root would
  // be taken for an archive of its own.
  const fs::path odd = install / "a:b" / "engines";
  DiskEngineStore colon{odd, ks_core::engines::RUNTIME_MAGIC};
  const auto m = manifest(plugins, "p", declare({"a"}));
  // The archive is there and the state names it, so the colon in the root is what keeps the lease
  // empty.
  ks_test::write_text(odd / "p" / "0000000a" / ks_core::engines::ARCHIVE_NAME, "zip");
  PluginState state;
  state.active.set("a", copy("2", "0000000a"));
  colon.write("p", state);
  // Nor do the notices name it: they tell what workers run.
  EXPECT_TRUE(colon.archives(m).empty());
  auto lease = colon.lease(ks_core::plugins::WorkerPlugin::of(m));
  EXPECT_TRUE(lease.env.empty());
  EXPECT_FALSE(colon.held(odd / "p" / "0000000a"));
  // An empty lease may carry no release function, and calling an empty one would throw.
  if (lease.release) lease.release();
}

TEST_F(Engines, TheSweepRemovesWhatNothingPointsAtAndNobodyHolds) {
  const auto m = manifest(plugins, "p", declare({"a"}));
  const fs::path plugin = root / "p";
  installed("p", "0000000a");
  const fs::path old = installed("p", "0000000b");
  const fs::path held_copy = installed("p", "0000000c");
  const fs::path busy = plugin / "0000000d";
  fs::create_directories(busy);
  ks_test::write_text(plugin / ".download-0000000d.whl", "w");
  ks_test::write_text(plugin / ".download-0000000e.whl", "w");
  ks_test::write_text(plugin / ".request-0000000e.json", "r");
  fs::create_directories(plugin / ".trash-0000000f-12345678" / "inner");
  ks_test::write_text(plugin / ".trash-file", "t");
  fs::create_directories(plugin / ".hidden");
  fs::create_directories(plugin / ".download-folder");
  ks_test::write_text(plugin / "notes.txt", "n");
  ks_test::write_text(install / "outside" / "keep.txt", "k");
  // The link leads to a folder outside the engines. A sweep that took it for a plain folder could
  // delete what lies behind it.
  fs::create_directory_symlink(install / "outside", plugin / "link");
  PluginState state;
  state.active.set("a", copy("2", "0000000c"));
  store.write("p", state);
  // The lease is taken while the state still names 0000000c. The state then moves on to 0000000a,
  // so the lease alone keeps 0000000c.
  auto lease = store.lease(ks_core::plugins::WorkerPlugin::of(m));
  state.active.set("a", copy("3", "0000000a"));
  store.write("p", state);
  ks_test::write_text(plugin / "state.json.part", "{");
  {
    // Both scopes cover the busy folder and end with the block, after the sweep has run. Nothing
    // in the state names that folder or the wheel yet, so the scope is what keeps them.
    auto scope = store.installing({busy, plugin / ".download-0000000d.whl"});
    auto same = store.installing({busy});
    store.sweep("p");
  }
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(plugin)) left.insert(entry.path().filename().string());
  // Plain folders nobody needs go whatever their name, .hidden and .download-folder included. Of
  // the files, the unheld download and the request go, while .trash-file, notes.txt and the state
  // files stay.
  EXPECT_EQ(left, (std::set<std::string>{"0000000a", "0000000c", "0000000d", ".download-0000000d.whl", ".trash-file",
                                         "link", "notes.txt", "state.json", "state.json.part"}));
  EXPECT_TRUE(fs::exists(install / "outside" / "keep.txt"));
  EXPECT_FALSE(fs::exists(old));
  lease.release();
  EXPECT_TRUE(fs::exists(held_copy));  // a release sweeps nothing
  // The lease and both scopes have ended, so the same sweep now takes what they kept.
  store.sweep("p");
  EXPECT_FALSE(fs::exists(held_copy));
  EXPECT_FALSE(fs::exists(busy));
  EXPECT_FALSE(fs::exists(plugin / ".download-0000000d.whl"));
  // A broken state touches nothing.
  fs::create_directories(plugin / "0000000e");
  ks_test::write_text(plugin / "state.json", "[");
  ks_test::LogCapture log("ks_core.engines.store");
  // With the state unreadable the sweep cannot tell which folders are in use, so it removes none
  // and logs the reason.
  store.sweep("p");
  EXPECT_TRUE(fs::exists(plugin / "0000000e"));
  EXPECT_EQ(log.count("Engines of p are not swept: "), 1u);
}

TEST_F(Engines, SwitchesAreWrittenLoggedAnnouncedAndSwept) {
  ks_test::LogCapture log("ks_core.engines.store");
  std::vector<std::string> told;
  store.on_change([&](const std::string&) { told.push_back("first"); });
  // The second callback replaces the first, which is why "first" is missing from the calls
  // expected below.
  store.on_change([&](const std::string& id) { told.push_back(id); });
  const fs::path one = installed("p", "0000000a");
  // The folder named here does not exist. The switch has to fail before the state is written, or
  // the state would name a copy that is not there.
  EXPECT_THROW(store.activate("p", "yt-dlp", copy("2", "0000000f")), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(root / "p" / "state.json"));
  store.activate("p", "yt-dlp", copy("2", "0000000a"));
  installed("p", "0000000b");
  // The new copy must be installed before this call, which also sweeps the folder of the copy it
  // replaces.
  store.activate("p", "yt-dlp", copy("3", "0000000b"));
  EXPECT_FALSE(fs::exists(one));
  store.reject("p", "yt-dlp", "4", "broken", "it \xe2\x80\x94 fails");
  store.checked("p");
  store.deactivate("p", "yt-dlp", "the index withdrew it");
  // Nothing is active any more, so this call neither logs nor announces.
  store.deactivate("p", "yt-dlp", "again");
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "Engine yt-dlp of p: 2 is in use",
                                "Engine yt-dlp of p: 3 is in use (was 2)",
                                "Engine yt-dlp of p: 4 is not taken (broken): it \xe2\x80\x94 fails",
                                "Engine yt-dlp of p: 3 is no longer used, the index withdrew it",
                            }));
  // Two activations and one effective deactivation make three calls. A rejection and a finished
  // check change nothing a worker runs, so they are not announced.
  EXPECT_EQ(told, (std::vector<std::string>{"p", "p", "p"}));
  const PluginState state = store.read("p");
  EXPECT_TRUE(state.active.empty());
  EXPECT_EQ(state.rejected.find("yt-dlp")->find("4")->at, "2025-12-31T23:59:59Z");
  EXPECT_EQ(*state.checked_at, "2025-12-31T23:59:59Z");
  EXPECT_EQ(fs::directory_iterator(root / "p")->path().filename(), "state.json");
}

TEST_F(Engines, ARefusedRenameLeavesTheFolderForTheNextSweep) {
  ks_test::LogCapture log("ks_core.engines.store");
  const fs::path stray = root / "p" / "0000000a";
  fs::create_directories(stray);
  // A folder is renamed before it is deleted, so a refusal here stops the removal at its first
  // step and leaves the folder whole under its own name.
  store.set_rename([](const fs::path&, const fs::path&) { return std::make_error_code(std::errc::device_or_resource_busy); });
  store.sweep("p");
  // A folder that does not exist takes the same path: the refused rename is logged and nothing is
  // thrown.
  store.discard(root / "p" / "missing");
  EXPECT_TRUE(fs::exists(stray));
  EXPECT_EQ(log.count(stray.string() + " stays until the next sweep: "), 1u);
  EXPECT_EQ(log.count("missing stays until the next sweep: "), 1u);
  // The overload with an error code returns a failure instead of throwing it, which is what the
  // store expects of this function.
  store.set_rename([](const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  });
  store.sweep("p");
  EXPECT_FALSE(fs::exists(stray));
}

TEST_F(Engines, TheSettleBringsEveryPluginInLineWithItsManifest) {
  // These pins are the new floors. The stored state knows floors for a and b alone: a's is the
  // same and b's moves from 1.0 to 2.0.
  ks_test::write_text(plugins / "p" / "libs.txt", "a==1.0\nb==2.0\nc==1.0\nd==1.0\ne==1.0\nf==1.0\n");
  const auto p = manifest(plugins, "p", declare({"a", "b", "c", "d", "e", "f"}));
  const auto gone_now = manifest(plugins, "quiet", Json::array());
  ks_test::write_text(plugins / "broken" / "libs.txt", "a==1.0\n");
  const auto broken = manifest(plugins, "broken", declare({"a"}));
  installed("p", "0000000a");
  installed("p", "0000000b");
  installed("p", "0000000c");
  fs::create_directories(root / "p" / "0000000d");
  installed("p", "0000000e");
  installed("p", "0000000f");
  PluginState state;
  state.floor.set("a", "1.0");
  state.floor.set("b", "1.0");
  state.active.set("a", copy("1.0.1", "0000000a"));  // stays
  // 2.0.0 and 2.0 are the same version, and a copy has to be newer than the floor to stay, so this
  // one goes.
  state.active.set("b", copy("2.0.0", "0000000b"));  // at the new floor
  state.active.set("c", ActiveCopy{"2", "0000000c", "x", "", "", "another"});
  state.active.set("d", copy("2", "0000000d"));
  state.active.set("e", copy("2", "../../outside"));
  state.active.set("f", copy("nightly", "0000000f"));
  // g is not declared and shares its folder with f. The folder goes once both entries are dropped.
  state.active.set("g", copy("2", "0000000f"));
  // A rejection lasts as long as its floor: a keeps 1.1 because its floor stays at 1.0, while b's
  // entry is forgotten when the floor moves.
  state.rejected.set("a", {}).set("1.1", {"k", "r", "t"});
  state.rejected.set("b", {}).set("2.1", {"k", "r", "t"});
  store.write("p", state);
  fs::create_directories(root / ".trash-old-00000000" / "x");
  ks_test::write_text(root / ".trash-file", "t");
  fs::create_directories(root / ".hidden");
  fs::create_directories(root / "gone" / "0000000a");
  fs::create_directories(root / "quiet");
  ks_test::write_text(root / "broken" / "state.json", "nope");
  ks_test::LogCapture log("ks_core.engines.store");
  std::vector<std::string> told;
  store.on_change([&](const std::string& id) { told.push_back(id); });
  // The manifests are passed by reference and must outlive the call. The folder "gone" has no
  // manifest here, while "quiet" has one that declares nothing, and both are cleared the same way.
  store.settle({std::cref(p), std::cref(gone_now), std::cref(broken)});
  const std::string unreadable = "Engines of broken are left as they are: " + (root / "broken" / "state.json").string() + ": ";
  // An assertion that ends the test, because back on an empty list is undefined.
  ASSERT_FALSE(log.messages().empty());
  EXPECT_EQ(log.messages().back().rfind(unreadable, 0), 0u) << log.messages().back();
  // The last message is compared with itself, since it ends in the parser's own words; its start
  // is checked just above. Plugins that declare nothing are handled before the others.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "Engines of gone: the plugin declares none now, its copies go",
                                "Engines of quiet: the plugin declares none now, its copies go",
                                "Engine b of p: 2.0.0 is no longer used, the shipped engine is 2.0",
                                "Engine c of p: 2 is no longer used, it was packed by another Python",
                                "Engine d of p: 2 is no longer used, its archive is gone",
                                "Engine e of p: 2 is no longer used, its folder is no install folder",
                                "Engine f of p: nightly is no longer used, its version does not read",
                                "Engine g of p: 2 is no longer used, the plugin no longer declares it",
                                log.messages().back(),
                            }));
  // p lost six copies but is announced once. The broken plugin was not changed and is not
  // announced.
  EXPECT_EQ(told, (std::vector<std::string>{"gone", "quiet", "p"}));
  const PluginState after = store.read("p");
  EXPECT_EQ(after.active.size(), 1u);
  EXPECT_EQ(after.floor.size(), 6u);
  EXPECT_EQ(after.rejected.size(), 1u);  // a's floor stayed, b's moved
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(root)) left.insert(entry.path().filename().string());
  // At the root the rules are narrower than in a plugin's folder: .hidden stays here, and of the
  // two trash entries only the folder goes.
  EXPECT_EQ(left, (std::set<std::string>{".hidden", ".trash-file", "broken", "p"}));
  std::set<std::string> copies;
  for (const auto& entry : fs::directory_iterator(root / "p")) copies.insert(entry.path().filename().string());
  EXPECT_EQ(copies, (std::set<std::string>{"0000000a", "state.json"}));
  // Nothing to change: nothing written, nothing announced.
  const auto written = fs::last_write_time(root / "p" / "state.json");
  told.clear();
  store.settle({std::cref(p), std::cref(broken)});
  // The same modification time shows that an unchanged state is not written again.
  EXPECT_EQ(fs::last_write_time(root / "p" / "state.json"), written);
  EXPECT_TRUE(told.empty());
}

TEST_F(Engines, AHeldFolderKeepsAGonePluginsFolderUntilTheLeaseEnds) {
  const auto p = manifest(plugins, "p", declare({"a"}));
  ks_test::write_text(plugins / "p" / "libs.txt", "a==1.0\n");
  installed("p", "0000000a");
  PluginState state;
  state.active.set("a", copy("2", "0000000a"));
  store.write("p", state);
  auto lease = store.lease(ks_core::plugins::WorkerPlugin::of(p));
  // Without a real lease the check after the first settle would prove nothing about held folders,
  // so the test stops here.
  ASSERT_FALSE(lease.env.empty());
  // No manifests means p is gone. Its leased folder must outlast this settle, and the next one,
  // after the release, removes the plugin's whole folder.
  store.settle({});
  EXPECT_TRUE(fs::exists(root / "p" / "0000000a" / "engine.zip"));
  lease.release();
  store.settle({});
  EXPECT_FALSE(fs::exists(root / "p"));
}

TEST_F(Engines, AWorkerWhoseSpawnFailsReleasesItsLease) {
  const auto p = manifest(plugins, "p", declare({"a"}));
  const fs::path folder = installed("p", "0000000a");
  PluginState state;
  state.active.set("a", copy("2", "0000000a"));
  store.write("p", state);
  // The store's lease, with what it gave seen on its way.
  struct Seen : ks_core::plugins::Leases {
    explicit Seen(DiskEngineStore& store) : store(store) {}
    ks_core::plugins::Lease lease(const ks_core::plugins::WorkerPlugin& plugin) override {
      auto lease = store.lease(plugin);
      // The environment is copied before the lease is passed on. It proves later that a folder was
      // really leased, as an unheld folder alone would also fit a harness that asked for no lease.
      env = lease.env;
      return lease;
    }
    DiskEngineStore& store;
    ks_core::ipc::Environment env;
  } seen(store);
  ks_core::plugins::HarnessOptions options;
  options.engines = &seen;
  options.program = install / "no-such-core";
  // The options carry a pointer to seen, which is declared earlier and so outlives the harness.
  ks_core::plugins::WorkerHarness harness(ks_core::plugins::WorkerPlugin::of(p), options);
  boost::asio::io_context io;
  auto entered = boost::asio::co_spawn(io, harness.enter(), boost::asio::use_future);
  // Runs the coroutine to its end on this thread. Waiting on the future before this would block
  // for good, since nothing else drives the context.
  io.run();
  EXPECT_THROW(entered.get(), std::system_error);
  EXPECT_EQ(seen.env.at("KS_ENGINE_PATHS"), (folder / "engine.zip").string());
  // The harness is still alive here, so the failed start itself gave the lease back and not the
  // destructor.
  EXPECT_FALSE(store.held(folder));
}

}  // namespace
