/*
 * Carries one tool call from its name and arguments to a CallOutcome. call times the work and
 * writes the journal; through does the steps in order: stop switch, lookup, argument check,
 * browser and plugin checks, run, then answered. Whatever step says no throws Refused, which
 * refusal turns into an error outcome, so a caller gets a result rather than an exception unless
 * the call was cancelled or the stop switch could not be read. run races the handler or plugin
 * worker against the tool's deadline. For the agent audience, marked texts are wrapped as
 * untrusted, and note records the call before the outcome is returned.
 */
#include "ks_core/mcp/wrapper.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <utility>
#include <variant>

#include "ks_core/background/json_aside.hpp"
#include "ks_core/storage/aside.hpp"
#include "ks_core/background/tasks.hpp"
#include "ks_core/background/waiting.hpp"
#include "ks_core/logs.hpp"
#include "ks_core/mcp/untrusted.hpp"
#include "ks_sdk/clock.hpp"
#include "ks_sdk/pytext.hpp"
#include "ks_sdk/tools.hpp"

namespace ks_core::mcp {
namespace asio = boost::asio;

namespace {

constexpr std::string_view LOGGER = "ks_core.mcp.wrapper";
constexpr std::string_view PLUGIN_LOG_HINT = "The plugin's own log in Kestrin says why.";
constexpr std::string_view READ_ONLY_HINT = "Long work is started and then asked about; narrow the request or ask again.";
constexpr std::string_view WRITING_HINT = "It may still have taken effect: check the state before repeating it.";
constexpr std::string_view BROWSER_WORD = "browser";

const std::shared_ptr<spdlog::logger>& log() {
  static const auto instance = logs::logger(LOGGER);
  return instance;
}

// A member of an object, or none.
const Json* member(const Json& object, std::string_view key) {
  // The pointer leads into the object itself, so it must not outlive it. A value that is no object
  // gives null, which lets callers read malformed answers without testing the type first.
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A value a malformed answer gave where text belongs, as text.
std::string compact_json(const Json& value);

// A missing value gives an empty text, a string itself, and anything else its JSON: the number 404
// becomes "404".
std::string as_text(const Json* value) {
  if (value == nullptr) return "";
  if (value->is_string()) return value->get<std::string>();
  return compact_json(*value);
}

// JSON as a refusal's text shows it: one line, ", " and ": ", non-ASCII as
// itself; what JSON cannot hold in its literal form.
std::string spaced_json(const Json& value) {
  try {
    return ks_sdk::write_json_python(value, false);
  } catch (const ks_sdk::JsonError&) {
    return ks_sdk::pytext::repr(value);
  }
}

std::string compact_json(const Json& value) {
  // The fallback gives a value the JSON writer rejects a readable text instead of an exception.
  try {
    return ks_sdk::write_json(value);
  } catch (const ks_sdk::JsonError&) {
    return ks_sdk::pytext::repr(value);
  }
}

bool needs_browser(const Registered& tool) {
  const auto& needs = tool.declaration->needs();
  return std::find(needs.begin(), needs.end(), BROWSER_WORD) != needs.end();
}

// The coarse result kept in the journal and the activity row; a code outside the three named here,
// a plugin's own included, counts as a plain error.
std::string outcome_of(std::string_view code) {
  if (code == AGENT_STOPPED) return "stopped";
  if (code == TIMEOUT) return "timeout";
  if (code == INTERNAL) return "crash";
  return "error";
}

// A location in the arguments as its parts, keys unescaped.
std::vector<std::string> parts_of(const std::string& pointer) {
  if (pointer.empty()) return {};
  try {
    return ks_sdk::tools::pointer_tokens(pointer);
  } catch (const ks_sdk::tools::PointerError&) {
    // A location that does not parse is shown whole as one part rather than lost.
    return {pointer};
  }
}

// Joins for reading, not for parsing: items, 0 and url give "items/0/url", and a slash inside a
// key is not escaped. No parts at all means the arguments as a whole.
std::string path_of(const std::vector<std::string>& parts) {
  std::string path;
  for (const std::string& part : parts) {
    if (!path.empty()) path += '/';
    path += part;
  }
  return path.empty() ? std::string("(arguments)") : path;
}

bool holds_lone_surrogate(std::string_view text) { return ks_sdk::find_lone_surrogate(text) != std::string_view::npos; }

}  // namespace

// ---- refusals ------------------------------------------------------------------------------

Refused::Refused(std::string code_, std::string message_, std::optional<std::string> hint_,
                 std::optional<Json> details_, std::optional<Json> activity_)
    : std::runtime_error(code_ + ": " + message_),
      code(std::move(code_)),
      message(std::move(message_)),
      hint(std::move(hint_)),
      details(std::move(details_)),
      activity(std::move(activity_)) {}

// Builds the same refusal twice, as an object for programs and as lines of text for a model. The
// activity line has no place in the outcome; through takes it from the exception.
CallOutcome refusal(const Refused& refused) {
  Json error = Json::object();
  error["code"] = refused.code;
  error["message"] = refused.message;
  if (refused.hint) error["hint"] = *refused.hint;
  if (refused.details) error["details"] = *refused.details;
  std::string text = refused.code + ": " + refused.message;
  // An empty hint stays in the structured error but adds no line to the text; the same goes for
  // details that are empty or not an object.
  if (refused.hint && !refused.hint->empty()) text += "\nHint: " + *refused.hint;
  if (refused.details && refused.details->is_object() && !refused.details->empty())
    text += "\nDetails: " + spaced_json(*refused.details);
  CallOutcome outcome;
  outcome.structured = Json::object();
  outcome.structured["error"] = std::move(error);
  outcome.text = std::move(text);
  outcome.is_error = true;
  outcome.outcome = outcome_of(refused.code);
  outcome.code = refused.code;
  return outcome;
}

std::string quoted_name(std::string_view name) { return ks_sdk::pytext::repr(name); }

// Tells the caller that the tool failed without the cause, which the places using this text write
// to the log.
std::string internal_text(std::string_view name) {
  return "The tool " + quoted_name(name) + " failed; the details are in Kestrin's log.";
}

std::string short_number(double value) {
  char text[32];
  // Six significant digits at most and no trailing zeros: 300.0 gives "300" and 2.5 gives "2.5".
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// ---- readers of an answer ------------------------------------------------------------------

std::vector<agent::ImageItem> images_of(const Json& value) {
  std::vector<agent::ImageItem> images;
  if (!value.is_array()) return images;
  for (const Json& item : value) {
    const Json* mime = member(item, "mime");
    const Json* data = member(item, "data");
    // A malformed entry is passed over by itself; the other images of the answer still count.
    if (mime == nullptr || !mime->is_string() || data == nullptr || !data->is_string()) continue;
    const std::string& type = mime->get_ref<const std::string&>();
    if (type.rfind("image/", 0) != 0) continue;
    images.push_back({type, data->get<std::string>()});
  }
  return images;
}

std::vector<std::string> pointers_of(const Json& value) {
  std::vector<std::string> pointers;
  if (!value.is_array()) return pointers;
  for (const Json& item : value)
    if (item.is_string()) pointers.push_back(item.get<std::string>());
  return pointers;
}

// An empty text counts as none, and so does a missing line, which lets activity_row pass on a null
// line without a test of its own.
std::optional<std::string> text_or_none(const Json* line, std::string_view key) {
  if (line == nullptr) return std::nullopt;
  const Json* value = member(*line, key);
  if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty()) return std::nullopt;
  return value->get<std::string>();
}

asio::awaitable<Json> core_answer(const CoreHandler& handler, Json arguments) {
  // A core tool that refuses does so as a plugin would, so the reading after
  // this is the same for both.
  std::optional<Json> refusing;
  // ToolError alone becomes an answer here; another exception travels on to run, which carries it
  // out of the race. The handler is held by reference, so the caller must keep the tool alive
  // until this ends.
  try {
    const ks_sdk::tools::ToolResult result = co_await handler(std::move(arguments));
    co_return result.to_dict();
  } catch (const ks_sdk::tools::ToolError& error) {
    refusing = error.to_answer();
  }
  co_return std::move(*refusing);
}

// ---- argument checks -----------------------------------------------------------------------

bool takes(const Json& property, const Json& value) {
  // Asked by sent about a null or an empty string, and answers whether the schema names that value
  // explicitly. A plain {"type": "string"} does not take "", while {"type": ["string", "null"]}
  // takes null. A false therefore means that the value may be left out, not that it is invalid.
  if (!property.is_object()) return false;
  // A reference is not followed; saying yes keeps the value, and the validator decides.
  if (property.contains("$ref")) return true;
  if (const Json* constant = member(property, "const"); constant != nullptr && *constant == value) return true;
  if (const Json* choices = member(property, "enum"); choices != nullptr && choices->is_array())
    for (const Json& choice : *choices)
      if (choice == value) return true;
  if (value.is_null()) {
    if (const Json* type = member(property, "type"); type != nullptr) {
      if (type->is_string() && type->get_ref<const std::string&>() == "null") return true;
      if (type->is_array())
        for (const Json& one : *type)
          if (one.is_string() && one.get_ref<const std::string&>() == "null") return true;
    }
  }
  // "anyOf" decides when it is there, else "oneOf".
  for (const char* branches : {"anyOf", "oneOf"}) {
    // Branches are tested by recursion: with anyOf holding a string type and a null type, null is
    // found in the second. The first non-empty list settles it, so oneOf is not read after a
    // non-empty anyOf.
    const Json* list = member(property, branches);
    if (list == nullptr || !list->is_array() || list->empty()) continue;
    for (const Json& branch : *list)
      if (takes(branch, value)) return true;
    break;
  }
  return false;
}

// Copies the arguments without the optional ones a client filled with null or "" merely to have
// something there. With an optional "limit" of type integer, {"limit": null, "q": "x"} becomes
// {"q": "x"}. Required names stay, so that the check reports them, and so do names the schema does
// not list. Values nested deeper are not touched.
Json sent(const Registered& tool, const Json& arguments) {
  const Json& schema = tool.declaration->input_schema();
  static const Json EMPTY = Json::object();
  const Json* props = member(schema, "properties");
  if (props == nullptr || !props->is_object()) props = &EMPTY;
  std::vector<std::string> required;
  if (const Json* listed = member(schema, "required"); listed != nullptr && listed->is_array())
    for (const Json& name : *listed)
      if (name.is_string()) required.push_back(name.get<std::string>());
  Json kept = Json::object();
  if (!arguments.is_object()) return kept;
  for (const auto& [key, value] : arguments.items()) {
    const bool empty = value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
    const bool optional = std::find(required.begin(), required.end(), key) == required.end();
    const auto property = props->find(key);
    if (empty && optional && property != props->end() && !takes(*property, value)) continue;
    kept[key] = value;
  }
  return kept;
}

// Gives the path of the first text with a lone surrogate, depth first, with a key tested before
// its value: a bad second entry of "items" gives "items/1". An empty path means that the value
// itself is the bad text, which differs from none, where nothing was found.
std::optional<std::string> unencodable(const Json& value, const std::string& path) {
  auto below = [&path](const std::string& part) { return path.empty() ? part : path + "/" + part; };
  if (value.is_string()) {
    if (holds_lone_surrogate(value.get_ref<const std::string&>())) return path;
    return std::nullopt;
  }
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      const std::string where = below(key);
      if (holds_lone_surrogate(key)) return where;
      if (auto found = unencodable(item, where)) return found;
    }
    return std::nullopt;
  }
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i)
      if (auto found = unencodable(value[i], below(std::to_string(i)))) return found;
  }
  return std::nullopt;
}

