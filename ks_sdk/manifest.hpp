#pragma once
// A plugin's manifest, plugin.json, and the settings schema that manifests,
// per-address answers and the core's own forms share.
//
// The records are plain values: building one checks nothing, and they compare
// by value. Every check lives in the readers (load_manifest, parse_manifest,
// parse_sections), which only build records from input they have validated, so
// a Manifest in hand has had every field checked. A refusal is always one
// ManifestError whose message starts with where the fault is.

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ks_sdk/i18n.hpp"
#include "ks_sdk/json.hpp"
#include "ks_sdk/protocol.hpp"

namespace ks_sdk {

// A manifest or settings schema that cannot be used. The message begins with
// the location: the manifest file's path, a caller's label, or a plugin id.
// `cause` holds the failure underneath (a read error, a JSON error, a
// paths::RelativePathError, an unknown ready-made section), or nothing.
class ManifestError : public std::runtime_error {
 public:
  explicit ManifestError(const std::string& message, std::exception_ptr cause = nullptr)
      : std::runtime_error(message), cause_(std::move(cause)) {}
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::exception_ptr cause_;
};

// A file that could not be read as UTF-8 text (the decoder's description).
class TextDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view MANIFEST_NAME = "plugin.json";

// ---- closed vocabularies -------------------------------------------------

enum class PredicateKind { EXECUTABLE, PATH, PYTHON_MODULE, SETTING };
enum class SettingType { STRING, TEXT, SECRET, INTEGER, NUMBER, BOOLEAN, CHOICE, MULTI, DIR, FILE, CONSENT, RULES };
enum class SettingLevel { BASIC, ADVANCED };
enum class SettingApply { LIVE, NEXT_RUN, RESTART };
enum class EngineChannel { STABLE, NIGHTLY };

// Member strings in declaration order.
template <class Enum>
struct EnumNames;
template <>
struct EnumNames<PredicateKind> {
  static constexpr std::array<std::string_view, 4> values = {"executable", "path", "python_module", "setting"};
};
template <>
struct EnumNames<SettingType> {
  static constexpr std::array<std::string_view, 12> values = {
      "string", "text", "secret", "integer", "number", "boolean",
      "choice", "multi", "dir", "file", "consent", "rules"};
};
template <>
struct EnumNames<SettingLevel> {
  static constexpr std::array<std::string_view, 2> values = {"basic", "advanced"};
};
template <>
struct EnumNames<SettingApply> {
  static constexpr std::array<std::string_view, 3> values = {"live", "next_run", "restart"};
};
template <>
struct EnumNames<EngineChannel> {
  static constexpr std::array<std::string_view, 2> values = {"stable", "nightly"};
};

template <class Enum>
constexpr std::string_view name_of(Enum value) noexcept {
  return EnumNames<Enum>::values[static_cast<std::size_t>(value)];
}

// The member whose string is exactly `name`, or none.
template <class Enum>
constexpr std::optional<Enum> enum_named(std::string_view name) noexcept {
  const auto& values = EnumNames<Enum>::values;
  for (std::size_t i = 0; i < values.size(); ++i)
    if (values[i] == name) return static_cast<Enum>(i);
  return std::nullopt;
}

// The sets, listed sorted (the order refusals name them in).
inline constexpr std::array<std::string_view, 4> PREDICATE_KINDS = {"executable", "path", "python_module", "setting"};
inline constexpr std::array<std::string_view, 12> SETTING_TYPES = {
    "boolean", "choice", "consent", "dir", "file", "integer",
    "multi", "number", "rules", "secret", "string", "text"};
inline constexpr std::array<std::string_view, 4> MEASURABLE = {"choice", "integer", "multi", "number"};
inline constexpr std::array<std::string_view, 10> RULE_OPS = {
    "absent", "between", "contains", "eq", "gt", "lt", "matches", "ne", "not_contains", "present"};
inline constexpr std::array<std::string_view, 4> RULE_VALUES = {"boolean", "choice", "number", "text"};
inline constexpr std::array<std::string_view, 2> SETTING_LEVELS = {"advanced", "basic"};
inline constexpr std::array<std::string_view, 3> SETTING_APPLIES = {"live", "next_run", "restart"};
inline constexpr std::array<std::string_view, 2> ENGINE_CHANNELS = {"nightly", "stable"};
// Ordered: a rules field that names no modes offers both, in this order.
inline constexpr std::array<std::string_view, 2> RULE_MODES = {"all_but_listed", "only_listed"};

// The key of a "requires" entry that holds its subject, by kind.
inline constexpr std::array<std::pair<PredicateKind, std::string_view>, 4> PREDICATE_SUBJECT = {{
    {PredicateKind::EXECUTABLE, "name"},
    {PredicateKind::PATH, "path"},
    {PredicateKind::PYTHON_MODULE, "module"},
    {PredicateKind::SETTING, "id"},
}};
std::string_view predicate_subject(PredicateKind kind) noexcept;

inline constexpr std::string_view WORTH = "worth";
inline constexpr std::string_view CONSENT = "consent";
inline constexpr std::string_view RULES = "rules";
inline constexpr std::int64_t DEFAULT_HOST_CONNECTIONS = 6;

// Lower-case words joined by single hyphens; the whole id must match.
inline constexpr std::string_view PLUGIN_ID_PATTERN = "^[a-z0-9]+(-[a-z0-9]+)*$";
// PEP 508 distribution names, ASCII letters matched without regard to case.
inline constexpr std::string_view PACKAGE_NAME_PATTERN = "^([A-Z0-9]|[A-Z0-9][A-Z0-9._-]*[A-Z0-9])$";

bool is_plugin_id(std::string_view text) noexcept;
bool is_package_name(std::string_view text) noexcept;

// PEP 503: each run of "-", "_" and "." becomes one "-", then lower case.
std::string canonical_package(std::string_view name);

// ---- records ---------------------------------------------------------------

// Two JSON values as maps and lists compare: objects by keys whatever their
// order, numbers by value.
bool same_json(const Json& a, const Json& b);

struct HostDeclaration {
  std::string mask;
  std::int64_t connections = DEFAULT_HOST_CONNECTIONS;
  double min_interval = 0.0;
  bool operator==(const HostDeclaration&) const = default;
};

struct Predicate {
  PredicateKind kind{};
  std::string subject;
  std::optional<std::string> label;
  bool operator==(const Predicate&) const = default;
};

struct VisibleWhen {
  std::string field;
  Json equals;  // null stands for none
  bool operator==(const VisibleWhen& other) const;
};

struct WizardTick {
  std::string label;
  std::optional<std::string> help;
  Json means;  // null stands for none
  bool operator==(const WizardTick& other) const;
};

struct RulePart {
  std::string id;
  std::optional<std::string> label;
  bool named = false;
  bool operator==(const RulePart&) const = default;
};

struct RuleSubject {
  std::string id;
  std::optional<std::string> label;
  std::string value = "text";
  std::vector<RulePart> parts;
  std::vector<std::string> ops;
  std::vector<Json> options;
  bool operator==(const RuleSubject& other) const;
};

struct SettingField {
  std::string id;
  SettingType type{};
  Json default_;  // `default`; null stands for none
  std::optional<std::string> label;
  std::optional<std::string> help;
  std::vector<Json> options;
  bool computed = false;
  std::vector<std::string> modes;
  std::optional<std::string> deny_label;
  std::optional<std::string> allow_label;
  std::vector<RuleSubject> subjects;
  std::optional<double> min;
  std::optional<double> max;
  std::optional<std::string> pattern;
  bool required = false;
  std::optional<std::string> link;
  std::optional<VisibleWhen> visible_when;
  std::optional<SettingLevel> level;
  std::optional<SettingApply> apply;
  std::optional<WizardTick> wizard;
  std::optional<std::string> measures;
  bool remember = true;

