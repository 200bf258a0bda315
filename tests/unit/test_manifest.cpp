/*
 * Pins down how the text of plugin.json becomes a Manifest, and the exact wording when it is
 * refused. Most tests patch a small valid document, or wrap one field in a section, pass the JSON
 * to the parser and compare the ManifestError text; helpers turn a run without an error into
 * "<accepted>", so both outcomes compare as strings. The PluginFolder tests go through real files
 * in a temporary folder, while the parser tests only need a directory path whose last part matches
 * the id. The last test puts odd values into each place of a fixture document and allows no
 * outcome but a manifest or a ManifestError.
 */
#include "ks_sdk/manifest.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ks_sdk/metrics.hpp"
#include "ks_sdk/paths.hpp"
#include "ks_sdk/sections.hpp"
#include "temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using ks_sdk::Json;
using ks_sdk::ManifestError;
using ks_sdk::read_json;

// Start of the messages parse_manifest gives for the default directory of manifest_refusal. The
// folder has to be called gallery like the id in document(), or a patched case would stop at the
// directory mismatch before it reached the fault it is about.
const std::string W = "/plugins/gallery/plugin.json";

// A manifest document that passes, with `patch` merged over its top level
// (a null in the patch removes the key).
Json document(const Json& patch = Json::object()) {
  // Holds the five keys the parser insists on. A new required key has to be added here too, or the
  // cases further down would report that key as missing instead of their own fault.
  Json raw = read_json(R"({"id": "gallery", "addresses": ["*"], "version": "1.0", "protocol": 1,
                           "entry": "worker.py"})");
  // The merge is shallow: a list or object in the patch replaces the old value whole. As null
  // erases, {"id": null} tests a missing id, and a top-level null never reaches the parser through
  // this helper. A null deeper down, as in {"hosts": [{"mask": "a", "connections": null}]}, does
  // reach it.
  for (const auto& [key, value] : patch.items()) {
    if (value.is_null())
      raw.erase(key);
    else
      raw[key] = value;
  }
  return raw;
}

// Gives the refusal text, or "<accepted>" when parsing succeeds, so one EXPECT_EQ covers both
// outcomes. Just ManifestError is caught: any other exception escapes and fails the test, so a
// stray JSON or library error cannot pass for a refusal.
std::string manifest_refusal(const Json& raw, const fs::path& directory = "/plugins/gallery") {
  try {
    ks_sdk::parse_manifest(raw, directory);
  } catch (const ManifestError& error) {
    return error.what();
  }
  return "<accepted>";
}

// Calls parse_sections with "w" as the place named at the start of each message. The basket name
// is more than text: under "global_settings" a field must declare level and apply, and may carry
// neither remember nor a wizard.
std::string sections_refusal(std::string_view basket_json, const std::string& basket = "settings_schema") {
  try {
    ks_sdk::parse_sections(read_json(basket_json), "w", basket);
  } catch (const ManifestError& error) {
    return error.what();
  }
  return "<accepted>";
}

// One section "s" holding the given field.
std::string one_field(std::string_view field_json) {
  // The field text is spliced in before anything is parsed, so two objects with a comma between
  // them become two fields of section "s". ReadValues uses this to get fields[0] and fields[1]
  // from one string.
  return std::string(R"([{"id": "s", "label": "S", "fields": [)") + std::string(field_json) + "]}]";
}

std::string field_refusal(std::string_view field_json, const std::string& basket = "settings_schema") {
  return sections_refusal(one_field(field_json), basket);
}

// Returns the first field by value, because the list of sections is a temporary that ends with
// this statement. Further fields in the text are not returned, but they still count for checks
// between fields, such as the id a visible_when names. A refusal leaves as a ManifestError and
// fails the calling test.
ks_sdk::SettingField field_of(std::string_view field_json, const std::string& basket = "settings_schema") {
  return ks_sdk::parse_sections(read_json(one_field(field_json)), "w", basket).at(0).fields.at(0);
}

// One table row: the text to parse, or the raw bytes of the file in the reading test, and the
// message it should lead to. Most tables compare the whole message; the reading test puts the file
// path in front and compares the beginning only.
struct Case {
  const char* input;
  std::string expected;
};

// ---- reading plugin.json -------------------------------------------------------

class PluginFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name go into the parent folder, so test processes running side
    // by side keep apart. The plugin folder below it has to stay plain "gallery", because loading
    // compares the folder's name with the manifest's id.
    root_ = fs::temp_directory_path() / ("ks-manifest-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left behind. remove_all does
    // not treat a missing path as an error, so the usual first run passes through here too.
    fs::remove_all(root_);
    fs::create_directories(root_ / "gallery");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path folder() const { return root_ / "gallery"; }
  void write(std::string_view bytes) const {
    // The stream is a temporary: it truncates the old file, writes and closes within this one
    // statement, so a load on the next line sees the complete new bytes. Binary mode leaves
    // invalid UTF-8 and line ends as they were given.
    std::ofstream(folder() / "plugin.json", std::ios::binary) << bytes;
  }
  // Same contract as manifest_refusal, but through load_manifest and the disk. The directory is a
  // parameter because some cases point at a missing folder or at a plain file instead of folder().
  std::string refusal(const fs::path& directory) const {
    try {
      ks_sdk::load_manifest(directory);
    } catch (const ManifestError& error) {
      return error.what();
    }
    return "<accepted>";
  }
  // Path of the manifest as load_manifest prints it at the start of a message, here with the real
  // temporary folder in it.
  std::string where() const { return (folder() / "plugin.json").string(); }

  fs::path root_;
};

TEST_F(PluginFolder, ReadsAValidManifest) {
  // Shows how much is let through: white space around the id and the masks is trimmed, equal masks
  // are both kept, the version may be any non-empty text, protocol 0 is left for check_protocol to
  // judge, and the extra homepage key causes no refusal.
  write(R"({"id": " gallery ", "addresses": [" * ", "*"], "version": "banana", "protocol": 0,
            "entry": "sub\\worker.py", "homepage": 5})");
  const ks_sdk::Manifest m = ks_sdk::load_manifest(folder());
  EXPECT_EQ(m.id, "gallery");
  EXPECT_EQ(m.addresses, (std::vector<std::string>{"*", "*"}));
  EXPECT_EQ(m.version, "banana");
  EXPECT_EQ(m.protocol, 0);
  // The JSON text and the C++ literal both write one backslash as two, so the entry holds a single
  // one. It is kept as written and not turned into a slash; on POSIX it is an ordinary character
  // in a file name, so entry_path() adds one component to the folder.
  EXPECT_EQ(m.entry, "sub\\worker.py");
  EXPECT_EQ(m.directory, folder());
  EXPECT_EQ(m.entry_path(), folder() / "sub\\worker.py");
  EXPECT_FALSE(m.name);
  EXPECT_TRUE(m.hosts.empty() && m.requires_.empty() && m.settings_schema.empty() && m.i18n.empty());
  // Two reads of an unchanged folder are equal.
  EXPECT_EQ(ks_sdk::load_manifest(folder()), m);
  // A trailing separator does not change the folder's name.
  EXPECT_EQ(ks_sdk::load_manifest(folder().string() + "/").id, "gallery");
}

