/*
 * Turns an envelope's bytes into an Index, or throws IndexRefused at the first rule broken.
 * open_index drives it: the size limit, the outer JSON, the base64 payload and signature, the
 * keys, then the payload as JSON and its entries one by one through entry_of. Helpers such as
 * object_of and text_of return a checked value or throw through refuse, naming a place like
 * entries[2].version, so the code after a call can rely on what it got. No input is remembered
 * between calls, and an index is returned whole or not at all.
 */
#include "ks_core/catalog/index.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "ks_core/base64.hpp"
#include "ks_sdk/manifest.hpp"
#include "ks_sdk/pytext.hpp"
#include "ks_sdk/semver.hpp"

namespace ks_core::catalog {
namespace {

using ks_sdk::pytext::repr;

[[noreturn]] void refuse(const std::string& message) { throw IndexRefused(message); }

// A missing member reads as null, so callers test one value for both cases. The reference points
// into `object` or at the shared null, so `object` must outlive it.
const Json& member(const Json& object, const std::string& name) {
  static const Json none;
  const auto it = object.find(name);
  return it == object.end() ? none : *it;
}

// Where a byte offset of valid UTF-8 text stands, as a person reads it:
// line and column from 1, the character offset from 0.
std::string place_of(std::string_view text, std::size_t byte_offset) {
  byte_offset = std::min(byte_offset, text.size());
  std::size_t line = 1, column = 1, characters = 0;
  for (std::size_t i = 0; i < byte_offset; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) == 0x80) continue;
    ++characters;
    if (byte == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column) + " (character " +
         std::to_string(characters) + ")";
}

// One layer of the catalogue read as strict JSON. Two readers could take a
// repeated key or a NaN word two ways, so each is refused by name; other
// faults say what was expected and where. The whole text is checked as
// UTF-8 first, so such a fault anywhere comes before any other.
Json strict(std::string_view data, const std::string& what) {
  for (std::size_t i = 0; i < data.size();) {
    char32_t code_point = 0;
    const std::size_t length = ks_sdk::pytext::utf8_sequence(data, i, code_point);
    if (length == 0) {
      char byte[8];
      std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(data[i]));
      refuse(what + ": not JSON: the byte " + byte + " at offset " + std::to_string(i) + " is not UTF-8");
    }
    i += length;
  }
  try {
    return ks_sdk::read_json(data);
  } catch (const ks_sdk::JsonError& error) {
    const std::string_view message = error.what();
    // A repeated key is known only by how the parser's message begins. Were that wording to
    // change, the text would still be refused, through the general message at the end.
    constexpr std::string_view repeated = "duplicate key: ";
    if (message.starts_with(repeated)) refuse(what + ": the key " + repr(message.substr(repeated.size())) + " twice");
    // An offset past the end would make substr throw std::out_of_range in place of a refusal.
    const std::string_view rest = data.substr(std::min(error.byte_offset(), data.size()));
    for (const std::string_view word : {"NaN", "Infinity", "-Infinity"})
      if (rest.starts_with(word)) refuse(what + ": " + std::string(word) + " is not JSON");
    refuse(what + ": not JSON: " + std::string(message) + " at " + place_of(data, error.byte_offset()));
  }
}

const Json& object_of(const Json& value, const std::string& where) {
  if (!value.is_object()) refuse(where + ": an object");
  return value;
}

void check_format(const Json& value, const std::string& where) {
  const Json& format = member(value, "format");
  // A missing format reads as null and fails here, as does the text "1".
  const bool equal = format.is_number() && !format.is_boolean() && format == Json(FORMAT);
  if (!equal)
    refuse(where + ": format " + repr(format) + ", this build reads " + std::to_string(FORMAT));
}

// The returned reference lies inside `value`, so a caller that keeps the text longer must copy it,
// as entry_of does.
const std::string& text_of(const Json& value, const std::string& name, const std::string& where) {
  const Json& found = member(value, name);
  if (!found.is_string() || found.get_ref<const std::string&>().empty()) refuse(where + "." + name + ": text");
  return found.get_ref<const std::string&>();
}

std::string base64_of(const Json& value, const std::string& name) {
  if (!value.is_string()) refuse(name + ": base64 text");
  const auto bytes = strict_base64(value.get_ref<const std::string&>());
  if (!bytes) refuse(name + ": not base64");
  return *bytes;
}

// A whole number of at least 1 that fits the record.
std::optional<std::int64_t> counting_number(const Json& value) {
  if (value.is_boolean()) return std::nullopt;
  // The range is tested before the cast: 9223372036854775808, one past the signed maximum, would
  // otherwise turn negative.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n < 1 || n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer() && value.get<std::int64_t>() >= 1) return value.get<std::int64_t>();
  return std::nullopt;
}