void check_arguments(const Registered& tool, const Json& arguments) {
  // Runs before the schema check and even for a tool without a validator, because such a text
  // cannot be written as UTF-8 later on.
  if (const std::optional<std::string> broken = unencodable(arguments)) {
    const std::string path = broken->empty() ? std::string("(arguments)") : *broken;
    Json entry = Json::object();
    entry["path"] = path;
    entry["rule"] = "encoding";
    entry["message"] = "lone surrogate";
    throw Refused(std::string(INVALID_ARGUMENTS), path + ": the text has a lone surrogate, which no file can hold.",
                  "Send the text as valid Unicode.", Json{{"errors", Json::array({std::move(entry)})}});
  }
  if (!tool.validator) return;
  struct Found {
    std::vector<std::string> parts;
    // Points into violations, which must stay alive and unchanged until the entries are built.
    const SchemaViolation* violation;
  };
  // The request's pattern work has one budget, however many texts it holds.
  ks_sdk::PatternBudget budget;
  const std::vector<SchemaViolation> violations = tool.validator->errors(arguments, &budget);
  if (violations.empty()) return;
  // Sorted by location, so the refusal leads with the violation that comes first by path. Array
  // indexes compare as text, which puts "10" before "2"; violations at one location keep the
  // validator's order.
  std::vector<Found> found;
  found.reserve(violations.size());
  for (const SchemaViolation& violation : violations) found.push_back({parts_of(violation.instance_location), &violation});
  // Parts compare in code point order, which UTF-8's byte order keeps; a
  // location that is a prefix of another comes first.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.parts < b.parts; });
  Json entries = Json::array();
  // The cap applies after the sort, so which violations are reported depends on their place and
  // not on the order the validator found them in.
  for (std::size_t i = 0; i < found.size() && i < MAX_ERRORS; ++i) {
    Json entry = Json::object();
    entry["path"] = path_of(found[i].parts);
    entry["rule"] = found[i].violation->keyword;
    entry["message"] = ks_sdk::pytext::first_code_points(found[i].violation->message, MAX_ERROR_TEXT);
    entries.push_back(std::move(entry));
  }
  const std::string message =
      entries[0]["path"].get<std::string>() + ": " + entries[0]["message"].get<std::string>();
  throw Refused(std::string(INVALID_ARGUMENTS), message,
                "Fix the arguments to match the tool's input schema from tools/list.",
                Json{{"errors", std::move(entries)}});
}