TEST_F(PluginFolder, RefusesWhatCannotBeRead) {
  EXPECT_EQ(refusal(folder()), where() + ": no manifest");
  // A missing folder and a missing file inside an existing folder give the same wording, so the
  // message does not tell which of the two is absent.
  EXPECT_EQ(refusal(root_ / "missing"), (root_ / "missing" / "plugin.json").string() + ": no manifest");

  // A directory called plugin.json is reported with the system's own error text, while the FIFO,
  // the device and the socket below share the loader's wording "not a regular file".
  fs::create_directory(folder() / "plugin.json");
  EXPECT_EQ(refusal(folder()), where() + ": unreadable \u2014 Is a directory");
  fs::remove(folder() / "plugin.json");

  // Opening a FIFO for reading normally waits until some process writes to it, so a loader that
  // simply opened the path would hang here. ASSERT is used because without the FIFO the next line
  // would only see "no manifest".
  ASSERT_EQ(::mkfifo((folder() / "plugin.json").c_str(), 0600), 0);
  EXPECT_EQ(refusal(folder()), where() + ": unreadable \u2014 not a regular file");
  fs::remove(folder() / "plugin.json");
  // The link leads to a device that yields zero bytes without end, so reading until end of file
  // would never finish. The file type has to be judged on the target of the link, not on the link
  // itself.
  fs::create_symlink("/dev/zero", folder() / "plugin.json");
  EXPECT_EQ(refusal(folder()), where() + ": unreadable \u2014 not a regular file");
  fs::remove(folder() / "plugin.json");
  // Opening a socket file with open() fails on Linux, yet the expected text is the same as for the
  // FIFO and the device, not the system's error for that failed open.
  ks_test::make_unix_socket(folder() / "plugin.json");
  EXPECT_EQ(refusal(folder()), where() + ": unreadable \u2014 not a regular file");
  fs::remove(folder() / "plugin.json");

  // Here the folder itself is a regular file, so the path cannot be walked at all. That counts as
  // unreadable, with the system's text, and not as a manifest that is merely absent.
  std::ofstream(root_ / "file") << "x";
  EXPECT_EQ(refusal(root_ / "file"), (root_ / "file" / "plugin.json").string() + ": unreadable \u2014 Not a directory");

  // Positions in the UTF-8 rows are byte offsets from zero: in {"id": "gallery the opening quote
  // of the value is byte 7 and the g byte 8, so the 0xff after the y is byte 15. The sequence ed
  // a0 80 would encode a surrogate, which UTF-8 forbids, and c3 starts a two-byte character that
  // the file's end cuts off. A top-level value that is valid JSON but no object gets a message of
  // its own.
  const Case cases[] = {
      {"{\"id\": \"gallery\xff\"}",
       ": unreadable \u2014 'utf-8' codec can't decode byte 0xff in position 15: invalid start byte"},
      {"{\"id\": \"\xed\xa0\x80\"}", ": unreadable \u2014 'utf-8' codec can't decode byte 0xed in position 8: invalid continuation byte"},
      {"{\"id\": \"\xc3", ": unreadable \u2014 'utf-8' codec can't decode byte 0xc3 in position 8: unexpected end of data"},
      {"\xef\xbb\xbf{}", ": not valid JSON \u2014 unexpected byte-order mark"},
      {"", ": not valid JSON \u2014 "},
      {"  \n", ": not valid JSON \u2014 "},
      {R"({"id": NaN})", ": not valid JSON \u2014 "},
      {"[]", ": manifest must be an object"},
      {"\"x\"", ": manifest must be an object"},
      {"5", ": manifest must be an object"},
      {"true", ": manifest must be an object"},
      {"false", ": manifest must be an object"},
      {"null", ": manifest must be an object"},
  };
  for (const auto& c : cases) {
    write(c.input);
    const std::string got = refusal(folder());
    // Compares the beginning only, because what follows the dash in the "not valid JSON" rows is
    // the parser's own detail and not fixed here. The full text is printed when a row fails.
    EXPECT_TRUE(got.starts_with(where() + c.expected)) << got;
  }
  // The 200 brackets are balanced, so the text is well-formed JSON and only its depth can be the
  // reason for the refusal. A depth limit keeps a small file from using up the stack of a
  // recursive parser.
  write(std::string(200, '[') + std::string(200, ']'));
  EXPECT_TRUE(refusal(folder()).starts_with(where() + ": not valid JSON \u2014 nesting too deep"));
}

// A manifest is at most 1 MiB: one byte more is refused by its size alone,
// and so is a file of a gigabyte that holds no byte at all (a sparse one),
// which is never read.
TEST_F(PluginFolder, AManifestPastItsCapIsRefusedUnread) {
  constexpr std::size_t CAP = 1024 * 1024;
  const std::string document = R"({"id": "gallery", "addresses": ["*"], "version": "1", "protocol": 1, "entry": "w.py"})";
  // White space after the value is legal JSON, so this file is still a valid manifest at exactly
  // 1048576 bytes. It proves that the cap itself is allowed and that the refusals start at the
  // next byte.
  write(document + std::string(CAP - document.size(), ' '));
  EXPECT_EQ(ks_sdk::load_manifest(folder()).id, "gallery");
  const std::uint64_t sizes[] = {CAP + 1, std::uint64_t{1} << 30};
  for (const std::uint64_t size : sizes) {
    // Writing again truncates the file, so each size starts from the same short valid document and
    // the second round does not build on the first.
    write(document);
    // Growing a file this way fills it with zero bytes, which a file system with sparse files need
    // not store, so 1 << 30 (1073741824 bytes) costs next to nothing. Zero bytes after the
    // document are not valid JSON, so a message about size rather than syntax shows that the size
    // was judged first.
    fs::resize_file(folder() / "plugin.json", size);
    EXPECT_EQ(refusal(folder()), where() + ": unreadable \u2014 " + std::to_string(size) +
                                     " bytes, more than the 1048576 a manifest may hold");
  }
}

TEST_F(PluginFolder, AMemberNamedTwiceKeepsItsLaterValue) {
  // Leaves the object open on purpose of the rows: each tail adds the version and its own keys,
  // then the closing brace.
  const std::string head = R"({"id": "gallery", "addresses": ["*"], "protocol": 1, "entry": "worker.py", )";
  // The later value wins at each depth tried: a top-level key, a caption, a whole locale and a key
  // inside a field. A repeated locale replaces the earlier one, so {"en": {"k": "a"}, "en": {"k":
  // "c"}} reads as "c". An empty label or caption in a row means that the row does not check it.
  const struct {
    std::string tail;
    std::string version, label, caption;
  } cases[] = {
      {R"("version": "1", "version": "2"})", "2", "", ""},
      {R"("version": "1", "i18n": {"en": {"k": "a", "k": "b"}}})", "1", "", "b"},
      {R"("version": "1", "i18n": {"en": {"k": "a"}, "en": {"k": "c"}}})", "1", "", "c"},
      {R"("version": "1", "settings_schema": [{"id": "s", "label": "S", "fields": [
           {"id": "p", "type": "string", "label": "first", "label": "second"}]}]})", "1", "second", ""},
  };
  for (const auto& c : cases) {
    write(head + c.tail);
    const ks_sdk::Manifest m = ks_sdk::load_manifest(folder());
    EXPECT_EQ(m.version, c.version) << c.tail;
    if (!c.label.empty()) {
      EXPECT_EQ(m.settings_schema.at(0).fields.at(0).label.value_or(""), c.label) << c.tail;
    }
    if (!c.caption.empty()) {
      EXPECT_EQ(m.string("k", "en").value_or(""), c.caption) << c.tail;
    }
  }
}

TEST_F(PluginFolder, ReadingFailuresCarryTheirCause) {
  try {
    ks_sdk::load_manifest(folder());
    // Reached only when loading succeeded. FAIL() records the failure and returns from the test,
    // so the checks after this block do not run.
    FAIL();
  } catch (const ManifestError& error) {
    // Has to hold before the next line, because rethrowing a null exception_ptr is undefined
    // behaviour.
    ASSERT_TRUE(error.cause());
    // The message for a missing file says only "no manifest"; the file system error behind it
    // remains available as the cause. The second half checks the same for a syntax error, whose
    // cause is a JsonError.
    EXPECT_THROW(std::rethrow_exception(error.cause()), std::filesystem::filesystem_error);
  }
  write("{");
  try {
    ks_sdk::load_manifest(folder());
    FAIL();
  } catch (const ManifestError& error) {
    EXPECT_THROW(std::rethrow_exception(error.cause()), ks_sdk::JsonError);
  }
}

// ---- the top-level key table -------------------------------------------------------

