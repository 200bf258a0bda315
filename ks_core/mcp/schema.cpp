/*
 * Compiles a JSON Schema (Draft 2020-12) and checks JSON values against it. Building a validator
 * first runs the input schema through the embedded meta-schema, using the same evaluator as for
 * any value, then walks it to index URIs, anchors and patterns, and last turns every reference
 * into a direct pointer. A check creates one short-lived Evaluation over that compiled form; it
 * recurses through the schema and either gathers violations or stops at the first. The compiled
 * form is keyed by the addresses of schema nodes, so the documents it owns must stay unmoved and
 * unchanged while it is in use.
 */
#include "ks_core/mcp/schema.hpp"

#include <boost/url.hpp>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "ks_sdk/manifest.hpp"
#include "ks_sdk/pytext.hpp"

namespace ks_core::mcp {

using ks_sdk::Json;

namespace {

#include "ks_core/mcp/meta_schemas.inc"

// The key under which meta_compiled looks up its root, so one of the embedded documents has to
// carry exactly this "$id".
constexpr std::string_view META_SCHEMA_URI = "https://json-schema.org/draft/2020-12/schema";
// Where a schema without an "$id" lives; relative references resolve against it.
constexpr std::string_view DEFAULT_BASE = "urn:kestrin:input-schema";
// How many schemas one evaluation may have entered at once: the bound that ends
// a `$ref` cycle that consumes nothing of the instance, and the one that keeps
// the recursion off the end of the stack in every build. Each level costs
// about a kilobyte of stack in a release build and some twenty under
// AddressSanitizer, so this many stay far inside the 8 MiB of a main thread.
constexpr int MAX_EVALUATION_DEPTH = 200;
// How deep a schema document may nest. Far more than any tool's arguments
// need, and few enough that checking it against the meta-schema, which enters
// a few schemas for each level, stays inside the evaluation's own bound.
constexpr std::size_t MAX_SCHEMA_NESTING = 40;

// ---- JSON helpers ----------------------------------------------------------------

// Iterative, so a hostile nesting cannot exhaust the stack while it is measured.
std::size_t nesting_of(const Json& value, std::size_t limit) {
  // Only arrays and objects count as levels: a bare number measures 0, {} measures 1 and {"a":
  // [1]} measures 2. Once the limit is passed the walk stops, so a result above the limit says
  // "too deep" and not how deep.
  std::vector<std::pair<const Json*, std::size_t>> stack{{&value, 1}};
  std::size_t deepest = 0;
  while (!stack.empty()) {
    // Taken by value, because the pop on the next line destroys the stack's own entry.
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (!node->is_structured()) continue;
    deepest = std::max(deepest, depth);
    if (deepest > limit) return deepest;
    for (const Json& child : *node) stack.push_back({&child, depth + 1});
  }
  return deepest;
}

// Equality as JSON Schema means it, for enum, const and uniqueItems: numbers compare by value
// however they are stored, so 1 equals 1.0. Numbers must be dealt with before the type test below,
// which would tell those two apart.
bool json_equal(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
    if (a.is_number_unsigned() != b.is_number_unsigned()) {
      const Json& u = a.is_number_unsigned() ? a : b;
      const Json& s = a.is_number_unsigned() ? b : a;
      // The sign is tested before the cast: without it a signed -1 would turn into
      // 18446744073709551615 and equal that unsigned number.
      return s.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
    }
    return a == b;
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!json_equal(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    // Member order does not matter to JSON Schema.
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      const auto other = b.find(key);
      if (other == b.end() || !json_equal(value, *other)) return false;
    }
    return true;
  }
  return a == b;
}

// -1, 0 or 1 as `a` is less than, equal to or greater than `b`, both numbers.
int compare_numbers(const Json& a, const Json& b) {
  if (a.is_number_float() || b.is_number_float()) {
    // Where long double is wider than double, a large integer compared with a float keeps digits
    // that a double would drop.
    const long double x = a.get<long double>(), y = b.get<long double>();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  // Signs are settled first so that no negative number is ever read as unsigned. For -1 against 5
  // only the first is negative, which gives -1 at once.
  const bool a_negative = a.is_number_integer() && !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
  const bool b_negative = b.is_number_integer() && !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
  if (a_negative != b_negative) return a_negative ? -1 : 1;
  if (a_negative) {
    const auto x = a.get<std::int64_t>(), y = b.get<std::int64_t>();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  // Both are non-negative here, so reading them as unsigned loses nothing and also covers values
  // above the signed range.
  const auto x = a.get<std::uint64_t>(), y = b.get<std::uint64_t>();
  return x < y ? -1 : x > y ? 1 : 0;
}

// The draft counts a float without a fraction as an integer: 2.0 passes and 2.5 does not. The
// finiteness test is needed because the floor of infinity equals infinity.
bool is_integer(const Json& value) {
  if (value.is_number_integer()) return true;
  if (!value.is_number_float()) return false;
  const double number = value.get<double>();
  return std::isfinite(number) && std::floor(number) == number;
}

// An integral number answers to both "integer" and "number". A type name outside the seven matches
// nothing.
bool has_type(const Json& instance, std::string_view type) {
  if (type == "object") return instance.is_object();
  if (type == "array") return instance.is_array();
  if (type == "string") return instance.is_string();
  if (type == "number") return instance.is_number();
  if (type == "integer") return is_integer(instance);
  if (type == "boolean") return instance.is_boolean();
  if (type == "null") return instance.is_null();
  return false;
}

// A count a keyword gives, such as minLength's; the meta-schema has made sure
// it is a non-negative integer, possibly written as 2.0.
std::uint64_t count_of(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) return static_cast<std::uint64_t>(std::max<std::int64_t>(0, value.get<std::int64_t>()));
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // Casting a double beyond the target's range is undefined, so anything from 1.8e19 up, just
    // short of 2^64, becomes the largest count instead.
    return number <= 0 ? 0 : number >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(number);
  }
  return 0;
}

std::string repr(const Json& value) { return ks_sdk::pytext::repr(value); }

// ---- references ------------------------------------------------------------------

std::string strip_fragment(std::string_view uri) {
  // Without a '#', find gives npos and substr then keeps the whole text; "urn:x#/a" becomes
  // "urn:x".
  const auto hash = uri.find('#');
  return std::string(uri.substr(0, hash));
}

// Works on the text alone and opens no connection. The base must be a full URI with a scheme,
// while the reference may be relative: "#/$defs/a" against the default base gives
// "urn:kestrin:input-schema#/$defs/a". A malformed "$id" ends up in the same SchemaError as a
// malformed reference.
std::string resolve_uri(const std::string& base, std::string_view reference) {
  auto parsed_base = boost::urls::parse_uri(base);
  auto parsed_reference = boost::urls::parse_uri_reference(reference);
  if (!parsed_base || !parsed_reference)
    throw SchemaError("the reference " + ks_sdk::pytext::repr(reference) + " is not a URI reference");
  boost::urls::url out;
  if (auto result = boost::urls::resolve(*parsed_base, *parsed_reference, out); !result)
    throw SchemaError("the reference " + ks_sdk::pytext::repr(reference) + " cannot be resolved");
  return std::string(out.buffer());
}

// RFC 6901 with the fragment's percent-encoding undone.
const Json* follow_pointer(const Json& document, std::string_view fragment) {
  std::string decoded;
  if (auto view = boost::urls::make_pct_string_view(fragment)) decoded = view->decode();
  else return nullptr;
  const Json* node = &document;
  // `at` stands on the '/' that opens the next token. An empty fragment skips the loop and yields
  // the document itself, while "/" alone asks for the member whose name is empty.
  std::size_t at = 0;
  while (at < decoded.size()) {
    if (decoded[at] != '/') return nullptr;
    const std::size_t end = std::min(decoded.find('/', at + 1), decoded.size());
    std::string token = decoded.substr(at + 1, end - at - 1);
    std::string unescaped;
    // Both escapes are undone in a single pass, so "~01" becomes "~1". Replacing one escape after
    // the other could read the result as a new escape and end up with "/".
    for (std::size_t i = 0; i < token.size(); ++i) {
      if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
        unescaped += token[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        unescaped += token[i];
      }
    }
    if (node->is_object()) {
      const auto found = node->find(unescaped);
      if (found == node->end()) return nullptr;
      node = &*found;
    } else if (node->is_array()) {
      // An array index must be plain digits without a leading zero. The limit of 18 digits keeps
      // stoull from throwing on an overflow.
      if (unescaped.empty() || unescaped.find_first_not_of("0123456789") != std::string::npos ||
          (unescaped.size() > 1 && unescaped[0] == '0') || unescaped.size() > 18)
        return nullptr;
      const std::size_t index = std::stoull(unescaped);
      if (index >= node->size()) return nullptr;
      node = &(*node)[index];
    } else {
      return nullptr;
    }
    at = end;
  }
  return node;
}

// The keywords whose values are schemas, by the shape they hold them in.
bool single_schema_keyword(std::string_view key) {
  // These three lists decide where walk looks for subschemas, so data under "enum", "const" or
  // "default" is not taken for a schema. A keyword that the evaluator descends into has to be
  // listed here too: otherwise a "$ref" or pattern beneath it is not prepared, and the evaluator
  // lets an unprepared one pass.
  static const std::unordered_set<std::string_view> names = {
      "additionalProperties", "propertyNames", "items",         "contains",
      "not",                  "if",            "then",          "else",
      "unevaluatedItems",     "unevaluatedProperties", "contentSchema"};
  return names.contains(key);
}
bool schema_list_keyword(std::string_view key) {
  return key == "allOf" || key == "anyOf" || key == "oneOf" || key == "prefixItems";
}
bool schema_map_keyword(std::string_view key) {
  return key == "$defs" || key == "properties" || key == "patternProperties" || key == "dependentSchemas";
}

}  // namespace

