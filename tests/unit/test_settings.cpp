/*
 * Checks the settings from their declaration to their use: a registry holds the fields of each
 * owner, validation accepts or refuses a value, the store writes it to a core.db, and the service
 * remembers which node read which key. Values pass through two filters, a strict one on saving and
 * a looser one on reading, and the tests pin where they differ. The store tests share a fixture
 * with a real database in a temporary folder. Some tests also replace HOME for the whole process,
 * so they must not run beside others in threads.
 */
#include <gtest/gtest.h>

#include "log_capture.hpp"
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "ks_core/logs.hpp"
#include "ks_core/settings/service.hpp"
#include "ks_core/settings/settings.hpp"
#include "ks_core/storage/core_db.hpp"
#include "temp_folder.hpp"

namespace fs = std::filesystem;
using namespace ks_core::settings;
using ks_sdk::SettingType;
using ks_test::TempFolder;

namespace {

SettingField field(const std::string& id, SettingType type) {
  SettingField f;
  f.id = id;
  f.type = type;
  return f;
}

// Options carry a value and no label. The field is taken by copy and returned, so these helpers
// can be nested around field().
SettingField with_options(SettingField f, std::vector<ks_sdk::Json> values) {
  for (auto& v : values) f.options.push_back(Json{{"value", v}});
  return f;
}

// Bounds given here as doubles appear in messages with a decimal point even on an INTEGER field,
// as in "must be at least 1.0, got 0", whereas the core port reads "at least 1".
SettingField bounded(SettingField f, std::optional<double> min, std::optional<double> max) {
  f.min = min;
  f.max = max;
  return f;
}

SettingField patterned(SettingField f, const std::string& pattern) {
  f.pattern = pattern;
  return f;
}

// The answer of _validate, or "! <message>".
Json outcome(const DeclaredField& f, const Json& value) {
  try {
    return _validate(f, value);
  } catch (const SettingsError& e) {
    // The prefix keeps a refusal apart from an accepted text. Only SettingsError becomes an
    // answer; any other exception escapes and fails the test.
    return std::string("! ") + e.what();
  }
}

// A file that cannot be opened gives an empty string, which lets a caller append the database's
// "-wal" file whether or not it exists.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A HOME of the test's own for "~" paths, put back afterwards.
class Home {
 public:
  explicit Home(const fs::path& path) {
    // The old value is copied because the pointer from getenv may no longer hold it after setenv.
    if (const char* old = getenv("HOME")) old_ = old;
    setenv("HOME", path.c_str(), 1);
  }
  ~Home() {
    // A HOME that was not set before is removed again, since an empty HOME is not the same as
    // none.
    if (old_)
      setenv("HOME", old_->c_str(), 1);
    else
      unsetenv("HOME");
  }

 private:
  std::optional<std::string> old_;
};

// The key must be declared, because the result is dereferenced without a check. Callers keep the
// registry alive for as long as they use the reference.
const DeclaredField& core_field(const SettingsRegistry& registry, const std::string& key) {
  return *registry.declared_of("core", key);
}

}  // namespace