TEST(ManifestKeys, RefusalsInKeyOrder) {
  // Rows with two faults fix the order of the checks: "My Plugin" without addresses reports the
  // id, missing addresses and version report the addresses, and hosts and requires that are both
  // objects report hosts. Swapping checks in the parser changes these messages even though the
  // same documents are refused.
  const struct {
    // Kept as JSON text so that the kind of a number survives: 1.0 is a float and therefore no
    // integer, and 18446744073709551615 is 2^64 - 1, beyond a signed 64-bit value. A const char*
    // ends at its first NUL byte, so a row has to write that byte as the JSON escape.
    const char* patch;
    // Refused values are shown the way Python prints them: strings in single quotes with
    // backslashes doubled. The entry \share\w.py therefore appears with two backslashes at each
    // place, which this C++ text has to write as four.
    std::string expected;
  } cases[] = {
      {R"({"id": null})", W + ": id is required and must be a non-empty string"},
      {R"({"id": "   "})", W + ": id is required and must be a non-empty string"},
      {R"({"id": 5, "ID": "gallery"})", W + ": id is required and must be a non-empty string"},
      {R"({"id": "Gallery"})", W + ": id must be lowercase words joined by '-', got 'Gallery'"},
      {R"({"id": "my_plugin"})", W + ": id must be lowercase words joined by '-', got 'my_plugin'"},
      {R"({"id": "-abc"})", W + ": id must be lowercase words joined by '-', got '-abc'"},
      {R"({"id": "abc-"})", W + ": id must be lowercase words joined by '-', got 'abc-'"},
      {R"({"id": "a--b"})", W + ": id must be lowercase words joined by '-', got 'a--b'"},
      {R"({"id": "dl-\u00e9"})", W + ": id must be lowercase words joined by '-', got 'dl-\u00e9'"},
      {R"({"id": "My Plugin", "addresses": null})", W + ": id must be lowercase words joined by '-', got 'My Plugin'"},
      {R"({"id": "other"})", W + ": id 'other' does not match its directory 'gallery'"},
      {R"({"addresses": null, "version": null})",
       W + ": addresses must list at least one mask ('*' for a general-purpose plugin)"},
      {R"({"addresses": []})", W + ": addresses must list at least one mask ('*' for a general-purpose plugin)"},
      {R"({"addresses": "*"})", W + ": addresses must be a list of non-empty strings"},
      {R"({"addresses": ["*", 5]})", W + ": addresses must be a list of non-empty strings"},
      {R"({"addresses": [" "]})", W + ": addresses must be a list of non-empty strings"},
      {R"({"version": ""})", W + ": version is required and must be a non-empty string"},
      {R"({"protocol": true})", W + ": protocol is required and must be an integer"},
      {R"({"protocol": 1.0})", W + ": protocol is required and must be an integer"},
      {R"({"protocol": "1"})", W + ": protocol is required and must be an integer"},
      {R"({"protocol": null})", W + ": protocol is required and must be an integer"},
      {R"({"protocol": 18446744073709551615})", W + ": protocol is required and must be an integer"},
      {R"({"entry": " "})", W + ": entry is required and must be a non-empty string"},
      {R"({"entry": "a\u0000b"})", W + ": entry contains a NUL byte"},
      {R"({"entry": "/opt/worker.py"})", W + ": entry must be relative, got '/opt/worker.py'"},
      {R"({"entry": "C:worker.py"})", W + ": entry must be relative, got 'C:worker.py'"},
      {R"({"entry": "\\share\\w.py"})", W + ": entry must be relative, got '\\\\share\\\\w.py'"},
      {R"({"entry": "sub/../../worker.py"})", W + ": entry must not traverse upwards, got 'sub/../../worker.py'"},
      {R"({"entry": ".."})", W + ": entry must not traverse upwards, got '..'"},
      {R"({"entry": "sub\\..\\..\\w.py"})", W + ": entry must not traverse upwards, got 'sub\\\\..\\\\..\\\\w.py'"},
      {R"({"name": ""})", W + ": name must be a non-empty string when it is present"},
      {R"({"name": 5})", W + ": name must be a non-empty string when it is present"},
      {R"({"description": "  "})", W + ": description must be a non-empty string when it is present"},
      {R"({"per_address_settings": "true"})", W + ": per_address_settings must be true or false"},
      {R"({"offers_searches": 1})", W + ": offers_searches must be true or false"},
      {R"({"offers_tools": 0})", W + ": offers_tools must be true or false"},
      {R"({"hosts": {}, "requires": {}})", W + ": hosts must be a list"},
  };
  // The entry rows apply Windows path rules on whatever system the test runs: C:worker.py counts
  // as not relative because of its drive, and in sub\..\..\w.py the backslash separates parts, so
  // the two ".." are found.
  for (const auto& c : cases) EXPECT_EQ(manifest_refusal(document(read_json(c.patch))), c.expected) << c.patch;
  // The directory name is compared with its case, and the path in the message is the one the
  // caller passed in.
  EXPECT_EQ(manifest_refusal(document(), "/plugins/Gallery"),
            "/plugins/Gallery/plugin.json: id 'gallery' does not match its directory 'Gallery'");
  // std::filesystem gives a path that ends in a slash an empty filename(), which could never equal
  // the id. The parser has to look past trailing separators, also when there are several.
  EXPECT_EQ(manifest_refusal(document(), "/plugins/gallery//"), "<accepted>");
}

TEST(ManifestKeys, AcceptedValues) {
  // Only a part that is exactly ".." climbs, so "..x" is an ordinary folder name. Parsing does not
  // ask whether the entry exists, and so "missing.py" passes.
  for (const char* entry : {"./worker.py", "..x/worker.py", "sub\\worker.py", "missing.py"})
    EXPECT_EQ(manifest_refusal(document({{"entry", entry}})), "<accepted>") << entry;
  // Any of these integers parses, negative ones included. Whether the core can speak the protocol
  // is a separate question, answered by check_protocol.
  for (const int protocol : {0, -3, 2}) EXPECT_EQ(manifest_refusal(document({{"protocol", protocol}})), "<accepted>");

  // The two null values are erased by document(), so this shows what absent keys give: no
  // description, and per_address_settings false. The name loses its outer white space but keeps
  // its dot.
  const auto m = ks_sdk::parse_manifest(
      document(read_json(R"({"name": " plugin.name ", "description": null, "per_address_settings": null,
                             "offers_tools": true})")),
      "/plugins/gallery");
  EXPECT_EQ(m.name, "plugin.name");
  EXPECT_FALSE(m.description);
  EXPECT_FALSE(m.per_address_settings);
  EXPECT_TRUE(m.offers_tools);
}

TEST(ManifestKeys, ProtocolCheck) {
  auto m = ks_sdk::parse_manifest(document({{"protocol", 2}}), "/plugins/gallery");
  try {
    // Without a second argument the manifest is measured against protocol 1. The message starts
    // with the plugin's id and not with the path of its file, unlike the refusals from parsing.
    ks_sdk::check_protocol(m);
    FAIL();
  } catch (const ManifestError& error) {
    EXPECT_STREQ(error.what(), "gallery: plugin speaks protocol 2, this core speaks 1");
  }
  // The second argument replaces the version the core is said to speak, so the same manifest now
  // passes: 2 against 2.
  EXPECT_NO_THROW(ks_sdk::check_protocol(m, 2));
}

TEST(ManifestKeys, RelativePathRefusalIsTheCause) {
  try {
    ks_sdk::parse_manifest(document({{"entry", "/x"}}), "/plugins/gallery");
    FAIL();
  } catch (const ManifestError& error) {
    // The error of the path check travels along as the cause, so a caller can tell a bad path from
    // other refusals by type instead of by comparing text.
    EXPECT_THROW(std::rethrow_exception(error.cause()), ks_sdk::paths::RelativePathError);
  }
}

// ---- declarations ---------------------------------------------------------------------

TEST(ManifestDeclarations, Refusals) {
  // Numbers are judged by kind before range: 6.0 and 1e2 are whole but written as floats, so they
  // are no valid connections, and true is not taken as 1. A null inside a hosts entry is refused,
  // not treated as absent. The message quotes the mask untrimmed, hence hosts[ a ] for " a ".
  const struct {
    // Package names are not trimmed, so " yt-dlp" is refused, but they are compared in canonical
    // form: YT_DLP and yt.dlp both become yt-dlp and clash with the first entry. The channel is
    // judged before the clash, so "a" followed by "A" with channel "daily" reports the channel and
    // not the duplicate.
    const char* patch;
    // The allowed words are listed in alphabetical order, and a value that is absent or not a
    // string is shown in Python's form, such as None or [1].
    std::string expected;
  } cases[] = {
      {R"({"hosts": [6]})", W + ": each hosts entry must be an object"},
      {R"({"hosts": [{"mask": " "}]})", W + ": hosts entry needs a non-empty mask"},
      {R"({"hosts": [{"connections": 2}]})", W + ": hosts entry needs a non-empty mask"},
      {R"({"hosts": [{"mask": " a ", "connections": true}]})", W + ": hosts[ a ].connections must be an integer >= 1"},
      {R"({"hosts": [{"mask": "a", "connections": 0}]})", W + ": hosts[a].connections must be an integer >= 1"},
      {R"({"hosts": [{"mask": "a", "connections": 6.0}]})", W + ": hosts[a].connections must be an integer >= 1"},
      {R"({"hosts": [{"mask": "a", "connections": 1e2}]})", W + ": hosts[a].connections must be an integer >= 1"},
      {R"({"hosts": [{"mask": "a", "connections": "6"}]})", W + ": hosts[a].connections must be an integer >= 1"},
      {R"({"hosts": [{"mask": "a", "connections": null}]})", W + ": hosts[a].connections must be an integer >= 1"},
      {R"({"hosts": [{"mask": "a", "min_interval": false}]})", W + ": hosts[a].min_interval must be a non-negative number"},
      {R"({"hosts": [{"mask": "a", "min_interval": -0.5}]})", W + ": hosts[a].min_interval must be a non-negative number"},
      {R"({"hosts": [{"mask": "a", "min_interval": "1"}]})", W + ": hosts[a].min_interval must be a non-negative number"},
      {R"({"hosts": [{"mask": "a", "min_interval": null}]})", W + ": hosts[a].min_interval must be a non-negative number"},
      {R"({"requires": 5})", W + ": requires must be a list"},
      {R"({"requires": ["x"]})", W + ": each requires entry must be an object"},
      {R"({"requires": [{"kind": "Executable"}]})",
       W + ": predicate kind must be one of ['executable', 'path', 'python_module', 'setting'], got 'Executable'"},
      {R"({"requires": [{}]})",
       W + ": predicate kind must be one of ['executable', 'path', 'python_module', 'setting'], got None"},
      {R"({"requires": [{"kind": [1]}]})",
       W + ": predicate kind must be one of ['executable', 'path', 'python_module', 'setting'], got [1]"},
      {R"({"requires": [{"kind": "executable", "path": "x"}]})", W + ": predicate executable needs a non-empty 'name'"},
      {R"({"requires": [{"kind": "path", "path": "  "}]})", W + ": predicate path needs a non-empty 'path'"},
      {R"({"engine_updates": {}})", W + ": engine_updates must be a list"},
      {R"({"engine_updates": [1]})", W + ": each engine_updates entry must be an object"},
      {R"({"engine_updates": [{"package": " yt-dlp", "channel": "stable"}]})",
       W + ": engine_updates entry needs a package name, got ' yt-dlp'"},
      {R"({"engine_updates": [{"package": "-a", "channel": "stable"}]})",
       W + ": engine_updates entry needs a package name, got '-a'"},
      {R"({"engine_updates": [{"package": "", "channel": "stable"}]})",
       W + ": engine_updates entry needs a package name, got ''"},
      {R"({"engine_updates": [{"channel": "stable"}]})", W + ": engine_updates entry needs a package name, got None"},
      {R"({"engine_updates": [{"package": "yt-dlp"}]})",
       W + ": engine_updates[yt-dlp].channel must be one of ['nightly', 'stable'], got None"},
      {R"({"engine_updates": [{"package": "yt-dlp", "channel": ["stable"]}]})",
       W + ": engine_updates[yt-dlp].channel must be one of ['nightly', 'stable'], got ['stable']"},
      {R"({"engine_updates": [{"package": "yt-dlp", "channel": "stable"}, {"package": "YT_DLP", "channel": "nightly"}]})",
       W + ": engine_updates names YT_DLP twice"},
      {R"({"engine_updates": [{"package": "yt-dlp", "channel": "stable"}, {"package": "yt.dlp", "channel": "stable"}]})",
       W + ": engine_updates names yt.dlp twice"},
      {R"({"engine_updates": [{"package": "a", "channel": "stable"}, {"package": "A", "channel": "daily"}]})",
       W + ": engine_updates[A].channel must be one of ['nightly', 'stable'], got 'daily'"},
      {R"({"journal_categories": "x"})", W + ": journal_categories must be a list"},
      {R"({"journal_categories": [null]})", W + ": each journal_categories entry must be an object"},
      {R"({"journal_categories": [{"id": " "}]})", W + ": journal category needs a non-empty id"},
      {R"({"i18n": []})", W + ": i18n must be an object keyed by locale"},
      {R"({"i18n": {"en": {"a": 1}}})", W + ": i18n ['en'] must map keys to strings"},
      {R"({"i18n": {"en": {"a": "b"}, "de": "x"}})", W + ": i18n ['de'] must map keys to strings"},
  };
  for (const auto& c : cases) EXPECT_EQ(manifest_refusal(document(read_json(c.patch))), c.expected) << c.patch;
}