// ---- the answer ----------------------------------------------------------------------------

CallOutcome answered(const Registered& tool, const Json& answer, bool agent) {
  // An object under "error" wins over any result and ends in a thrown Refused, which through
  // handles like a refusal of its own. With no such error the answer must hold an object under
  // "result", or the call counts as an internal failure.
  const std::string& name = tool.name();
  const Json* error = member(answer, "error");
  if (error != nullptr && error->is_object()) {
    // A missing, empty, null or zero code is read as an internal failure; a code of another type
    // is turned into text.
    const Json* code_value = member(*error, "code");
    const std::string code =
        code_value != nullptr && ks_sdk::truthy(*code_value) ? as_text(code_value) : std::string(INTERNAL);
    // Travels with the refusal, so that a failed call can still have the activity line its tool
    // wrote.
    std::optional<Json> line;
    if (const Json* activity = member(answer, "activity"); activity != nullptr && activity->is_object())
      line = *activity;
    const Json* message_value = member(*error, "message");
    // The fixed text replaces whatever message came with the answer, so a stop reads the same
    // before a call and in the middle of one.
    if (code == AGENT_STOPPED)
      throw Refused(code, std::string(STOPPED_TEXT), std::nullopt, std::nullopt, std::move(line));
    if (code == INTERNAL) {
      // The tool's own message goes to the log; the caller gets the general text.
      log()->warn("tool {} failed in its plugin: {}", quoted_name(name), ks_sdk::pytext::repr(as_text(message_value)));
      throw Refused(code, internal_text(name), std::nullopt, std::nullopt, std::move(line));
    }
    std::optional<Json> details;
    if (const Json* given = member(*error, "details"); given != nullptr && given->is_object()) details = *given;
    static const Json NONE;
    const Json* marked = member(*error, "untrusted");
    const std::vector<std::string> pointers = pointers_of(marked != nullptr ? *marked : NONE);
    // The pointers under "error" are relative to the details, not to the whole answer. Other
    // audiences get the details as they came.
    if (agent && details && !pointers.empty()) details = wrap(*details, pointers, name);
    // Falls back to the code, so the refusal's text does not end after the colon.
    const std::string message =
        message_value != nullptr && ks_sdk::truthy(*message_value) ? as_text(message_value) : code;
    std::optional<std::string> hint;
    if (const Json* given = member(*error, "hint"); given != nullptr && !given->is_null()) hint = as_text(given);
    throw Refused(code, message, std::move(hint), std::move(details), std::move(line));
  }
  const Json* result = member(answer, "result");
  if (result == nullptr || !result->is_object()) {
    log()->warn("tool {} answered without a result: {}", quoted_name(name), ks_sdk::pytext::repr(answer));
    throw Refused(std::string(INTERNAL), internal_text(name));
  }
  static const Json NONE;
  const Json* marked = member(answer, "untrusted");
  const std::vector<std::string> pointers = pointers_of(marked != nullptr ? *marked : NONE);
  CallOutcome outcome;
  outcome.structured = agent && !pointers.empty() ? wrap(*result, pointers, name) : *result;
  // Written from the wrapped value, not from the raw result, so that the text and the structured
  // form show an agent the same marked strings.
  outcome.text = compact_json(outcome.structured);
  const Json* images = member(answer, "images");
  outcome.images = images_of(images != nullptr ? *images : NONE);
  return outcome;
}

