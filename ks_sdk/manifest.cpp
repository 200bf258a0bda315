/*
 * Turns a plugin folder's JSON manifest into a checked Manifest, and runs regular expressions
 * under limits on steps, memory and CPU time. load_manifest checks the file's kind, size and
 * encoding, parses the JSON and hands it to parse_manifest, which also takes JSON already in hand.
 * Small readers then take the members one after another, and the first broken rule throws
 * ManifestError with the place named in front. Apart from the sets of ids already seen, which the
 * readers of one list share, they keep no state. A compiled FieldPattern serves many matches, and
 * a PatternBudget can be charged by several of them.
 */
#include "ks_sdk/manifest.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <fcntl.h>
#include <sys/stat.h>
#include <pcre2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <set>
#include <system_error>

#include "ks_sdk/metrics.hpp"
#include "ks_sdk/paths.hpp"
#include "ks_sdk/pyregex.hpp"
#include "ks_sdk/pytext.hpp"
#include "ks_sdk/sections.hpp"

namespace ks_sdk {
namespace {

using i18n::literal;
using i18n::str_form;

// The most a plugin.json may hold, far beyond what any real one needs.
constexpr std::uint64_t MAX_MANIFEST_BYTES = 1024 * 1024;

// ---- text helpers ------------------------------------------------------------

// Trimming removes what Python's str.strip() removes, exactly.
std::string trim(std::string_view s) { return pytext::strip(s); }
bool blank(std::string_view s) { return pytext::is_blank(s); }

// Python's description of the first byte sequence that is not UTF-8, or none.
std::optional<std::string> utf8_fault(std::string_view s) {
  // Walks the text one character at a time: the lead byte settles the length and which second
  // bytes are allowed. `i` stays on the lead byte until the whole sequence has passed, so a fault
  // is placed at the start of its character and not at the byte that broke it. For the bytes 41 E2
  // 28 A1 the message names 0xe2 in position 1.
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = b(i);
    std::size_t length = 0;
    // Only the second byte ever has a narrower range. After E0 a byte below A0 would be an
    // overlong form, as would one below 90 after F0; after ED a byte above 9F would make a
    // surrogate; after F4 a byte above 8F would pass U+10FFFF. Later bytes go back to 80 to BF.
    unsigned char low = 0x80, high = 0xBF;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    const auto fault = [&](const char* reason) {
      char buffer[128];
      std::snprintf(buffer, sizeof buffer, "'utf-8' codec can't decode byte 0x%02x in position %zu: %s",
                    static_cast<unsigned>(lead), i, reason);
      return std::string(buffer);
    };
    // A length still 0 means that no branch took the lead byte: it is a stray continuation byte or
    // C0 or C1 (80 to C1), or it lies in F5 to FF.
    if (length == 0) return fault("invalid start byte");
    for (std::size_t k = 1; k < length; ++k) {
      // Has to come before the byte is fetched, which would otherwise read past the end of the
      // view.
      if (i + k >= s.size()) return fault("unexpected end of data");
      const unsigned char c = b(i + k);
      if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) return fault("invalid continuation byte");
    }
    i += length;
  }
  return std::nullopt;
}

// ---- JSON helpers --------------------------------------------------------------

// The member's value, or null when the key is absent: absent and null read alike.
const Json& member(const Json& object, std::string_view key) {
  // The caller gets a reference, so the null for an absent key needs static storage. In the other
  // case the reference points into `object` and holds only as long as that object lives and is not
  // changed.
  static const Json none;
  if (!object.is_object()) return none;
  const auto found = object.find(key);
  return found == object.end() ? none : *found;
}

// Tells an absent key from one set to null, which member() cannot. A condition with "equals": null
// therefore has its key, while one without "equals" is refused.
bool has_key(const Json& object, std::string_view key) {
  return object.is_object() && object.find(key) != object.end();
}

bool is_integer(const Json& v) { return v.is_number_integer(); }  // unsigned included, bool excluded

std::optional<std::int64_t> as_int64(const Json& v) {
  // Unsigned numbers go first because is_number_integer() is true for them as well, and
  // get<std::int64_t>() would wrap a large one. 9223372036854775807 passes; 9223372036854775808
  // gives none.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// For members that may be left out without complaint: a value of another type reads as absent
// instead of being refused, so a label of 5 is no label. The text is kept as written, untrimmed
// and possibly empty.
std::optional<std::string> string_or_none(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

template <std::size_t N>
bool in(const std::array<std::string_view, N>& set, std::string_view name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

// A sorted set as Python prints a sorted list: ['a', 'b'].
template <std::size_t N>
std::string listing(const std::array<std::string_view, N>& set) {
  std::string out = "[";
  for (std::size_t i = 0; i < N; ++i) {
    if (i) out += ", ";
    out += pytext::repr(set[i]);
  }
  return out + "]";
}

std::string q(std::string_view text) { return pytext::repr(text); }

// The readers report a broken rule through here. As it never returns, the lines after a check may
// use the value without testing it again, as `*value` in required_int does. `cause` carries the
// underlying error along when there is one.
[[noreturn]] void refuse(const std::string& message, std::exception_ptr cause = nullptr) {
  throw ManifestError(message, std::move(cause));
}

// ---- value rules shared by the readers ----------------------------------------

std::string required_str(const Json& raw, std::string_view key, const std::string& where) {
  const Json& v = member(raw, key);
  // The type test must come first, because get_ref throws nlohmann's own error for a value that is
  // not a string. The readers below repeat this pattern: test the type, test for blank, then trim,
  // so " a " is accepted and kept as "a".
  if (!v.is_string() || blank(v.get_ref<const std::string&>()))
    refuse(where + ": " + std::string(key) + " is required and must be a non-empty string");
  return trim(v.get_ref<const std::string&>());
}

std::int64_t required_int(const Json& raw, std::string_view key, const std::string& where) {
  const Json& v = member(raw, key);
  // Accepts whole numbers written as such: 3 passes, while 3.0, true, "3" and anything beyond the
  // signed 64-bit range end in the same refusal.
  const auto value = is_integer(v) ? as_int64(v) : std::nullopt;
  if (!value) refuse(where + ": " + std::string(key) + " is required and must be an integer");
  return *value;
}

// Absent and null both mean false. There is no reading by truthiness: 1 and "true" are refused.
// `key` is only text for the message, so callers may pass a longer phrase that names a field.
bool flag(const Json& v, const std::string& key, const std::string& where) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  refuse(where + ": " + key + " must be true or false");
}

// Absent or null gives an empty list, so a caller that needs at least one item must check for that
// itself, as parse_manifest does for addresses. One bad item refuses the whole list; order and
// repeats are kept.
std::vector<std::string> string_list(const Json& v, const std::string& key, const std::string& where) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  const auto fault = [&] { refuse(where + ": " + key + " must be a list of non-empty strings"); };
  if (!v.is_array()) fault();
  for (const Json& item : v) {
    if (!item.is_string() || blank(item.get_ref<const std::string&>())) fault();
    out.push_back(trim(item.get_ref<const std::string&>()));
  }
  return out;
}

std::string relative_file(const std::string& value, const std::string& key, const std::string& where) {
  try {
    return paths::ensure_relative(value, key);
  } catch (const paths::RelativePathError& error) {
    // std::current_exception() gives the caught error only while its handler runs, so it is taken
    // here and travels on as the cause.
    refuse(where + ": " + error.what(), std::current_exception());
  }
}

// Stricter than string_or_none: a member that is present but blank or of another type is refused,
// and only absent or null gives none. It reads the manifest's name and description, which are
// looked up later as keys in the i18n tables.
std::optional<std::string> optional_key(const Json& v, const std::string& where, const std::string& what) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string() || blank(v.get_ref<const std::string&>()))
    refuse(where + ": " + what + " must be a non-empty string when it is present");
  return trim(v.get_ref<const std::string&>());
}