TEST(SettingsSchema, CoreSectionsAndRegistry) {
  const auto& sections = CORE_SECTIONS();
  // This has to stop the test on failure, since the sections are indexed further down.
  ASSERT_EQ(sections.size(), 4u);
  std::vector<std::pair<std::string, std::size_t>> shape;
  for (const auto& s : sections) shape.emplace_back(s.id, s.fields.size());
  EXPECT_EQ(shape, (std::vector<std::pair<std::string, std::size_t>>{
                       {"general", 10}, {"downloads", 7}, {"runs", 2}, {"journal", 1}}));
  EXPECT_EQ(sections[0].label, "settings.general");
  EXPECT_FALSE(sections[0].help);
  std::vector<std::string> ids;
  for (const auto& f : ks_sdk::flat_fields(sections)) {
    ids.push_back(f.id);
    // Label and help keys are derived from the field id, so renaming a field also renames its
    // texts. Two retry fields are declared without a help text.
    EXPECT_EQ(f.label, "settings." + f.id + ".label");
    if (f.id == "retry_base_delay" || f.id == "retry_factor")
      EXPECT_FALSE(f.help) << f.id;
    else
      EXPECT_EQ(f.help, "settings." + f.id + ".help");
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"language", "downloads_dir", "project_subfolders", "open_in_program",
                                           "ask_before_delete", "port", "trash_limit", "update_check", "engine_update",
                                           "ffmpeg_path", "max_downloads", "retry_attempts", "retry_max_delay",
                                           "retry_base_delay", "retry_factor", "retry_jitter", "host_connections",
                                           "max_runs", "worker_silence_timeout", "journal_limit"}));
  EXPECT_EQ(sections[0].fields[0].options.size(), 13u);

  const auto plain = built_in_registry();
  EXPECT_EQ(plain.schemas().size(), 1u);
  // The four sections hold 10 + 7 + 2 + 1 = 20 fields, but the downloads folder has no default
  // until the registry is given one, which leaves 19.
  EXPECT_EQ(plain.defaults("core").size(), 19u);
  EXPECT_FALSE(plain.defaults("core").contains("downloads_dir"));
  // An empty folder still counts as a given default: the key is present with "" and the total is
  // 20, unlike a registry built with no folder at all.
  for (const std::string folder : {"/srv/downloads", ""}) {
    const auto filled = built_in_registry(std::nullopt, folder);
    EXPECT_EQ(filled.defaults("core").size(), 20u);
    EXPECT_EQ(filled.defaults("core")["downloads_dir"], folder);
  }
  EXPECT_TRUE(CORE_SECTIONS()[0].fields[1].default_.is_null());  // the constant itself is untouched

  auto registry = built_in_registry(HandlerSchemas{{"http", ks_sdk::transfer::http_settings()}});
  std::vector<std::string> owners;
  for (const auto& [owner, schema] : registry.schemas()) owners.push_back(owner);
  EXPECT_EQ(owners, (std::vector<std::string>{"core", "handler:http"}));
  EXPECT_EQ(registry.defaults("handler:http"), (Json{{"connect_timeout", 15.0}, {"read_timeout", 60.0}}));
  // Unknown owners and keys are answered with null or an empty object, not with an exception.
  EXPECT_EQ(registry.field_of("nobody", "x"), nullptr);
  EXPECT_EQ(registry.field_of("core", "nothing"), nullptr);
  EXPECT_TRUE(registry.defaults("nobody").empty());

  ks_sdk::Manifest bare;
  bare.id = "bare";
  // A manifest without settings still gets its own entry, so the plugin is a known owner with no
  // fields.
  registry.add_manifest(bare);
  // The id goes behind the prefix unchanged, spaces and colons included.
  EXPECT_EQ(owner_of("Bare Id:x"), "plugin:Bare Id:x");
  ASSERT_EQ(registry.schemas().count("plugin:bare"), 1u);
  EXPECT_TRUE(registry.defaults("plugin:bare").empty());
  // A second declaration wins whole.
  SettingSection first{.id = "a", .fields = {field("one", SettingType::STRING), field("two", SettingType::STRING)}};
  first.fields[0].default_ = "1";
  SettingSection second{.id = "b", .fields = {field("three", SettingType::BOOLEAN)}};
  second.fields[0].default_ = true;
  registry.declare("plugin:twice", {first});
  registry.declare("plugin:twice", {second});
  // Merged declarations would also show "one" with its default "1" here.
  EXPECT_EQ(registry.defaults("plugin:twice"), (Json{{"three", true}}));
  EXPECT_EQ(registry.field_of("plugin:twice", "one"), nullptr);
}

TEST(SettingsSchema, DownloadSettingsFromValues) {
  const auto empty = download_settings_from(Json::object());
  EXPECT_EQ(empty.retry().attempts(), 5);
  EXPECT_EQ(empty.retry().base_delay(), 1.0);
  EXPECT_EQ(empty.retry().factor(), 2.0);
  EXPECT_EQ(empty.retry().max_delay(), 60.0);
  EXPECT_EQ(empty.retry().jitter(), 0.25);
  EXPECT_EQ(empty.max_redirects(), 5);
  // The fallbacks used for missing keys and the defaults declared in the schema are two sources of
  // the same numbers. Changing one without the other fails here.
  EXPECT_EQ(download_settings_from(built_in_registry().defaults("core")), empty);
  // Conversion is lenient: 3.9 attempts are cut to 3, the text "30" is read as 30.0, and whole
  // numbers become doubles. A base delay of 0 is allowed.
  const auto converted = download_settings_from(
      Json{{"retry_attempts", 3.9}, {"retry_factor", 2}, {"retry_max_delay", "30"}, {"retry_base_delay", 0}});
  EXPECT_EQ(converted.retry().attempts(), 3);
  EXPECT_EQ(converted.retry().factor(), 2.0);
  EXPECT_EQ(converted.retry().max_delay(), 30.0);
  EXPECT_EQ(converted.retry().base_delay(), 0.0);
  // Text that is no number and a count of zero attempts both throw, so stored values have to be
  // filtered before they reach this function.
  EXPECT_THROW(download_settings_from(Json{{"retry_attempts", "abc"}}), std::invalid_argument);
  EXPECT_THROW(download_settings_from(Json{{"retry_attempts", 0}}), std::invalid_argument);

  // A stored value its field cannot carry goes back to the default before use.
  const auto registry = built_in_registry();
  // Only the keys passed in come back: "abc" is replaced by the default 5, the usable 3 stays, and
  // no other core key is added.
  const Json usable = representable_values(registry, "core", Json{{"retry_attempts", "abc"}, {"max_runs", 3}});
  EXPECT_EQ(usable, (Json{{"retry_attempts", 5}, {"max_runs", 3}}));
  // The default itself always stands, quietly, even where the field's own
  // options leave it out (the empty "language" means the system's).
  ks_test::LogCapture log("ks_core.settings.schema");
  EXPECT_EQ(representable_values(registry, "core", Json{{"language", ""}}), (Json{{"language", ""}}));
  EXPECT_EQ(log.lines().size(), 0u);
}