TEST(ManifestDeclarations, ReadValues) {
  const auto m = ks_sdk::parse_manifest(document(read_json(R"({
      "hosts": [{"mask": " a "}, {"mask": "a", "connections": 2, "min_interval": 2}],
      "requires": [{"kind": "path", "path": " /x ", "name": "ignored", "label": 5},
                   {"kind": "setting", "id": "token", "label": ""}],
      "engine_updates": [{"package": "Yt_Dlp", "channel": "nightly"}, {"package": "a..b", "channel": "stable"}],
      "journal_categories": [{"id": " c "}, {"id": "c", "label": "cat"}],
      "i18n": {"en": {"k": ""}, "de": {}}})")),
                                        "/plugins/gallery");
  // An entry that gives only a mask gets 6 connections and an interval of 0.0. Two entries whose
  // masks are equal after trimming both stay, in the order written, so the parser leaves it to its
  // callers to choose between them.
  EXPECT_EQ(m.hosts, (std::vector<ks_sdk::HostDeclaration>{{"a", 6, 0.0}, {"a", 2, 2.0}}));
  // Each kind reads one key of its own: a path predicate takes "path" and passes over "name". A
  // label of the wrong type is dropped without a refusal, so 5 becomes no label, while an empty
  // string is kept as a label.
  EXPECT_EQ(m.requires_,
            (std::vector<ks_sdk::Predicate>{{ks_sdk::PredicateKind::PATH, "/x", std::nullopt},
                                            {ks_sdk::PredicateKind::SETTING, "token", ""}}));
  // The canonical form serves only to find duplicates; the record keeps the author's spelling, so
  // Yt_Dlp is not rewritten to yt-dlp. A name with two dots in a row is still a valid package
  // name.
  EXPECT_EQ(m.engine_updates, (std::vector<ks_sdk::EngineUpdate>{{"Yt_Dlp", ks_sdk::EngineChannel::NIGHTLY},
                                                                 {"a..b", ks_sdk::EngineChannel::STABLE}}));
  // Categories may repeat an id, unlike settings sections and fields, where a second use is
  // refused.
  EXPECT_EQ(m.journal_categories, (std::vector<ks_sdk::JournalCategory>{{"c", std::nullopt}, {"c", "cat"}}));
  // find() returns a pointer that is null for an unknown locale, so this has to stop the test
  // before the next line dereferences it.
  ASSERT_NE(m.i18n.find("en"), nullptr);
  EXPECT_EQ(*m.i18n.find("en")->find("k"), "");
  // document() removes these top-level nulls, so the parser sees none of the keys. Absent lists
  // and captions come back as empty containers, which callers can loop over without a check.
  const auto nothing = ks_sdk::parse_manifest(
      document(read_json(R"({"hosts": null, "requires": null, "engine_updates": null, "journal_categories": null,
                             "i18n": null})")),
      "/plugins/gallery");
  EXPECT_TRUE(nothing.hosts.empty() && nothing.requires_.empty() && nothing.engine_updates.empty() &&
              nothing.journal_categories.empty() && nothing.i18n.empty());
}

TEST(ManifestVocabulary, PatternsAndPackageNames) {
  for (const char* id : {"a", "a-1", "2k"}) EXPECT_TRUE(ks_sdk::is_plugin_id(id)) << id;
  // The row "a\n" guards against a pattern that ends in "$", which in many regex dialects also
  // matches just before a final line break and would let the name through.
  for (const char* id : {"A", "a--b", "-a", "a-", "a_b", "a.b", "", "a\n"}) EXPECT_FALSE(ks_sdk::is_plugin_id(id)) << id;
  for (const char* name : {"a", "Yt-Dlp", "zope.interface", "A_1"}) EXPECT_TRUE(ks_sdk::is_package_name(name));
  for (const char* name : {"-a", "a-", ".a", "a b", "", "a\n", "\xc3\xa9"}) EXPECT_FALSE(ks_sdk::is_package_name(name));
  // Letters are lowered and each run of '-', '_' and '.' becomes one '-', so yt__dlp ends as
  // yt-dlp with a single dash.
  for (const char* name : {"yt-dlp", "YT_DLP", "yt.dlp", "yt__dlp"}) EXPECT_EQ(ks_sdk::canonical_package(name), "yt-dlp");
  EXPECT_EQ(ks_sdk::canonical_package("Foo__Bar..baz"), "foo-bar-baz");
  // The function only rewrites and does not judge: separators at the ends stay as dashes, and the
  // empty name comes back empty, although is_package_name refuses it.
  EXPECT_EQ(ks_sdk::canonical_package("_x_"), "-x-");
  EXPECT_EQ(ks_sdk::canonical_package(""), "");
  EXPECT_EQ(ks_sdk::RULE_MODES[0], "all_but_listed");
}

TEST(ManifestRecords, DefaultsAndViews) {
  // Built by hand and not parsed, so what is left out shows the defaults of the record itself.
  // Without a name, display_name() falls back to the id, while display_description() has nothing
  // to fall back on and stays empty.
  const ks_sdk::Manifest m{.id = "g", .version = "1", .protocol = 1, .entry = "w.py", .directory = "/p/g"};
  EXPECT_FALSE(m.name || m.description);
  EXPECT_TRUE(m.addresses.empty() && m.settings_fields().empty() && m.global_fields().empty());
  EXPECT_EQ(m.entry_path(), fs::path("/p/g/w.py"));
  EXPECT_EQ(m.display_name(), "g");
  EXPECT_FALSE(m.display_description());

  const ks_sdk::SettingField field{.id = "f", .type = ks_sdk::SettingType::STRING};
  // The one flag here that starts as true: a field is remembered unless the manifest says
  // otherwise, while computed and required have to be asked for.
  EXPECT_TRUE(field.remember);
  EXPECT_FALSE(field.computed || field.required || field.is_secret());
  EXPECT_TRUE(ks_sdk::SettingField{.type = ks_sdk::SettingType::SECRET}.is_secret());

  ks_sdk::SettingField a{.id = "f", .type = ks_sdk::SettingType::CHOICE};
  a.options = {read_json(R"({"value": 1, "label": "x"})")};
  ks_sdk::SettingField b = a;
  // Options are compared as JSON values and not as text, so neither the order of the keys nor 1
  // against 1.0 makes a difference. The changed label just below does.
  b.options = {read_json(R"({"label": "x", "value": 1.0})")};
  EXPECT_EQ(a, b);
  b.options = {read_json(R"({"label": "y", "value": 1})")};
  EXPECT_NE(a, b);
}