std::string label(const Json& entry, const std::string& where, const std::string& what) {
  const Json& v = member(entry, "label");
  if (!v.is_string() || blank(v.get_ref<const std::string&>()))
    refuse(where + ": " + what + " needs a non-empty label");
  return trim(v.get_ref<const std::string&>());
}

// Anything that is not a number reads as absent and is not refused. Integers are turned into
// doubles.
std::optional<double> optional_number(const Json& v) {
  if (v.is_number()) return v.get<double>();  // booleans are not numbers here
  return std::nullopt;
}

// ---- declarations ----------------------------------------------------------------

std::vector<HostDeclaration> read_hosts(const Json& value, const std::string& where) {
  std::vector<HostDeclaration> out;
  if (value.is_null()) return out;
  if (!value.is_array()) refuse(where + ": hosts must be a list");
  for (const Json& entry : value) {
    if (!entry.is_object()) refuse(where + ": each hosts entry must be an object");
    const Json& mask = member(entry, "mask");
    if (!mask.is_string() || blank(mask.get_ref<const std::string&>()))
      refuse(where + ": hosts entry needs a non-empty mask");
    const std::string& written = mask.get_ref<const std::string&>();
    HostDeclaration host{.mask = trim(written)};
    // Looked up with find and not member(), because here null differs from absent: an absent key
    // leaves the default of HostDeclaration in place, while an explicit null is refused as not
    // being an integer. min_interval below follows the same rule.
    if (const auto found = entry.find("connections"); found != entry.end()) {
      const auto connections = is_integer(*found) ? as_int64(*found) : std::nullopt;
      if (!connections || *connections < 1)
        refuse(where + ": hosts[" + written + "].connections must be an integer >= 1");
      host.connections = *connections;
    }
    if (const auto found = entry.find("min_interval"); found != entry.end()) {
      const double interval = found->is_number() ? found->get<double>() : -1.0;
      // Finiteness needs a test of its own: NaN would slip past `interval < 0`, since that
      // comparison is false for it. Zero is allowed.
      if (!found->is_number() || !std::isfinite(interval) || interval < 0)
        refuse(where + ": hosts[" + written + "].min_interval must be a non-negative number");
      host.min_interval = interval;
    }
    out.push_back(std::move(host));
  }
  return out;
}

std::vector<Predicate> read_predicates(const Json& value, const std::string& where) {
  std::vector<Predicate> out;
  if (value.is_null()) return out;
  if (!value.is_array()) refuse(where + ": requires must be a list");
  for (const Json& entry : value) {
    if (!entry.is_object()) refuse(where + ": each requires entry must be an object");
    const Json& kind_value = member(entry, "kind");
    const auto kind = kind_value.is_string() ? enum_named<PredicateKind>(kind_value.get<std::string>())
                                             : std::nullopt;
    if (!kind)
      refuse(where + ": predicate kind must be one of " + listing(PREDICATE_KINDS) + ", got " +
             literal(kind_value));
    // The kind decides which member holds the subject, so it has to be settled before the subject
    // can be read, and the refusal names the very key that this kind needs.
    const std::string_view key = predicate_subject(*kind);
    const Json& subject = member(entry, key);
    if (!subject.is_string() || blank(subject.get_ref<const std::string&>()))
      refuse(where + ": predicate " + std::string(name_of(*kind)) + " needs a non-empty " + q(key));
    out.push_back({.kind = *kind,
                   .subject = trim(subject.get_ref<const std::string&>()),
                   .label = string_or_none(member(entry, "label"))});
  }
  return out;
}

std::vector<EngineUpdate> read_engine_updates(const Json& value, const std::string& where) {
  std::vector<EngineUpdate> out;
  if (value.is_null()) return out;
  if (!value.is_array()) refuse(where + ": engine_updates must be a list");
  // Holds canonical names, so "Foo_Bar" and "foo-bar" count as the same package and the second is
  // refused. The record keeps the spelling of the manifest, which needs no trimming because
  // is_package_name already rejects spaces.
  std::set<std::string> seen;
  for (const Json& entry : value) {
    if (!entry.is_object()) refuse(where + ": each engine_updates entry must be an object");
    const Json& package = member(entry, "package");
    if (!package.is_string() || !is_package_name(package.get_ref<const std::string&>()))
      refuse(where + ": engine_updates entry needs a package name, got " + literal(package));
    const std::string& name = package.get_ref<const std::string&>();
    const Json& channel_value = member(entry, "channel");
    const auto channel = channel_value.is_string()
                             ? enum_named<EngineChannel>(channel_value.get<std::string>())
                             : std::nullopt;
    if (!channel)
      refuse(where + ": engine_updates[" + name + "].channel must be one of " + listing(ENGINE_CHANNELS) +
             ", got " + literal(channel_value));
    if (!seen.insert(canonical_package(name)).second)
      refuse(where + ": engine_updates names " + name + " twice");
    out.push_back({.package = name, .channel = *channel});
  }
  return out;
}

