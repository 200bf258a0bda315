/*
 * Checks which signed catalogue envelopes open_index takes and the exact words with which it
 * refuses the others. The helpers build from the inside out: an entry goes into an index text,
 * which is signed and wrapped in an envelope, and refusal_of turns the outcome into a string that
 * tables of cases can compare. One shared key signs and is trusted, so a case fails on its
 * signature just where it means to. Many cases break a later rule as well or leave later members
 * out, which pins the order of the checks.
 */
#include "ks_core/catalog/index.hpp"

#include <gtest/gtest.h>

#include "support/test_keys.hpp"

namespace {

using namespace ks_core::catalog;
using ks_core::signature::load_public_key;
using ks_core::signature::RsaPublicKey;
using ks_test::TestKey;

// The static keeps one key for the whole run. A second call to TestKey::rsa gives a different key,
// as the envelope tests use for an untrusted signer, so signing and trusting have to go through
// this same object.
const TestKey& signer() {
  static const TestKey key = TestKey::rsa(2048);
  return key;
}

std::vector<RsaPublicKey> trusted() { return {load_public_key(signer().pem())}; }

// An entry that passes every check, from which the refusal cases change one member at a time. The
// "extra" member belongs to no rule; it is there to show that door() hands unknown members back
// unchanged.
Json good_entry() {
  return Json::parse(R"({"plugin": "gallery", "entry": "7", "version": 2, "level": "ours", "author": "ann",
    "requires": "6.1.0", "id": "gallery", "extra": [1.5, {"k": null}],
    "files": {"gallery.json": ")" + std::string(64, 'a') + R"(", "notes.txt": ")" + std::string(64, 'b') + R"("}})");
}

std::string index_text(const Json& entries, std::int64_t number = 3) {
  Json index = Json::object();
  index["format"] = 1;
  index["number"] = number;
  index["published"] = "2026-12-01";
  index["entries"] = entries;
  return index.dump();
}

// Gives the refusal's message, or "taken" when the envelope opens. Exceptions other than
// IndexRefused pass through and fail the test, so a parser error that leaks out is not mistaken
// for a refusal.
std::string refusal_of(std::string_view envelope, const std::vector<RsaPublicKey>& keys = trusted()) {
  try {
    open_index(envelope, keys);
  } catch (const IndexRefused& error) {
    return error.what();
  }
  return "taken";
}

// The entry under test comes second, which is why the messages say entries[1]. The good entry
// before it also means that an otherwise valid entry needs another plugin or number, or it is
// refused as a duplicate.
std::string entry_refusal(const Json& entry) {
  return refusal_of(ks_test::envelope(index_text(Json::array({good_entry(), entry})), signer()));
}

TEST(CatalogIndex, TakesAWellSignedIndexWithItsEntries) {
  const Index index = open_index(ks_test::envelope(index_text(Json::array({good_entry()})), signer()), trusted());
  EXPECT_EQ(index.number, 3);
  EXPECT_EQ(index.published, "2026-12-01");
  ASSERT_EQ(index.entries.size(), 1u);
  const Entry& entry = index.entries[0];
  EXPECT_EQ(entry.key(), std::make_pair(std::string("gallery"), std::string("7")));
  EXPECT_EQ(entry.version, 2);
  EXPECT_EQ(entry.author, "ann");
  EXPECT_EQ(entry.files.front().first, "gallery.json");
  Json door = good_entry();
  door.erase("files");
  // The door is the entry as it was published, less its files.
  EXPECT_EQ(entry.door(), door);
  // find returns a pointer into index.entries, not to a copy, and compares numbers as text, so
  // "07" does not find "7".
  EXPECT_EQ(index.find("gallery", "7"), &index.entries[0]);
  EXPECT_EQ(index.find("gallery", "07"), nullptr);
  EXPECT_TRUE(index.of("other").empty());
  EXPECT_EQ(index.plugins(), std::set<std::string>{"gallery"});
}