TEST(SettingsValues, ValidateRulesAndMessages) {
  TempFolder dir;
  // With HOME pointing at the temporary folder, "~/ffmpeg" in the cases below names the file
  // created next, and "~/missing" names nothing.
  Home home(dir.path());
  { std::ofstream(dir / "ffmpeg") << "x"; }
  fs::create_directory(dir / "folder");
  const auto registry = built_in_registry(std::nullopt, "/srv/dl");
  // DeclaredField::of prepares the checks of a field once, including its pattern. A pattern that
  // does not compile is not an error here; it is reported when a value is validated, as the
  // "broken" field shows.
  const auto manifest_int = DeclaredField::of(bounded(field("count", SettingType::INTEGER), 1.0, 10.0));
  // The option "1" is text. A numeric 1 in the submitted list is turned into that text before it
  // is compared, so [1, "b"] is accepted and returned as ["1", "b"].
  const auto multi = DeclaredField::of(with_options(field("kinds", SettingType::MULTI), {"a", "b", "1"}));
  const auto choice = DeclaredField::of(with_options(field("mode", SettingType::CHOICE), {"Fast", "slow"}));
  const auto code = DeclaredField::of(patterned(field("code", SettingType::STRING), "[a-z]{3}"));
  const auto tool = DeclaredField::of(patterned(field("tool", SettingType::FILE), "nothing"));
  const auto evil = DeclaredField::of(patterned(field("evil", SettingType::STRING), "(a+)+$"));
  const auto broken = DeclaredField::of(patterned(field("broken", SettingType::STRING), "([a-"));
  // Messages about a SECRET field put [hidden] where the value would stand, for a wrong type as
  // well as for a pattern that does not match.
  const auto secret = DeclaredField::of(patterned(field("token", SettingType::SECRET), "[0-9]+"));
  const auto consent = DeclaredField::of(field("agree", SettingType::CONSENT));
  const auto rules = DeclaredField::of(field("rules", SettingType::RULES));

  struct Case {
    const DeclaredField* field;
    Json value;
    Json expected;
  };
  const auto& port = core_field(registry, "port");
  const auto& max_delay = core_field(registry, "retry_max_delay");
  const auto& language = core_field(registry, "language");
  // An empty or blank path is accepted and returned as it came. Anything else must name an
  // existing file, so a directory is refused. "~" is resolved for the check only: the answer keeps
  // the text as it was typed.
  const auto& ffmpeg = core_field(registry, "ffmpeg_path");
  // A folder has to be a full path or start with "~", but it need not exist. Surrounding spaces do
  // not make it fail, and they are kept in the returned text.
  const auto& folder = core_field(registry, "downloads_dir");
  const auto& subfolders = core_field(registry, "project_subfolders");
  // The nested repetition in the pattern can split 40 letters in 2^39 ways, and the final "!"
  // makes each of them fail. The match therefore ends at the engine's limit and not with a plain
  // "no match".
  const std::string catastrophic = std::string(40, 'a') + "!";
  // A null is refused with a pointer to reset. Booleans are not numbers, nor 0 and 1 booleans. An
  // INTEGER takes 3.0 and returns 3 but refuses 2.5; a NUMBER turns 5 into 5.0 before checking
  // bounds, hence "got 0.0". Bounds are inclusive: the port accepts 1 and 65535. For a list,
  // unknown options are reported before duplicates, so ["x", "a", "a"] complains about "x" alone,
  // while an unknown value given twice is named twice. Choices are compared with their case.
  const std::vector<Case> cases = {
      {&port, nullptr, "! port: a value is required; use reset to restore the default"},
      {&subfolders, nullptr, "! project_subfolders: a value is required; use reset to restore the default"},
      {&subfolders, 0, "! project_subfolders: expected true or false, got 0"},
      {&subfolders, 1, "! project_subfolders: expected true or false, got 1"},
      {&subfolders, false, false},
      {&port, true, "! port: expected a number, got True"},
      {&max_delay, true, "! retry_max_delay: expected a number, got True"},
      {&max_delay, "5", "! retry_max_delay: expected a number, got '5'"},
      {&port, 3.0, 3},
      {&port, 2.5, "! port: expected a whole number, got 2.5"},
      {&max_delay, 5, 5.0},
      {&max_delay, 0, "! retry_max_delay: must be at least 1.0, got 0.0"},
      {&port, 0, "! port: must be at least 1, got 0"},
      {&port, 65536, "! port: must be at most 65535, got 65536"},
      {&port, 1, 1},
      {&port, 65535, 65535},
      {&manifest_int, 0, "! count: must be at least 1.0, got 0"},
      {&manifest_int, 11.0, "! count: must be at most 10.0, got 11"},
      {&multi, Json::array(), Json::array()},
      {&multi, Json{"x", "a", "x"}, "! kinds: ['x', 'x'] is not among ['a', 'b', '1']"},
      {&multi, Json{"a", "a"}, "! kinds: the same value appears twice in ['a', 'a']"},
      {&multi, Json{"x", "a", "a"}, "! kinds: ['x'] is not among ['a', 'b', '1']"},
      {&multi, Json{1, "b"}, Json{"1", "b"}},
      {&multi, "a", "! kinds: expected a list of values, got 'a'"},
      {&choice, "fast", "! mode: must be one of ['Fast', 'slow'], got 'fast'"},
      {&choice, "Fast", "Fast"},
      {&language, "", "! language: must be one of ['en', 'de', 'es', 'fr', 'it', 'ja', 'ko', 'pl', 'pt', 'zh', "
                      "'zh-hant', 'uk', 'ru'], got ''"},
      {&language, "uk", "uk"},
      {&code, 5, "! code: expected text, got 5"},
      {&code, "abc", "abc"},
      {&code, "abcd", "! code: 'abcd' does not match [a-z]{3}"},
      {&code, "it's", "! code: \"it's\" does not match [a-z]{3}"},
      // Given up on: refused as given up, not as a text that does not match.
      {&evil, catastrophic, "! evil: the pattern '(a+)+$' gave up on the text at its match limit"},
      {&broken, "x", "! broken: the declared pattern ([a- is not a usable regular expression "
                           "(unterminated character set at position 1)"},
      {&ffmpeg, "", ""},
      {&ffmpeg, "   ", "   "},
      {&ffmpeg, (dir / "ffmpeg").string(), (dir / "ffmpeg").string()},
      {&ffmpeg, "~/ffmpeg", "~/ffmpeg"},
      {&ffmpeg, (dir / "folder").string(), "! ffmpeg_path: there is no file at '" + (dir / "folder").string() + "'"},
      {&ffmpeg, "~/missing", "! ffmpeg_path: there is no file at '~/missing'"},
      {&tool, (dir / "ffmpeg").string(), (dir / "ffmpeg").string()},  // an existing file skips the pattern
      {&tool, "", "! tool: '' does not match nothing"},
      {&folder, "relative/dir", "! downloads_dir: a folder has to be a full path, got 'relative/dir'"},
      {&folder, "~/Downloads", "~/Downloads"},
      {&folder, " /not/there/yet ", " /not/there/yet "},
      {&folder, "", ""},
      {&consent, true, "! agree: expected text, got True"},
      {&consent, "yes", "yes"},
      {&rules, Json::array(), "! rules: expected text, got []"},
      {&rules, "[]", "[]"},
      {&secret, 7, "! token: expected text, got [hidden]"},
      {&secret, "hunter2", "! token: [hidden] does not match [0-9]+"},
      {&secret, "1234", "1234"},
  };
  for (const auto& c : cases) {
    const Json got = outcome(*c.field, c.value);
    EXPECT_EQ(got, c.expected) << c.field->field.id << " " << c.value.dump();
    // JSON equality treats 5 and 5.0 as the same, so the number's kind needs its own check. It
    // matters because the kind decides the text that is stored, "30" or "30.0".
    if (c.expected.is_number()) {
      EXPECT_EQ(got.is_number_float(), c.expected.is_number_float()) << c.value.dump();
    }
  }
  // Without prepared checks the field's pattern is compiled on the spot.
  EXPECT_THROW(_validate(patterned(field("code", SettingType::STRING), "[a-z]"), "ab"), SettingsError);
}

