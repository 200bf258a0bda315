/*
 * Exercises how a plugins folder on disk becomes two lists, the plugins that could be read and the
 * folders that could not, and how ids, requirements and source addresses are then judged. A
 * registry test fills a temporary root, builds a PluginRegistry over it and compares the lists
 * through the small helpers at the top. The constructor does the first read, so folders,
 * environment variables and lookup callbacks must be ready before it, and later changes on disk
 * show only after reload(). The two worker tests run a real core executable on a prepared plugin
 * and compare its import answers with the verdicts read from the same folder.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "ipc_helpers.hpp"
#include "ks_core/plugins/registry.hpp"
#include "ks_sdk/pytext.hpp"
#include "log_capture.hpp"
#include "plugin_folders.hpp"
#include "temp_folder.hpp"

namespace fs = std::filesystem;
using ks_core::plugins::PluginRegistry;
using ks_core::plugins::UnknownPlugin;
using ks_sdk::Json;
using ks_test::write_plugin;
using ks_test::write_text;
using testing::ElementsAre;
using testing::StartsWith;

namespace {

// Keeps the order of the list, so an ElementsAre on the result checks the sorting as well as the
// content.
std::vector<std::string> ids_of(const PluginRegistry& registry) {
  std::vector<std::string> ids;
  for (const auto& plugin : *registry.installed()) ids.push_back(plugin.id());
  return ids;
}

// Broken entries are named by the last part of their folder, because a manifest that did not parse
// has no id to offer.
std::vector<std::string> folders_of_broken(const PluginRegistry& registry) {
  std::vector<std::string> names;
  for (const auto& broken : *registry.broken()) names.push_back(broken.directory.filename().string());
  return names;
}

// Gives the text of each unmet requirement in list order, which the tests expect to follow the
// order of "requires" in the manifest.
std::vector<std::string> details(const ks_core::plugins::InstalledPlugin& plugin) {
  std::vector<std::string> found;
  for (const auto& unmet : plugin.unmet) found.push_back(unmet.detail);
  return found;
}

// The key that holds the subject differs by kind: "name" for an executable, "path" for a path,
// "module" for a python_module, "id" for a setting. For example ("executable", "name", "sh") gives
// {"kind": "executable", "name": "sh"}.
Json requirement(const std::string& kind, const std::string& key, const std::string& subject) {
  return Json{{"kind", kind}, {key, subject}};
}

}  // namespace

// Each folder stands for one outcome of a read: installed, broken, or passed over without a word.
// They are created out of name order, so the expected lists also prove that the registry sorts
// them.
TEST(PluginRegistry, ReadsEveryKindOfFolderInNameOrder) {
  ks_test::TempFolder root("ks-reg");
  write_plugin(root.path(), "alpha");
  // A manifest of another protocol still reads well, so beta belongs to the installed list and
  // only its compatible() is false.
  write_plugin(root.path(), "beta", {{"protocol", 2}});
  // Two of the four requirements hold: "plugin.json" is looked up relative to the plugin's own
  // folder, and "json" is a standard module. The other two must come back unmet, one without a
  // label and one with.
  write_plugin(root.path(), "gamma",
               {{"requires", Json::array({requirement("executable", "name", "ks-no-such-tool"),
                                          requirement("path", "path", "plugin.json"),
                                          Json{{"kind", "path"}, {"path", "missing/file"}, {"label", "need.file"}},
                                          requirement("python_module", "module", "json")})}});
  write_text(root / "bad-json" / "plugin.json", "{not json");
  write_plugin(root.path(), "mismatch", {{"id", "other"}});
  // Here plugin.json exists but is a folder, which must count as a broken plugin and not as a
  // folder without a manifest.
  fs::create_directories(root / "dir-json" / "plugin.json");
  fs::create_directories(root / "fifo");
  // A plain blocking open of a FIFO with no writer waits for one, so a registry that simply opened
  // this manifest would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((root / "fifo" / "plugin.json").c_str(), 0600), 0);
  // With video-downloader present as well, yt-dlp is expected in neither list.
  write_plugin(root.path(), "yt-dlp");
  write_plugin(root.path(), "video-downloader");
  write_plugin(root.path(), "gallery-dl");  // alone: still read under its own id
  // A folder without a manifest and a loose file are not plugins at all, so neither may show up as
  // broken.
  fs::create_directories(root / "no-manifest");
  write_text(root / "loose.txt", "x");

  // The capture has to exist before the registry, since the warnings are written while the
  // constructor reads the folders.
  ks_test::LogCapture log("ks_core.plugins.registry");
  PluginRegistry registry(root.path());
  EXPECT_THAT(ids_of(registry), ElementsAre("alpha", "beta", "gallery-dl", "gamma", "video-downloader"));
  EXPECT_THAT(folders_of_broken(registry), ElementsAre("bad-json", "dir-json", "fifo", "mismatch"));

  // The indexes below follow name order: 0 alpha, 1 beta, 2 gallery-dl, 3 gamma, 4
  // video-downloader.
  const auto& installed = *registry.installed();
  EXPECT_TRUE(installed[0].compatible());
  EXPECT_TRUE(installed[0].usable());
  EXPECT_FALSE(installed[1].compatible());
  EXPECT_FALSE(installed[1].usable());
  // Beta has nothing unmet and is still unusable, so usable() depends on the protocol too. Gamma
  // below is the opposite case: compatible, but held back by its requirements.
  EXPECT_TRUE(installed[1].unmet.empty());
  EXPECT_TRUE(installed[3].compatible());
  EXPECT_FALSE(installed[3].usable());
  EXPECT_THAT(details(installed[3]), ElementsAre("ks-no-such-tool not found on PATH", "missing/file does not exist"));
  EXPECT_EQ(installed[3].unmet[0].predicate.kind, ks_sdk::PredicateKind::EXECUTABLE);
  EXPECT_EQ(installed[3].manifest.directory, root / "gamma");
  EXPECT_EQ(installed[3].libs_dir(), root / "gamma" / "libs");
  // Comparing the dumped text also fixes the order of the keys, which a check of single values
  // would not show.
  EXPECT_EQ(installed[3].unmet[1].to_record().dump(),
            R"({"kind":"path","detail":"missing/file does not exist","label":"need.file"})");
  // A requirement without a label still has the key in its record, with null as the value.
  EXPECT_TRUE(installed[3].unmet[0].to_record()["label"].is_null());

  const auto& broken = *registry.broken();
  // Joining with an empty name leaves a trailing separator, so a root of /tmp/r gives "/tmp/r/"
  // and folder names can be appended directly.
  const std::string base = (root / "").string();
  EXPECT_THAT(broken[0].error, StartsWith(base + "bad-json/plugin.json: not valid JSON"));
  EXPECT_THAT(broken[1].error, StartsWith(base + "dir-json/plugin.json: unreadable"));
  EXPECT_THAT(broken[2].error, StartsWith(base + "fifo/plugin.json: unreadable"));
  EXPECT_THAT(broken[3].error, testing::HasSubstr("id 'other' does not match its directory"));
  EXPECT_EQ(broken[3].to_record(), (Json{{"directory", (root / "mismatch").string()}, {"error", broken[3].error}}));
  EXPECT_EQ(broken[3].to_record().begin().key(), "directory");
  const auto lines = log.lines();
  // One warning for each of the four broken folders; the passed-over entries and the incompatible
  // plugin add none.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "warning plugin at " + (root / "bad-json").string() + " did not load: " + broken[0].error);
}

// A root that does not exist is an ordinary state and stays silent, while a root that exists but
// cannot be listed is worth one warning. Both leave the registry usable with empty lists.
TEST(PluginRegistry, AMissingOrUnlistableRootGivesTwoEmptyLists) {
  ks_test::TempFolder root("ks-reg");
  ks_test::LogCapture log("ks_core.plugins.registry");
  PluginRegistry missing(root / "none");
  EXPECT_TRUE(missing.installed()->empty());
  EXPECT_TRUE(missing.broken()->empty());
  EXPECT_TRUE(log.lines().empty());

  write_text(root / "file", "not a folder");
  PluginRegistry unlistable(root / "file");
  EXPECT_TRUE(unlistable.installed()->empty());
  EXPECT_TRUE(unlistable.broken()->empty());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0],
            "warning the plugins folder " + (root / "file").string() + " cannot be read: Not a directory");
  EXPECT_FALSE(fs::exists(root / "none"));  // reading never makes a folder
}

// What installed() and get() handed out must stay intact across a reload, so a caller can go on
// using an old list or plugin while new ones take their place.
TEST(PluginRegistry, ReloadSwapsBothListsAndLeavesWhatWasHandedOut) {
  ks_test::TempFolder root("ks-reg");
  write_plugin(root.path(), "one");
  write_plugin(root.path(), "two");
  PluginRegistry registry(root.path());
  const auto before = registry.installed();
  const auto one = registry.get("one");

  fs::remove_all(root / "one");
  write_plugin(root.path(), "three");
  // This is valid JSON, but a list is no manifest, so the folder lands among the broken ones.
  write_text(root / "four" / "plugin.json", "[]");
  EXPECT_THAT(ids_of(registry), ElementsAre("one", "two"));  // nothing is read until told
  registry.reload();
  EXPECT_THAT(ids_of(registry), ElementsAre("three", "two"));
  EXPECT_THAT(folders_of_broken(registry), ElementsAre("four"));
  EXPECT_EQ(before->size(), 2u);
  EXPECT_EQ(one->id(), "one");
  EXPECT_THROW(registry.get("one"), UnknownPlugin);
  // Index 1 of the old list is "two", the one folder that was not touched between the two reads.
  EXPECT_EQ(registry.get("two")->manifest, (*before)[1].manifest);  // an unchanged folder reads equal
}

// An id is looked up as given, without folding case or trimming, and a folder that did not load is
// as unknown as one that does not exist.
TEST(PluginRegistry, GetComparesIdsExactly) {
  ks_test::TempFolder root("ks-reg");
  write_plugin(root.path(), "gallery");
  write_text(root / "broken" / "plugin.json", "{");
  PluginRegistry registry(root.path());
  EXPECT_EQ(registry.get("gallery")->id(), "gallery");
  // In turn: wrong case, a trailing space, a folder that exists but is broken, and a quote
  // character that tests how the id is quoted in the message.
  for (const std::string id : {"Gallery", "gallery ", "broken", "it's"}) {
    try {
      registry.get(id);
      ADD_FAILURE() << id;
    } catch (const UnknownPlugin& error) {
      EXPECT_EQ(std::string(error.what()), "no plugin " + ks_sdk::pytext::repr(id) + " in " + root.path().string());
      EXPECT_EQ(error.plugin_id(), id);
    }
  }
  // The loop builds its expected text with the same repr function, so this spells out one whole
  // message literally. That get() throws for this id is already covered by the loop.
  try {
    registry.get("Gallery");
  } catch (const UnknownPlugin& error) {
    EXPECT_EQ(std::string(error.what()), "no plugin 'Gallery' in " + root.path().string());
  }
}

// A setting requirement is met by a stored value that counts as set or, when nothing is stored, by
// the default of the field. An id that no field declares stays unmet.
TEST(PluginRegistry, SettingRequirementsReadTheStoredValueThenTheDefault) {
  ks_test::TempFolder root("ks-reg");
  // The field "token" has no default and "mode" has one, so with an empty store only "mode" can be
  // satisfied.
  const Json global = Json::array({Json{
      {"id", "g"},
      {"label", "G"},
      {"fields",
       Json::array({Json{{"id", "token"}, {"type", "string"}, {"label", "T"}, {"level", "basic"}, {"apply", "live"}},
                    Json{{"id", "mode"},
                         {"type", "string"},
                         {"label", "M"},
                         {"default", "fast"},
                         {"level", "basic"},
                         {"apply", "live"}}})}}});
  write_plugin(root.path(), "needs",
               {{"global_settings", global},
                {"requires", Json::array({requirement("setting", "id", "token"), requirement("setting", "id", "mode"),
                                          requirement("setting", "id", "nowhere")})}});
  std::map<std::pair<std::string, std::string>, Json> stored;
  std::vector<std::string> asked;
  // The lookup captures both containers by reference, so a value put into stored later is seen at
  // the next reload. The owner it receives is the plugin id with a "plugin:" prefix, as in
  // "plugin:needs".
  PluginRegistry registry(root.path(), [&](std::string_view owner, std::string_view key) -> std::optional<Json> {
    asked.push_back(std::string(owner) + "/" + std::string(key));
    const auto found = stored.find({std::string(owner), std::string(key)});
    if (found == stored.end()) return std::nullopt;
    return found->second;
  });
  EXPECT_THAT(details(*registry.get("needs")), ElementsAre("setting token is not set", "setting nowhere is not set"));
  // The store is asked once for each requirement in manifest order, even for "mode", which has a
  // default, and for "nowhere", which is not declared.
  EXPECT_THAT(asked, ElementsAre("plugin:needs/token", "plugin:needs/mode", "plugin:needs/nowhere"));

  // Empty text, null and an empty list count as not set. Zero, false and a list holding one empty
  // text are real values and count as set, so a plain truth test would get them wrong.
  const std::vector<std::pair<Json, bool>> cases = {
      {"abc", true}, {"", false},  {nullptr, false}, {Json::array(), false}, {Json::array({""}), true},
      {0, true},     {false, true}};
  for (const auto& [value, met] : cases) {
    stored[{"plugin:needs", "token"}] = value;
    stored[{"plugin:needs", "mode"}] = "";  // a stored empty text beats the default
    registry.reload();
    const auto unmet = details(*registry.get("needs"));
    // Both sides are booleans: for 0 the message is absent, find() gives end(), and true must
    // equal met. For "" the message is present and false must equal met.
    EXPECT_EQ(std::find(unmet.begin(), unmet.end(), "setting token is not set") == unmet.end(), met) << value.dump();
    EXPECT_NE(std::find(unmet.begin(), unmet.end(), "setting mode is not set"), unmet.end());
  }
}

// Eight requirements, of which three must fail: a file without the execute bit, a folder on PATH,
// and a missing path under the home folder.
TEST(PluginRegistry, ExecutableAndPathRequirements) {
  ks_test::TempFolder root("ks-reg");
  write_text(root / "tools" / "ks-fake-tool", "#!/bin/sh\n");
  // Only this file is given the execute bit. The folder made below usually has such bits too, so
  // the check must also ask for a file.
  fs::permissions(root / "tools" / "ks-fake-tool", fs::perms::owner_all);
  write_text(root / "tools" / "ks-not-executable", "x");
  fs::create_directories(root / "tools" / "ks-folder-tool");
  // PATH is copied into a string at once, because the pointer from getenv may no longer hold after
  // setenv changes the variable.
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  ::setenv("PATH", ((root / "tools").string() + ":" + saved).c_str(), 1);
  ::setenv("HOME", root.path().c_str(), 1);
  // HOME now points at the root, so "~/in-home" and the absolute path to this file name the same
  // thing.
  write_text(root / "in-home", "x");
  write_plugin(
      root / "plugins", "tools",
      {{"requires",
        Json::array(
            {requirement("executable", "name", "ks-fake-tool"), requirement("executable", "name", "ks-not-executable"),
             requirement("executable", "name", "ks-folder-tool"), requirement("executable", "name", "sh"),
             requirement("path", "path", "~/in-home"), requirement("path", "path", "~/not-in-home"),
             requirement("path", "path", (root / "in-home").string()), requirement("path", "path", "plugin.json")})}});
  // Requirements are judged inside the constructor, so PATH can be put back right after it and
  // before the expectations run.
  PluginRegistry registry(root / "plugins");
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_THAT(details(*registry.get("tools")),
              ElementsAre("ks-not-executable not found on PATH", "ks-folder-tool not found on PATH",
                          "~/not-in-home does not exist"));
}

// A source is claimed when one of the masks matches the whole trimmed text or just its host,
// without regard to case. The masks are shell patterns with "*", "?" and bracket sets.
TEST(PluginRegistry, ClaimsMatchTheTrimmedSourceOrItsHost) {
  struct Case {
    std::vector<std::string> masks;
    std::string source;
    bool claimed;
  };
  const std::vector<Case> cases = {
      {{"*"}, "anything at all", true},
      {{"*"}, "", true},
      {{"*.example.com"}, "https://www.example.com/a/b", true},
      {{"*.example.com"}, "https://example.com/", false},
      {{"example.com"}, "https://user:pw@EXAMPLE.com:8080/x", true},
      {{"example.com"}, "  https://example.com/path  \n", true},
      {{"ex?mple.com"}, "https://exAmple.com", true},
      {{"ex?mple.com"}, "https://exmple.com", false},
      {{"[a-c]ite.org"}, "http://bite.org/", true},
      {{"[!a-c]ite.org"}, "http://bite.org/", false},
      {{"[!a-c]ite.org"}, "http://site.org/", true},
      {{"::1"}, "http://[::1]:8000/", true},
      {{"[[]::1]"}, "http://[::1]:8000/", false},
      {{"https://*/watch*"}, "https://video.test/watch?v=1", true},
      {{"*video*"}, "https://a.test/x/video/y", true},  // "*" runs over "/"
      {{"EXAMPLE.*"}, "https://example.org", true},
      {{"example.com"}, "example.com", true},           // no host, but the text itself matches
      {{"example.com"}, "example.com/path", false},     // neither the text nor a host
      {{"magnet:*"}, "magnet:?xt=urn:btih:abc", true},  // not an address with a host
      {{"example.com"}, "not an address", false},
      {{"a.test", "b.test"}, "https://b.test/", true},
      {{"*.test:8080"}, "https://a.test:8080/", false},  // a port is no part of the host
      {{"a.test"}, "https://a.test:8080/", true},
      {{"*"}, "\xff\xfe", true},  // bytes that are no text still match "*"
      {{"example.com"}, "https://example.com/\xff", true},
      {{"\xc3\x89t\xc3\xa9.test"}, "https://\xc3\xa9t\xc3\xa9.test/", true},  // lower case beyond ASCII
  };
  for (const auto& c : cases) {
    // Claiming depends on the addresses alone, so a default manifest with only that field filled
    // is enough and no folder is needed.
    ks_sdk::Manifest manifest;
    manifest.addresses = c.masks;
    EXPECT_EQ(ks_core::plugins::claims(manifest, c.source), c.claimed) << c.masks[0] << " ~ " << c.source;
  }
}