// ---- the compiled schema ----------------------------------------------------------

struct SchemaValidator::Compiled {
  // What was worked out beforehand for one schema object or boolean. The reference targets stay
  // null until resolve_pending has run, and for schemas that hold no such reference.
  struct Node {
    // The base URI of the resource the schema belongs to.
    const std::string* base = nullptr;
    const Json* ref = nullptr;
    const Json* dynamic_ref = nullptr;
    // A `$dynamicRef` whose first target carries the same `$dynamicAnchor`
    // looks for that anchor through the resources the evaluation entered.
    std::string dynamic_name;
  };

  // Held through pointers so that growing the vector does not move a document: the maps below
  // point into these trees and use node addresses as keys.
  std::vector<std::shared_ptr<const Json>> documents;
  // Resources under their URI without a fragment, and anchors under "resource#name". JSON pointers
  // are not entered here but followed when a reference is resolved.
  std::unordered_map<std::string, const Json*> by_uri;
  // The "$dynamicAnchor" entries alone, under the same "resource#name" keys, so that a dynamic
  // lookup does not land on a plain "$anchor" of the same name.
  std::unordered_map<std::string, const Json*> dynamic_anchors;
  std::unordered_map<const Json*, Node> nodes;
  // Compiled once per source text, however many schemas use the same pattern.
  std::unordered_map<std::string, std::shared_ptr<const ks_sdk::FieldPattern>> patterns;
  // One stored copy of each base URI. Nodes of the same resource share its address, which lets the
  // evaluator compare bases by pointer; set elements keep their address when the set grows.
  std::unordered_set<std::string> bases;
  // Lookups this schema does not hold go on here: the meta-schema's own build.
  const Compiled* fallback = nullptr;
  const Json* root = nullptr;

  // A reference met during the walk. It is kept for later because its target, an "$id" or anchor,
  // may stand further on in the document.
  struct PendingRef {
    const Json* schema;
    std::string base;
    std::string reference;
    bool dynamic;
  };
  std::vector<PendingRef> pending;

  // The four lookups below try this schema first and then the fallback, so an entry of the
  // schema's own takes precedence over one of the meta-schema. Null means that neither has it.
  const Node* node_of(const Json* schema) const {
    if (auto found = nodes.find(schema); found != nodes.end()) return &found->second;
    return fallback ? fallback->node_of(schema) : nullptr;
  }
  const Json* lookup(const std::string& uri) const {
    if (auto found = by_uri.find(uri); found != by_uri.end()) return found->second;
    return fallback ? fallback->lookup(uri) : nullptr;
  }
  const Json* dynamic_anchor(const std::string& uri) const {
    if (auto found = dynamic_anchors.find(uri); found != dynamic_anchors.end()) return found->second;
    return fallback ? fallback->dynamic_anchor(uri) : nullptr;
  }
  const ks_sdk::FieldPattern* pattern(const std::string& text) const {
    if (auto found = patterns.find(text); found != patterns.end()) return found->second.get();
    return fallback ? fallback->pattern(text) : nullptr;
  }

