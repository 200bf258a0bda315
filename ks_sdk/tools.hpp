#pragma once
// The vocabulary of agent tools: how a plugin (or the core) declares a tool,
// the one strict reader of declarations received as data, the records of a
// call's answer, and the JSON Pointers that mark text from somebody's page.
//
// Every record checks itself when it is built and refuses with one message
// for the first failing check, so a bad declaration or answer fails in the
// process that wrote it. Values are held as Json: a declaration read off the
// wire and one built in code go through the very same checks.

#include "ks_sdk/json.hpp"

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ks_sdk::tools {

inline constexpr std::string_view NAME_PATTERN = "^[a-z][a-z0-9_]{0,63}$";
inline constexpr double DEFAULT_TIMEOUT_S = 50.0;
inline constexpr double MAX_TIMEOUT_S = 120.0;
inline constexpr std::string_view CODE_PATTERN = "^[A-Z][A-Z0-9_]*$";
inline constexpr std::string_view STOPPED_CODE = "AGENT_STOPPED";
inline constexpr std::string_view INTERNAL_CODE = "INTERNAL";

// Sorted, as the messages list them.
const std::vector<std::string>& audiences();
const std::vector<std::string>& requirements();
// In the order of checking and of the wire form.
const std::vector<std::string>& hint_names();
const std::vector<std::string>& declaration_fields();

class ToolDeclarationError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class PointerError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A value as Python would print it in a message: 'text', None, True, 50.0, [..].
std::string quoted(const Json& value);
// The Python name of a value's kind: int, float, bool, NoneType, list, dict, bytes, str.
std::string type_name(const Json& value);

// ---- declarations ----------------------------------------------------------

struct Hints {
  bool read_only = false;
  bool destructive = false;
  bool idempotent = false;
  bool open_world = false;

  // Each flag must be a JSON boolean.
  static Hints checked(const Json& read_only, const Json& destructive, const Json& idempotent,
                       const Json& open_world);
  Json to_dict() const;
  bool operator==(const Hints&) const = default;
};

// The words of `value`, unchanged, or ToolDeclarationError opened by `where`.
std::vector<std::string> words(const Json& value, const std::vector<std::string>& allowed, const std::string& where,
                               bool empty);

// The shape every input schema must have so a model can read it as documentation.
void check_schema(const Json& schema, const std::string& where);

class ToolDeclaration {
 public:
  // `hints` is empty when the value given was not a Hints record.
  ToolDeclaration(Json name, Json description, Json input_schema, std::optional<Hints> hints,
                  const Json& audience = Json::array({"agent"}), Json timeout_s = DEFAULT_TIMEOUT_S,
                  const Json& needs = Json::array());

  const std::string& name() const { return name_; }
  const std::string& description() const { return description_; }
  const Json& input_schema() const { return input_schema_; }
  const Hints& hints() const { return hints_; }
  const std::vector<std::string>& audience() const { return audience_; }
  const Json& timeout_s() const { return timeout_s_; }
  // `requires` is a keyword in C++20.
  const std::vector<std::string>& needs() const { return requires_; }

  Json to_dict() const;
  bool operator==(const ToolDeclaration& other) const;

 private:
  std::string name_;
  std::string description_;
  Json input_schema_;
  Hints hints_;
  std::vector<std::string> audience_;
  Json timeout_s_;
  std::vector<std::string> requires_;
};

// The prefix of every message about a declaration: "tool " and the quoted name.
std::string prefix_of(const Json& name);

class Tools {
 public:
  Tools() = default;
  // Refuses a name declared twice and instructions that are not text.
  Tools(std::vector<ToolDeclaration> tools, const Json& instructions);

  const std::vector<ToolDeclaration>& tools() const { return tools_; }
  const std::string& instructions() const { return instructions_; }
  Json to_dict() const;
  bool operator==(const Tools&) const = default;

 private:
  std::vector<ToolDeclaration> tools_;
  std::string instructions_;
};

ToolDeclaration parse_tool(const Json& raw, const std::string& where = "tool");
Tools parse_tools(const Json& raw, const std::string& where = "tools");

// ---- pointers --------------------------------------------------------------

// The unescaped tokens of a pointer that is not empty; PointerError when it
// does not start with a slash.
std::vector<std::string> pointer_tokens(std::string_view pointer);
// The index a token names in a list of `size` elements, if it names one.
std::optional<std::size_t> list_index(std::string_view token, std::size_t size);
// The messages of a pointer that names nothing, for walkers of other documents.
std::string not_a_pointer(std::string_view type);
std::string no_member(std::string_view pointer, std::string_view token);
std::string no_index(std::string_view pointer, std::string_view token);
std::string no_parts(std::string_view pointer, std::string_view token);

// What `pointer` names in `document`: the document's own value.
const Json& resolve_pointer(const Json& document, const Json& pointer);

// ---- answers ---------------------------------------------------------------

class Image {
 public:
  // `data` is empty when the value given was not a byte string.
  Image(const Json& mime, std::optional<std::string> data);
  const std::string& mime() const { return mime_; }
  const std::string& data() const { return data_; }
  Json to_dict() const;
  bool operator==(const Image&) const = default;

 private:
  std::string mime_;
  std::string data_;
};

class Activity {
 public:
  explicit Activity(const Json& key, Json params = Json::object(), Json site = nullptr, Json off_site = false,
                    Json page = nullptr, Json ask = nullptr);
  const std::string& key() const { return key_; }
  const Json& params() const { return params_; }
  const Json& site() const { return site_; }
  const Json& off_site() const { return off_site_; }
  const Json& page() const { return page_; }
  const Json& ask() const { return ask_; }
  Json to_dict() const;
  bool operator==(const Activity&) const = default;

 private:
  std::string key_;
  Json params_, site_, off_site_, page_, ask_;
};

class ToolResult {
 public:
  explicit ToolResult(Json result = Json::object(), std::vector<Image> images = {},
                      std::optional<Activity> activity = std::nullopt, const Json& untrusted = Json::array());
  const Json& result() const { return result_; }
  const std::vector<Image>& images() const { return images_; }
  const std::optional<Activity>& activity() const { return activity_; }
  const std::vector<std::string>& untrusted() const { return untrusted_; }
  Json to_dict() const;
  bool operator==(const ToolResult&) const = default;

 private:
  Json result_;
  std::vector<Image> images_;
  std::optional<Activity> activity_;
  std::vector<std::string> untrusted_;
};

// An expected refusal of a call; what() is "CODE: message".
class ToolError : public std::runtime_error {
 public:
  // A null `hint` or `details` is none.
  ToolError(const Json& code, const Json& message, Json hint = nullptr, Json details = nullptr,
            std::optional<Activity> activity = std::nullopt, const Json& untrusted = Json::array());
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  const Json& hint() const { return hint_; }
  const Json& details() const { return details_; }
  const std::optional<Activity>& activity() const { return activity_; }
  const std::vector<std::string>& untrusted() const { return untrusted_; }
  Json to_dict() const;
  Json to_answer() const;

 private:
  std::string code_, message_;
  Json hint_, details_;
  std::optional<Activity> activity_;
  std::vector<std::string> untrusted_;
};

}  // namespace ks_sdk::tools