TEST(ManifestRecords, ChangedCaptionMakesManifestsUnequal) {
  const std::string schema = one_field(R"({"id": "f", "type": "string", "label": "a"})");
  // The same text is parsed twice into separate objects, so equality has to come from their
  // contents. The third manifest differs in one field label only, which shows that the comparison
  // reaches down into sections and fields.
  const auto a = ks_sdk::parse_manifest(document({{"settings_schema", read_json(schema)}}), "/plugins/gallery");
  const auto b = ks_sdk::parse_manifest(document({{"settings_schema", read_json(schema)}}), "/plugins/gallery");
  EXPECT_EQ(a, b);
  const auto c = ks_sdk::parse_manifest(
      document({{"settings_schema", read_json(one_field(R"({"id": "f", "type": "string", "label": "b"})"))}}),
      "/plugins/gallery");
  EXPECT_NE(a, c);
  ASSERT_EQ(a.settings_fields().size(), 1u);
}

// ---- sections -----------------------------------------------------------------------------

TEST(ManifestSections, Refusals) {
  // Section ids are compared after trimming, so " a " and "a" clash, and field ids have to be
  // unique across the whole basket, not just within a section. "use" brings in a ready section
  // called transfer with a field on_existing, and both names take part in these checks. A "use"
  // that is no string is passed over, and the entry is then refused as a section without an id.
  const Case cases[] = {
      {R"({})", "w: settings_schema must be a list"},
      {R"("x")", "w: settings_schema must be a list"},
      {R"(["sdk:transfer"])", "w: each settings_schema entry must be an object"},
      {R"([5])", "w: each settings_schema entry must be an object"},
      {R"([{"label": "L"}])", "w: settings_schema section needs a non-empty id"},
      {R"([{"id": 5}])", "w: settings_schema section needs a non-empty id"},
      {R"([{"id": "  "}])", "w: settings_schema section needs a non-empty id"},
      {R"([{"id": " a ", "label": "L", "fields": [{"id": "x", "type": "string", "label": "X"}]},
          {"id": "a", "label": "L"}])",
       "w: settings_schema section 'a' declared twice"},
      {R"([{"id": "a"}])", "w: settings_schema section 'a' needs a non-empty label"},
      {R"([{"id": "a", "label": "L", "wizard": 1}])", "w: settings_schema section 'a': wizard must be true or false"},
      {R"([{"id": "a", "label": "L", "wizard": 0}])", "w: settings_schema section 'a': wizard must be true or false"},
      {R"([{"id": "a", "label": "L", "wizard": null}])", "w: settings_schema section 'a': wizard must be true or false"},
      {R"([{"id": "a", "label": "L", "fields": []}])", "w: settings_schema section 'a' needs a non-empty fields list"},
      {R"([{"id": "a", "label": "L", "fields": {}}])", "w: settings_schema section 'a' needs a non-empty fields list"},
      {R"([{"id": "a", "label": "L"}])", "w: settings_schema section 'a' needs a non-empty fields list"},
      {R"([{"id": "a", "label": "L", "fields": [{"id": "x", "type": "string", "label": "X"}]},
          {"id": "b", "label": "L", "fields": [{"id": "x", "type": "string", "label": "X"}]}])",
       "w: settings_schema field 'x' declared twice"},
      {R"([{"use": "sdk:transfer"}, {"use": "sdk:transfer"}])", "w: settings_schema section 'transfer' declared twice"},
      {R"([{"id": "transfer", "label": "L", "fields": [{"id": "x", "type": "string", "label": "X"}]},
          {"use": "sdk:transfer"}])",
       "w: settings_schema section 'transfer' declared twice"},
      {R"([{"id": "a", "label": "L", "fields": [{"id": "on_existing", "type": "string", "label": "X"}]},
          {"use": "sdk:transfer"}])",
       "w: settings_schema field 'on_existing' declared twice"},
      {R"([{"use": "sdk:nothing"}])", "w: settings_schema no section 'sdk:nothing' is shipped with this SDK"},
      {R"([{"use": 5}])", "w: settings_schema section needs a non-empty id"},
      {R"([{"id": "a", "label": "L", "fields": [{"id": "x", "type": "string", "label": "X",
                                                "visible_when": {"field": "y", "equals": 1}}]}])",
       "w: settings_schema field 'x': visible_when names 'y', which no field declares"},
  };
  // The rows also show that a section's wizard takes nothing but true or false: null is refused
  // here, whereas a null wizard on a field means that there is none.
  for (const auto& c : cases) EXPECT_EQ(sections_refusal(c.input), c.expected) << c.input;

  EXPECT_EQ(sections_refusal(R"([{"id": "a", "label": "L", "wizard": true}])", "global_settings"),
            "w: global_settings section 'a' cannot ask for the wizard");
  // A shared section gets no exemption from the rules of the basket it is used in. Its field
  // on_existing declares no level, which project settings do not ask for but global settings do.
  EXPECT_EQ(sections_refusal(R"([{"use": "sdk:transfer"}])", "global_settings"),
            "w: global_settings field 'on_existing' must declare level as one of ['advanced', 'basic'], got None");
  try {
    // Called without a place or a basket, so the message shows the defaults: "settings" in front
    // and "settings_schema" as the basket.
    ks_sdk::parse_sections(read_json("{}"));
    FAIL();
  } catch (const ManifestError& error) {
    EXPECT_STREQ(error.what(), "settings: settings_schema must be a list");
  }
}

TEST(ManifestSections, ReadValues) {
  // Null and an empty list both mean no sections, while an object or a string in their place is
  // refused.
  for (const char* empty : {"null", "[]"}) EXPECT_TRUE(ks_sdk::parse_sections(read_json(empty)).empty());
  // Field x depends on on_existing, which only a later section brings in, so conditions can be
  // checked only after all sections of the basket are read. The second entry sets an id and a
  // wizard next to "use"; the results below show that neither overrides the shared section.
  const auto sections = ks_sdk::parse_sections(read_json(R"([
      {"id": " a ", "label": " L ", "help": " h ", "wizard": true,
       "fields": [{"id": "x", "type": "string", "label": "X", "visible_when": {"field": "on_existing", "equals": "both"}}]},
      {"use": "sdk:transfer", "id": "mine", "wizard": true},
      {"id": "b", "label": "L", "help": 5, "fields": [{"id": "y", "type": "string", "label": "Y"}]}])"));
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_EQ(sections[0].id, "a");
  EXPECT_EQ(sections[0].label, "L");
  // Help text keeps its outer white space, unlike the id and the label next to it. Help that is no
  // string, such as the 5 in the last section, is dropped and not refused.
  EXPECT_EQ(sections[0].help, " h ");
  EXPECT_TRUE(sections[0].wizard);
  EXPECT_EQ(sections[1].id, "transfer");
  EXPECT_FALSE(sections[1].wizard);
  EXPECT_EQ(sections[1].label, "section.transfer.label");
  const ks_sdk::SettingField& on_existing = sections[1].fields.at(0);
  EXPECT_EQ(on_existing.id, "on_existing");
  EXPECT_EQ(on_existing.type, ks_sdk::SettingType::CHOICE);
  EXPECT_EQ(on_existing.default_, "recognise");
  ASSERT_EQ(on_existing.options.size(), 3u);
  EXPECT_EQ(on_existing.options[2]["value"], "both");
  EXPECT_FALSE(sections[2].help);
  // The flat list follows the order of the sections and, inside them, of the fields: x, then
  // on_existing from the shared section, then y.
  const auto flat = ks_sdk::flat_fields(sections);
  ASSERT_EQ(flat.size(), 3u);
  EXPECT_EQ(flat[0].id, "x");
  EXPECT_EQ(flat[1].id, "on_existing");
  EXPECT_EQ(flat[2].id, "y");

  // The two baskets of one manifest are checked apart.
  const std::string basket = one_field(R"({"id": "f", "type": "string", "label": "a"})");
  const std::string global =
      R"([{"id": "s", "label": "S", "fields": [{"id": "f", "type": "string", "label": "a", "level": "basic", "apply": "live"}]}])";
  // Both baskets declare a field "f" and the manifest still passes, because duplicates are looked
  // for within one basket at a time.
  EXPECT_EQ(manifest_refusal(document({{"settings_schema", read_json(basket)}, {"global_settings", read_json(global)}})),
            "<accepted>");
  // A condition naming the other basket's field is refused.
  const std::string conditioned = one_field(
      R"({"id": "g", "type": "string", "label": "a", "visible_when": {"field": "f", "equals": 1}})");
  // "f" exists, but only in the global basket. A condition can name a field of its own basket and
  // nothing beyond it.
  EXPECT_EQ(manifest_refusal(document({{"settings_schema", read_json(conditioned)},
                                       {"global_settings", read_json(global)}})),
            W + ": settings_schema field 'g': visible_when names 'f', which no field declares");
}

// ---- fields ---------------------------------------------------------------------------------