  void add_pattern(const std::string& text) {
    // Also true when the meta-schema already compiled the same text, which is then shared through
    // the fallback.
    if (pattern(text)) return;
    try {
      patterns.emplace(text, ks_sdk::FieldPattern::compile(text));
    } catch (const std::invalid_argument& error) {
      throw SchemaError("the pattern " + repr(Json(text)) + " is not a valid regular expression (" + error.what() + ")");
    }
  }

  // Records one schema and everything below it. The base is passed by value because an "$id"
  // replaces it for this schema and its descendants but not for its siblings.
  void walk(const Json& schema, std::string base) {
    // resolve_pending may send the walk into a part that overlaps one already recorded; stopping
    // here keeps its references from being queued twice.
    if (nodes.contains(&schema)) return;
    if (schema.is_boolean()) {
      nodes[&schema].base = &*bases.insert(base).first;
      return;
    }
    // Any other value is no schema and gets no node.
    if (!schema.is_object()) return;
    // Must come before the anchors and references below, since those belong to the resource that
    // this "$id" opens and not to the enclosing one.
    if (auto id = schema.find("$id"); id != schema.end() && id->is_string()) {
      base = strip_fragment(resolve_uri(base, id->get_ref<const std::string&>()));
      by_uri[base] = &schema;
    }
    if (auto anchor = schema.find("$anchor"); anchor != schema.end() && anchor->is_string())
      by_uri[base + "#" + anchor->get<std::string>()] = &schema;
    // Entered in both maps: a "$dynamicAnchor" is an ordinary anchor for "$ref" as well, and the
    // second map serves the search at evaluation time.
    if (auto anchor = schema.find("$dynamicAnchor"); anchor != schema.end() && anchor->is_string()) {
      by_uri[base + "#" + anchor->get<std::string>()] = &schema;
      dynamic_anchors[base + "#" + anchor->get<std::string>()] = &schema;
    }
    nodes[&schema].base = &*bases.insert(base).first;
    if (auto ref = schema.find("$ref"); ref != schema.end() && ref->is_string())
      pending.push_back({&schema, base, ref->get<std::string>(), false});
    if (auto ref = schema.find("$dynamicRef"); ref != schema.end() && ref->is_string())
      pending.push_back({&schema, base, ref->get<std::string>(), true});
    if (auto pattern = schema.find("pattern"); pattern != schema.end() && pattern->is_string())
      add_pattern(pattern->get<std::string>());
    for (const auto& [key, value] : schema.items()) {
      if (single_schema_keyword(key)) {
        walk(value, base);
      } else if (schema_list_keyword(key) && value.is_array()) {
        for (const Json& each : value) walk(each, base);
      } else if (schema_map_keyword(key) && value.is_object()) {
        for (const auto& [name, each] : value.items()) {
          // Here the member names are regular expressions themselves and need compiling as much as
          // a "pattern" value does.
          if (key == "patternProperties") add_pattern(name);
          walk(each, base);
        }
      }
    }
  }

  // Turns each queued reference into a pointer. Call it only after every document has been walked,
  // or a reference to one that is still to come would be refused.
  void resolve_pending() {
    while (!pending.empty()) {
      // Moved out before the pop, because the walk further down may append to the queue and so
      // reallocate it. The loop runs until those additions are resolved too.
      const PendingRef ref = std::move(pending.back());
      pending.pop_back();
      const std::string uri = resolve_uri(ref.base, ref.reference);
      // For "urn:x#/$defs/a" the resource is "urn:x" and the fragment, taken from just behind the
      // '#', is "/$defs/a".
      const std::string resource = strip_fragment(uri);
      const Json* document = lookup(resource);
      if (!document)
        throw SchemaError("the reference " + repr(Json(ref.reference)) +
                          " names a schema outside this one; no address is fetched");
      const std::string fragment = uri.size() > resource.size() ? uri.substr(resource.size() + 1) : "";
      const Json* target = nullptr;
      // An empty fragment means the whole resource, a leading '/' a JSON pointer, and anything
      // else the name of an anchor.
      if (fragment.empty()) target = document;
      else if (fragment[0] == '/') target = follow_pointer(*document, fragment);
      else target = lookup(resource + "#" + fragment);
      if (!target) throw SchemaError("the reference " + repr(Json(ref.reference)) + " points at nothing in the schema");
      // A pointer may reach a schema the walk did not pass through.
      if (!node_of(target)) {
        // The target takes over the base of the resource it was reached through, so that relative
        // references inside it resolve as they would beside it.
        const Node* holder = node_of(document);
        walk(*target, holder ? *holder->base : resource);
      }
      Node& node = nodes[ref.schema];
      if (!ref.dynamic) {
        node.ref = target;
        continue;
      }
      node.dynamic_ref = target;
      // Only an anchor name that the target itself declares as "$dynamicAnchor" makes the
      // reference dynamic. In any other case dynamic_name stays empty and the "$dynamicRef"
      // behaves like a "$ref".
      if (!fragment.empty() && fragment[0] != '/' && target->is_object()) {
        const auto anchor = target->find("$dynamicAnchor");
        if (anchor != target->end() && anchor->is_string() && anchor->get_ref<const std::string&>() == fragment)
          node.dynamic_name = fragment;
      }
    }
  }
};