  // The value is masked in forms and kept out of exports, journals and logs.
  bool is_secret() const noexcept { return type == SettingType::SECRET; }
  bool operator==(const SettingField& other) const;
};

struct SettingSection {
  std::string id;
  std::optional<std::string> label;
  std::optional<std::string> help;
  bool wizard = false;
  std::vector<SettingField> fields;
  bool operator==(const SettingSection&) const = default;
};

struct JournalCategory {
  std::string id;
  std::optional<std::string> label;
  bool operator==(const JournalCategory&) const = default;
};

struct EngineUpdate {
  std::string package;
  EngineChannel channel{};
  bool operator==(const EngineUpdate&) const = default;
};

struct Manifest {
  std::string id;
  std::string version;
  std::int64_t protocol = 0;
  std::string entry;
  std::filesystem::path directory;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::vector<std::string> addresses;
  std::vector<HostDeclaration> hosts;
  std::vector<Predicate> requires_;  // `requires`
  std::vector<SettingSection> settings_schema;
  std::vector<SettingSection> global_settings;
  std::vector<JournalCategory> journal_categories;
  bool per_address_settings = false;
  bool offers_searches = false;
  bool offers_tools = false;
  std::vector<EngineUpdate> engine_updates;
  i18n::Tables i18n;

  // Every field of every section, in order: what deals in values reads these.
  std::vector<SettingField> settings_fields() const;
  std::vector<SettingField> global_fields() const;
  // The worker script: directory joined with entry.
  std::filesystem::path entry_path() const;
  // The manifest's own words (then the SDK's) for a key, or none.
  std::optional<std::string> string(std::string_view key, std::string_view locale = "en") const;
  // Never blank and never a raw key: the name's text, else the id.
  std::string display_name(std::string_view locale = "en") const;
  // The description's text, or none; nothing is made up in its place.
  std::optional<std::string> display_description(std::string_view locale = "en") const;