// The source has spaces around it and capitals in its host, and both must be ignored. The plugin
// b-video speaks another protocol and is still a candidate, so callers have to check usable()
// themselves.
TEST(PluginRegistry, CandidatesAreEveryClaimantInOrderUsableOrNot) {
  ks_test::TempFolder root("ks-reg");
  write_plugin(root.path(), "a-all", {{"addresses", {"*"}}});
  write_plugin(root.path(), "b-video", {{"addresses", {"*.video.test"}}, {"protocol", 2}});
  write_plugin(root.path(), "c-other", {{"addresses", {"other.test"}}});
  PluginRegistry registry(root.path());
  std::vector<std::string> ids;
  for (const auto& plugin : registry.candidates_for(" https://www.VIDEO.test/watch ")) ids.push_back(plugin->id());
  EXPECT_THAT(ids, ElementsAre("a-all", "b-video"));
  EXPECT_TRUE(registry.get("c-other")->claims("https://other.test/"));
}

namespace {

// A plugin folder whose libs, archives and siblings hold one module of each
// kind a worker can find, and a worker script that answers, after mounting
// its libs as a plugin does, which of the names on its command line it finds.
fs::path module_plugin(const fs::path& root, const std::vector<std::string>& names) {
  const fs::path plugin = root / "plugins" / "mods";
  // The files can be empty because find_spec only locates a top-level module and does not run it.
  write_text(plugin / "libs" / "libpkg" / "__init__.py", "");
  fs::create_directories(plugin / "libs" / "barefolder");
  write_text(plugin / "libs" / "libmod.py", "");
  write_text(plugin / "libs" / "compiled.pyc", "");
  write_text(plugin / "libs" / "native.cpython-311-x86_64-linux-gnu.so", "");
  // This is a folder with an archive's name, to see whether both sides look inside it for
  // infolder.
  fs::create_directories(plugin / "libs" / "folder.zip");
  write_text(plugin / "libs" / "folder.zip" / "infolder.py", "");
  // The entry "zipdir/" stands for itself, zipimplicit exists only as the prefix of a file, and
  // zipdeep lies one level down, where its bare name does not reach.
  EXPECT_TRUE(ks_test::make_zip(plugin / "libs" / "b.zip", {{"zipmod.py", ""},
                                                            {"zippkg/__init__.py", ""},
                                                            {"zipdir/", ""},
                                                            {"zipimplicit/x.py", ""},
                                                            {"deep/zipdeep.py", ""}}));
  EXPECT_TRUE(ks_test::make_zip(plugin / "libs" / "a.zip", {{"zipcompiled.pyc", ""}}));
  // One module next to worker.py and one in a folder that is never mounted, to tell the script's
  // own folder from libs.
  write_text(plugin / "beside.py", "");
  write_text(plugin / "notlibs" / "unmounted.py", "");
  // Each name becomes one requirement, so the unmet list answers for all of them at once. The
  // trailing underscore is there because "requires" is a C++20 keyword.
  Json requires_ = Json::array();
  for (const auto& name : names) requires_.push_back(requirement("python_module", "module", name));
  write_text(plugin / "plugin.json", ks_test::plugin_manifest("mods", {{"requires", requires_}}).dump());
  write_text(plugin / "worker.py",
             "import importlib.util, json, os, sys\n"
             "import ks_sdk.engine\n"
             "ks_sdk.engine.mount(os.path.join(os.path.dirname(__file__), 'libs'))\n"
             "print(json.dumps({n: importlib.util.find_spec(n) is not None for n in sys.argv[1:]}))\n");
  return plugin;
}

// The list does not say which names should be found, since only agreement is compared. Two must
// stay in it, zipmod and no_such_module_here, because their verdicts are checked outright.
const std::vector<std::string> MODULE_NAMES = {
    "json",        "sys",    "_ks_sdk",   "ks_sdk",      "libpkg",
    "barefolder",  "libmod", "compiled",  "native",      "infolder",
    "zipmod",      "zippkg", "zipdir",    "zipimplicit", "zipdeep",
    "zipcompiled", "beside", "libs",      "unmounted",   "pytest",
    "yaml",        "apt",    "__hello__", "worker",      "no_such_module_here"};

// Compares what the registry says of each name with what `core` running the
// plugin's worker says.
void expect_worker_agrees(const fs::path& core, const fs::path& root, const std::vector<std::string>& names,
                          const ks_core::frozen::ImportLayout& layout) {
  // Calls the reader directly instead of through a registry, so that the caller can pass the
  // import layout matching the executable under test.
  const auto snapshot = ks_core::plugins::read_plugins(root / "plugins", {}, layout);
  ASSERT_EQ(snapshot.installed.size(), 1u);
  std::set<std::string> unmet;
  for (const auto& missing : snapshot.installed[0].unmet) {
    unmet.insert(missing.predicate.subject);
    EXPECT_EQ(missing.detail, "module " + missing.predicate.subject + " cannot be imported");
  }
  // The variable is removed for the child, so a value inherited from the test run cannot change
  // what the worker finds.
  std::string command =
      "env -u KS_ENGINE_PATHS " + core.string() + " --run-worker " + (root / "plugins" / "mods" / "worker.py").string();
  for (const auto& name : names) command += " " + name;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  std::array<char, 4096> buffer{};
  while (const auto got = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), got);
  // The pipe is read to its end first, then pclose waits for the worker. A status of 0 means it
  // exited normally, and only then is its output worth parsing.
  ASSERT_EQ(::pclose(pipe), 0) << output;
  const Json worker = Json::parse(output);
  for (const auto& name : names) EXPECT_EQ(!unmet.contains(name), worker[name].get<bool>()) << name;
  // Agreement alone would also hold if both sides found everything or nothing. One name that must
  // be missing and one that must be found rule that out.
  EXPECT_TRUE(unmet.contains("no_such_module_here"));
  EXPECT_FALSE(unmet.contains("zipmod"));
}

}  // namespace