TEST(SettingsValues, DefaultsAndRepresentable) {
  TempFolder dir;
  Home home(dir.path());
  const std::string root = (dir / "dl").string();
  auto folder = field("downloads_dir", SettingType::DIR);
  // The default lies below the replaced HOME, so that "~/dl" is one more spelling of it.
  folder.default_ = root;
  for (const std::string& same : std::vector<std::string>{root, root + "/", " " + root + " ", dir.path().string() + "//dl", root + "/.", "~/dl"})
    EXPECT_TRUE(_is_default(folder, same)) << same;
  // ".." is not folded away, although root + "/../dl" leads back to the same place by its text.
  // Case counts as well, and an empty or blank folder is not the default.
  for (const std::string& other : std::vector<std::string>{root + "/../dl", root + "x", "", "   ", (dir / "DL").string()})
    EXPECT_FALSE(_is_default(folder, other)) << other;
  auto delay = field("retry_max_delay", SettingType::NUMBER);
  delay.default_ = 60.0;
  EXPECT_TRUE(_is_default(delay, 60));
  EXPECT_TRUE(_is_default(delay, 60.0));
  EXPECT_FALSE(_is_default(delay, 61));
  // A field without a default equals nothing, not even the empty text.
  EXPECT_FALSE(_is_default(field("nodefault", SettingType::STRING), ""));

  const auto choice = with_options(field("c", SettingType::CHOICE), {"a", "b"});
  const auto multi = with_options(field("m", SettingType::MULTI), {"a", "1"});
  const auto integer = bounded(field("i", SettingType::INTEGER), 0, 5);
  struct Case {
    SettingField field;
    Json value;
    bool expected;
  };
  // This filter asks only whether the field could hold the value, and is looser than validation:
  // 99 passes a maximum of 5, 2.5 passes an INTEGER, a missing file and a repeated option pass
  // too. A wrong JSON type or an unknown option still fails. RULES and CONSENT go the other way
  // round from validation: here null, an object or true passes and text does not, while _validate
  // wants text for both.
  const std::vector<Case> cases = {
      {choice, false, false},
      {choice, "a", true},
      {choice, "z", false},
      {integer, 99, true},
      {integer, 2.5, true},
      {integer, true, false},
      {integer, "3", false},
      {field("f", SettingType::FILE), "/gone/since", true},
      {multi, Json{"a", 1, "a"}, true},
      {multi, Json{"a", "z"}, false},
      {multi, Json::array(), true},
      {field("b", SettingType::BOOLEAN), nullptr, false},
      {field("s", SettingType::STRING), nullptr, false},
      {field("r", SettingType::RULES), nullptr, true},
      {field("r", SettingType::RULES), Json{{"a", 1}}, true},
      {field("r", SettingType::RULES), "text", false},
      {field("k", SettingType::CONSENT), true, true},
      {field("k", SettingType::CONSENT), "yes", false},
  };
  for (const auto& c : cases) EXPECT_EQ(representable(c.field, c.value), c.expected) << c.field.id << " " << c.value.dump();
}