std::vector<JournalCategory> read_categories(const Json& value, const std::string& where) {
  std::vector<JournalCategory> out;
  if (value.is_null()) return out;
  if (!value.is_array()) refuse(where + ": journal_categories must be a list");
  for (const Json& entry : value) {
    if (!entry.is_object()) refuse(where + ": each journal_categories entry must be an object");
    const Json& id = member(entry, "id");
    if (!id.is_string() || blank(id.get_ref<const std::string&>()))
      refuse(where + ": journal category needs a non-empty id");
    out.push_back({.id = trim(id.get_ref<const std::string&>()), .label = string_or_none(member(entry, "label"))});
  }
  return out;
}

i18n::Tables read_i18n(const Json& value, const std::string& where) {
  try {
    return i18n::read_tables(value);
  } catch (const i18n::TablesError& error) {
    refuse(where + ": i18n " + error.what(), std::current_exception());
  }
}

// ---- rules vocabulary ------------------------------------------------------------

struct FieldContext {
  // These are references to strings that belong to read_field and its callers, so a FieldContext
  // may be passed down to the helpers but must not outlive that call.
  const std::string& where;
  const std::string& basket;
  const std::string& id;
  // "{where}: {basket} field {id}"
  std::string prefix() const { return where + ": " + basket + " field " + q(id); }
};

std::vector<RulePart> read_parts(const Json& raw, const std::string& subject, const FieldContext& field) {
  std::vector<RulePart> out;
  if (raw.is_null()) return out;
  if (!raw.is_array()) refuse(field.prefix() + ": parts of " + q(subject) + " must be a list");
  for (const Json& entry : raw) {
    // member() answers null for an entry that is not an object, so the id can be taken before the
    // object test; both failures then share one message.
    const Json& id = member(entry, "id");
    if (!entry.is_object() || !id.is_string() || blank(id.get_ref<const std::string&>()))
      refuse(field.prefix() + ": a part of " + q(subject) + " with no id");
    out.push_back({.id = trim(id.get_ref<const std::string&>()),
                   .label = string_or_none(member(entry, "label")),
                   .named = truthy(member(entry, "named"))});
  }
  return out;
}

// The pointers lead into the JSON being read, so that JSON must stay unchanged until the text is
// made. Callers gather all the bad items first, so that one message names them together and the
// author need not meet them one at a time.
std::string unknown_listing(const std::vector<const Json*>& unknown) {
  std::string out;
  for (const Json* item : unknown) {
    if (!out.empty()) out += ", ";
    out += str_form(*item);
  }
  return out;
}

std::vector<RuleSubject> read_subjects(const Json& raw, const FieldContext& field) {
  std::vector<RuleSubject> out;
  // Null gives an empty list, but a written empty list is refused. read_field relies on this: when
  // it gets no subjects back for a rules field, the member was absent or null, and it refuses that
  // with a message of its own.
  if (raw.is_null()) return out;
  if (!raw.is_array() || raw.empty()) refuse(field.prefix() + ": subjects must be a non-empty list");
  std::set<std::string> seen;
  for (const Json& entry : raw) {
    if (!entry.is_object()) refuse(field.prefix() + ": each subject must be an object");
    const Json& id_value = member(entry, "id");
    if (!id_value.is_string() || blank(id_value.get_ref<const std::string&>()))
      refuse(field.prefix() + ": a subject with no id");
    // Trimmed before the test for repeats, so "size" and " size " are the same subject. The set is
    // made anew for each call, so two fields may use the same subject ids.
    const std::string id = trim(id_value.get_ref<const std::string&>());
    if (!seen.insert(id).second) refuse(field.prefix() + ": subject " + q(id) + " declared twice");

    // A subject without "value" is a text subject. As find is used, an explicit null replaces the
    // default and is then refused as an unknown kind.
    Json kind = "text";
    if (const auto found = entry.find("value"); found != entry.end()) kind = *found;
    if (!kind.is_string() || !in(RULE_VALUES, kind.get_ref<const std::string&>()))
      refuse(field.prefix() + ": subject " + q(id) + " has unknown value kind " + literal(kind));

    const Json& ops = member(entry, "ops");
    if (!ops.is_array() || ops.empty()) refuse(field.prefix() + ": subject " + q(id) + " offers no operators");
    std::vector<const Json*> unknown;
    std::vector<std::string> op_names;
    for (const Json& op : ops) {
      if (op.is_string() && in(RULE_OPS, op.get_ref<const std::string&>()))
        op_names.push_back(op.get<std::string>());
      else
        unknown.push_back(&op);
    }
    if (!unknown.empty())
      refuse(field.prefix() + ": subject " + q(id) + " names operators nothing can draw: " + unknown_listing(unknown));

    const Json& options = member(entry, "options");
    // Only the "choice" kind has to bring options. For the other kinds the member may be absent,
    // or may even be something other than a list, and is then ignored.
    if (kind == "choice" && !(options.is_array() && !options.empty()))
      refuse(field.prefix() + ": subject " + q(id) + " picks from a list and offers none");

    RuleSubject subject{.id = id,
                        .label = string_or_none(member(entry, "label")),
                        .value = kind.get<std::string>()};
    subject.parts = read_parts(member(entry, "parts"), id, field);
    subject.ops = std::move(op_names);
    if (options.is_array())
      for (const Json& option : options)
        if (option.is_object()) subject.options.push_back(option);
    out.push_back(std::move(subject));
  }
  return out;
}

std::vector<std::string> read_modes(const Json& raw, const FieldContext& field) {
  // No "modes" member means that all of them are offered, in the order of RULE_MODES. An empty
  // list is refused, so the result always holds at least one mode.
  if (raw.is_null()) return {RULE_MODES.begin(), RULE_MODES.end()};
  if (!raw.is_array() || raw.empty()) refuse(field.prefix() + ": modes must be a non-empty list");
  std::vector<const Json*> unknown;
  std::vector<std::string> modes;
  for (const Json& mode : raw) {
    if (mode.is_string() && in(RULE_MODES, mode.get_ref<const std::string&>()))
      modes.push_back(mode.get<std::string>());
    else
      unknown.push_back(&mode);
  }
  if (!unknown.empty()) refuse(field.prefix() + ": unknown modes " + unknown_listing(unknown));
  return modes;
}