TEST(ManifestFields, Refusals) {
  // Expected start of a message once the field's id is known. Faults found earlier, such as a
  // missing id, can name only the section.
  const std::string P = "w: settings_schema field 'f'";
  const Case cases[] = {
      {R"("f")", "w: each field of settings_schema section 's' must be an object"},
      {R"(["f"])", "w: each field of settings_schema section 's' must be an object"},
      {R"({"id": ""})", "w: settings_schema section 's' has a field with no id"},
      {R"({"id": 5})", "w: settings_schema section 's' has a field with no id"},
      {R"({"type": "string"})", "w: settings_schema section 's' has a field with no id"},
      {R"({"id": "f", "type": "String"})", P + " has unknown type 'String'"},
      {R"({"id": "f"})", P + " has unknown type None"},
      {R"({"id": "f", "type": ["string"]})", P + " has unknown type ['string']"},
      {R"({"id": "f", "type": "choice", "options": []})", P + " of type choice needs options"},
      {R"({"id": "f", "type": "multi", "options": {}})", P + " of type multi needs options"},
      {R"({"id": "f", "type": "choice"})", P + " of type choice needs options"},
      {R"({"id": "f", "type": "choice", "options": [{"label": "x"}]})", "w: options of 'f' must be objects with a 'value'"},
      {R"({"id": "f", "type": "choice", "options": ["x"]})", "w: options of 'f' must be objects with a 'value'"},
      {R"({"id": "f", "type": "rules"})", P + " of type rules needs subjects"},
      {R"({"id": "f", "type": "string", "link": "ftp://x"})", P + " has a link that is not an http address"},
      {R"({"id": "f", "type": "string", "link": "HTTPS://x"})", P + " has a link that is not an http address"},
      {R"({"id": "f", "type": "string", "link": ""})", P + " has a link that is not an http address"},
      {R"({"id": "f", "type": "string", "link": 5})", P + " has a link that is not an http address"},
      {R"({"id": "f", "type": "string", "remember": null})", P + ": remember must be true or false"},
      {R"({"id": "f", "type": "string", "remember": "yes", "label": null})", P + ": remember must be true or false"},
      {R"({"id": "f", "type": "string"})", P + " needs a non-empty label"},
      {R"({"id": "f", "type": "string", "label": " "})", P + " needs a non-empty label"},
      {R"({"id": "f", "type": "string", "label": "L", "computed": "true"})", P + ": computed must be true or false"},
      {R"({"id": "f", "type": "string", "label": "L", "required": 1})", P + ": required must be true or false"},
      {R"({"id": "f", "type": "string", "label": "L", "visible_when": 5})",
       P + ": visible_when must be {\"field\": <id>, \"equals\": <value>}"},
      {R"({"id": "f", "type": "string", "label": "L", "visible_when": {"field": "other"}})",
       P + ": visible_when must be {\"field\": <id>, \"equals\": <value>}"},
      {R"({"id": "f", "type": "string", "label": "L", "visible_when": {"field": " ", "equals": 1}})",
       P + ": visible_when.field must be an id"},
      {R"({"id": "f", "type": "string", "label": "L", "visible_when": {"field": null, "equals": 1}})",
       P + ": visible_when.field must be an id"},
      {R"({"id": "f", "type": "string", "label": "L", "visible_when": {"field": " f ", "equals": 1}})",
       P + ": visible_when points at itself"},
  };
  for (const auto& c : cases) EXPECT_EQ(field_refusal(c.input), c.expected) << c.input;

  const std::string G = "w: global_settings field 'f'";
  // In this basket the mere presence of remember is refused, whether its value is true or null.
  // Level is judged before apply, so a field that lacks both reports level, and its row can leave
  // apply out.
  const Case global[] = {
      {R"({"id": "f", "type": "string", "label": "L", "remember": true, "level": "basic", "apply": "live"})",
       G + ": remember belongs to project settings"},
      {R"({"id": "f", "type": "string", "label": "L", "remember": null})", G + ": remember belongs to project settings"},
      {R"({"id": "f", "type": "string", "label": "L", "apply": "live"})",
       G + " must declare level as one of ['advanced', 'basic'], got None"},
      {R"({"id": "f", "type": "string", "label": "L", "level": "expert"})",
       G + " must declare level as one of ['advanced', 'basic'], got 'expert'"},
      {R"({"id": "f", "type": "string", "label": "L", "level": "basic", "apply": ["live"]})",
       G + " must declare apply as one of ['live', 'next_run', 'restart'], got ['live']"},
  };
  for (const auto& c : global) EXPECT_EQ(field_refusal(c.input, "global_settings"), c.expected) << c.input;
}

TEST(ManifestFields, ReadValues) {
  // Two fields in one string: the second has to exist because the first one's visible_when names
  // it. The values are a mix of right and wrong types, to tell apart what is refused and what is
  // silently dropped.
  const auto f = field_of(R"({"id": " proxy ", "type": "string", "label": " L ", "help": 5, "options": [1, 2],
      "subjects": [], "modes": "any", "min": true, "max": 5, "pattern": 7, "computed": null, "level": "expert",
      "default": "abc", "deny_label": 3, "allow_label": "", "link": "https://x", "remember": false,
      "visible_when": {"field": " other ", "equals": null, "note": "x"}},
      {"id": "other", "type": "secret", "label": "O", "options": "x", "min": 10, "max": 1, "help": ""})");
  EXPECT_EQ(f.id, "proxy");
  EXPECT_EQ(f.label, "L");
  EXPECT_FALSE(f.help);
  // Only choice and multi fields need objects with a "value" as options. On a string field a list
  // is stored as it stands, here two bare numbers.
  EXPECT_EQ(f.options, (std::vector<Json>{1, 2}));
  EXPECT_TRUE(f.subjects.empty() && f.modes.empty());
  // A boolean does not count as a number, so "min": true leaves the bound unset, while the integer
  // 5 is stored as the floating value 5.0.
  EXPECT_FALSE(f.min);
  EXPECT_EQ(f.max, 5.0);
  // Values of a wrong type are dropped here and do not cause a refusal. "level": "expert" would be
  // refused in global settings, but in this basket it is left unread.
  EXPECT_FALSE(f.pattern || f.computed || f.level || f.apply || f.wizard || f.measures || f.deny_label);
  EXPECT_EQ(f.allow_label, "");
  EXPECT_EQ(f.default_, "abc");
  EXPECT_EQ(f.link, "https://x");
  EXPECT_FALSE(f.remember);
  ASSERT_TRUE(f.visible_when);
  EXPECT_EQ(f.visible_when->field, "other");
  // Null is a proper value to compare with. The "equals" key has to be present, but what it holds
  // is free, and the extra "note" is ignored.
  EXPECT_TRUE(f.visible_when->equals.is_null());

  const auto sections = ks_sdk::parse_sections(read_json(one_field(
      R"({"id": "a", "type": "string", "label": "A"}, {"id": "b", "type": "secret", "label": "B", "options": "x",
          "min": 10, "max": 1, "help": "", "pattern": "^\\d+$"})")));
  const auto& b = sections[0].fields[1];
  EXPECT_TRUE(b.is_secret());
  EXPECT_TRUE(b.options.empty());
  // The bounds are kept as declared even though 10 is above 1; the parser does not compare them
  // with each other.
  EXPECT_EQ(b.min, 10.0);
  EXPECT_EQ(b.max, 1.0);
  EXPECT_EQ(b.help, "");
  EXPECT_TRUE(sections[0].fields[0].remember);

  const auto g = ks_sdk::parse_sections(
      read_json(one_field(R"({"id": "g", "type": "boolean", "label": "G", "level": "advanced", "apply": "next_run"})")),
      "w", "global_settings");
  EXPECT_EQ(g[0].fields[0].level, ks_sdk::SettingLevel::ADVANCED);
  EXPECT_EQ(g[0].fields[0].apply, ks_sdk::SettingApply::NEXT_RUN);
  // An option has to carry the key "value", but null is allowed as its content, so presence is
  // checked and not truth.
  EXPECT_EQ(field_refusal(R"({"id": "f", "type": "choice", "label": "L", "options": [{"value": null}]})"), "<accepted>");
}

TEST(ManifestFields, PatternsAreStoredAsWrittenAndNeverCompiled) {
  // The first pattern does not compile at all, and still the manifest is accepted and gives the
  // text back unchanged. Compiling is the work of FieldPattern, so a bad pattern shows up there
  // and not while loading.
  for (const char* pattern : {"([", R"((?a)^\w+$)", R"((?u)abc)", R"(\N{EM DASH})", R"(a{,3})", R"(\p{L})"}) {
    // Writing the pattern through write_json adds the quotes and doubles the backslashes, so \w
    // survives as text. Pasted in directly, it would be an invalid JSON escape.
    const std::string field = std::string(R"({"id": "f", "type": "string", "label": "L", "pattern": )") +
                              ks_sdk::write_json(Json(std::string(pattern))) + "}";
    EXPECT_EQ(field_of(field).pattern, std::string(pattern)) << pattern;
  }
}

TEST(ManifestFields, TrimmingRemovesExactlyPythonsWhiteSpace) {
  // U+3000, U+00A0, U+0085 and U+2028 are white space; U+200B is not.
  const auto f = field_of("{\"id\": \"\u3000f\u00a0\", \"type\": \"string\", \"label\": \"\u0085\u2028L\u200b\\t\"}");
  EXPECT_EQ(f.id, "f");
  // Trimming works inwards from both ends and stops at the first character that is not white
  // space. The tab at the very end goes, but U+200B stops the search and stays in the label.
  EXPECT_EQ(f.label, "L\u200b");
  // The whole label is white space, so nothing is left after trimming. U+001C is white space for
  // Python's strip() but lacks Unicode's White_Space property, so a table built from that property
  // alone would miss it.
  EXPECT_EQ(field_refusal("{\"id\": \"f\", \"type\": \"string\", \"label\": \"\u2000\u200a\u205f\\u001c\"}"),
            "w: settings_schema field 'f' needs a non-empty label");
}

TEST(ManifestFields, PatternsMatchWholeValuesUnderLimits) {
  const auto digits = ks_sdk::FieldPattern::compile(R"(\d+)");
  EXPECT_TRUE(digits->full_match("123"));
  EXPECT_TRUE(digits->full_match("\xd9\xa3"));  // ARABIC-INDIC DIGIT THREE: \d is Unicode-aware
  EXPECT_FALSE(digits->full_match("12a"));
  // The match has to reach the very end of the value: the line break is left over after \d+, so
  // the value is refused even though its first line fits.
  EXPECT_FALSE(digits->full_match("123\n"));
  const auto named = ks_sdk::FieldPattern::compile(R"((?P<a>x)(?P=a)\u00e9)");
  EXPECT_TRUE(named->full_match("xx\xc3\xa9"));
  // Catastrophic backtracking ends at the match limit instead of holding the thread.
  const auto hostile = ks_sdk::FieldPattern::compile("(a+)+$");
  // A run of 40 letters can be split into groups in 2^39 ways, and the final b makes all of them
  // fail, so trying each would take far too long. Running into the limit counts as no match and
  // does not throw.
  EXPECT_FALSE(hostile->full_match(std::string(40, 'a') + "b"));
  // An invalid pattern throws while it is compiled and never yields a matcher, so callers that
  // take patterns from a manifest have to expect this exception.
  EXPECT_THROW(ks_sdk::FieldPattern::compile("(["), std::invalid_argument);
  // Read as Python's re reads it: ASCII classes, a named character, {,n}.
  EXPECT_FALSE(ks_sdk::FieldPattern::compile(R"((?a)^\w+$)")->full_match("\xc3\xa9"));
  // In Python {,2} means zero to two repeats, while some other dialects read it as plain text. The
  // input is two em dashes of three UTF-8 bytes each, so it fits exactly.
  EXPECT_TRUE(ks_sdk::FieldPattern::compile(R"(\N{EM DASH}{,2})")->full_match("\xe2\x80\x94\xe2\x80\x94"));
}

// ---- rules vocabulary -----------------------------------------------------------------------

std::string rules_field(std::string_view subjects, std::string_view extra = "") {
  // Builds a rules field around the given subjects. The extra text is pasted in right behind them,
  // so it has to bring its own leading comma, as in , "modes": [].
  return std::string(R"({"id": "f", "type": "rules", "label": "L", "subjects": )") + std::string(subjects) +
         std::string(extra) + "}";
}

TEST(ManifestRules, Refusals) {
  const std::string P = "w: settings_schema field 'f'";
  // Null subjects count as absent and give "needs subjects", while an empty list has its own
  // message. Leaving out "value" means text, but an explicit null is an unknown kind. The message
  // on operators names only the unknown ones: of eq, like, EQ and 3 it lists the last three. In
  // the final row both kind and operator are wrong, and the kind is reported.
  const Case cases[] = {
      {R"(null)", P + " of type rules needs subjects"},
      {R"([])", P + ": subjects must be a non-empty list"},
      {R"({})", P + ": subjects must be a non-empty list"},
      {R"(["x"])", P + ": each subject must be an object"},
      {R"([{"id": "  ", "ops": ["eq"]}])", P + ": a subject with no id"},
      {R"([{"id": 7, "ops": ["eq"]}])", P + ": a subject with no id"},
      {R"([{"id": "s", "ops": ["eq"]}, {"id": " s", "ops": ["eq"]}])", P + ": subject 's' declared twice"},
      {R"([{"id": "s", "value": null, "ops": ["eq"]}])", P + ": subject 's' has unknown value kind None"},
      {R"([{"id": "s", "value": "Text", "ops": ["eq"]}])", P + ": subject 's' has unknown value kind 'Text'"},
      {R"([{"id": "s"}])", P + ": subject 's' offers no operators"},
      {R"([{"id": "s", "ops": []}])", P + ": subject 's' offers no operators"},
      {R"([{"id": "s", "ops": "eq"}])", P + ": subject 's' offers no operators"},
      {R"([{"id": "s", "ops": ["eq", "like", "EQ", 3]}])", P + ": subject 's' names operators nothing can draw: like, EQ, 3"},
      {R"([{"id": "s", "value": "choice", "ops": ["eq"]}])", P + ": subject 's' picks from a list and offers none"},
      {R"([{"id": "s", "value": "choice", "ops": ["eq"], "options": []}])", P + ": subject 's' picks from a list and offers none"},
      {R"([{"id": "s", "value": "choice", "ops": ["eq"], "options": {"value": "a"}}])",
       P + ": subject 's' picks from a list and offers none"},
      {R"([{"id": "s", "ops": ["eq"], "parts": {}}])", P + ": parts of 's' must be a list"},
      {R"([{"id": "s", "ops": ["eq"], "parts": false}])", P + ": parts of 's' must be a list"},
      {R"([{"id": "s", "ops": ["eq"], "parts": [{"label": "x"}]}])", P + ": a part of 's' with no id"},
      {R"([{"id": "s", "ops": ["eq"], "parts": ["x"]}])", P + ": a part of 's' with no id"},
      {R"([{"id": "s", "value": "bad", "ops": ["like"]}])", P + ": subject 's' has unknown value kind 'bad'"},
  };
  for (const auto& c : cases) EXPECT_EQ(field_refusal(rules_field(c.input)), c.expected) << c.input;

  const std::string ok = R"([{"id": "s", "ops": ["eq"]}])";
  const Case modes[] = {
      {R"(, "modes": [])", P + ": modes must be a non-empty list"},
      {R"(, "modes": "only_listed")", P + ": modes must be a non-empty list"},
      {R"(, "modes": ["only_listed", "none", 3])", P + ": unknown modes none, 3"},
  };
  // Like the operators, unknown modes are gathered into one message: "only_listed" is left out of
  // it, and "none" and 3 are both named.
  for (const auto& c : modes) EXPECT_EQ(field_refusal(rules_field(ok, c.input)), c.expected) << c.input;
  // Subjects are judged before modes.
  EXPECT_EQ(field_refusal(rules_field("[]", R"(, "modes": [])")), P + ": subjects must be a non-empty list");
}

TEST(ManifestRules, ReadValues) {
  // Exercises what the parser tolerates inside a subject: a label that is no string, a repeated
  // operator, an option that is no object, and two parts that have the same id once trimmed.
  const auto f = field_of(rules_field(R"([
      {"id": " url ", "label": 5, "ops": ["eq", "eq", "gt"], "options": [{"value": "a"}, "b", {"label": "x"}],
       "parts": [{"id": " segment ", "named": "no"}, {"id": "segment", "named": 0, "label": ""}]},
      {"id": "kind", "value": "choice", "ops": ["present"], "options": [{"value": "a"}]}])"));
  ASSERT_EQ(f.subjects.size(), 2u);
  const auto& url = f.subjects[0];
  EXPECT_EQ(url.id, "url");
  EXPECT_FALSE(url.label);
  EXPECT_EQ(url.value, "text");
  EXPECT_EQ(url.ops, (std::vector<std::string>{"eq", "eq", "gt"}));
  // The bare "b" is dropped because it is no object, while {"label": "x"} stays although it has no
  // "value". This is looser than the options of a choice field, where both would be refused.
  EXPECT_EQ(url.options, (std::vector<Json>{read_json(R"({"value": "a"})"), read_json(R"({"label": "x"})")}));
  ASSERT_EQ(url.parts.size(), 2u);
  // "named" is read by Python's notion of truth and not as a strict boolean, so the text "no"
  // gives true because it is not empty, and 0 gives false.
  EXPECT_EQ(url.parts[0], (ks_sdk::RulePart{"segment", std::nullopt, true}));
  EXPECT_EQ(url.parts[1], (ks_sdk::RulePart{"segment", "", false}));
  // A field that declares no modes gets both. A declared list replaces the default and keeps its
  // own order, as the next check shows.
  EXPECT_EQ(f.modes, (std::vector<std::string>{"all_but_listed", "only_listed"}));
  EXPECT_EQ(field_of(rules_field(R"([{"id": "s", "ops": ["eq"]}])", R"(, "modes": ["only_listed", "all_but_listed"])"))
                .modes,
            (std::vector<std::string>{"only_listed", "all_but_listed"}));
  // Each of these is true by Python's rules; even [0] is, because a list counts by its length and
  // not by what it holds.
  for (const char* named : {"true", "1", "\"no\"", "[0]"})
    EXPECT_TRUE(field_of(rules_field(std::string(R"([{"id": "s", "ops": ["eq"], "parts": [{"id": "p", "named": )") +
                                     named + "}]}]"))
                    .subjects[0]
                    .parts[0]
                    .named)
        << named;
}

// ---- measures, worth and wizard ticks --------------------------------------------------------

TEST(ManifestMeasures, Refusals) {
  const std::string P = "w: settings_schema field 'f'";
  // The message lists the metrics in alphabetical order, so adding one changes this text and with
  // it all rows that use it.
  const std::string metrics =
      "file.count, file.size, picture.height, picture.width, video.duration, video.height, video.resolution, video.width";
  // The metric's name is checked before the field's type: "nope" on a string field is reported as
  // unknown, and file.size on the same type as unable to measure. Both come before label and
  // wizard, so these rows need no label. A worth has to be a number of zero or more, with true and
  // null refused, and is allowed only on a field that measures something.
  const Case cases[] = {
      {R"({"id": "f", "type": "integer", "measures": "video.heigth"})",
       P + " measures 'video.heigth', which is not a metric; expected one of " + metrics},
      {R"({"id": "f", "type": "integer", "measures": ""})", P + " measures '', which is not a metric; expected one of " + metrics},
      {R"({"id": "f", "type": "integer", "measures": 5})", P + " measures 5, which is not a metric; expected one of " + metrics},
      {R"({"id": "f", "type": "string", "measures": "nope"})", P + " measures 'nope', which is not a metric; expected one of " + metrics},
      {R"({"id": "f", "type": "string", "measures": "file.size"})", P + " is of type string and cannot measure anything"},
      {R"({"id": "f", "type": "boolean", "measures": "video.duration"})", P + " is of type boolean and cannot measure anything"},
      {R"({"id": "f", "type": "integer", "measures": "file.size", "options": [{"value": 1, "worth": -1}]})",
       P + ": option 1 has a negative worth"},
      {R"({"id": "f", "type": "integer", "measures": "file.size", "options": [{"value": "a", "worth": true}]})",
       P + ": option 'a' has a non-numeric worth"},
      {R"({"id": "f", "type": "integer", "measures": "file.size", "options": [{"worth": "5"}]})",
       P + ": option None has a non-numeric worth"},
      {R"({"id": "f", "type": "integer", "measures": "file.size", "options": [{"value": 1, "worth": null}]})",
       P + ": option 1 has a non-numeric worth"},
      {R"({"id": "f", "type": "string", "options": [{"value": 1, "worth": 1}]})",
       P + " has an option with worth but the field measures nothing"},
      {R"({"id": "f", "type": "choice", "options": [{"value": 1}, {"value": 2, "worth": 1}]})",
       P + " has an option with worth but the field measures nothing"},
      {R"({"id": "f", "type": "string", "label": "L", "wizard": false})", P + ": wizard must be an object"},
      {R"({"id": "f", "type": "string", "label": "L", "wizard": []})", P + ": wizard must be an object"},
      {R"({"id": "f", "type": "string", "label": "L", "wizard": {"label": "T"}})", P + ": wizard needs a 'means'"},
      {R"({"id": "f", "type": "string", "label": "L", "wizard": {"means": 1}})", P + ": wizard needs a non-empty label"},
      {R"({"id": "f", "type": "choice", "label": "L", "options": [{"value": "low"}, {"value": "high"}],
          "wizard": {"label": "T", "means": "medium"}})",
       P + ": wizard means 'medium', which is not one of its options"},
      {R"({"id": "f", "type": "multi", "label": "L", "options": [{"value": "a"}], "wizard": {"label": "T", "means": ["a"]}})",
       P + ": wizard means ['a'], which is not one of its options"},
      {R"({"id": "f", "type": "string", "measures": "x", "wizard": 5})", P + " measures 'x', which is not a metric; expected one of " + metrics},
  };
  for (const auto& c : cases) EXPECT_EQ(field_refusal(c.input), c.expected) << c.input;

  const std::string G = "w: global_settings field 'f'";
  // The wizard is refused here without a look at its contents: false and {} would be malformed in
  // project settings as well, yet they get the same message as the well-formed one.
  for (const char* wizard : {"false", "{}", R"({"label": "T", "means": 1})"})
    EXPECT_EQ(field_refusal(std::string(R"({"id": "f", "type": "string", "label": "L", "level": "basic",
                                            "apply": "live", "wizard": )") + wizard + "}",
                            "global_settings"),
              G + " cannot ask for the wizard")
        << wizard;
}