namespace {

// Members are built in the order declared and destroyed in reverse. The folder must come first,
// because the database and the box are opened in it, and the store last, because it is built from
// both.
struct StoreFixture {
  TempFolder dir;
  ks_core::storage::Connection db = ks_core::storage::core_db::open_core_db(dir.path());
  ks_core::storage::SecretBox box = ks_core::storage::SecretBox::for_install(dir.path());
  SettingsStore store{db, registry(), box};

  static SettingsRegistry registry() {
    auto r = built_in_registry(HandlerSchemas{{"http", ks_sdk::transfer::http_settings()}}, "/srv/dl");
    ks_sdk::Manifest m;
    m.id = "site";
    SettingSection s{.id = "login", .fields = {field("user", SettingType::STRING), field("password", SettingType::SECRET)}};
    // Only "user" gets a default. "password" has none, so it is missing from an answer until a
    // value is stored.
    s.fields[0].default_ = "guest";
    m.global_settings = {s};
    r.add_manifest(m);
    return r;
  }
  std::string cell_of(const std::string& owner, const std::string& key) {
    auto st = db.prepare("SELECT value FROM setting WHERE owner = ? AND key = ?");
    st.bind(1, owner);
    st.bind(2, key);
    // The raw text of the cell is returned, neither parsed nor opened, so a test can see what is
    // really in the table.
    return st.executeStep() ? st.getColumn(0).getString() : "<none>";
  }
  std::vector<std::tuple<std::string, std::string, std::string>> rows() {
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    // The fixed order lets tests compare whole row lists.
    auto st = db.prepare("SELECT owner, key, value FROM setting ORDER BY owner, key");
    while (st.executeStep()) out.emplace_back(st.getColumn(0).getString(), st.getColumn(1).getString(), st.getColumn(2).getString());
    return out;
  }
};

using Keys = std::set<std::string>;
using Rows = std::vector<std::tuple<std::string, std::string, std::string>>;

}  // namespace