namespace {

using Compiled = SchemaValidator::Compiled;

// Built at the first call and then shared by all validators. The static's initialisation runs once
// even with several threads calling, and the object is deliberately not freed, so pointers into it
// hold until the process ends.
const Compiled& meta_compiled() {
  static const Compiled* meta = [] {
    auto* compiled = new Compiled();
    for (const char* text : META_SCHEMAS) compiled->documents.push_back(std::make_shared<const Json>(ks_sdk::read_json(text)));
    // All documents are walked before any reference is resolved, so they may refer to each other
    // in any order.
    for (const auto& document : compiled->documents) compiled->walk(*document, std::string(DEFAULT_BASE));
    compiled->resolve_pending();
    compiled->root = compiled->lookup(std::string(META_SCHEMA_URI));
    return compiled;
  }();
  return *meta;
}

// ---- evaluation -------------------------------------------------------------------

struct PathToken {
  // Views a key owned by the schema or the instance, so a token must not outlive either. It is
  // empty when the token is an array index.
  std::string_view name;
  std::size_t index = 0;
  bool is_index = false;
};

// Writes a path as a JSON pointer: the tokens "items", 2 and "a/b" give "/items/2/a~1b", and an
// empty path gives "", the whole document. The escaping is the reverse of what follow_pointer
// undoes.
std::string pointer_of(const std::vector<PathToken>& path) {
  std::string out;
  for (const PathToken& token : path) {
    out += '/';
    if (token.is_index) {
      out += std::to_string(token.index);
      continue;
    }
    for (char c : token.name) {
      if (c == '~') out += "~0";
      else if (c == '/') out += "~1";
      else out += c;
    }
  }
  return out;
}

// What the successful keywords of one schema evaluated, for unevaluated*:
// flags by member position in an object, by index in an array.
struct Evaluated {
  // Empty until the first member is marked, so a position beyond the end counts as not evaluated.
  std::vector<char> members;
  std::vector<char> items;
  // The union of both sets. The two may differ in length since each grows only when something is
  // marked.
  void merge(const Evaluated& other) {
    if (members.size() < other.members.size()) members.resize(other.members.size(), 0);
    for (std::size_t i = 0; i < other.members.size(); ++i) members[i] |= other.members[i];
    if (items.size() < other.items.size()) items.resize(other.items.size(), 0);
    for (std::size_t i = 0; i < other.items.size(); ++i) items[i] |= other.items[i];
  }
  // `size` is the instance's full member count and `i` must be below it; the flags are then sized
  // once for the whole object.
  void member(std::size_t i, std::size_t size) {
    if (members.size() < size) members.resize(size, 0);
    members[i] = 1;
  }
  void item(std::size_t i, std::size_t size) {
    if (items.size() < size) items.resize(size, 0);
    items[i] = 1;
  }
};

// The moving state of one check. A match given up throws past the places that pop the paths and
// the scope, so an object serves a single run and is then dropped.
class Evaluation {
 public:
  Evaluation(const Compiled& compiled, std::vector<SchemaViolation>* errors, ks_sdk::PatternBudget* budget = nullptr)
      : compiled_(compiled), errors_(errors), budget_(budget) {}

  // A match given up ends the whole check: whatever it would have decided
  // (a branch of "not" or "anyOf", a property name) is not known, so the
  // check's one answer is that it gave up, and where.
  bool run(const Json& schema, const Json& instance) {
    try {
      return eval(schema, instance, errors_, nullptr);
    } catch (const GivenUp&) {
      // Replaces the errors gathered so far with the one that tells of the giving up. `searched`
      // fills given_up_ before it throws, so it holds a value here.
      if (errors_) *errors_ = {std::move(*given_up_)};
      return false;
    }
  }

 private:
  using Errors = std::vector<SchemaViolation>;
  // Carries nothing; the details travel in given_up_.
  struct GivenUp {};

  // Searches `text` with the pattern written `source`; a match given up ends
  // the check here.
  bool searched(const ks_sdk::FieldPattern& pattern, const std::string& source, std::string_view text,
             std::string_view keyword) {
    // The same budget goes into every search of the check, so they draw on one allowance and not
    // on one each.
    switch (pattern.search(text, budget_)) {
      case ks_sdk::FieldPattern::Search::found: return true;
      case ks_sdk::FieldPattern::Search::absent: return false;
      case ks_sdk::FieldPattern::Search::limit: break;
    }
    // Made before the throw, while both paths still lead to the place where the match was given
    // up.
    given_up_ = SchemaViolation{pointer_of(instance_path_), std::string(keyword), pointer_of(keyword_path_),
                                ks_sdk::gave_up_text(source)};
    throw GivenUp();
  }

  // An error named `keyword` at the keyword now on the path. The message is
  // made only when errors are being gathered: a check for validity alone
  // builds no text.
  template <class Message>
  void report_at(Errors* errors, std::string_view keyword, Message&& message) {
    if (!errors) return;
    errors->push_back({pointer_of(instance_path_), std::string(keyword), pointer_of(keyword_path_), message()});
  }
  template <class Message>
  bool fail(Errors* errors, Message&& message) {
    // Takes the name from the last path token, so it must be called while a keyword, and not an
    // index or a property name, is on top of the path.
    report_at(errors, keyword_path_.back().name, std::forward<Message>(message));
    return false;
  }

  // Evaluates `schema` on `instance`, appending what fails to `errors` (or,
  // without them, stopping at the first failure) and, when `evaluated` is
  // given, what it evaluated of the instance.
  bool eval(const Json& schema, const Json& instance, Errors* errors, Evaluated* evaluated) {
    if (schema.is_boolean()) {
      // Boolean schemas are settled before the depth test and the bookkeeping, so they use up no
      // level.
      if (schema.get<bool>()) return true;
      report_at(errors, "false", [&] { return "False schema does not allow " + repr(instance); });
      return false;
    }
    if (!schema.is_object()) return true;
    if (depth_ >= MAX_EVALUATION_DEPTH) {
      report_at(errors, "$ref", [] { return std::string("the schema nests too deeply to check (a reference that never ends?)"); });
      return false;
    }
    const Compiled::Node* node = compiled_.node_of(&schema);
    // The scope lists the resources entered, outermost first, and grows only when the base
    // changes. A schema without a node stays in the scope of the one around it.
    const bool entered = node && (scope_.empty() || scope_.back() != node->base);
    if (entered) scope_.push_back(node->base);
    ++depth_;
    Evaluated own;
    // Gathering starts here even when the caller asked for none, because the unevaluated* keywords
    // below need to know what their neighbours covered.
    const bool needs_own = schema.contains("unevaluatedProperties") || schema.contains("unevaluatedItems");
    // A schema with unevaluated* gathers its own; others gather for the caller.
    Evaluated* into = needs_own ? &own : evaluated;
    bool valid = true;
    for (const auto& [key, value] : schema.items()) {
      if (key == "unevaluatedProperties" || key == "unevaluatedItems") continue;
      keyword_path_.push_back({key});
      const bool ok = keyword(key, value, schema, instance, node, errors, into);
      keyword_path_.pop_back();
      if (!ok) {
        valid = false;
        // Without an error list the answer is already settled. With one, the remaining keywords
        // still run so that each can report.
        if (!errors) break;
      }
    }
    // Last, so every keyword beside them has said what it evaluated.
    if (valid || errors) {
      for (const char* key : {"unevaluatedItems", "unevaluatedProperties"}) {
        const auto found = schema.find(key);
        if (found == schema.end()) continue;
        keyword_path_.push_back({key});
        const bool ok = unevaluated(key, *found, instance, errors, into);
        keyword_path_.pop_back();
        if (!ok) {
          valid = false;
          if (!errors) break;
        }
      }
    }
    // A schema that fails passes nothing on, as the draft drops the annotations of a failed
    // schema. When needs_own is false, the keywords have written straight into the caller's set.
    if (evaluated && needs_own && valid) evaluated->merge(own);
    --depth_;
    if (entered) scope_.pop_back();
    return valid;
  }