// ---- the caller ----------------------------------------------------------------------------

ToolCaller::ToolCaller(ToolCallerParts parts) : parts_(std::move(parts)) {}

// The name, arguments and options are taken by value because through holds references to them
// across its waits. An exception out of through skips the journal; every outcome, refusals
// included, reaches it if there is one.
asio::awaitable<CallOutcome> ToolCaller::call(std::string name, Json arguments, agent::CallOptions options) {
  const auto started = std::chrono::steady_clock::now();
  if (arguments.is_null()) arguments = Json::object();
  CallOutcome outcome = co_await through(name, arguments, options);
  if (parts_.journal) {
    try {
      const double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
      // Holds the arguments as the caller sent them, with null turned into an empty object, not
      // the trimmed copy the tool was given.
      Json entry = Json::object();
      entry["client"] = options.client;
      entry["audience"] = options.audience;
      entry["tool"] = name;
      // The call's own copy, not used after: moved, as a wide one costs to copy.
      entry["arguments"] = std::move(arguments);
      entry["outcome"] = outcome.outcome;
      entry["code"] = outcome.code ? Json(*outcome.code) : Json(nullptr);
      // The default rounding mode rounds halves to even.
      entry["duration_ms"] = static_cast<std::int64_t>(std::nearbyint(elapsed));
      parts_.journal(std::move(entry));
    } catch (const std::exception& failure) {
      // The outcome is already decided, so a failing journal is logged and the caller still gets
      // its answer.
      log()->error("the agent's journal could not take the call to {}: {}", quoted_name(name), failure.what());
    }
  }
  co_return outcome;
}