// ---- measures, worth and wizard ticks -------------------------------------------

std::string metric_listing() {
  // The names are sorted for the message alone, so its wording does not hang on the order of the
  // METRICS table. The views point into that table and nothing is copied until the text is joined.
  std::vector<std::string_view> names;
  for (const auto& [name, unit] : metrics::METRICS) names.push_back(name);
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

std::optional<std::string> read_measures(const Json& value, SettingType type, const FieldContext& field) {
  // Two separate rules apply: the name must be a known metric, and the field's type must be one
  // that can measure. The name is tested first, so a field that breaks both rules is told about
  // the name.
  if (value.is_null()) return std::nullopt;
  if (!value.is_string() || !metrics::find_metric(value.get_ref<const std::string&>()))
    refuse(field.prefix() + " measures " + literal(value) + ", which is not a metric; expected one of " +
           metric_listing());
  if (!in(MEASURABLE, name_of(type)))
    refuse(field.prefix() + " is of type " + std::string(name_of(type)) + " and cannot measure anything");
  return value.get<std::string>();
}

// Needs the outcome of read_measures, because an option may carry a worth only in a field that
// measures something. It looks at the options of any field type and passes over what is not a list
// or an object. The value itself must be a number of 0 or more, so a null worth is refused as
// non-numeric.
void check_worth(const Json& options, const std::optional<std::string>& measures, const FieldContext& field) {
  if (!options.is_array()) return;
  for (const Json& option : options) {
    if (!option.is_object()) continue;
    const auto worth = option.find(WORTH);
    if (worth == option.end()) continue;
    if (!measures) refuse(field.prefix() + " has an option with worth but the field measures nothing");
    const std::string shown = literal(member(option, "value"));
    if (!worth->is_number()) refuse(field.prefix() + ": option " + shown + " has a non-numeric worth");
    if (worth->get<double>() < 0) refuse(field.prefix() + ": option " + shown + " has a negative worth");
  }
}

std::optional<WizardTick> read_wizard_tick(const Json& value, SettingType type, const Json& options,
                                           const FieldContext& field) {
  if (value.is_null()) return std::nullopt;
  if (field.basket == "global_settings") refuse(field.prefix() + " cannot ask for the wizard");
  if (!value.is_object()) refuse(field.prefix() + ": wizard must be an object");
  // find keeps an explicit null apart from a missing key, so "means": null is a valid answer for a
  // field without fixed options.
  const auto means = value.find("means");
  if (means == value.end()) refuse(field.prefix() + ": wizard needs a 'means'");
  // For these types the tick must stand for one of the declared option values, otherwise it would
  // set something the field cannot hold. same_json does the comparing, so a means of 1 matches an
  // option value of 1.0 but not "1" or true.
  if (type == SettingType::CHOICE || type == SettingType::MULTI) {
    bool known = false;
    if (options.is_array())
      for (const Json& option : options)
        if (has_key(option, "value") && same_json(option["value"], *means)) known = true;
    if (!known) refuse(field.prefix() + ": wizard means " + literal(*means) + ", which is not one of its options");
  }
  return WizardTick{.label = label(value, field.where, field.basket + " field " + q(field.id) + ": wizard"),
                    .help = string_or_none(member(value, "help")),
                    .means = *means};
}

// ---- fields and sections --------------------------------------------------------

std::optional<VisibleWhen> read_visible_when(const Json& value, const std::string& field_id,
                                             const std::string& where, const std::string& section) {
  if (value.is_null()) return std::nullopt;
  const std::string prefix = where + ": " + section + " field " + q(field_id);
  // Both keys must be present before value["field"] and value["equals"] are read below, as the
  // const operator[] does not handle a missing one. "equals" may hold any JSON value, null
  // included.
  if (!value.is_object() || !has_key(value, "field") || !has_key(value, "equals"))
    refuse(prefix + ": visible_when must be {\"field\": <id>, \"equals\": <value>}");
  const Json& other = value["field"];
  if (!other.is_string() || blank(other.get_ref<const std::string&>()))
    refuse(prefix + ": visible_when.field must be an id");
  std::string target = trim(other.get_ref<const std::string&>());
  // Only a field that points at itself can be caught here. Whether the target exists is left to
  // check_conditions, since the target may be declared further down.
  if (target == field_id) refuse(prefix + ": visible_when points at itself");
  return VisibleWhen{.field = std::move(target), .equals = value["equals"]};
}

template <class Enum, std::size_t N>
Enum required_choice(const Json& entry, const std::string& key, const std::array<std::string_view, N>& allowed,
                     const std::string& field_id, const std::string& where, const std::string& section) {
  const Json& value = member(entry, key);
  // `allowed` must hold no name that enum_named<Enum> does not know: the optional it returns is
  // dereferenced unchecked. Whoever changes one of the lists has to keep it in step with its enum.
  if (value.is_string() && in(allowed, value.get_ref<const std::string&>()))
    return *enum_named<Enum>(value.get_ref<const std::string&>());
  refuse(where + ": " + section + " field " + q(field_id) + " must declare " + key + " as one of " +
         listing(allowed) + ", got " + literal(value));
}

// `seen` comes from read_sections and spans the whole basket, so a field id used in one section
// cannot come back in another. The basket's name also changes the rules: fields of
// "global_settings" must declare level and apply, and may have neither remember nor a wizard tick.
SettingField read_field(const Json& entry, const std::string& where, const std::string& basket,
                        const std::string& section, std::set<std::string>& seen) {
  if (!entry.is_object())
    refuse(where + ": each field of " + basket + " section " + q(section) + " must be an object");
  const bool global = basket == "global_settings";

  const Json& id_value = member(entry, "id");
  if (!id_value.is_string() || blank(id_value.get_ref<const std::string&>()))
    refuse(where + ": " + basket + " section " + q(section) + " has a field with no id");
  const std::string id = trim(id_value.get_ref<const std::string&>());
  const FieldContext field{where, basket, id};
  if (!seen.insert(id).second) refuse(field.prefix() + " declared twice");

  const Json& type_value = member(entry, "type");
  const auto type = type_value.is_string() ? enum_named<SettingType>(type_value.get<std::string>()) : std::nullopt;
  if (!type) refuse(field.prefix() + " has unknown type " + literal(type_value));

  const Json& raw_options = member(entry, "options");
  if (*type == SettingType::CHOICE || *type == SettingType::MULTI) {
    // Choice and multi fields need at least one option, and each must be an object with a 'value'.
    // A null value is enough, because has_key asks only for the key. Other types may carry options
    // too, and those are copied below when they form a list.
    if (!raw_options.is_array() || raw_options.empty())
      refuse(field.prefix() + " of type " + std::string(name_of(*type)) + " needs options");
    for (const Json& option : raw_options)
      if (!has_key(option, "value")) refuse(where + ": options of " + q(id) + " must be objects with a 'value'");
  }

  std::vector<RuleSubject> subjects;
  std::vector<std::string> modes;
  if (*type == SettingType::RULES) {
    subjects = read_subjects(member(entry, "subjects"), field);
    if (subjects.empty()) refuse(field.prefix() + " of type rules needs subjects");
    modes = read_modes(member(entry, "modes"), field);
  }

  std::optional<std::string> link;
  if (const Json& value = member(entry, "link"); !value.is_null()) {
    const bool http = value.is_string() && (value.get_ref<const std::string&>().starts_with("http://") ||
                                            value.get_ref<const std::string&>().starts_with("https://"));
    if (!http) refuse(field.prefix() + " has a link that is not an http address");
    link = value.get<std::string>();
  }

  auto measures = read_measures(member(entry, "measures"), *type, field);
  // Must follow read_measures, whose result decides whether an option may have a worth at all.
  check_worth(raw_options, measures, field);

  // The key alone is refused for a global setting, whatever its value. For a project setting an
  // absent key means true, and a present one must be a real boolean, so null is refused.
  if (global && has_key(entry, "remember")) refuse(field.prefix() + ": remember belongs to project settings");
  bool remember = true;
  if (const auto found = entry.find("remember"); found != entry.end()) {
    if (!found->is_boolean()) refuse(field.prefix() + ": remember must be true or false");
    remember = found->get<bool>();
  }

  SettingField out{.id = id, .type = *type};
  // A field without a default gets JSON null here, the same as one that writes "default": null.
  // The value is not compared with the field's type or its options.
  out.default_ = member(entry, "default");
  out.label = label(entry, where, basket + " field " + q(id));
  out.help = string_or_none(member(entry, "help"));
  if (raw_options.is_array()) out.options.assign(raw_options.begin(), raw_options.end());
  out.computed = flag(member(entry, "computed"), basket + " field " + q(id) + ": computed", where);
  out.subjects = std::move(subjects);
  out.modes = std::move(modes);
  out.deny_label = string_or_none(member(entry, "deny_label"));
  out.allow_label = string_or_none(member(entry, "allow_label"));
  out.min = optional_number(member(entry, "min"));
  out.max = optional_number(member(entry, "max"));
  out.pattern = string_or_none(member(entry, "pattern"));
  out.required = flag(member(entry, "required"), basket + " field " + q(id) + ": required", where);
  out.link = std::move(link);
  out.visible_when = read_visible_when(member(entry, "visible_when"), id, where, basket);
  // Read for global settings alone. In a project setting, level and apply are neither read nor
  // refused, and the record keeps what SettingField starts with.
  if (global) {
    out.level = required_choice<SettingLevel>(entry, "level", SETTING_LEVELS, id, where, basket);
    out.apply = required_choice<SettingApply>(entry, "apply", SETTING_APPLIES, id, where, basket);
  }
  out.wizard = read_wizard_tick(member(entry, "wizard"), *type, raw_options, field);
  out.measures = std::move(measures);
  out.remember = remember;
  return out;
}

void check_conditions(const std::vector<SettingSection>& sections, const std::string& where,
                      const std::string& basket) {
  // The ids are gathered over all sections before any condition is tested, so a field may depend
  // on one in a later section. With fields a and b, a condition in a that names b passes, and one
  // that names c is refused.
  std::set<std::string, std::less<>> ids;
  for (const auto& section : sections)
    for (const auto& field : section.fields) ids.insert(field.id);
  for (const auto& section : sections)
    for (const auto& field : section.fields)
      if (field.visible_when && !ids.contains(field.visible_when->field))
        refuse(where + ": " + basket + " field " + q(field.id) + ": visible_when names " +
               q(field.visible_when->field) + ", which no field declares");
}

std::vector<SettingSection> read_sections(const Json& value, const std::string& where, const std::string& basket) {
  std::vector<SettingSection> out;
  if (value.is_null()) return out;
  if (!value.is_array()) refuse(where + ": " + basket + " must be a list");
  Json entries;
  try {
    // The loop below walks the expanded list and not the one written, so entries that come from
    // the expansion must pass the same tests as those the author wrote.
    entries = sections::expanded(value);
  } catch (const sections::UnknownSection& error) {
    refuse(where + ": " + basket + " " + error.what(), std::current_exception());
  }
  // Both sets live outside the loop, which makes section ids and field ids unique across the
  // basket. Each call has its own pair, so settings_schema and global_settings may use the same
  // id.
  std::set<std::string> seen_sections;
  std::set<std::string> seen_fields;
  for (const Json& entry : entries) {
    if (!entry.is_object()) refuse(where + ": each " + basket + " entry must be an object");
    const Json& id_value = member(entry, "id");
    if (!id_value.is_string() || blank(id_value.get_ref<const std::string&>()))
      refuse(where + ": " + basket + " section needs a non-empty id");
    const std::string id = trim(id_value.get_ref<const std::string&>());
    const std::string what = basket + " section " + q(id);
    if (!seen_sections.insert(id).second) refuse(where + ": " + what + " declared twice");
    SettingSection section{.id = id};
    section.label = label(entry, where, what);
    if (const auto found = entry.find("wizard"); found != entry.end()) {
      if (!found->is_boolean()) refuse(where + ": " + what + ": wizard must be true or false");
      section.wizard = found->get<bool>();
      // A section may say false in either basket; asking for the wizard is open to settings_schema
      // alone.
      if (section.wizard && basket != "settings_schema") refuse(where + ": " + what + " cannot ask for the wizard");
    }
    const Json& fields = member(entry, "fields");
    if (!fields.is_array() || fields.empty()) refuse(where + ": " + what + " needs a non-empty fields list");
    for (const Json& field : fields) section.fields.push_back(read_field(field, where, basket, id, seen_fields));
    section.help = string_or_none(member(entry, "help"));
    out.push_back(std::move(section));
  }
  // Has to wait until the last section has been read, as its set of known ids is built from the
  // finished list.
  check_conditions(out, where, basket);
  return out;
}

std::string folder_name(const std::filesystem::path& directory) {
  // For "/plugins/foo/" the standard filename() is empty, because nothing follows the last slash.
  // With trailing slashes taken off the answer is "foo". A lone "/" is left as it is and gives an
  // empty name.
  std::string text = directory.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return std::filesystem::path(text).filename().string();
}

std::string manifest_where(const std::filesystem::path& directory) {
  return (directory / MANIFEST_NAME).string();
}

bool vectors_same(const std::vector<Json>& a, const std::vector<Json>& b) {
  // With both ends given, std::equal also returns false for lists of different length. Order
  // counts.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), same_json);
}

}  // namespace