  // An in-place subschema: same instance, its annotations kept when it holds.
  bool in_place(const Json& schema, const Json& instance, Errors* errors, Evaluated* evaluated) {
    if (!evaluated) return eval(schema, instance, errors, nullptr);
    // Gathered apart and merged only on success, so a failed branch of "anyOf" leaves no member
    // marked as evaluated.
    Evaluated sub;
    const bool ok = eval(schema, instance, errors, &sub);
    if (ok) evaluated->merge(sub);
    return ok;
  }

  // Goes one step down into the instance. No annotations come back, since what the child evaluated
  // belongs to the child and says nothing about its parent's members.
  bool child(const Json& schema, const Json& instance, PathToken token, Errors* errors) {
    instance_path_.push_back(token);
    const bool ok = eval(schema, instance, errors, nullptr);
    instance_path_.pop_back();
    return ok;
  }

  template <class Body>
  bool indexed(std::size_t index, Body&& body) {
    keyword_path_.push_back({{}, index, true});
    const bool ok = body();
    keyword_path_.pop_back();
    return ok;
  }
  template <class Body>
  bool named(std::string_view name, Body&& body) {
    keyword_path_.push_back({name});
    const bool ok = body();
    keyword_path_.pop_back();
    return ok;
  }

  // Applies one keyword, and true means it raises no objection. References and the
  // type-independent tests come first, then the keywords of the instance's own type, each of those
  // methods handing what it does not know to `applicator`. A keyword meant for another type
  // therefore passes: "maxLength" does not object to a number.
  bool keyword(const std::string& key, const Json& value, const Json& schema, const Json& instance,
               const Compiled::Node* node, Errors* errors, Evaluated* evaluated) {
    if (key == "$ref") {
      // A reference that was not prepared by the walk passes without a check.
      if (!node || !node->ref) return true;
      return in_place(*node->ref, instance, errors, evaluated);
    }
    if (key == "$dynamicRef") {
      if (!node || !node->dynamic_ref) return true;
      const Json* target = node->dynamic_ref;
      if (!node->dynamic_name.empty()) {
        // Searched from the outermost resource inwards, and the first hit wins. If A was entered
        // before B and both declare the "$dynamicAnchor" "node", then "$dynamicRef": "#node"
        // inside B leads to A's schema. That is how an extending schema takes over the recursion
        // of the one it extends.
        for (const std::string* base : scope_) {
          if (const Json* found = compiled_.dynamic_anchor(*base + "#" + node->dynamic_name)) {
            target = found;
            break;
          }
        }
      }
      return in_place(*target, instance, errors, evaluated);
    }
    if (key == "type") {
      bool any = false;
      if (value.is_string()) any = has_type(instance, value.get_ref<const std::string&>());
      else
        for (const Json& each : value) any = any || (each.is_string() && has_type(instance, each.get_ref<const std::string&>()));
      if (any) return true;
      return fail(errors, [&] {
        std::string names;
        if (value.is_string()) names = repr(value);
        else
          for (const Json& each : value) names += (names.empty() ? "" : ", ") + repr(each);
        return repr(instance) + " is not of type " + names;
      });
    }
    if (key == "enum") {
      if (value.is_array())
        for (const Json& each : value)
          if (json_equal(instance, each)) return true;
      return fail(errors, [&] { return repr(instance) + " is not one of " + repr(value); });
    }
    if (key == "const") {
      if (json_equal(instance, value)) return true;
      return fail(errors, [&] { return repr(value) + " was expected"; });
    }
    // Returning true for the rest is right because every keyword that `applicator` handles holds
    // an array, an object or a boolean, and so does not enter this branch.
    if (instance.is_number() && value.is_number()) {
      if (key == "multipleOf") return multiple_of(value, instance, errors);
      const int order = compare_numbers(instance, value);
      if (key == "maximum" && order > 0)
        return fail(errors, [&] { return repr(instance) + " is greater than the maximum of " + repr(value); });
      if (key == "exclusiveMaximum" && order >= 0)
        return fail(errors, [&] { return repr(instance) + " is greater than or equal to the maximum of " + repr(value); });
      if (key == "minimum" && order < 0)
        return fail(errors, [&] { return repr(instance) + " is less than the minimum of " + repr(value); });
      if (key == "exclusiveMinimum" && order <= 0)
        return fail(errors, [&] { return repr(instance) + " is less than or equal to the minimum of " + repr(value); });
      return true;
    }
    if (instance.is_string()) return string_keyword(key, value, schema, instance, errors, evaluated);
    if (instance.is_array()) return array_keyword(key, value, schema, instance, errors, evaluated);
    if (instance.is_object()) return object_keyword(key, value, schema, instance, errors, evaluated);
    return applicator(key, value, schema, instance, errors, evaluated);
  }

  bool multiple_of(const Json& divisor, const Json& instance, Errors* errors) {
    bool failed;
    if (divisor.is_number_integer() && instance.is_number_integer() && !divisor.is_number_unsigned() &&
        !instance.is_number_unsigned()) {
      const auto d = divisor.get<std::int64_t>();
      // A divisor of zero would make the remainder undefined, so it is tested first and counts as
      // no failure.
      failed = d != 0 && instance.get<std::int64_t>() % d != 0;
    } else {
      const double d = divisor.get<double>(), x = instance.get<double>();
      // A decimal divisor such as 0.01 has no exact binary form: a quotient a
      // few units in the last place from a whole number counts as whole.
      const double quotient = x / d;
      // 0.07 / 0.01 comes out as 7.000000000000001, about 9e-16 from 7 and inside the tolerance of
      // about 6e-15, so it passes; 0.075 / 0.01 is about 0.5 away from a whole number and fails.
      // When the quotient overflows to infinity, fmod decides on the original numbers.
      failed = std::isfinite(quotient)
                   ? std::fabs(quotient - std::nearbyint(quotient)) > 4 * DBL_EPSILON * std::fabs(quotient)
                   : std::fmod(x, d) != 0;
    }
    if (!failed) return true;
    return fail(errors, [&] { return repr(instance) + " is not a multiple of " + repr(divisor); });
  }