// Arguments are checked before the browser and the plugin, so a caller hears about its own mistake
// first. Refused ends in an outcome; any other exception is set aside in failure and handled after
// the try block.
asio::awaitable<CallOutcome> ToolCaller::through(const std::string& name, const Json& arguments,
                                                 const agent::CallOptions& options) {
  // An agent stopped at this point gets its refusal before note, so the call leaves no activity
  // row; call still puts it in the journal.
  const bool agent = options.audience == "agent";
  // The stop switch binds before anything else, and a failure to read it is
  // the caller's to see.
  if (agent && parts_.state->stopped()) co_return refusal(Refused(std::string(AGENT_STOPPED), std::string(STOPPED_TEXT)));
  std::optional<Registered> tool;
  std::optional<Json> line;
  CallOutcome outcome;
  // Carries the exception out of the handler, since co_await is not allowed inside a catch block
  // and the cancellation test below needs it.
  std::exception_ptr failure;
  try {
    auto finding = parts_.registry->find(name, options.audience, options.plugin);
    tool = co_await std::move(finding);
    if (!tool)
      throw Refused(std::string(UNKNOWN_TOOL), "No tool named " + quoted_name(name) + ".",
                    "Call tools/list for the tools there are.");
    // Arguments are copied and checked on the body pool, where a body was
    // read: however wide they are and however long their patterns take
    // (within the check's budget), the loop answers everyone else meanwhile.
    auto check = [&tool, &arguments] {
      // Arguments that are not an object are replaced by an empty one, so a tool with required
      // arguments refuses them through its validator.
      Json kept = sent(*tool, arguments.is_object() ? arguments : Json::object());
      check_arguments(*tool, kept);
      return kept;
    };
    auto checking = background::run_blocking(background::body_pool(), std::move(check));
    Json given = co_await std::move(checking);
    if (needs_browser(*tool) && !parts_.browser_available()) {
      auto refusing = no_browser(*tool, options.audience);
      Refused refused = co_await std::move(refusing);
      throw refused;
    }
    if (tool->plugin && parts_.unopenable)
      if (std::optional<std::string> text = parts_.unopenable(tool->plugin->id, options.project))
        throw Refused(std::string(PLUGIN_UNAVAILABLE), std::move(*text));
    auto running = run(*tool, std::move(given), options.client, agent);
    const Json answer = co_await std::move(running);
    outcome = answered(*tool, answer, agent);
    const Json* activity = member(answer, "activity");
    // Kept whatever its type; activity_row falls back to its general line when this is no object
    // with a usable key.
    if (activity != nullptr) line = *activity;
    // Reached once answered has accepted the answer; a refused or timed-out call does not get
    // here.
    if (tool->plugin && tool->declaration->hints().destructive) forget(tool->plugin->id);
  } catch (const Refused& refused) {
    outcome = refusal(refused);
    line = refused.activity;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The caller went away: no outcome, no row, no journal entry.
    if (co_await background::cancellation_asked()) std::rethrow_exception(failure);
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      log()->error("tool {} failed: {}", quoted_name(name), error.what());
    } catch (...) {
      log()->error("tool {} failed", quoted_name(name));
    }
    outcome = refusal(Refused(std::string(INTERNAL), internal_text(name)));
    // A line taken before the failure would describe a call that worked, so the row falls back to
    // the general one.
    line.reset();
  }
  // The tool is empty here when the lookup found nothing; such a call is still noted, without a
  // plugin.
  if (agent) note(name, tool, outcome, line, options.client);
  // Waits after note has made its writes, so the outcome goes back once the lane reports itself
  // drained.
  if (agent && parts_.lane != nullptr) {
    auto noted = parts_.lane->drained();
    co_await std::move(noted);
  }
  co_return outcome;
}