TEST(ManifestMeasures, ReadValues) {
  // A worth of 0 is allowed, an option may go without one, and the bare 7 causes no refusal on an
  // integer field.
  const auto f = field_of(R"({"id": "f", "type": "integer", "label": "L", "measures": "file.size",
      "options": [{"value": 1, "worth": 0}, {"value": 2, "worth": 1048576}, {"value": 3, "worth": 2.5}, {"value": 4}, 7]})");
  EXPECT_EQ(f.measures, "file.size");
  EXPECT_EQ(f.options[2]["worth"], 2.5);
  EXPECT_FALSE(field_of(R"({"id": "f", "type": "string", "label": "L", "measures": null})").measures);

  const auto c = field_of(R"({"id": "f", "type": "choice", "label": "L", "options": [{"value": "low"}, {"value": 2}],
      "wizard": {"label": " T ", "help": 7, "means": 2.0}})");
  ASSERT_TRUE(c.wizard);
  EXPECT_EQ(c.wizard->label, "T");
  EXPECT_FALSE(c.wizard->help);
  // The option is written as 2 and "means" as 2.0. They match because JSON numbers are compared by
  // value, so the tick is accepted.
  EXPECT_EQ(c.wizard->means, 2.0);
  // Null is allowed as the meaning of a tick as long as the key is there; a wizard without "means"
  // is refused. This field has no options, so there is no list the value has to be found in.
  const auto b = field_of(R"({"id": "f", "type": "consent", "label": "L", "wizard": {"label": "T", "help": "", "means": null}})");
  ASSERT_TRUE(b.wizard);
  EXPECT_EQ(b.wizard->help, "");
  EXPECT_TRUE(b.wizard->means.is_null());
  EXPECT_FALSE(field_of(R"({"id": "f", "type": "string", "label": "L", "wizard": null})").wizard);
  // A null wizard counts as no wizard, so even the basket that forbids wizards accepts it.
  EXPECT_EQ(field_refusal(R"({"id": "f", "type": "string", "label": "L", "level": "basic", "apply": "live",
                              "wizard": null})",
                          "global_settings"),
            "<accepted>");
}

}  // namespace