  bool string_keyword(const std::string& key, const Json& value, const Json& schema, const Json& instance,
                      Errors* errors, Evaluated* evaluated) {
    const std::string& text = instance.get_ref<const std::string&>();
    if (key == "maxLength" || key == "minLength") {
      const std::uint64_t length = ks_sdk::pytext::length(text);
      if (key == "maxLength" && length > count_of(value)) return fail(errors, [&] { return repr(instance) + " is too long"; });
      if (key == "minLength" && length < count_of(value)) return fail(errors, [&] { return repr(instance) + " is too short"; });
      return true;
    }
    if (key == "pattern" && value.is_string()) {
      const std::string& source = value.get_ref<const std::string&>();
      const ks_sdk::FieldPattern* pattern = compiled_.pattern(source);
      // A pattern that was not compiled is passed over rather than counted as a mismatch.
      if (!pattern || searched(*pattern, source, text, "pattern")) return true;
      return fail(errors, [&] { return repr(instance) + " does not match " + repr(value); });
    }
    return applicator(key, value, schema, instance, errors, evaluated);
  }

  bool array_keyword(const std::string& key, const Json& value, const Json& schema, const Json& instance,
                     Errors* errors, Evaluated* evaluated) {
    const std::size_t size = instance.size();
    if (key == "maxItems" && size > count_of(value)) return fail(errors, [&] { return repr(instance) + " is too long"; });
    if (key == "minItems" && size < count_of(value)) return fail(errors, [&] { return repr(instance) + " is too short"; });
    if (key == "uniqueItems") {
      if (value != Json(true)) return true;
      // Compares every pair, so the work grows with the square of the length: 100 items take up to
      // 4950 comparisons. Since json_equal decides, [1, 1.0] holds a duplicate.
      for (std::size_t i = 0; i < size; ++i)
        for (std::size_t j = i + 1; j < size; ++j)
          if (json_equal(instance[i], instance[j])) return fail(errors, [&] { return repr(instance) + " has non-unique elements"; });
      return true;
    }
    if (key == "prefixItems" && value.is_array()) {
      bool valid = true;
      // Stops at the shorter of the two: missing items are no failure here, and surplus ones are
      // left to "items".
      for (std::size_t i = 0; i < size && i < value.size(); ++i) {
        // Marked before the outcome is known, so that an item that fails here is not reported a
        // second time by "unevaluatedItems" when errors are gathered.
        if (evaluated) evaluated->item(i, size);
        const bool ok = indexed(i, [&] { return child(value[i], instance[i], {{}, i, true}, errors); });
        if (!ok) {
          valid = false;
          if (!errors) return false;
        }
      }
      return valid;
    }
    if (key == "items") {
      const auto prefix = schema.find("prefixItems");
      // "items" covers only what "prefixItems" leaves over. With two prefix schemas, "items":
      // false and three items, the message is "Expected at most 2 items, but found 3".
      const std::size_t from = prefix != schema.end() && prefix->is_array() ? prefix->size() : 0;
      if (value == Json(false) && size > from)
        return fail(errors, [&] { return "Expected at most " + std::to_string(from) + " items, but found " + std::to_string(size); });
      bool valid = true;
      for (std::size_t i = from; i < size; ++i) {
        if (evaluated) evaluated->item(i, size);
        if (!child(value, instance[i], {{}, i, true}, errors)) {
          valid = false;
          if (!errors) return false;
        }
      }
      return valid;
    }
    if (key == "contains") {
      // "minContains" and "maxContains" do nothing as keywords of their own; they are read here,
      // beside "contains", with defaults of at least one match and no upper bound.
      const auto bound = [&](const char* name, std::uint64_t otherwise) {
        const auto found = schema.find(name);
        return found != schema.end() && found->is_number() ? count_of(*found) : otherwise;
      };
      const std::uint64_t least = bound("minContains", 1), most = bound("maxContains", UINT64_MAX);
      std::uint64_t matches = 0;
      for (std::size_t i = 0; i < size; ++i) {
        // The index goes on the path although errors are not gathered, because a match given up
        // inside still reports where it happened.
        instance_path_.push_back({{}, i, true});
        // An item that does not match is no error in itself, so the subschema runs without a list.
        const bool ok = eval(value, instance[i], nullptr, nullptr);
        instance_path_.pop_back();
        if (!ok) continue;
        ++matches;
        if (evaluated) evaluated->item(i, size);
      }
      if (matches > most) {
        // The error bears the name "maxContains" while its keyword location ends in "/contains",
        // the keyword being evaluated.
        report_at(errors, "maxContains", [&] {
          return "Too many items match the given schema (expected at most " + std::to_string(most) + ")";
        });
        return false;
      }
      // With "minContains": 0 this holds even for no matches or an empty array.
      if (matches >= least) return true;
      if (matches == 0) return fail(errors, [&] { return repr(instance) + " does not contain items matching the given schema"; });
      report_at(errors, "minContains", [&] {
        return "Too few items match the given schema (expected at least " + std::to_string(least) + " but only " +
               std::to_string(matches) + " matched)";
      });
      return false;
    }
    return applicator(key, value, schema, instance, errors, evaluated);
  }