// The registry's verdict on python_module requirements equals what a real
// worker of that plugin answers after mounting its libs.
TEST(PluginRegistry, ModuleVerdictsAgreeWithARealWorker) {
  ks_test::TempFolder root("ks-reg");
  module_plugin(root.path(), MODULE_NAMES);
  const fs::path core = ks_test::core_bin();
  // The layout is derived from the folder of the same executable that runs the worker, otherwise
  // the two sides would search different places.
  expect_worker_agrees(core, root.path(), MODULE_NAMES, ks_core::frozen::import_layout(core.parent_path(), false));
}

// The same in an installed tree: libs and libs.zip beside the executable,
// the executable's own folder, and byte code in the standard-library archive.
TEST(PluginRegistry, ModuleVerdictsAgreeWithAnInstalledWorker) {
  ks_test::TempFolder root("ks-reg");
  const fs::path dist = root / "bin";
  fs::create_directories(dist);
  // A real copy, so that the folder of the executable is dist, where the extra modules are
  // planted.
  fs::copy_file(ks_test::core_bin(), dist / "ks-core");
  // The python folder is taken from beside the real binary; canonical() follows links first in
  // case core_bin() is itself a link.
  fs::create_directory_symlink(fs::canonical(ks_test::core_bin()).parent_path() / "python", dist / "python");
  write_text(dist / "libs" / "distlibmod.py", "");
  ASSERT_TRUE(ks_test::make_zip(dist / "libs.zip", {{"distzipmod.py", ""}}));
  // Byte code and plain source are both put in the archive, so a difference in how the two sides
  // treat either would show.
  ASSERT_TRUE(ks_test::make_zip(dist / "stdlib.zip",
                                {{"stdcompiled.pyc", ""}, {"stdpkg/__init__.pyc", ""}, {"stdsource.py", ""}}));
  write_text(dist / "besideexe.py", "");
  std::vector<std::string> names = MODULE_NAMES;
  for (const auto* name : {"distlibmod", "distzipmod", "stdcompiled", "stdpkg", "stdsource", "besideexe"})
    names.push_back(name);
  // Has to come after the names are extended, because it writes them into the manifest as
  // requirements and the same list goes to the worker's command line.
  module_plugin(root.path(), names);
  expect_worker_agrees(dist / "ks-core", root.path(), names, ks_core::frozen::import_layout(dist, true));
}

// Only "asks" has a setting requirement, so only its reading reaches the throwing lookup. The
// exception must end as that folder's error, not escape the constructor or cost "plain" its place.
TEST(PluginRegistry, AnUnforeseenFailureInOneFolderBreaksOnlyThatFolder) {
  ks_test::TempFolder root("ks-reg");
  write_plugin(root.path(), "asks", {{"requires", Json::array({requirement("setting", "id", "token")})}});
  write_plugin(root.path(), "plain");
  PluginRegistry registry(root.path(), [](std::string_view, std::string_view) -> std::optional<Json> {
    throw std::runtime_error("the store is closed");
  });
  EXPECT_THAT(ids_of(registry), ElementsAre("plain"));
  ASSERT_EQ(registry.broken()->size(), 1u);
  // The error starts with the folder itself rather than with plugin.json, since the manifest was
  // readable and the failure came from elsewhere.
  EXPECT_EQ(registry.broken()->front(),
            (ks_core::plugins::BrokenPlugin{root / "asks", (root / "asks").string() + ": the store is closed"}));
}