bool is_sha256(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A name inside the entry's folder, never a path out of it.
bool plain_name(std::string_view name) {
  // The length 4 is given because a view made from the bare literal would end before its NUL, and
  // a name holding a NUL would then pass.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

Entry entry_of(const Json& raw, std::size_t position) {
  const std::string where = "entries[" + std::to_string(position) + "]";
  object_of(raw, where);
  Entry out;
  out.plugin = text_of(raw, "plugin", where);
  // The plugin and the entry become folder names in CatalogStore::entry_dir, so both must have
  // their strict shape before an Entry leaves this function.
  if (!ks_sdk::is_plugin_id(out.plugin)) refuse(where + ".plugin: not a plugin id: " + repr(out.plugin));
  out.entry = text_of(raw, "entry", where);
  if (!is_entry_number(out.entry)) refuse(where + ".entry: a number as text, not " + repr(out.entry));
  const Json& version = member(raw, "version");
  const auto number = counting_number(version);
  if (!number) refuse(where + ".version: a whole number from 1, not " + repr(version));
  out.version = *number;
  out.level = text_of(raw, "level", where);
  if (out.level != "ours" && out.level != "community")
    refuse(where + ".level: community or ours, not " + repr(out.level));
  // Absent and null both leave the author unset.
  const Json& author = member(raw, "author");
  if (!author.is_null() && !author.is_string()) refuse(where + ".author: a nickname or null");
  if (author.is_string()) out.author = author.get<std::string>();
  out.requires_ = text_of(raw, "requires", where);
  // Parsed only as a test; the text is kept as written.
  if (!ks_sdk::parse_semver(out.requires_))
    refuse(where + ".requires: a program version, not " + repr(out.requires_));
  out.id = text_of(raw, "id", where);
  const Json& files = object_of(member(raw, "files"), where + ".files");
  if (files.empty()) refuse(where + ".files: an entry without files");
  for (const auto& [name, digest] : files.items()) {
    if (!plain_name(name)) refuse(where + ".files: " + repr(name) + " is not a plain file name");
    if (!digest.is_string() || !is_sha256(digest.get_ref<const std::string&>()))
      refuse(where + ".files[" + name + "]: a sha256 in hex");
    out.files.emplace_back(name, digest.get<std::string>());
  }
  // This also ties the id to a name that passed plain_name: an id "a/b" would need a file
  // "a/b.json", which the loop above refuses. The loop must therefore stay ahead of it.
  if (!files.contains(out.id + ".json")) refuse(where + ".files: no " + out.id + ".json, the recipe itself");
  if (files.contains(std::string(RESERVED)))
    refuse(where + ".files: " + std::string(RESERVED) + " is the core's own file beside the recipe");
  // Kept whole, so members this code does not know still reach doors.json through door().
  out.raw = raw;
  return out;
}

}  // namespace

// Each number has one spelling, since "0" and "07" are refused, so keys can be compared as text.
// The length has no limit here, so the digits may not fit an integer type.
bool is_entry_number(std::string_view text) {
  if (text.empty() || text[0] < '1' || text[0] > '9') return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

Json Entry::door() const {
  Json out = Json::object();
  for (const auto& [name, value] : raw.items())
    if (name != "files") out[name] = value;
  return out;
}

// The pointer goes into `entries` and is void once that vector is reallocated or the Index is
// gone. It is null when nothing matches; open_index lets no key appear twice, so in its result the
// first match is the only one.
const Entry* Index::find(std::string_view plugin, std::string_view entry) const {
  for (const Entry& e : entries)
    if (e.plugin == plugin && e.entry == entry) return &e;
  return nullptr;
}

// Pointers as in find, in the index's order. An unlisted plugin gets an empty vector, from which
// CatalogStore::accept writes an empty list for a plugin folder the index does not name.
std::vector<const Entry*> Index::of(std::string_view plugin) const {
  std::vector<const Entry*> out;
  for (const Entry& e : entries)
    if (e.plugin == plugin) out.push_back(&e);
  return out;
}

std::set<std::string> Index::plugins() const {
  std::set<std::string> out;
  for (const Entry& e : entries) out.insert(e.plugin);
  return out;
}

Index open_index(std::string_view envelope, const std::vector<signature::RsaPublicKey>& keys) {
  // Tested first, so nothing over the limit is parsed or decoded.
  if (envelope.size() > MAX_ENVELOPE)
    refuse(std::to_string(envelope.size()) + " bytes, over the " + std::to_string(MAX_ENVELOPE) +
           " the catalogue may be");
  const Json outer = strict(envelope, "the envelope");
  object_of(outer, "the envelope");
  check_format(outer, "the envelope");
  const std::string payload = base64_of(member(outer, "payload"), "payload");
  const std::string signed_by = base64_of(member(outer, "signature"), "signature");
  bool trusted = false;
  // One matching key is enough; with no keys at all, every envelope that gets this far is refused.
  for (const auto& key : keys)
    if (signature::verify(key, signed_by, payload)) {
      trusted = true;
      break;
    }
  if (!trusted) refuse("no key this build trusts signed it");
  // Parses the very bytes the signature was verified over. This layer carries a format of its own,
  // checked apart from the envelope's.
  const Json document = strict(payload, "the index");
  object_of(document, "the index");
  check_format(document, "the index");
  const Json& number = member(document, "number");
  const auto taken = counting_number(number);
  if (!taken) refuse("number: a whole number from 1, not " + repr(number));
  const Json& published = member(document, "published");
  // Any text is taken; it is not parsed as a time.
  if (!published.is_string()) refuse("published: the time of publication, as text");
  const Json& listed = member(document, "entries");
  if (!listed.is_array()) refuse("entries: a list");
  Index index{*taken, published.get<std::string>(), {}};
  index.entries.reserve(listed.size());
  // One bad entry throws and so refuses the whole index.
  for (std::size_t i = 0; i < listed.size(); ++i) index.entries.push_back(entry_of(listed[i], i));
  // Two plugins may each have an entry "1", but one plugin may not list it twice, even with
  // different versions: both would claim the same folder in the store.
  std::set<std::pair<std::string, std::string>> seen;
  for (const Entry& e : index.entries)
    if (!seen.insert(e.key()).second) refuse("entry " + e.entry + " of " + e.plugin + " is listed twice");
  return index;
}

}  // namespace ks_core::catalog