  bool object_keyword(const std::string& key, const Json& value, const Json& schema, const Json& instance,
                      Errors* errors, Evaluated* evaluated) {
    const std::size_t size = instance.size();
    if (key == "maxProperties" && size > count_of(value)) return fail(errors, [&] { return repr(instance) + " has too many properties"; });
    if (key == "minProperties" && size < count_of(value))
      return fail(errors, [&] { return repr(instance) + " does not have enough properties"; });
    if (key == "required" && value.is_array()) {
      bool valid = true;
      for (const Json& name : value) {
        if (!name.is_string() || instance.contains(name.get_ref<const std::string&>())) continue;
        valid = false;
        // One error for each missing name, located at the object, since a member that is not there
        // has no location.
        fail(errors, [&] { return repr(name) + " is a required property"; });
        if (!errors) return false;
      }
      return valid;
    }
    if (key == "dependentRequired" && value.is_object()) {
      bool valid = true;
      for (const auto& [property, needed] : value.items()) {
        // The list counts only when its property is present: for {"card": ["address"]}, an object
        // without "card" owes nothing.
        if (!instance.contains(property) || !needed.is_array()) continue;
        for (const Json& each : needed) {
          if (!each.is_string() || instance.contains(each.get_ref<const std::string&>())) continue;
          valid = false;
          fail(errors, [&] { return repr(each) + " is a dependency of " + repr(Json(property)); });
          if (!errors) return false;
        }
      }
      return valid;
    }
    if (key == "properties" && value.is_object()) {
      bool valid = true;
      std::size_t position = 0;
      // Runs over the instance and not over the declared properties, because `position` must be
      // the member's place in the instance. All loops that mark members count in this same order,
      // which is what makes their flags comparable.
      for (auto it = instance.begin(); it != instance.end(); ++it, ++position) {
        const auto declared = value.find(it.key());
        if (declared == value.end()) continue;
        if (evaluated) evaluated->member(position, size);
        const bool ok = named(it.key(), [&] { return child(*declared, *it, {it.key()}, errors); });
        if (!ok) {
          valid = false;
          if (!errors) return false;
        }
      }
      return valid;
    }
    if (key == "patternProperties" && value.is_object()) {
      bool valid = true;
      // A member is tested against every pattern, so one whose name matches two of them must
      // satisfy both subschemas.
      for (const auto& [text, subschema] : value.items()) {
        const ks_sdk::FieldPattern* pattern = compiled_.pattern(text);
        if (!pattern) continue;
        std::size_t position = 0;
        for (auto it = instance.begin(); it != instance.end(); ++it, ++position) {
          instance_path_.push_back({it.key()});
          const bool named_so = searched(*pattern, text, it.key(), "patternProperties");
          instance_path_.pop_back();
          if (!named_so) continue;
          if (evaluated) evaluated->member(position, size);
          const bool ok = named(text, [&] { return child(subschema, *it, {it.key()}, errors); });
          if (!ok) {
            valid = false;
            if (!errors) return false;
          }
        }
      }
      return valid;
    }
    if (key == "additionalProperties") {
      // Collected first because "additionalProperties": false names all extras in a single error,
      // while a schema is applied to them one by one.
      std::vector<std::pair<std::size_t, const std::string*>> extras;
      std::size_t position = 0;
      for (auto it = instance.begin(); it != instance.end(); ++it, ++position)
        if (additional(schema, it.key())) extras.push_back({position, &it.key()});
      if (extras.empty()) return true;
      if (value == Json(false)) {
        return fail(errors, [&] {
          std::string names;
          for (const auto& [at, name] : extras) names += (names.empty() ? "" : ", ") + repr(Json(*name));
          return "Additional properties are not allowed (" + names + (extras.size() == 1 ? " was" : " were") +
                 " unexpected)";
        });
      }
      bool valid = true;
      for (const auto& [at, name] : extras) {
        if (evaluated) evaluated->member(at, size);
        if (!child(value, instance[*name], {*name}, errors)) {
          valid = false;
          if (!errors) return false;
        }
      }
      return valid;
    }
    if (key == "propertyNames") {
      bool valid = true;
      for (auto it = instance.begin(); it != instance.end(); ++it) {
        // Each name is checked as a string instance. The errors point at the object, as a name has
        // no JSON pointer of its own.
        if (!eval(value, Json(it.key()), errors, nullptr)) {
          valid = false;
          if (!errors) return false;
        }
      }
      return valid;
    }
    if (key == "dependentSchemas" && value.is_object()) {
      bool valid = true;
      for (const auto& [property, subschema] : value.items()) {
        if (!instance.contains(property)) continue;
        // Applied to the whole object and not to the property that triggers it, and so its
        // annotations count for this object too.
        const bool ok = named(property, [&] { return in_place(subschema, instance, errors, evaluated); });
        if (!ok) {
          valid = false;
          if (!errors) return false;
        }
      }
      return valid;
    }
    return applicator(key, value, schema, instance, errors, evaluated);
  }

  // True when a name is covered by neither "properties" nor "patternProperties" of this same
  // schema object. Names declared inside "allOf" or behind a "$ref" are not seen here; that wider
  // view belongs to "unevaluatedProperties".
  bool additional(const Json& schema, const std::string& name) {
    if (auto properties = schema.find("properties"); properties != schema.end() && properties->is_object() &&
                                                     properties->contains(name))
      return false;
    if (auto patterns = schema.find("patternProperties"); patterns != schema.end() && patterns->is_object())
      for (const auto& [text, subschema] : patterns->items()) {
        const auto* pattern = compiled_.pattern(text);
        if (!pattern) continue;
        // Put on the path only so that a match given up points at the property concerned.
        instance_path_.push_back({name});
        const bool named_so = searched(*pattern, text, name, "patternProperties");
        instance_path_.pop_back();
        if (named_so) return false;
      }
    return true;
  }

  // The keywords that apply whatever the instance's type.
  bool applicator(const std::string& key, const Json& value, const Json& schema, const Json& instance, Errors* errors,
                  Evaluated* evaluated) {
    if (key == "allOf" && value.is_array()) {
      bool valid = true;
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (!indexed(i, [&] { return in_place(value[i], instance, errors, evaluated); })) {
          valid = false;
          if (!errors) return false;
        }
      }
      return valid;
    }
    if ((key == "anyOf" || key == "oneOf") && value.is_array()) {
      std::size_t passed = 0;
      for (std::size_t i = 0; i < value.size(); ++i) {
        // The branches run without an error list, since a failing branch need not fail the whole;
        // only the summary below is reported.
        const bool ok = indexed(i, [&] { return in_place(value[i], instance, nullptr, evaluated); });
        if (ok) ++passed;
        // Every branch is evaluated only while annotations are being gathered.
        if (ok && key == "anyOf" && !evaluated) break;
        // For "oneOf" a second match already settles the failure, so the remaining branches are
        // skipped.
        if (passed > 1 && !evaluated) break;
      }
      if (passed == 0) return fail(errors, [&] { return repr(instance) + " is not valid under any of the given schemas"; });
      if (key == "oneOf" && passed > 1) return fail(errors, [&] { return repr(instance) + " is valid under more than one of the given schemas"; });
      return true;
    }
    if (key == "not") {
      // Neither errors nor annotations are taken from the inner schema: its failure is the wanted
      // outcome, and a success makes this keyword fail.
      if (!eval(value, instance, nullptr, nullptr)) return true;
      return fail(errors, [&] { return repr(instance) + " should not be valid under " + repr(value); });
    }
    if (key == "if") {
      // A condition that does not hold is no error but selects "else". What it evaluated is kept
      // only when it holds.
      const bool holds = in_place(value, instance, nullptr, evaluated);
      const char* branch = holds ? "then" : "else";
      const auto found = schema.find(branch);
      if (found == schema.end()) return true;
      // The token is renamed while the branch runs so that its errors are located under "/then" or
      // "/else", and not under "/if".
      keyword_path_.back().name = branch;
      const bool ok = in_place(*found, instance, errors, evaluated);
      keyword_path_.back().name = "if";
      return ok;
    }
    // Everything else passes: annotations such as "title", unknown keywords, and "then" and
    // "else", which only take effect through "if".
    return true;
  }