namespace {

// Every place of a document, as a path of object keys and array indices.
void places(const Json& value, std::vector<Json::json_pointer>& out, const Json::json_pointer& here = Json::json_pointer()) {
  // Adds the place itself before its children, starting from the empty pointer for the whole
  // document. For {"a": [1]} the result is the root, /a and /a/0. Building pointers with the /
  // operator escapes special characters, so a key that contains a slash stays a single step.
  out.push_back(here);
  if (value.is_object())
    for (const auto& [key, item] : value.items()) places(item, out, here / key);
  else if (value.is_array())
    for (std::size_t i = 0; i < value.size(); ++i) places(value[i], out, here / i);
}

TEST(ManifestRobustness, AnyValueAnywhereEndsInAManifestOrAManifestError) {
  std::ifstream file(fs::path(KS_FIXTURES_DIR) / "manifest" / "gallery" / "plugin.json");
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const Json original = read_json(text);
  // The unchanged document has to pass first. Otherwise the refusals counted below could all stem
  // from one old fault and say nothing about the changes.
  ASSERT_NO_THROW(ks_sdk::parse_manifest(original, "/plugins/gallery"));
  // One or more values of each JSON kind, with edge cases among them: 2^64 - 1, a huge float,
  // blank text and an unfinished pattern. A parser that reads a value without checking its kind
  // should trip over at least one.
  const Json strange[] = {
      nullptr, true, false, 0, -1, 1.5, 1e300, 18446744073709551615ull, "", " ", "x", "([",
      Json::array(), Json::array({1, "a", nullptr}), Json::object(), read_json(R"({"value": {"a": [1]}})"),
  };
  std::vector<Json::json_pointer> all;
  places(original, all);
  std::size_t refused = 0;
  for (const auto& place : all) {
    for (const Json& value : strange) {
      // A fresh copy for each value, so exactly one place differs from the valid document and
      // earlier changes do not pile up.
      Json changed = original;
      // The empty pointer names the document itself, which is replaced whole. The other pointers
      // were collected from this same document, so they lead to places that exist in the copy.
      if (place.empty())
        changed = value;
      else
        changed[place] = value;
      // Nothing but ManifestError is caught. A type error from the JSON library or an out-of-range
      // access would escape, and the test would fail, which is the point of the exercise.
      try {
        ks_sdk::parse_manifest(changed, "/plugins/gallery");
      } catch (const ManifestError& error) {
        ++refused;
        EXPECT_TRUE(std::string(error.what()).starts_with(W + ": ")) << error.what();
      }
    }
  }
  // Keeps the loop from passing emptily if the parser began to accept everything. With 16 values
  // for each place, a document of 50 places means 800 parses, of which more than 50 have to be
  // refused.
  EXPECT_GT(refused, all.size());
}

}  // namespace