  bool operator==(const Manifest&) const = default;
};

// ---- readers -----------------------------------------------------------------

// Reads directory/plugin.json afresh and validates it.
Manifest load_manifest(const std::filesystem::path& directory);

// Validates an already decoded document (an object).
Manifest parse_manifest(const Json& raw, const std::filesystem::path& directory);

// Refuses a manifest whose protocol differs from `expected`.
void check_protocol(const Manifest& manifest, std::int64_t expected = PROTOCOL_VERSION);

// Reads one basket of sections that did not come out of a manifest file (a
// per-address answer), under the location `where`.
std::vector<SettingSection> parse_sections(const Json& value, std::string_view where = "settings",
                                           std::string_view basket = "settings_schema");

// Every field of every section, sections in order and fields in order.
std::vector<SettingField> flat_fields(const std::vector<SettingSection>& sections);

// The words a check says when a pattern's match was given up, on every road
// that checks a text against a pattern.
inline constexpr std::string_view GAVE_UP = "gave up on the text at its match limit";
// "the pattern '<pattern>' gave up on the text at its match limit".
std::string gave_up_text(std::string_view pattern);

// Seconds of its own thread's processor time that one request's pattern
// work may take, whatever the number of texts it checks.
inline constexpr double PATTERN_BUDGET = 1.0;

// The pattern work one request may still do. It is kept by the one thread
// that checks the request's texts, and counts that thread's processor time:
// once it is spent, every later match gives up at once, as a match that
// reaches its own limit does.
class PatternBudget {
 public:
  explicit PatternBudget(double seconds = PATTERN_BUDGET);
  bool spent() const { return spent_; }
  // Called after each match: notes whether the budget ran out with it.
  void charge();

 private:
  std::int64_t until_ns_;
  bool spent_ = false;
};

// A field's `pattern`, compiled once by whoever checks values against it (the
// manifest reader stores it as written and never compiles it). It is read as
// Python's re reads a str pattern (see pyregex.hpp) and run by PCRE2; matching
// runs under match and depth limits, and a match stopped by them is given up,
// so a hostile pattern cannot hold a thread. The compiled pattern is shared
// by threads: matching changes nothing of it.
class FieldPattern {
 public:
  // Throws std::invalid_argument with re's description of what it cannot
  // read ("bad escape \z at position 0").
  static std::shared_ptr<const FieldPattern> compile(std::string_view pattern);
  ~FieldPattern();
  FieldPattern(const FieldPattern&) = delete;
  FieldPattern& operator=(const FieldPattern&) = delete;

  enum class Search { found, absent, limit };
  // Whether the whole of `value` matches; `limit` when the match was stopped
  // by a limit, or by a spent `budget`, before it could tell.
  Search whole(std::string_view value, PatternBudget* budget = nullptr) const;
  // Whether the whole of `value` matches, a match given up counting as none.
  bool full_match(std::string_view value) const;

  // Whether the pattern matches anywhere in `value`, as a JSON Schema pattern
  // does; `limit` as for `whole`. Text that is not UTF-8 holds no match.
  Search search(std::string_view value, PatternBudget* budget = nullptr) const;

 private:
  struct Code;
  explicit FieldPattern(std::unique_ptr<Code> code);
  Search run(std::string_view value, std::uint32_t options, PatternBudget* budget) const;
  std::unique_ptr<Code> code_;
};

}  // namespace ks_sdk