// Returns the raw answer for answered to read, or throws: Refused for the deadline and for errors
// of the plugin worker, and the original exception for anything else.
asio::awaitable<Json> ToolCaller::run(const Registered& tool, Json arguments, const std::string& client, bool agent) {
  using namespace asio::experimental::awaitable_operators;
  const Json& declared = tool.declaration->timeout_s();
  // Anything but a number, such as null, means the default.
  const double timeout = declared.is_number() ? declared.get<double>() : ks_sdk::tools::DEFAULT_TIMEOUT_S;
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, ks_sdk::real_duration(timeout));
  // The work's own failure counts as its end, so the race ends with it at
  // once instead of waiting for the deadline.
  using Answer = std::variant<Json, std::exception_ptr>;
  auto working = [&]() -> asio::awaitable<Answer> {
    try {
      // A handler marks a tool the core runs itself and goes before the plugin. With neither, the
      // logic_error leaves the race as a value, is thrown again below and ends in through as an
      // internal failure.
      if (tool.handler) {
        auto answering = core_answer(tool.handler, std::move(arguments));
        co_return co_await std::move(answering);
      }
      if (!tool.plugin) throw std::logic_error("tool " + tool.name() + " has neither a handler nor a plugin");
      std::function<bool()> stopped;
      // Lets the worker ask about the stop switch while the call runs. It holds its own copy of
      // the state pointer, and it stays empty for audiences the switch does not bind.
      if (agent) stopped = [state = parts_.state] { return state->stopped(); };
      std::string locale = parts_.locale ? parts_.locale() : std::string();
      const std::shared_ptr<plugins::ToolWorker> worker = parts_.workers->of(*tool.plugin);
      auto asking = worker->call(tool.name(), std::move(arguments), std::move(locale), client, std::move(stopped));
      co_return co_await std::move(asking);
    } catch (...) {
      co_return std::current_exception();
    }
  };
  // The operators flatten the work's variant: its answer, its failure, or
  // the deadline.
  auto raced = co_await (working() || deadline.async_wait(asio::use_awaitable));
  // Index 0 is the answer, 1 the failure, 2 the deadline. The operator cancels the side that lost,
  // so a timed-out call is asked to end; the hint still warns about a writing tool, which may have
  // done its work by then.
  if (raced.index() == 2) {
    std::string hint(tool.declaration->hints().read_only ? READ_ONLY_HINT : WRITING_HINT);
    throw Refused(std::string(TIMEOUT), tool.name() + " did not finish in " + short_number(timeout) + " s.",
                  std::move(hint));
  }
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  // Thrown again to sort it by type; what is not a ToolWorkerError passes through to the general
  // handling in through.
  try {
    std::rethrow_exception(std::get<1>(raced));
  } catch (const plugins::ToolWorkerError& error) {
    if (error.code() == AGENT_STOPPED) throw Refused(std::string(AGENT_STOPPED), std::string(STOPPED_TEXT));
    if (error.code() == INTERNAL) {
      log()->warn("tool {}: {}", quoted_name(tool.name()), error.what());
      throw Refused(std::string(INTERNAL), internal_text(tool.name()));
    }
    // The worker's own code and message are kept, and the hint sends the reader to the plugin's
    // log for the cause.
    throw Refused(error.code(), error.what(), std::string(PLUGIN_LOG_HINT));
  }
}