  // Applies the schema to whatever no neighbouring keyword has marked. It relies on `eval` calling
  // it after all the others, and it sees the marks of in-place subschemas as well, such as the
  // branches of "allOf" and the target of a "$ref".
  bool unevaluated(std::string_view key, const Json& value, const Json& instance, Errors* errors, Evaluated* evaluated) {
    if (key == "unevaluatedItems" && instance.is_array()) {
      std::vector<std::size_t> left;
      for (std::size_t i = 0; i < instance.size(); ++i) {
        if (evaluated && i < evaluated->items.size() && evaluated->items[i]) continue;
        // Failures are only listed here, so the report is one message naming all the leftovers and
        // not the inner errors of each.
        if (!eval(value, instance[i], nullptr, nullptr)) left.push_back(i);
        if (evaluated) evaluated->item(i, instance.size());
      }
      if (left.empty()) return true;
      return fail(errors, [&] {
        std::string names;
        for (std::size_t i : left) names += (names.empty() ? "" : ", ") + repr(instance[i]);
        return "Unevaluated items are not allowed (" + names + (left.size() == 1 ? " was" : " were") + " unexpected)";
      });
    }
    if (key == "unevaluatedProperties" && instance.is_object()) {
      std::vector<const std::string*> left;
      std::size_t position = 0;
      for (auto it = instance.begin(); it != instance.end(); ++it, ++position) {
        // The position counts members in the same order as the loops that set the flags, so it
        // picks out the same member.
        if (evaluated && position < evaluated->members.size() && evaluated->members[position]) continue;
        instance_path_.push_back({it.key()});
        const bool ok = eval(value, *it, nullptr, nullptr);
        instance_path_.pop_back();
        if (!ok) left.push_back(&it.key());
        if (evaluated) evaluated->member(position, instance.size());
      }
      if (left.empty()) return true;
      return fail(errors, [&] {
        std::string names;
        for (const std::string* name : left) names += (names.empty() ? "" : ", ") + repr(Json(*name));
        return "Unevaluated properties are not allowed (" + names + (left.size() == 1 ? " was" : " were") + " unexpected)";
      });
    }
    return true;
  }

  // Only a reference, so the compiled schema must outlive the evaluation.
  const Compiled& compiled_;
  // Null when just the yes or no is wanted; `eval` then stops at the first failure.
  Errors* errors_;
  ks_sdk::PatternBudget* budget_;
  std::optional<SchemaViolation> given_up_;
  std::vector<const std::string*> scope_;
  std::vector<PathToken> instance_path_;
  // Follows the route the evaluation took and not the place in the document: a type error behind a
  // reference reads "/properties/a/$ref/type".
  std::vector<PathToken> keyword_path_;
  int depth_ = 0;
};

}  // namespace

std::vector<SchemaViolation> meta_schema_errors(const Json& schema) {
  // Measured before anything recurses. The result is an ordinary violation, so callers handle a
  // schema that is too deep like any other invalid one.
  if (nesting_of(schema, MAX_SCHEMA_NESTING) > MAX_SCHEMA_NESTING)
    return {{"", "$schema", "", "the schema nests deeper than " + std::to_string(MAX_SCHEMA_NESTING) + " levels"}};
  const Compiled& meta = meta_compiled();
  std::vector<SchemaViolation> errors;
  // The roles shift here: the meta-schema is the schema, and the schema to be checked is the
  // instance.
  Evaluation(meta, &errors).run(*meta.root, schema);
  return errors;
}

SchemaValidator::SchemaValidator(const Json& schema) {
  // Comes first because the later steps lean on it: count_of, for one, expects the shapes that the
  // meta-schema demands.
  const auto errors = meta_schema_errors(schema);
  if (!errors.empty()) {
    const SchemaViolation& first = errors.front();
    throw SchemaError("the input schema is not valid JSON Schema: " + first.message +
                      // The location spells the plugin's own keys: quoted, so that
                      // none of them can break the log line it ends up in.
                      (first.instance_location.empty() ? "" : " (at " + repr(Json(first.instance_location)) + ")"));
  }
  auto compiled = std::make_shared<Compiled>();
  // Lets a "$ref" to the published meta-schema resolve without fetching it, and shares its nodes
  // and patterns instead of building them again.
  compiled->fallback = &meta_compiled();
  // A copy of its own, so the node addresses used as keys do not depend on how long the caller
  // keeps its schema.
  compiled->documents.push_back(std::make_shared<const Json>(schema));
  compiled->root = compiled->documents.back().get();
  // Without an "$id" of its own the schema lives at the default base.
  compiled->by_uri[std::string(DEFAULT_BASE)] = compiled->root;
  compiled->walk(*compiled->root, std::string(DEFAULT_BASE));
  compiled->resolve_pending();
  // Stored only when everything has been resolved; an exception before this point leaves no
  // half-built validator behind.
  compiled_ = std::move(compiled);
}

std::vector<SchemaViolation> SchemaValidator::errors(const Json& instance, ks_sdk::PatternBudget* budget) const {
  std::vector<SchemaViolation> errors;
  // Each call gets an Evaluation of its own, so the paths and the depth of one check do not reach
  // into the next. Only the compiled schema, and a budget the caller passes again, are shared
  // between calls.
  Evaluation(*compiled_, &errors, budget).run(*compiled_->root, instance);
  return errors;
}

bool SchemaValidator::is_valid(const Json& instance, ks_sdk::PatternBudget* budget) const {
  // Without an error list the check ends at the first failure and builds no violation texts apart
  // from the one for a match given up, which counts as not valid.
  return Evaluation(*compiled_, nullptr, budget).run(*compiled_->root, instance);
}

}  // namespace ks_core::mcp