TEST(SettingsStore, SetResetForgetOnCoreDb) {
  StoreFixture f;
  auto& store = f.store;
  const Json defaults = store.registry().defaults("core");
  EXPECT_EQ(store.all_for("core"), defaults);
  // A key asked for twice is answered once. "unknown" is left out because it is not declared,
  // "password" because it has neither a row nor a default.
  EXPECT_EQ(store.get("plugin:site", {"password", "user", "user", "unknown"}), (Json{{"user", "guest"}}));

  EXPECT_EQ(store.set("core", Json{{"max_runs", 2}}), Keys{});  // equal to the value in force
  EXPECT_EQ(store.set("core", Json{{"max_runs", 3}, {"retry_max_delay", 30}}), (Keys{"max_runs", "retry_max_delay"}));
  // The 30 was saved as a whole number but stored as "30.0", because validation returns the
  // converted value for a NUMBER field.
  EXPECT_EQ(f.rows(), (Rows{{"core", "max_runs", "3"}, {"core", "retry_max_delay", "30.0"}}));
  EXPECT_EQ(store.get("core", {"retry_max_delay", "max_runs"}), (Json{{"retry_max_delay", 30.0}, {"max_runs", 3}}));
  EXPECT_EQ(store.set("core", Json{{"max_runs", 2.0}}), Keys{"max_runs"});  // back to the default: the row goes
  EXPECT_EQ(f.rows(), (Rows{{"core", "retry_max_delay", "30.0"}}));
  EXPECT_EQ(store.set("core", Json{{"retry_max_delay", 60}}), Keys{"retry_max_delay"});
  EXPECT_TRUE(f.rows().empty());
  EXPECT_EQ(store.set("core", Json::object()), Keys{});
  // An empty save is accepted even for an unknown owner. As soon as it carries a key, that key is
  // refused, as for "plugin:ghost" below.
  EXPECT_EQ(store.set("nobody", Json::object()), Keys{});
  // The default folder written another way: reported, and stored as no row.
  EXPECT_EQ(store.set("core", Json{{"downloads_dir", "/srv/dl/"}}), Keys{"downloads_dir"});
  EXPECT_TRUE(f.rows().empty());

  // Everything is checked before anything is written.
  auto refused = [&](const std::string& owner, const Json& values) {
    try {
      store.set(owner, values);
    } catch (const SettingsError& e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  // The accompanying max_runs of 4 is valid, so a store that wrote key by key would leave a row
  // behind.
  EXPECT_EQ(refused("core", Json{{"max_runs", 4}, {"no_such", 1}}), "core has no setting named 'no_such'");
  EXPECT_EQ(refused("core", Json{{"max_runs", 4}, {"port", 0}}), "port: must be at least 1, got 0");
  // A name that contains an apostrophe is shown in double quotes.
  EXPECT_EQ(refused("plugin:ghost", Json{{"it's", 1}}), "plugin:ghost has no setting named \"it's\"");
  EXPECT_TRUE(f.rows().empty());
  // A refusal must not leave a transaction open on the shared connection.
  EXPECT_FALSE(f.db.in_transaction());

  // Keys and owners travel as bound values, never as SQL.
  EXPECT_EQ(store.set("plugin:site", Json{{"user", "o'brien\"; DROP TABLE setting; --"}}), Keys{"user"});
  EXPECT_EQ(store.get("plugin:site", {"user"})["user"], "o'brien\"; DROP TABLE setting; --");

  // reset and forget.
  EXPECT_THROW(store.reset("core", "no_such"), SettingsError);
  // The result tells whether a row was removed, not whether the key exists: a declared key that
  // already has its default gives false, an undeclared one throws.
  EXPECT_FALSE(store.reset("core", "max_runs"));
  store.set("core", Json{{"max_runs", 5}, {"journal_limit", 500}, {"language", "fr"}});
  EXPECT_TRUE(store.reset("core", "max_runs"));
  EXPECT_FALSE(store.reset("core", "max_runs"));
  EXPECT_EQ(store.all_for("core")["max_runs"], 2);
  // The row is inserted directly because the store refuses to set a key that is not declared.
  f.db.exec("INSERT INTO setting (owner, key, value) VALUES ('core', 'retired', '1')");
  EXPECT_EQ(store.all_for("core")["retired"], 1);  // kept, after the declared keys
  // The answer keeps the order of declaration. Sorted by name it would begin with
  // "ask_before_delete".
  EXPECT_EQ(store.all_for("core").items().begin().key(), "language");
  EXPECT_THROW(store.reset("core", "retired"), SettingsError);
  // Three rows are left by now: journal_limit, language and the undeclared "retired". max_runs was
  // reset before, and the plugin's row belongs to another owner.
  EXPECT_EQ(store.forget("core"), 3);
  EXPECT_EQ(f.rows(), (Rows{{"plugin:site", "user", "\"o'brien\\\"; DROP TABLE setting; --\""}}));
}

TEST(SettingsStore, CorruptRowIsAbsentWithAWarningAndSecretsAreSealed) {
  StoreFixture f;
  // The call returns the path of the log file, which is read back below to look for the warning
  // and for the secret.
  const auto log = ks_core::logs::configure(f.dir.path(), "INFO", false);
  f.db.exec("INSERT INTO setting (owner, key, value) VALUES ('core', 'max_runs', '{not json'), "
            "('core', 'journal_limit', '700')");
  const Json values = f.store.all_for("core");
  EXPECT_EQ(values["max_runs"], 2);  // the default in force
  EXPECT_EQ(values["journal_limit"], 700);
  // An unreadable row does not block a save; the new value replaces it.
  EXPECT_EQ(f.store.set("core", Json{{"max_runs", 4}}), Keys{"max_runs"});
  EXPECT_EQ(f.store.get("core", {"max_runs"})["max_runs"], 4);
  EXPECT_NE(slurp(log).find("WARNING ks_core.settings.store [-] stored setting 'max_runs' of core cannot be read"),
            std::string::npos)
      << slurp(log);

  EXPECT_EQ(f.store.set("plugin:site", Json{{"password", "s3cret-value"}}), Keys{"password"});
  EXPECT_EQ(f.store.get("plugin:site", {"password"})["password"], "s3cret-value");
  {
    // Read past the store, which would open the value again.
    auto row = f.db.prepare("SELECT value FROM setting WHERE owner = 'plugin:site' AND key = 'password'");
    ASSERT_TRUE(row.executeStep());
    EXPECT_TRUE(ks_core::storage::SecretBox::is_sealed(row.getColumn(0).getString()));
  }
  // A value written plainly before sealing existed still reads; a sealed text
  // that does not open reads as absent, the default in force.
  f.db.exec("INSERT INTO setting (owner, key, value) VALUES ('plugin:site', 'user', '\"plain\"')");
  EXPECT_EQ(f.store.get("plugin:site", {"user"})["user"], "plain");
  f.db.exec("UPDATE setting SET value = 'ksbox1:AAAA' WHERE owner = 'plugin:site' AND key = 'user'");
  EXPECT_EQ(f.store.get("plugin:site", {"user"})["user"], "guest");
  // Named as what it is, and kept: only a save of that key replaces it.
  EXPECT_EQ(f.store.unreadable("plugin:site"), std::set<std::string>{"user"});
  EXPECT_EQ(f.store.set("plugin:site", Json{{"password", "other"}}), Keys{"password"});
  EXPECT_EQ(f.cell_of("plugin:site", "user"), "ksbox1:AAAA");
  EXPECT_TRUE(f.store.is_secret("plugin:site", "password"));
  // The declared type decides what is a secret. The sealed text now standing in the cell of "user"
  // does not make it one.
  EXPECT_FALSE(f.store.is_secret("plugin:site", "user"));
  // The database is closed before its files are read from disk.
  f.db.close();
  const std::string file = slurp(f.dir / "core.db") + slurp(f.dir / "core.db-wal");
  EXPECT_EQ(file.find("s3cret-value"), std::string::npos);
  EXPECT_EQ(slurp(log).find("s3cret-value"), std::string::npos);
}

TEST(SettingsStore, ACoreNumberStoredOutsideItsBoundsReadsAsItsDefault) {
  StoreFixture f;
  const auto log = ks_core::logs::configure(f.dir.path(), "INFO", false);
  // These rows are inserted directly because validation would refuse most of them on saving.
  f.db.exec("INSERT INTO setting (owner, key, value) VALUES ('core', 'retry_attempts', '0'), "
            "('core', 'max_runs', '0'), ('core', 'port', '70000'), ('core', 'retry_jitter', '1.5'), "
            "('core', 'trash_limit', '0'), ('core', 'journal_limit', '100')");
  f.store.set("plugin:site", Json{{"user", "u"}});
  const struct {
    const char* key;
    Json read;
  } cases[] = {{"retry_attempts", 5}, {"max_runs", 2}, {"port", 8765}, {"retry_jitter", 0.25},
               // At a bound is within it.
               {"trash_limit", 0}, {"journal_limit", 100}};
  // Reading everything and reading one key must agree, so each case is checked through both calls.
  const Json all = f.store.all_for("core");
  for (const auto& c : cases) {
    EXPECT_EQ(all[c.key], c.read) << c.key;
    EXPECT_EQ(f.store.get("core", {c.key})[c.key], c.read) << c.key;
  }
  // What the run manager is handed builds: no schedule without an attempt.
  EXPECT_EQ(download_settings_from(all).retry().attempts(), 5);
  EXPECT_NE(slurp(log).find("stored setting 'retry_attempts' of core is 0, outside its bounds; using its default"),
            std::string::npos)
      << slurp(log);
  // The row stays as it was stored; a save replaces it.
  EXPECT_EQ(f.rows().front(), (std::tuple<std::string, std::string, std::string>{"core", "journal_limit", "100"}));
  EXPECT_EQ(f.store.set("core", Json{{"retry_attempts", 3}}), Keys{"retry_attempts"});
  EXPECT_EQ(f.store.get("core", {"retry_attempts"})["retry_attempts"], 3);
}

TEST(SettingsStore, OneStoredValueReader) {
  StoreFixture f;
  f.store.set("plugin:site", Json{{"password", "pw"}, {"user", "me"}});
  f.db.exec("INSERT INTO setting (owner, key, value) VALUES ('plugin:site', 'bad', 'nope')");
  // The reader is built from the connection and the box, without a registry. It therefore knows no
  // defaults: a missing or unreadable row gives no value, where the store would fall back. It
  // still opens the sealed password.
  const auto read = stored_reader(f.db, f.box);
  EXPECT_EQ(read("plugin:site", "password"), Json("pw"));
  EXPECT_EQ(read("plugin:site", "user"), Json("me"));
  EXPECT_EQ(read("plugin:site", "bad"), std::nullopt);
  EXPECT_EQ(read("plugin:site", "missing"), std::nullopt);
}

TEST(SettingsService, ReadersRecipientsAndChanges) {
  StoreFixture f;
  SettingsService service(f.store);
  EXPECT_EQ(&service.store(), &f.store);
  // Without an owner the core settings are read. The undeclared "nope" is left out of the answer
  // but remembered as asked for, which is why run:b is a recipient of it further down.
  EXPECT_EQ(service.read_for("run:b", {"max_runs", "nope"}, std::nullopt), (Json{{"max_runs", 2}}));
  EXPECT_EQ(service.read_for("run:a", {"user"}, std::string("plugin:site")), (Json{{"user", "guest"}}));
  // An empty owner also means core.
  EXPECT_EQ(service.read_for("probe:x", {"max_runs"}, std::string("")), (Json{{"max_runs", 2}}));
  // Asking for no keys still registers the reader.
  EXPECT_EQ(service.read_for("tools:site", {}, std::nullopt), Json::object());
  EXPECT_TRUE(service.knows("tools:site"));

  // Recipients come sorted by id and not in the order they read: run:b asked first but stands
  // second.
  EXPECT_EQ(service.recipients("core", {"max_runs"}), (std::vector<std::string>{"probe:x", "run:b"}));
  EXPECT_EQ(service.recipients("core", {"nope"}), (std::vector<std::string>{"run:b"}));
  EXPECT_EQ(service.recipients("core", {"journal_limit"}), std::vector<std::string>{});
  EXPECT_EQ(service.recipients("plugin:site", {"user"}), (std::vector<std::string>{"run:a"}));
  EXPECT_EQ(service.recipients("plugin:site", {"max_runs"}), std::vector<std::string>{});

  const auto changed = f.store.set("core", Json{{"max_runs", 4}, {"journal_limit", 900}});
  // Only keys that changed and were read by this node are sent, with their values in force.
  // journal_limit changed too, but run:b never asked for it.
  EXPECT_EQ(service.changes_for("run:b", "core", changed), (Json{{"max_runs", 4}}));
  EXPECT_EQ(service.changes_for("run:a", "core", changed), Json::object());
  EXPECT_EQ(service.changes_for("run:zz", "core", changed), Json::object());
  // Asking for the changes of an unknown node does not register it.
  EXPECT_FALSE(service.knows("run:zz"));
  f.store.reset("core", "max_runs");
  // After a reset the node is sent the default now in force, not a missing value.
  EXPECT_EQ(service.changes_for("run:b", "core", {"max_runs"}), (Json{{"max_runs", 2}}));
  // A key of the same name under another owner is not what the node read.
  EXPECT_EQ(service.changes_for("run:b", "plugin:site", {"max_runs"}), Json::object());

  service.forget_reader("probe:x");
  // Forgetting a reader that was never registered does nothing.
  service.forget_reader("never:seen");
  EXPECT_EQ(service.recipients("core", {"max_runs"}), (std::vector<std::string>{"run:b"}));
  EXPECT_TRUE(service.is_secret("plugin:site", "password"));
}