TEST(CatalogIndex, RefusesAnEntryAtItsFirstBrokenRule) {
  const auto with = [](const char* name, Json value) {
    Json entry = good_entry();
    // A discarded value is the signal to remove the member. Null could not serve, since it is a
    // value an entry can really carry, as author may.
    if (value.is_discarded())
      entry.erase(name);
    else
      entry[name] = std::move(value);
    return entry;
  };
  const Json gone = Json(Json::value_t::discarded);
  const std::string hex(64, 'c');
  // Values in the messages are written the Python way: True, None, text in single quotes.
  // 18446744073709551615 is 2^64 - 1, too large for a signed 64-bit number, and is refused with
  // its digits intact rather than wrapped to -1. For {"a:b": "BAD"} both name and hash are wrong,
  // and the name is reported. The last case is the good entry again, caught as a repeat of
  // entries[0].
  const struct {
    Json entry;
    std::string message;
  } cases[] = {
      {Json("text"), "entries[1]: an object"},
      {with("plugin", "Gallery"), "entries[1].plugin: not a plugin id: 'Gallery'"},
      {with("plugin", "my--plugin"), "entries[1].plugin: not a plugin id: 'my--plugin'"},
      {with("entry", 7), "entries[1].entry: text"},
      {with("entry", ""), "entries[1].entry: text"},
      {with("entry", "07"), "entries[1].entry: a number as text, not '07'"},
      {with("entry", " 7"), "entries[1].entry: a number as text, not ' 7'"},
      {with("version", true), "entries[1].version: a whole number from 1, not True"},
      {with("version", 0), "entries[1].version: a whole number from 1, not 0"},
      {with("version", 2.5), "entries[1].version: a whole number from 1, not 2.5"},
      {with("version", "3"), "entries[1].version: a whole number from 1, not '3'"},
      {with("version", gone), "entries[1].version: a whole number from 1, not None"},
      {with("version", Json(18446744073709551615ull)),
       "entries[1].version: a whole number from 1, not 18446744073709551615"},
      {with("level", "Ours"), "entries[1].level: community or ours, not 'Ours'"},
      {with("author", 5), "entries[1].author: a nickname or null"},
      {with("requires", "6.1"), "entries[1].requires: a program version, not '6.1'"},
      {with("requires", "v6.1.0"), "entries[1].requires: a program version, not 'v6.1.0'"},
      {with("id", ""), "entries[1].id: text"},
      {with("files", Json::array()), "entries[1].files: an object"},
      {with("files", Json::object()), "entries[1].files: an entry without files"},
      {with("files", Json{{"gallery.json", hex}, {"../x", hex}}), "entries[1].files: '../x' is not a plain file name"},
      {with("files", Json{{"a:b", "BAD"}}), "entries[1].files: 'a:b' is not a plain file name"},
      {with("files", Json{{"gallery.json", std::string(64, 'A')}}), "entries[1].files[gallery.json]: a sha256 in hex"},
      {with("files", Json{{"gallery.json", hex.substr(1)}}), "entries[1].files[gallery.json]: a sha256 in hex"},
      {with("files", Json{{"other.json", hex}}), "entries[1].files: no gallery.json, the recipe itself"},
      {with("files", Json{{"gallery.json", hex}, {"entry.json", hex}}),
       "entries[1].files: entry.json is the core's own file beside the recipe"},
      {good_entry(), "entry 7 of gallery is listed twice"},
  };
  for (const auto& c : cases) EXPECT_EQ(entry_refusal(c.entry), c.message) << c.entry.dump();
  for (const char* taken : {"6.1.0-beta.1", "6.1.0+build.5"}) {
    Json entry = with("requires", taken);
    // Moves the entry off number 7, which the good entry already holds; otherwise the duplicate
    // rule would refuse it whatever its version.
    entry["entry"] = "8";
    EXPECT_EQ(entry_refusal(entry), "taken") << taken;
  }
}

