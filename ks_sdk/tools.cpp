/*
 * Checks tool declarations and the answers of tool calls as they are built, and turns them into
 * JSON. Declarations received as data go from parse_tools to parse_tool, which settles field
 * names, hints and defaults, then to the ToolDeclaration constructor, which code can also call
 * directly and which checks the values. ToolResult and ToolError run their untrusted pointers
 * through resolve_pointer against the very value they are about to carry. Failures leave as
 * exceptions from constructors, so no half-checked record exists, and the to_dict methods can
 * write members without checking them again.
 */
#include "ks_sdk/tools.hpp"

#include "ks_sdk/pytext.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace ks_sdk::tools {

namespace {

// The value must already be known to be a string, since get_ref throws the library's own error for
// any other kind; hence the is_string test before it at the callers. The reference lives only as
// long as `value`.
const std::string& text(const Json& value) { return value.get_ref<const std::string&>(); }

bool holds_something(const Json& value) { return value.is_string() && !pytext::is_blank(text(value)); }

// Whole-text matches of the two patterns; hand-checked so that a trailing line
// break can never slip through as it would with a `$` anchor.
bool is_tool_name(std::string_view name) {
  // One letter plus up to 63 more characters makes the limit of 64. The ranges are plain ASCII and
  // ignore the locale, so "tab_2" passes while "2tab", "_tab" and any name with an accented letter
  // do not.
  if (name.empty() || name.size() > 64 || name[0] < 'a' || name[0] > 'z') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// Unlike a tool name, a code has no upper length: "E" and "NOT_FOUND_2" pass, "_E" and "Not_found"
// do not.
bool is_code(std::string_view code) {
  if (code.empty() || code[0] < 'A' || code[0] > 'Z') return false;
  return std::all_of(code.begin(), code.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

std::string list_form(const std::vector<std::string>& words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += ", ";
    out += pytext::repr(words[i]);
  }
  return out + "]";
}

// Sorted, so that the message is the same whatever order the sender wrote the keys in.
std::vector<std::string> sorted_keys_outside(const Json& object, const std::vector<std::string>& allowed) {
  std::vector<std::string> unknown;
  for (const auto& [key, value] : object.items())
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) unknown.push_back(key);
  std::sort(unknown.begin(), unknown.end());
  return unknown;
}

// A boolean does not count, so a timeout_s of true is refused instead of being read as 1.
bool is_number(const Json& value) { return value.is_number() && !value.is_boolean(); }

// Each pointer, in order, must name a value in `document`.
std::vector<std::string> resolved_pointers(const Json& untrusted, const Json& document) {
  std::vector<std::string> out;
  for (const auto& pointer : untrusted) {
    // Called for its exceptions alone; the value found is not needed. It also refuses a pointer
    // that is not a string, so the conversion below always meets one.
    resolve_pointer(document, pointer);
    out.push_back(pointer.get<std::string>());
  }
  return out;
}

}  // namespace

// Like the three lists below, built on the first call and kept until the program ends, so callers
// may hold the reference. It serves both as the set of allowed words and as the text of the error
// message.
const std::vector<std::string>& audiences() {
  static const std::vector<std::string> words{"agent", "core", "ui"};
  return words;
}
const std::vector<std::string>& requirements() {
  static const std::vector<std::string> words{"browser"};
  return words;
}
const std::vector<std::string>& hint_names() {
  static const std::vector<std::string> names{"read_only", "destructive", "idempotent", "open_world"};
  return names;
}
// parse_tool refuses any key that is not listed here. A field added to ToolDeclaration::to_dict
// must be added here as well, or the written form can no longer be read back.
const std::vector<std::string>& declaration_fields() {
  static const std::vector<std::string> names{"name",     "description", "input_schema", "hints",
                                              "audience", "timeout_s",   "requires"};
  return names;
}

std::string quoted(const Json& value) { return pytext::repr(value); }

// A value in its literal form, once: one only Python could hold (a text
// with a lone surrogate, say) comes as bytes already written so.
std::string shown(const Json& value) {
  if (value.is_binary()) return std::string(value.get_binary().begin(), value.get_binary().end());
  return quoted(value);
}

std::string type_name(const Json& value) { return pytext::type_name(value); }

// ---- declarations ----------------------------------------------------------

Hints Hints::checked(const Json& read_only, const Json& destructive, const Json& idempotent,
                     const Json& open_world) {
  // Must stay in the order of hint_names(), because the index of a flag picks the name put in the
  // message.
  const Json* flags[] = {&read_only, &destructive, &idempotent, &open_world};
  for (std::size_t i = 0; i < 4; ++i) {
    const Json& flag = *flags[i];
    // No conversion is tried: 1, "true" and null are all refused, and the first bad flag in order
    // is the one reported. After the loop, get<bool> cannot fail.
    if (!flag.is_boolean())
      throw ToolDeclarationError("hint " + hint_names()[i] + " must be true or false");
  }
  return Hints{read_only.get<bool>(), destructive.get<bool>(), idempotent.get<bool>(), open_world.get<bool>()};
}

Json Hints::to_dict() const {
  Json out = Json::object();
  out["read_only"] = read_only;
  out["destructive"] = destructive;
  out["idempotent"] = idempotent;
  out["open_world"] = open_world;
  return out;
}

// Gathers every unknown element before throwing, so one message tells them all. For ["ui", "x", 3]
// against the audiences it says unknown ['x', 3], expected some of ['agent', 'core', 'ui'].
// Accepted words keep their order and their repetitions; `empty` says whether an empty list is
// allowed.
std::vector<std::string> words(const Json& value, const std::vector<std::string>& allowed, const std::string& where,
                               bool empty) {
  if (!value.is_array()) throw ToolDeclarationError(where + " must be a list");
  if (value.empty() && !empty) throw ToolDeclarationError(where + " must not be empty");
  std::vector<std::string> out;
  std::vector<std::string> unknown;
  for (const auto& element : value) {
    if (element.is_string() && std::find(allowed.begin(), allowed.end(), text(element)) != allowed.end()) {
      out.push_back(text(element));
      continue;
    }
    // Elements that are not strings land here too, in literal form, so 3 and '3' stay distinct in
    // the message.
    unknown.push_back(shown(element));
  }
  if (!unknown.empty()) {
    // Code point order, which is byte order for well-formed UTF-8.
    std::sort(unknown.begin(), unknown.end());
    // From here on this local hides the function shown(), so the literals have to be made before
    // this point.
    std::string shown = "[";
    for (std::size_t i = 0; i < unknown.size(); ++i) shown += (i ? ", " : "") + unknown[i];
    // A sorted copy: `allowed` belongs to the caller and need not come sorted.
    std::vector<std::string> expected = allowed;
    std::sort(expected.begin(), expected.end());
    throw ToolDeclarationError(where + ": unknown " + shown + "], expected some of " + list_form(expected));
  }
  return out;
}

// Looks at the top level and at each direct property; schemas nested inside a property are not
// descended into.
void check_schema(const Json& schema, const std::string& where) {
  if (!schema.is_object() || !schema.contains("type") || schema["type"] != "object")
    throw ToolDeclarationError(where + ": input_schema must be an object schema");
  const auto extra = schema.find("additionalProperties");
  // The key has to be there and be the boolean false. Leaving it out, true, or a schema such as {}
  // are all refused.
  if (extra == schema.end() || !extra->is_boolean() || extra->get<bool>())
    throw ToolDeclarationError(where + ": input_schema must say additionalProperties: false");
  const auto properties = schema.find("properties");
  if (properties == schema.end() || !properties->is_object())
    throw ToolDeclarationError(where + ": input_schema needs properties, empty if there are none");
  for (const auto& [key, property] : properties->items()) {
    const std::string named = where + ": property " + pytext::repr(key);
    if (!property.is_object()) throw ToolDeclarationError(named + " must be a schema");
    const auto type = property.find("type");
    bool typed = type != property.end() && type->is_string();
    // A list of types such as ["string", "null"] counts when it is not empty and holds strings
    // only. The type names themselves are not compared with any list.
    if (type != property.end() && type->is_array() && !type->empty())
      typed = std::all_of(type->begin(), type->end(), [](const Json& t) { return t.is_string(); });
    if (!typed) throw ToolDeclarationError(named + " needs a type");
    const auto description = property.find("description");
    if (description == property.end() || !holds_something(*description))
      throw ToolDeclarationError(named + " needs a description");
  }
  // Leaving `required` out is fine, and so is an empty list. Once present, each member must be a
  // string that names a key of `properties`.
  if (const auto required = schema.find("required"); required != schema.end()) {
    bool listed = required->is_array();
    if (listed)
      for (const auto& member : *required)
        if (!member.is_string() || !properties->contains(text(member))) listed = false;
    if (!listed) throw ToolDeclarationError(where + ": required must list properties the schema has");
  }
}

// Takes the name before it is checked, whatever its kind, so a missing or wrong one still shows in
// the message, as in "tool None".
std::string prefix_of(const Json& name) { return "tool " + quoted(name); }

ToolDeclaration::ToolDeclaration(Json name, Json description, Json input_schema, std::optional<Hints> hints,
                                 const Json& audience, Json timeout_s, const Json& needs) {
  const std::string where = prefix_of(name);
  if (!name.is_string() || !is_tool_name(text(name)))
    throw ToolDeclarationError(where + ": the name must match " + std::string(NAME_PATTERN));
  // Tested ahead of the blank check, which fails for anything but a string and would report a
  // description that was given as missing.
  if (description.is_binary())
    throw ToolDeclarationError(where + ": description cannot travel as JSON: " + shown(description));
  if (!holds_something(description)) throw ToolDeclarationError(where + ": description is required");
  check_schema(input_schema, where);
  if (!hints) throw ToolDeclarationError(where + ": hints must be Hints");
  audience_ = words(audience, audiences(), where + ": audience", false);
  requires_ = words(needs, requirements(), where + ": requires", true);
  // The kind is tested first because get<double> throws on a value that is not a number. The
  // bounds leave out 0 and include MAX_TIMEOUT_S: 0.5 and 120 pass, 0 and 120.5 do not.
  const bool in_range = is_number(timeout_s) && std::isfinite(timeout_s.get<double>()) &&
                        timeout_s.get<double>() > 0 && timeout_s.get<double>() <= MAX_TIMEOUT_S;
  if (!in_range)
    throw ToolDeclarationError(where + ": timeout_s must be a number above 0 and at most " +
                               std::to_string(static_cast<int>(MAX_TIMEOUT_S)));
  name_ = text(name);
  description_ = text(description);
  input_schema_ = std::move(input_schema);
  hints_ = *hints;
  // Kept as Json rather than as a double, so to_dict writes 50 or 50.0 just as it was given.
  timeout_s_ = std::move(timeout_s);
}

// Writes every field, defaults included, under the keys parse_tool accepts, so the result can be
// parsed back into an equal declaration.
Json ToolDeclaration::to_dict() const {
  Json out = Json::object();
  out["name"] = name_;
  out["description"] = description_;
  out["input_schema"] = input_schema_;
  out["hints"] = hints_.to_dict();
  out["audience"] = audience_;
  out["timeout_s"] = timeout_s_;
  out["requires"] = requires_;
  return out;
}

bool ToolDeclaration::operator==(const ToolDeclaration& other) const {
  return name_ == other.name_ && description_ == other.description_ && input_schema_ == other.input_schema_ &&
         hints_ == other.hints_ && audience_ == other.audience_ && timeout_s_ == other.timeout_s_ &&
         requires_ == other.requires_;
}

// The list has been moved into tools_ by the time the body runs, so the loops must read the
// member; the parameter no longer holds the declarations. Each tool is compared with those before
// it.
Tools::Tools(std::vector<ToolDeclaration> tools, const Json& instructions) : tools_(std::move(tools)) {
  for (std::size_t i = 0; i < tools_.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (tools_[j].name() == tools_[i].name())
        throw ToolDeclarationError("tool " + pytext::repr(tools_[i].name()) + " is declared twice");
  if (!instructions.is_string()) throw ToolDeclarationError("instructions must be a string");
  instructions_ = text(instructions);
}

// Both keys are always written, even with no tools and empty instructions.
Json Tools::to_dict() const {
  Json out = Json::object();
  out["tools"] = Json::array();
  for (const auto& tool : tools_) out["tools"].push_back(tool.to_dict());
  out["instructions"] = instructions_;
  return out;
}

// Unknown fields are refused first, so a misspelt key is named itself instead of showing up as a
// required field that is missing.
ToolDeclaration parse_tool(const Json& raw, const std::string& where) {
  if (!raw.is_object()) throw ToolDeclarationError(where + ": a declaration must be an object");
  if (auto unknown = sorted_keys_outside(raw, declaration_fields()); !unknown.empty())
    throw ToolDeclarationError(where + ": unknown fields " + list_form(unknown));
  // Gives messages such as "tools[2] 'open_page': ...", with None for an absent name. The contains
  // test matters: operator[] on a const object must not be asked for a key it lacks.
  const std::string label = where + " " + quoted(raw.contains("name") ? raw["name"] : Json(nullptr));
  const auto hints = raw.find("hints");
  if (hints == raw.end() || !hints->is_object())
    throw ToolDeclarationError(label + ": hints are required and must be an object");
  if (auto unknown = sorted_keys_outside(*hints, hint_names()); !unknown.empty())
    throw ToolDeclarationError(label + ": unknown hints " + list_form(unknown));
  // Only presence is checked here; the values are judged by the ToolDeclaration constructor, whose
  // messages open with "tool" and the name instead of this label.
  for (const char* member : {"name", "description", "input_schema"})
    if (!raw.contains(member)) throw ToolDeclarationError(label + ": " + member + " is required");
  // An absent hint means false. One that is present goes on as it is, so a null is refused by
  // Hints::checked and not taken for false.
  auto flag = [&](const char* name) { return hints->contains(name) ? (*hints)[name] : Json(false); };
  Hints record = Hints::checked(flag("read_only"), flag("destructive"), flag("idempotent"), flag("open_world"));
  // The fallback stands in for an absent key only. An explicit null is passed on and refused, so
  // "timeout_s": null does not mean the default.
  auto member = [&](const char* name, Json fallback) { return raw.contains(name) ? raw[name] : std::move(fallback); };
  return ToolDeclaration(raw["name"], raw["description"], raw["input_schema"], record,
                         member("audience", Json::array({"agent"})), member("timeout_s", DEFAULT_TIMEOUT_S),
                         member("requires", Json::array()));
}

Tools parse_tools(const Json& raw, const std::string& where) {
  if (!raw.is_object()) throw ToolDeclarationError(where + ": the answer must be an object");
  // No `tools` key reads as an empty list, while a null one is refused below.
  const Json listed = raw.contains("tools") ? raw["tools"] : Json::array();
  if (!listed.is_array()) throw ToolDeclarationError(where + ": tools must be a list");
  std::vector<ToolDeclaration> tools;
  for (std::size_t i = 0; i < listed.size(); ++i)
    tools.push_back(parse_tool(listed[i], where + "[" + std::to_string(i) + "]"));
  return Tools(std::move(tools), raw.contains("instructions") ? raw["instructions"] : Json(""));
}

// ---- pointers --------------------------------------------------------------

std::string not_a_pointer(std::string_view type) { return "a pointer is a string, got " + std::string(type); }
std::string no_member(std::string_view pointer, std::string_view token) {
  return pytext::repr(pointer) + ": no " + pytext::repr(token) + " here";
}
std::string no_index(std::string_view pointer, std::string_view token) {
  return pytext::repr(pointer) + ": no index " + pytext::repr(token) + " here";
}
std::string no_parts(std::string_view pointer, std::string_view token) {
  return pytext::repr(pointer) + ": " + pytext::repr(token) + " goes inside a value that has no parts";
}

// Splits at the slashes first and unescapes each piece afterwards, so an escaped slash never
// separates: "/a~1b/0" gives "a/b" and "0". Empty pieces are kept: "/" gives one empty token and
// "/a/" gives "a" and an empty one.
std::vector<std::string> pointer_tokens(std::string_view pointer) {
  if (pointer.empty() || pointer[0] != '/')
    throw PointerError(pytext::repr(pointer) + ": a pointer starts with '/'");
  std::vector<std::string> tokens;
  std::size_t start = 1;
  while (true) {
    const std::size_t slash = pointer.find('/', start);
    std::string raw(pointer.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    // "~1" first, then "~0", so "~01" reads as "~1" and not as "/".
    std::string token;
    // A "~" followed by neither 0 nor 1, or standing last, is kept as it is and raises no error.
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '~' && i + 1 < raw.size() && raw[i + 1] == '1') {
        token += '/';
        ++i;
      } else {
        token += raw[i];
      }
    }
    std::string done;
    for (std::size_t i = 0; i < token.size(); ++i) {
      if (token[i] == '~' && i + 1 < token.size() && token[i + 1] == '0') {
        done += '~';
        ++i;
      } else {
        done += token[i];
      }
    }
    tokens.push_back(std::move(done));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return tokens;
}

// Accepts plain decimal without leading zeros: "0" and "10" may name an index; "", "01", "-1" and
// "+1" never do. In a list of 12, "11" gives 11, while "123" is dropped by its digit count.
std::optional<std::size_t> list_index(std::string_view token, std::size_t size) {
  if (token.empty() || (token.size() > 1 && token[0] == '0')) return std::nullopt;
  if (!std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  // More digits than any size has: too large, without computing it.
  if (token.size() > std::to_string(size).size()) return std::nullopt;
  std::size_t index = 0;
  for (char c : token) index = index * 10 + static_cast<std::size_t>(c - '0');
  // The digit count still lets some values at or past the end through: with 12 elements, "12" to
  // "99" get this far.
  if (index >= size) return std::nullopt;
  return index;
}

// Returns a reference into `document`, not a copy, so it holds only while the document lives and
// stays unchanged. The empty pointer names the whole document.
const Json& resolve_pointer(const Json& document, const Json& pointer) {
  if (!pointer.is_string()) throw PointerError(not_a_pointer(type_name(pointer)));
  const std::string& path = text(pointer);
  if (path.empty()) return document;
  const Json* current = &document;
  for (const auto& token : pointer_tokens(path)) {
    // The container decides how a token is read: "0" is a key in an object and an index in a list.
    // Tokens left over on a text, number, boolean or null are an error.
    if (current->is_object()) {
      const auto member = current->find(token);
      if (member == current->end()) throw PointerError(no_member(path, token));
      current = &*member;
    } else if (current->is_array()) {
      const auto index = list_index(token, current->size());
      if (!index) throw PointerError(no_index(path, token));
      current = &(*current)[*index];
    } else {
      throw PointerError(no_parts(path, token));
    }
  }
  return *current;
}

// ---- answers ---------------------------------------------------------------

Image::Image(const Json& mime, std::optional<std::string> data) {
  if (!mime.is_string() || !text(mime).starts_with("image/"))
    throw std::invalid_argument("an image needs an image/* type, got " + quoted(mime));
  if (!data || data->empty()) throw std::invalid_argument("an image needs its bytes");
  mime_ = text(mime);
  data_ = std::move(*data);
}

Json Image::to_dict() const {
  // Base64 makes 4 characters of every 3 bytes begun, and EVP_EncodeBlock adds a closing NUL,
  // hence the extra one. For 5 bytes that is 4 * (7 / 3) + 1 = 9.
  std::string encoded(4 * ((data_.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                     reinterpret_cast<const unsigned char*>(data_.data()),
                                     static_cast<int>(data_.size()));
  // The returned length leaves out the NUL, so this cuts it off: 8 characters remain of the 9 in
  // the example.
  encoded.resize(static_cast<std::size_t>(length));
  Json out = Json::object();
  out["mime"] = mime_;
  out["data"] = encoded;
  return out;
}

// Only the key and the params are checked; the other four values are stored as they come, whatever
// their kind.
Activity::Activity(const Json& key, Json params, Json site, Json off_site, Json page, Json ask) {
  if (!holds_something(key)) throw std::invalid_argument("an activity line needs its key");
  if (!params.is_object())
    throw std::invalid_argument("activity " + quoted(key) + ": params must be a mapping");
  key_ = text(key);
  params_ = std::move(params);
  site_ = std::move(site);
  off_site_ = std::move(off_site);
  page_ = std::move(page);
  ask_ = std::move(ask);
}

Json Activity::to_dict() const {
  Json out = Json::object();
  out["key"] = key_;
  out["params"] = params_;
  out["site"] = site_;
  out["off_site"] = off_site_;
  out["page"] = page_;
  out["ask"] = ask_;
  return out;
}

ToolResult::ToolResult(Json result, std::vector<Image> images, std::optional<Activity> activity,
                       const Json& untrusted) {
  if (!result.is_object()) throw std::invalid_argument("a tool's result must be a mapping: it travels as an object");
  // Has to run before the move below, which takes the contents the pointers are resolved against.
  untrusted_ = resolved_pointers(untrusted, result);
  result_ = std::move(result);
  images_ = std::move(images);
  activity_ = std::move(activity);
}

// `result` is always written; the other keys appear only when there is something to put in them.
Json ToolResult::to_dict() const {
  Json out = Json::object();
  out["result"] = result_;
  if (!images_.empty()) {
    out["images"] = Json::array();
    for (const auto& image : images_) out["images"].push_back(image.to_dict());
  }
  if (activity_) out["activity"] = activity_->to_dict();
  if (!untrusted_.empty()) out["untrusted"] = untrusted_;
  return out;
}

namespace {

// Runs while ToolError's base class is being initialised, ahead of all its members. The members
// can therefore call text() on code and message, both already known to be strings.
std::string refusal_text(const Json& code, const Json& message) {
  if (!code.is_string() || !is_code(text(code)))
    throw std::invalid_argument("a refusal's code is UPPER_SNAKE, got " + quoted(code));
  if (!holds_something(message)) throw std::invalid_argument("refusal " + text(code) + ": the message is required");
  return text(code) + ": " + text(message);
}

}  // namespace

ToolError::ToolError(const Json& code, const Json& message, Json hint, Json details,
                     std::optional<Activity> activity, const Json& untrusted)
    : std::runtime_error(refusal_text(code, message)),
      code_(text(code)),
      message_(text(message)),
      hint_(std::move(hint)),
      details_(std::move(details)),
      activity_(std::move(activity)) {
  if (untrusted.empty()) return;
  // Reads the member, because the parameter `details` was moved from in the initialiser list.
  // Without this check a null would still resolve the empty pointer, which names the document
  // itself.
  if (details_.is_null())
    throw std::invalid_argument("refusal " + code_ + ": untrusted points into details, and there are none");
  untrusted_ = resolved_pointers(untrusted, details_);
}

Json ToolError::to_dict() const {
  Json out = Json::object();
  out["code"] = code_;
  out["message"] = message_;
  if (!hint_.is_null()) out["hint"] = hint_;
  if (!details_.is_null()) out["details"] = details_;
  if (!untrusted_.empty()) out["untrusted"] = untrusted_;
  return out;
}

// The activity goes beside `error`, not inside it; to_dict alone leaves it out.
Json ToolError::to_answer() const {
  Json out = Json::object();
  out["error"] = to_dict();
  if (activity_) out["activity"] = activity_->to_dict();
  return out;
}

}  // namespace ks_sdk::tools