// ---- vocabulary ------------------------------------------------------------------

std::string_view predicate_subject(PredicateKind kind) noexcept {
  for (const auto& [k, key] : PREDICATE_SUBJECT)
    if (k == kind) return key;
  return {};
}

bool is_plugin_id(std::string_view text) noexcept {
  // ^[a-z0-9]+(-[a-z0-9]+)*$ as a whole-string match.
  bool word = false;
  // `word` says whether the last character was a letter or digit, which is what a '-' must follow
  // and the text must end on. "a-b2" passes; "-a" and "a--b" fail at the dash, while "a-" and the
  // empty text fail at the end.
  for (const char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      word = true;
    } else if (c == '-' && word) {
      word = false;
    } else {
      return false;
    }
  }
  return word;
}

bool is_package_name(std::string_view text) noexcept {
  const auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  // The empty test must come first, as front() and back() have no meaning on empty text. A single
  // letter or digit passes, being first and last at once; "_a" and "a." do not.
  if (text.empty() || !alnum(text.front()) || !alnum(text.back())) return false;
  return std::all_of(text.begin(), text.end(), [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

std::string canonical_package(std::string_view name) {
  std::string out;
  // True while inside a run of separators, so that a whole run becomes one '-'. "Foo_.Bar" becomes
  // "foo-bar". Only ASCII capitals are lowered, whatever the locale.
  bool in_run = false;
  for (const char c : name) {
    if (c == '-' || c == '_' || c == '.') {
      if (!in_run) out += '-';
      in_run = true;
      continue;
    }
    in_run = false;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

// ---- records ---------------------------------------------------------------------

bool same_json(const Json& a, const Json& b) {
  // Numbers are settled before the types are compared, because the library stores 1 as unsigned,
  // -1 as signed and 1.0 as floating point, and equal values of different kinds would otherwise
  // count as different. Booleans are not numbers here, so true never equals 1.
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    // Reached when at least one of the two is stored as signed. An unsigned value too large for
    // int64 gives none and so equals nothing: no signed number can match it, and a plain cast
    // might make it seem to.
    const auto signed_a = as_int64(a), signed_b = as_int64(b);
    return signed_a && signed_b && *signed_a == *signed_b;
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) return std::equal(a.begin(), a.end(), b.begin(), b.end(), same_json);
  if (a.is_object()) {
    // With equal sizes and names that occur once, finding each member of `a` in `b` is enough. The
    // order of members plays no part, unlike in the object type's own ==, which compares them in
    // sequence.
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      const auto other = b.find(key);
      if (other == b.end() || !same_json(value, *other)) return false;
    }
    return true;
  }
  // Strings, booleans and null end up here, with the types already known to be equal.
  return a == b;
}

// Written out so that the JSON value is compared by same_json; a defaulted comparison would use
// the order-bound == of Json. The comparisons below do the same for their JSON members.
bool VisibleWhen::operator==(const VisibleWhen& other) const {
  return field == other.field && same_json(equals, other.equals);
}

bool WizardTick::operator==(const WizardTick& other) const {
  return label == other.label && help == other.help && same_json(means, other.means);
}

bool RuleSubject::operator==(const RuleSubject& other) const {
  return id == other.id && label == other.label && value == other.value && parts == other.parts &&
         ops == other.ops && vectors_same(options, other.options);
}

// Each member is listed by hand. One added to SettingField must be added here too, or two fields
// that differ only in it will compare equal.
bool SettingField::operator==(const SettingField& o) const {
  return id == o.id && type == o.type && same_json(default_, o.default_) && label == o.label && help == o.help &&
         vectors_same(options, o.options) && computed == o.computed && modes == o.modes &&
         deny_label == o.deny_label && allow_label == o.allow_label && subjects == o.subjects && min == o.min &&
         max == o.max && pattern == o.pattern && required == o.required && link == o.link &&
         visible_when == o.visible_when && level == o.level && apply == o.apply && wizard == o.wizard &&
         measures == o.measures && remember == o.remember;
}

std::vector<SettingField> flat_fields(const std::vector<SettingSection>& sections) {
  std::vector<SettingField> out;
  for (const auto& section : sections) out.insert(out.end(), section.fields.begin(), section.fields.end());
  return out;
}

std::vector<SettingField> Manifest::settings_fields() const { return flat_fields(settings_schema); }
std::vector<SettingField> Manifest::global_fields() const { return flat_fields(global_settings); }
std::filesystem::path Manifest::entry_path() const { return directory / entry; }

std::optional<std::string> Manifest::string(std::string_view key, std::string_view locale) const {
  if (const std::string* found = i18n::resolve(i18n, key, locale)) return *found;
  return std::nullopt;
}

std::string Manifest::display_name(std::string_view locale) const {
  // Three cases fall back to the id: no name key, no text for it in the tables, and a text that is
  // empty. A caller thus has something to show for any loaded manifest, whose id cannot be empty.
  if (name)
    if (const auto text = string(*name, locale); text && !text->empty()) return *text;
  return id;
}

std::optional<std::string> Manifest::display_description(std::string_view locale) const {
  // Has no fallback, unlike display_name: a missing key or text gives none, and an empty text is
  // returned as it is.
  if (!description) return std::nullopt;
  return string(*description, locale);
}

// ---- readers -----------------------------------------------------------------------

Manifest load_manifest(const std::filesystem::path& directory) {
  const std::filesystem::path path = directory / MANIFEST_NAME;
  const std::string where = path.string();
  // Takes the code as an argument and does not read errno itself, as another call may have changed
  // errno by then. A missing file gets its own words; other failures carry the system's text.
  const auto system_fault = [&](int code) {
    const std::exception_ptr cause = std::make_exception_ptr(
        std::filesystem::filesystem_error(std::strerror(code), path, std::error_code(code, std::generic_category())));
    if (code == ENOENT) refuse(where + ": no manifest", cause);
    refuse(where + ": unreadable \u2014 " + std::strerror(code), cause);
  };

  // Non-blocking, so that a FIFO in a plugin folder cannot hold the registry;
  // only a regular file is read, so a device cannot feed it without end.
  const auto not_regular = [&](int code) {
    refuse(where + ": unreadable \u2014 not a regular file",
           std::make_exception_ptr(std::filesystem::filesystem_error(
               "not a regular file", path, std::error_code(code, std::generic_category()))));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // What a read-only open meets at a socket, or at a device with nothing
  // behind it: no file at all.
  if (fd < 0 && errno == ENXIO) not_regular(ENXIO);
  if (fd < 0) system_fault(errno);
  struct stat info {};
  // Asks about the opened descriptor and not the path, so what is tested is what will be read,
  // even if the path is replaced meanwhile. `info` starts zeroed, so a failed fstat shows no
  // directory bit and ends as EINVAL.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    // Opening a directory read-only succeeds, so the error a read would have met is supplied here
    // by hand.
    const int code = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    if (code == EISDIR) system_fault(code);
    not_regular(code);
  }
  // No manifest comes near this; a bigger file is refused unread, and one
  // that grows past it while it is read stops the reading there.
  const auto too_big = [&](std::uint64_t size) {
    ::close(fd);
    refuse(where + ": unreadable \u2014 " + std::to_string(size) + " bytes, more than the " +
           std::to_string(MAX_MANIFEST_BYTES) + " a manifest may hold");
  };
  // Exactly 1,048,576 bytes is still allowed; one more is refused. The size reported here may be
  // out of date or 0, so the loop below keeps a count of its own.
  if (static_cast<std::uint64_t>(info.st_size) > MAX_MANIFEST_BYTES) too_big(static_cast<std::uint64_t>(info.st_size));
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      // A signal that arrives before any byte was read is no failure, so the read is tried again.
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      const int code = errno;
      ::close(fd);
      system_fault(code);
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    // Tested after each block, so the text can pass the limit by no more than one buffer, 65,536
    // bytes, before the reading stops.
    if (text.size() > MAX_MANIFEST_BYTES) too_big(text.size());
  }
  ::close(fd);

  // Comes before the JSON reader, so that bad bytes are reported as an encoding fault with their
  // position and not as a JSON error.
  if (const auto fault = utf8_fault(text))
    refuse(where + ": unreadable \u2014 " + *fault, std::make_exception_ptr(TextDecodeError(*fault)));
  Json raw;
  try {
    // A name given twice in one object keeps its later value, at every depth.
    raw = read_json(text, {.allow_duplicate_keys = true});
  } catch (const JsonError& error) {
    refuse(where + ": not valid JSON \u2014 " + error.what(), std::current_exception());
  }
  if (!raw.is_object()) refuse(where + ": manifest must be an object");
  return parse_manifest(raw, directory);
}

// Works on JSON alone and reads no plugin.json: `directory` serves the messages, the folder check
// and the stored path. If `raw` is not an object, the members all read as null and the missing id
// is refused first. The order of the reads decides which of several faults is reported.
Manifest parse_manifest(const Json& raw, const std::filesystem::path& directory) {
  const std::string where = manifest_where(directory);
  Manifest m;
  m.id = required_str(raw, "id", where);
  if (!is_plugin_id(m.id)) refuse(where + ": id must be lowercase words joined by '-', got " + q(m.id));
  // The folder must bear the plugin's id, so a plugin "foo" loads from ".../foo" or ".../foo/" but
  // not from ".../foo-old".
  if (const std::string folder = folder_name(directory); m.id != folder)
    refuse(where + ": id " + q(m.id) + " does not match its directory " + q(folder));
  m.addresses = string_list(member(raw, "addresses"), "addresses", where);
  if (m.addresses.empty())
    refuse(where + ": addresses must list at least one mask ('*' for a general-purpose plugin)");
  m.version = required_str(raw, "version", where);
  m.protocol = required_int(raw, "protocol", where);
  m.entry = relative_file(required_str(raw, "entry", where), "entry", where);
  m.directory = directory;
  m.name = optional_key(member(raw, "name"), where, "name");
  m.description = optional_key(member(raw, "description"), where, "description");
  m.hosts = read_hosts(member(raw, "hosts"), where);
  m.requires_ = read_predicates(member(raw, "requires"), where);
  m.settings_schema = read_sections(member(raw, "settings_schema"), where, "settings_schema");
  m.global_settings = read_sections(member(raw, "global_settings"), where, "global_settings");
  m.journal_categories = read_categories(member(raw, "journal_categories"), where);
  m.per_address_settings = flag(member(raw, "per_address_settings"), "per_address_settings", where);
  m.offers_searches = flag(member(raw, "offers_searches"), "offers_searches", where);
  m.offers_tools = flag(member(raw, "offers_tools"), "offers_tools", where);
  m.engine_updates = read_engine_updates(member(raw, "engine_updates"), where);
  m.i18n = read_i18n(member(raw, "i18n"), where);
  return m;
}

void check_protocol(const Manifest& manifest, std::int64_t expected) {
  // Only an equal number passes; an older protocol is refused like a newer one. Neither
  // load_manifest nor parse_manifest makes this check, so it is for the caller to run it on a
  // loaded manifest.
  if (manifest.protocol != expected)
    refuse(manifest.id + ": plugin speaks protocol " + std::to_string(manifest.protocol) + ", this core speaks " +
           std::to_string(expected));
}

std::vector<SettingSection> parse_sections(const Json& value, std::string_view where, std::string_view basket) {
  // Applies the same rules as a manifest's own sections. `basket` is more than a word for
  // messages: "global_settings" makes level and apply mandatory for fields, and "settings_schema"
  // is the one name under which a section may ask for the wizard.
  return read_sections(value, std::string(where), std::string(basket));
}

// ---- field patterns ----------------------------------------------------------------

std::string gave_up_text(std::string_view pattern) {
  return "the pattern " + pytext::repr(pattern) + " " + std::string(GAVE_UP);
}

namespace {

// Counts the CPU time of the calling thread, so waiting or being scheduled out costs nothing.
// Readings from two threads cannot be compared, and a PatternBudget must therefore be charged on
// the thread that made it.
std::int64_t thread_time_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

PatternBudget::PatternBudget(double seconds)
    : until_ns_(thread_time_ns() + static_cast<std::int64_t>(std::max(0.0, seconds) * 1e9)) {}

// Once spent, a budget stays spent. It is looked at between matches and does not interrupt one: a
// match under way is held only by the limits set in compile, and may overrun the budget before it
// is charged.
void PatternBudget::charge() {
  if (!spent_ && thread_time_ns() >= until_ns_) spent_ = true;
}

// Owns both PCRE2 handles. The free functions accept null, so a Code that compile leaves half
// filled when it throws is still released correctly.
struct FieldPattern::Code {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  // Whether matching calls out (see pyregex::calls_out).
  bool calls_out = false;
  ~Code() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }
};

FieldPattern::FieldPattern(std::unique_ptr<Code> code) : code_(std::move(code)) {}
// Defined here, where Code is complete, because destroying the unique_ptr needs the full type.
FieldPattern::~FieldPattern() = default;

std::shared_ptr<const FieldPattern> FieldPattern::compile(std::string_view pattern) {
  // Authors write patterns for Python's re; PCRE2 runs what re reads them as.
  const std::string translated = pyregex::to_pcre2(pattern);
  auto code = std::make_unique<Code>();
  code->calls_out = pyregex::calls_out(translated);
  pcre2_compile_context* options = pcre2_compile_context_create(nullptr);
  if (options == nullptr) throw std::bad_alloc();
  // Fixed to line feed as in Python's re, where '.' leaves out only "\n" and '$' knows no other
  // line end. Without this the newline would be whatever the PCRE2 library was built with.
  pcre2_set_newline(options, PCRE2_NEWLINE_LF);
  int error = 0;
  PCRE2_SIZE offset = 0;
  // A repeat before a callout must stay a repeat the callout can refuse.
  const std::uint32_t calling = code->calls_out ? PCRE2_NO_AUTO_POSSESS : 0;
  code->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
                             PCRE2_UTF | PCRE2_UCP | PCRE2_ALT_CIRCUMFLEX | PCRE2_NEVER_BACKSLASH_C | calling, &error,
                             &offset, options);
  pcre2_compile_context_free(options);
  if (code->code == nullptr) {
    // re reads it, PCRE2 cannot run it (a repeat beyond 65,535, a lookbehind
    // too long): refused with PCRE2's words.
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::invalid_argument("this build cannot run it: " + std::string(reinterpret_cast<const char*>(message)));
  }
  code->context = pcre2_match_context_create(nullptr);
  if (code->context == nullptr) throw std::bad_alloc();
  // Bound a single match, since nested repeats such as (a+)+b can take exponentially many steps on
  // text that almost fits. The heap limit counts in KiB, so 16 * 1024 is 16 MiB. Hitting any of
  // the three makes run answer Search::limit.
  pcre2_set_match_limit(code->context, 1'000'000);
  pcre2_set_depth_limit(code->context, 10'000);
  pcre2_set_heap_limit(code->context, 16 * 1024);  // KiB
  return std::shared_ptr<const FieldPattern>(new FieldPattern(std::move(code)));
}

FieldPattern::Search FieldPattern::run(std::string_view value, std::uint32_t options, PatternBudget* budget) const {
  // A spent budget answers before any matching starts, so the caller learns that the question was
  // given up and not that the value failed to match.
  if (budget != nullptr && budget->spent()) return Search::limit;
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_->code, nullptr);
  if (data == nullptr) throw std::bad_alloc();
  // The callouts keep what they learn of one match: a context of its own.
  pcre2_match_context* context = code_->context;
  pyregex::CalloutState state;
  if (code_->calls_out) {
    // One compiled pattern may serve several matches at once, and setting a callout changes the
    // context. A copy keeps the limits set in compile while giving this match its own state.
    context = pcre2_match_context_copy(code_->context);
    if (context == nullptr) {
      pcre2_match_data_free(data);
      throw std::bad_alloc();
    }
    pcre2_set_callout(context, pyregex::callout, &state);
  }
  const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(value.data()), value.size(), 0, options, data,
                             context);
  if (context != code_->context) pcre2_match_context_free(context);
  pcre2_match_data_free(data);
  // Charged whatever the outcome, so failed and limited matches use up the budget too.
  if (budget != nullptr) budget->charge();
  if (rc >= 0) return Search::found;
  // Kept apart from a plain miss, because a match that ran into a limit has settled nothing. Other
  // negative codes, such as no match or a value that is not valid UTF-8, count as absent.
  if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT) return Search::limit;
  return Search::absent;
}

FieldPattern::Search FieldPattern::whole(std::string_view value, PatternBudget* budget) const {
  // Both anchors are handed to the matcher, so it goes on looking for a way to reach the end. For
  // a|ab against "ab" it drops the first branch and finds the second; comparing the length of an
  // ordinary match afterwards would have stopped at "a".
  return run(value, PCRE2_ANCHORED | PCRE2_ENDANCHORED, budget);
}

// Runs without a budget, and a match stopped by a limit gives false just as a miss does. A caller
// that must tell the two apart should use whole.
bool FieldPattern::full_match(std::string_view value) const { return whole(value) == Search::found; }

FieldPattern::Search FieldPattern::search(std::string_view value, PatternBudget* budget) const {
  return run(value, 0, budget);
}

}  // namespace ks_sdk