TEST(CatalogIndex, RefusesAnEnvelopeAtItsFirstBrokenRule) {
  const std::string payload = index_text(Json::array());
  const std::string p64 = ks_test::base64(payload);
  // The signature covers the payload's own bytes, not their base64 form.
  const std::string s64 = ks_test::base64(signer().sign(payload));
  // Builds the envelope as raw text, because a Json object could not hold a repeated key or a
  // syntax fault.
  const auto env = [&](const std::string& members) { return "{" + members + "}"; };
  const std::string good_members = "\"payload\": \"" + p64 + "\", \"signature\": \"" + s64 + "\"";
  const TestKey other = TestKey::rsa(2048);
  // Signs whatever text it is given, so a faulty index gets past the signature check and is
  // refused for its content.
  const auto signed_payload = [&](const std::string& text) { return ks_test::envelope(text, signer()); };
  const struct {
    std::string envelope;
    std::string message;
  } cases[] = {
      {"[1]", "the envelope: an object"},
      {env("\"format\": true, " + good_members), "the envelope: format True, this build reads 1"},
      {env(good_members), "the envelope: format None, this build reads 1"},
      {env("\"format\": \"1\", " + good_members), "the envelope: format '1', this build reads 1"},
      {env("\"format\": 1, \"payload\": 5"), "payload: base64 text"},
      {env("\"format\": 1, \"payload\": \"" + p64.substr(0, 10) + "\\n" + p64.substr(10) + "\""), "payload: not base64"},
      {env("\"format\": 1, \"payload\": \"" + p64 + "\""), "signature: base64 text"},
      {env("\"format\": 1, \"payload\": \"\", \"signature\": \"\""), "no key this build trusts signed it"},
      {ks_test::envelope(payload, other), "no key this build trusts signed it"},
      {signed_payload("not json"), "the index: not JSON: "},
      {signed_payload("[]"), "the index: an object"},
      {signed_payload(R"({"format": 2})"), "the index: format 2, this build reads 1"},
      {signed_payload(R"({"format": 1.0, "number": true})"), "number: a whole number from 1, not True"},
      {signed_payload(R"({"format": 1, "number": 1.0})"), "number: a whole number from 1, not 1.0"},
      {signed_payload(R"({"format": 1, "number": "1"})"), "number: a whole number from 1, not '1'"},
      {signed_payload(R"({"format": 1, "number": 0})"), "number: a whole number from 1, not 0"},
      {signed_payload(R"({"format": 1})"), "number: a whole number from 1, not None"},
      {signed_payload(R"({"format": 1, "number": 1})"), "published: the time of publication, as text"},
      {signed_payload(R"({"format": 1, "number": 1, "published": ""})"), "entries: a list"},
      {signed_payload(R"({"format": 1, "number": 1, "published": "", "entries": {}})"), "entries: a list"},
      {"", "the envelope: not JSON: "},
      // Words and keys two readers could take two ways are refused by name.
      {signed_payload(R"({"format": 1, "entries": [{"data": [NaN]}]})"), "the index: NaN is not JSON"},
      {signed_payload(R"({"format": 1, "x": Infinity})"), "the index: Infinity is not JSON"},
      {signed_payload(R"({"format": 1, "x": -Infinity})"), "the index: -Infinity is not JSON"},
      {signed_payload(R"({"format": 1, "x": nan})"), "the index: not JSON: "},
      {signed_payload(R"({"format": 1, "x": {"a": 1, "\u0061": 2}})"), "the index: the key 'a' twice"},
      {env("\"format\": 1, \"payload\": \"\", \"payload\": \"\""), "the envelope: the key 'payload' twice"},
      // Other faults say where, in lines, columns and characters.
      {"{\n  \"format\": 1,\n  x}", "the envelope: not JSON: expected a member name at line 3, column 3 (character 19)"},
      {"{\"\u00e9\u00e9\": 1 2}", "the envelope: not JSON: expected ',' or '}' at line 1, column 10 (character 9)"},
      // Bytes that are not UTF-8 anywhere come before any other fault.
      {"{\"a\" 1, \"b\": \"\xff\"}", "the envelope: not JSON: the byte 0xff at offset 14 is not UTF-8"},
      {"\xef\xbb\xbf" + env("\"format\": 1, " + good_members), "the envelope: not JSON: "},
  };
  for (const auto& c : cases) {
    const std::string got = refusal_of(c.envelope);
    // An expected message ending in ": " is a prefix, leaving the parser's own wording after it
    // open; the others have to match in full.
    if (c.message.ends_with(": "))
      EXPECT_TRUE(got.starts_with(c.message)) << got;
    else
      EXPECT_EQ(got, c.message) << c.envelope;
  }
  // A wrong format is refused for its format even when no key is trusted.
  EXPECT_EQ(refusal_of(env("\"format\": 2"), {}), "the envelope: format 2, this build reads 1");
  // A valid signature counts for nothing when the list of trusted keys is empty.
  EXPECT_EQ(refusal_of(ks_test::envelope(payload, signer()), {}), "no key this build trusts signed it");
  // The signing key stands second here, so a first key that does not match must not end the
  // search. The index has no entries and is still taken.
  EXPECT_EQ(refusal_of(ks_test::envelope(payload, signer()), {load_public_key(other.pem()), trusted()[0]}), "taken");
}

TEST(CatalogIndex, TheSizeCapCountsTheBytesAsTheyCame) {
  std::string envelope = ks_test::envelope(index_text(Json::array()), signer());
  // Trailing blanks are legal JSON whitespace outside the signed payload, so they add size without
  // disturbing the signature. The envelope must start out shorter than MAX_ENVELOPE, or the
  // unsigned subtraction would wrap.
  envelope.append(MAX_ENVELOPE - envelope.size(), ' ');
  EXPECT_EQ(refusal_of(envelope), "taken");
  // One blank past the limit, 1048576 + 1 bytes, is enough for a refusal: the cap itself is still
  // allowed, and whitespace counts towards it.
  envelope += ' ';
  EXPECT_EQ(refusal_of(envelope), "1048577 bytes, over the 1048576 the catalogue may be");
}

}  // namespace