// Returns the refusal instead of throwing it, and through throws it. The list is read for the same
// audience, so it names tools this caller can find, in the registry's order.
asio::awaitable<Refused> ToolCaller::no_browser(const Registered& tool, const std::string& audience) {
  auto listing = parts_.registry->tools(audience);
  const std::vector<Registered> offered = co_await std::move(listing);
  Json without = Json::array();
  for (const Registered& other : offered)
    if (!needs_browser(other)) without.push_back(other.name());
  co_return Refused(std::string(BROWSER_UNAVAILABLE),
                    tool.name() + " needs Kestrin's browser, and this installation has none right now.",
                    "The tools that do not need a browser still work.", Json{{"without_browser", std::move(without)}});
}

void ToolCaller::forget(const std::string& plugin_id) {
  if (!parts_.changed) return;
  // The destructive call has already landed, so a failure here is logged and does not change its
  // outcome.
  try {
    parts_.changed(plugin_id);
  } catch (const std::exception& failure) {
    log()->error("what {} answers about addresses was not forgotten: {}", ks_sdk::pytext::repr(plugin_id),
                 failure.what());
  }
}

agent::ActivityRow activity_row(const std::string& name, std::optional<std::string> plugin, const CallOutcome& outcome,
                                const std::optional<Json>& line, const std::string& client) {
  // The database and the person's page hold text UTF-8 can carry.
  const std::string called = ks_sdk::pytext::to_valid_utf8(name);
  const Json* given = line ? &*line : nullptr;
  const Json* key = given != nullptr ? member(*given, "key") : nullptr;
  // The key decides about the whole line: without a non-empty one, site, page, ask, off_site and
  // params are dropped too, and the row shows the fallback line with the tool's name. With a key
  // but no object under "params", the name alone stands in for the params.
  const bool usable = key != nullptr && key->is_string() && !key->get_ref<const std::string&>().empty();
  if (!usable) given = nullptr;
  const Json* params = given != nullptr ? member(*given, "params") : nullptr;
  const Json* off_site = given != nullptr ? member(*given, "off_site") : nullptr;
  return agent::ActivityRow(called, outcome.outcome, usable ? key->get<std::string>() : std::string(FALLBACK_LINE),
                            params != nullptr && params->is_object() ? *params : Json{{"tool", called}},
                            std::move(plugin), client, outcome.code, text_or_none(given, "site"),
                            off_site != nullptr && ks_sdk::truthy(*off_site), text_or_none(given, "page"),
                            text_or_none(given, "ask"));
}

void ToolCaller::note(const std::string& name, const std::optional<Registered>& tool, const CallOutcome& outcome,
                      const std::optional<Json>& line, const std::string& client) {
  // One commit for both writes: a sync of core.db is most of a call's cost,
  // and a call is noted whole or not at all.
  const storage::ConnectionAside::Together together(parts_.lane, "noting the agent's call to " + quoted_name(name));
  // Stays empty when there is no database or the transaction cannot begin; the writes below then
  // go ahead without it. Declared after together, it is destroyed first.
  std::optional<storage::Transaction> write;
  if (parts_.db != nullptr) {
    try {
      write.emplace(*parts_.db);
    } catch (const std::exception& failure) {
      log()->warn("the bookkeeping of {} commits write by write: {}", quoted_name(name), failure.what());
    }
  }
  // A landed call is not turned into an error by its bookkeeping: the agent
  // would repeat a call that already took effect.
  try {
    // Has its own try block, so that a failure here does not keep the activity row from being
    // added.
    parts_.state->note_call(client);
  } catch (const std::exception& failure) {
    log()->error("the agent's call to {} was not noted: {}", quoted_name(name), failure.what());
  }
  try {
    // Stays empty for a core tool and for a name that was not found.
    std::optional<std::string> plugin;
    if (tool && tool->plugin) plugin = tool->plugin->id;
    parts_.activity->add(activity_row(name, std::move(plugin), outcome, line, client));
  } catch (const std::exception& failure) {
    log()->error("the activity row for {} was not written: {}", quoted_name(name), failure.what());
  }
  // Without a transaction there is nothing left to commit.
  if (!write) return;
  try {
    write->commit();
  } catch (const std::exception& failure) {
    log()->error("the activity row for {} was not written: {}", quoted_name(name), failure.what());
  }
}

}  // namespace ks_core::mcp
