/*
 * Holds the table of HTTP routes and turns each of its rows into a route on the router. A request
 * follows one path: the row's parameter list converts the path and query values, the body is read
 * as a JSON object where the row asks for one, the handler named by the row gets the filled Call,
 * and its reply becomes the answer. Handlers fetch arguments by name and type, so a row and its
 * handler must agree on both. A refusal anywhere on that path is thrown, and the catch clauses in
 * mount choose the status. The rows are built once and stay in place, because mounted routes keep
 * references to them.
 */
#include "ks_core/api/routes/route_table.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <charconv>

#include "ks_core/api/routes/conventions.hpp"
#include "ks_core/background/json_aside.hpp"
#include "ks_core/ledger/ledger.hpp"
#include "ks_core/logs.hpp"
#include "ks_core/storage/aside.hpp"
#include "ks_core/storage/secretbox.hpp"
#include "ks_sdk/pytext.hpp"

namespace ks_core::api::table {
namespace {

using ks_sdk::Json;

// The helpers without a fallback or "absent" in their name leave `missing` to Param's own default.
// A path helper's name must be the placeholder's in the route's path, since convert_params looks
// the value up by that name.
Param path_text(std::string name) { return {Source::path, std::move(name), Type::text}; }
Param path_integer(std::string name) { return {Source::path, std::move(name), Type::integer}; }
Param query_text(std::string name) { return {Source::query, std::move(name), Type::text}; }
// The fallback is stored as a ready Json value and goes into the call as it is, without passing
// through converted, so its type has to match the parameter's.
Param query_text(std::string name, std::string fallback) {
  return {Source::query, std::move(name), Type::text, Missing::fallback, Json(std::move(fallback))};
}
// Without a value no argument is set at all, so a handler has to ask through optional_text; plain
// text() would throw.
Param query_text_absent(std::string name) { return {Source::query, std::move(name), Type::text, Missing::absent}; }
Param query_integer(std::string name, std::int64_t fallback) {
  return {Source::query, std::move(name), Type::integer, Missing::fallback, Json(fallback)};
}
Param query_integer_absent(std::string name) {
  return {Source::query, std::move(name), Type::integer, Missing::absent};
}
Param query_boolean(std::string name, bool fallback) {
  return {Source::query, std::move(name), Type::boolean, Missing::fallback, Json(fallback)};
}
// With its fallback "en" a handler can read text("locale") without asking first whether it was
// given.
Param locale() { return query_text("locale", "en"); }

// The filters and order the project's registry lists by, shared by the list
// and the locate route.
std::vector<Param> listing_filters() {
  return {query_text("order", "arrival"),    query_text("dir", "asc"),       query_boolean("unseen", false),
          query_boolean("favorite", false),   query_text_absent("category"), query_text_absent("search")};
}

// Takes at least one Param, so a row without parameters passes `none` instead. The arguments'
// order is the order in which convert_params checks them, which decides the refusal a request with
// two bad values gets.
template <class... More>
std::vector<Param> params(Param first, More... more) {
  return {std::move(first), std::move(more)...};
}

std::vector<Registration> build_registrations() {
  const std::vector<Param> none;
  const auto project = [] { return path_text("project_id"); };
  // Each row gives its number, method, path, success status, handler name, parameters, body rule,
  // body limit and kind of answer, by position. The answer comes last, so a row that changes only
  // that, such as 43 with Answer::empty, has to spell out Body::none and SERVER_BODY_LIMIT before
  // it.
  std::vector<Registration> rows = {
      // Information.
      {1, "GET", "/health", 200, "health", none},
      {2, "GET", "/about", 200, "about_this_build", none},
      {3, "GET", "/capabilities", 200, "capabilities", none},
      {4, "GET", "/defaults", 200, "defaults", none},
      // Plugins.
      {5, "GET", "/plugins", 200, "list_plugins", params(locale())},
      {6, "GET", "/plugins/{plugin_id}/notices", 200, "plugin_notices", params(path_text("plugin_id"))},
      {7, "POST", "/plugins/refresh", 200, "refresh_plugins", params(locale())},
      {8, "POST", "/plugins/{plugin_id}/tools/{name}", 200, "call_plugin_tool",
       params(path_text("plugin_id"), path_text("name")), Body::optional_object},
      // The MCP endpoint and the agent.
      {9, "POST", "/mcp", 200, "mcp", none, Body::by_handler, MCP_BODY_LIMIT},
      {10, "DELETE", "/mcp", 405, "mcp_elsewhere", none, Body::none, SERVER_BODY_LIMIT, Answer::empty},
      {11, "GET", "/mcp", 405, "mcp_elsewhere", none, Body::none, SERVER_BODY_LIMIT, Answer::empty},
      {12, "GET", "/agent/connect", 200, "agent_connect", none},
      {13, "POST", "/agent/connect/{client}", 200, "add_to_agent_client", params(path_text("client"))},
      {14, "GET", "/agent/state", 200, "agent_state", none},
      {15, "POST", "/agent/stop", 200, "stop_agent", none},
      {16, "POST", "/agent/resume", 200, "resume_agent", none},
      {17, "GET", "/agent/activity", 200, "agent_activity",
       params(query_integer_absent("since"), locale(), query_integer("limit", 500))},
      {18, "DELETE", "/agent/activity", 200, "clear_agent_activity", none},
      // Bookmarks.
      {19, "GET", "/bookmarks", 200, "bookmarks", none},
      {20, "POST", "/bookmarks", 201, "add_bookmark", none, Body::required_object},
      {21, "PATCH", "/bookmarks/{key}", 200, "edit_bookmark", params(path_integer("key")), Body::required_object},
      {22, "POST", "/bookmarks/{key}/move", 200, "move_bookmark", params(path_integer("key")),
       Body::required_object},
      {23, "DELETE", "/bookmarks/{key}", 200, "remove_bookmark", params(path_integer("key"))},
      {24, "GET", "/bookmarks/icon", 200, "bookmark_icon", params(query_text("site")), Body::none,
       SERVER_BODY_LIMIT, Answer::bytes},
      {25, "POST", "/bookmarks/icon", 200, "keep_bookmark_icon", none, Body::required_object},
      // Updates.
      {26, "GET", "/updates", 200, "updates_status", none},
      {27, "POST", "/updates/check", 200, "check_updates", none},
      // The recipe catalogue.
      {28, "GET", "/catalog/status", 200, "catalog_status", none},
      {29, "GET", "/projects/{project_id}/catalog", 200, "project_catalog", params(project())},
      {30, "POST", "/projects/{project_id}/catalog/signal", 204, "signal_catalog", params(project()), Body::none,
       SERVER_BODY_LIMIT, Answer::empty},
      {31, "POST", "/catalog/request", 204, "request_recipe", none, Body::required_object, SERVER_BODY_LIMIT,
       Answer::empty},
      {32, "POST", "/catalog/install", 200, "catalog_install", none, Body::required_object},
      // The project wizard.
      {33, "GET", "/searches", 200, "searches", params(locale())},
      {34, "POST", "/detect", 200, "detect", params(locale()), Body::required_object},
      {35, "POST", "/ask-about", 200, "ask_about", params(locale()), Body::required_object},
      // Projects.
      {36, "GET", "/projects", 200, "list_projects", params(locale())},
      {37, "POST", "/projects", 201, "create_project", params(locale()), Body::required_object},
      {38, "GET", "/projects/{project_id}", 200, "get_project", params(project(), locale())},
      {39, "PATCH", "/projects/{project_id}", 200, "update_project", params(project(), locale()),
       Body::required_object},
      {40, "DELETE", "/projects/{project_id}", 200, "delete_project",
       params(project(), query_boolean("files", false))},
      // The trash of deleted projects.
      {41, "GET", "/trash", 200, "list_trash", none},
      {42, "POST", "/trash/{record_id}/restore", 201, "restore_from_trash", params(path_text("record_id"), locale())},
      {43, "DELETE", "/trash/{record_id}", 204, "forget_deleted", params(path_text("record_id")), Body::none,
       SERVER_BODY_LIMIT, Answer::empty},
      {44, "DELETE", "/trash", 204, "empty_trash", none, Body::none, SERVER_BODY_LIMIT, Answer::empty},
      // Runs and the queue.
      {45, "POST", "/projects/{project_id}/run", 200, "start_run", params(project(), locale()),
       Body::optional_object},
      {46, "DELETE", "/projects/{project_id}/queue", 204, "leave_queue", params(project()), Body::none,
       SERVER_BODY_LIMIT, Answer::empty},
      {47, "POST", "/queue/restore", 200, "accept_restore", none},
      {48, "DELETE", "/queue/restore", 204, "decline_restore", none, Body::none, SERVER_BODY_LIMIT, Answer::empty},
      {49, "GET", "/runs", 200, "list_runs", params(locale())},
      {50, "GET", "/runs/{run_id}", 200, "get_run", params(path_text("run_id"), locale())},
      {51, "POST", "/runs/{run_id}/stop", 200, "stop_run", params(path_text("run_id"), locale())},
      // The event channel and a run's relay.
      {52, "GET", "/events", 200, "stream_events", params(locale()), Body::none, SERVER_BODY_LIMIT,
       Answer::event_stream},
      {53, "GET", "/runs/{run_id}/relay", 200, "watch_run", params(path_text("run_id")), Body::none,
       SERVER_BODY_LIMIT, Answer::event_stream},
      // The run id is read from the matched path by the handler itself.
      {54, "POST", "/runs/{run_id}/relay", 204, "relay_to_run", none, Body::required_object, SERVER_BODY_LIMIT,
       Answer::empty},
  };
  // Items of a project.
  {
    std::vector<Param> list = {project(), query_text_absent("state"), query_integer_absent("since"),
                               query_integer("offset", 0), query_integer("limit", 200)};
    std::vector<Param> locate = {project(), query_text("key"), query_text_absent("state")};
    // Each filter is copied into both lists; moving it into the first would leave the second with
    // an emptied one.
    for (auto& filter : listing_filters()) {
      list.push_back(filter);
      locate.push_back(filter);
    }
    rows.push_back({55, "GET", "/projects/{project_id}/items", 200, "list_items", std::move(list)});
    rows.push_back({56, "GET", "/projects/{project_id}/items/locate", 200, "locate_item", std::move(locate)});
  }
  // A second list, so that rows 55 and 56, whose parameters are put together in steps, keep their
  // place between 54 and 57.
  std::vector<Registration> rest = {
      {57, "GET", "/projects/{project_id}/items/meta", 200, "item_meta", params(project(), query_text("item"))},
      {58, "PATCH", "/projects/{project_id}/items", 200, "mark_items", params(project()), Body::required_object},
      {59, "POST", "/projects/{project_id}/items/discard", 200, "discard_items", params(project()),
       Body::required_object},
      {60, "POST", "/projects/{project_id}/items/rename", 200, "rename_item", params(project()),
       Body::required_object},
      // Files, thumbnails, covers and the journal.
      {61, "GET", "/projects/{project_id}/file", 200, "project_file", params(project(), query_text("key")),
       Body::none, SERVER_BODY_LIMIT, Answer::file},
      {62, "GET", "/projects/{project_id}/file/where", 200, "project_file_where",
       params(project(), query_text("key"))},
      {63, "GET", "/projects/{project_id}/thumb", 200, "project_thumb", params(project(), query_text("item")),
       Body::none, SERVER_BODY_LIMIT, Answer::bytes},
      {64, "POST", "/projects/{project_id}/seen", 200, "mark_project_seen", params(project(), locale())},
      {65, "POST", "/projects/{project_id}/cover", 200, "set_project_cover", params(project(), locale()),
       Body::required_object},
      {66, "GET", "/projects/{project_id}/cover", 200, "project_cover", params(project()), Body::none,
       SERVER_BODY_LIMIT, Answer::file},
      {67, "GET", "/projects/{project_id}/journal", 200, "project_journal",
       params(project(), query_integer("limit", 200), query_text_absent("category"), locale())},
      // Folders.
      {68, "GET", "/browse", 200, "browse", params(query_text_absent("path"))},
      {69, "POST", "/browse/create", 200, "create_directory", none, Body::required_object},
      // Settings: the two writers read their own body.
      {70, "GET", "/settings", 200, "read_settings", params(locale())},
      {71, "PATCH", "/settings/{owner}", 200, "write_settings", params(path_text("owner")), Body::by_handler},
      {72, "POST", "/settings/{owner}/reset", 200, "reset_setting", params(path_text("owner")), Body::by_handler},
  };
  for (auto& row : rest) rows.push_back(std::move(row));
  return rows;
}

std::string_view source_name(Source source) { return source == Source::path ? "path" : "query"; }

std::string_view type_name(Type type) {
  switch (type) {
    case Type::integer:
      return "an integer";
    case Type::boolean:
      return "a boolean";
    case Type::text:
      break;
  }
  return "a text";
}

// Builds the refusal and leaves the throw to the caller. For `limit` in the query and "must be an
// integer" the detail reads: query parameter 'limit' must be an integer.
HttpError refusal(const Param& param, std::string_view what) {
  std::string detail(source_name(param.source));
  detail.append(" parameter '").append(param.name).append("' ").append(what);
  return HttpError(422, detail);
}

// Checks the type alone: text passes as it came, even when empty, and an integer such as -5 passes
// without a look at its range, which is left to the handler.
Json converted(const Param& param, const std::string& raw) {
  switch (param.type) {
    case Type::text:
      return Json(raw);
    case Type::integer:
      if (auto number = parse_integer(raw)) return Json(*number);
      break;
    case Type::boolean:
      if (auto flag = parse_boolean(raw)) return Json(*flag);
      break;
  }
  // Reached when the parse gave nothing, so a value that is present but unreadable is a 422 and
  // never turns into the fallback.
  throw refusal(param, std::string("must be ").append(type_name(param.type)));
}

bool is_aborted(const boost::system::system_error& error) {
  return error.code() == boost::asio::error::operation_aborted;
}

}  // namespace

const std::vector<Registration>& REGISTRATIONS() {
  // Built at the first call and constant afterwards. The vector must not be copied or rebuilt per
  // call, since mount's lambdas hold references to its elements for as long as the router serves.
  static const std::vector<Registration> rows = build_registrations();
  return rows;
}

// The base is initialised before the members whatever order they are written in, so `detail` is
// still whole when the message is made from it and is moved only afterwards. what() gives a text
// detail unquoted and any other as JSON; detail() keeps the value itself for the answer.
HttpError::HttpError(int status, ks_sdk::Json detail)
    : std::runtime_error(detail.is_string() ? detail.get<std::string>() : ks_sdk::write_json(detail)),
      status_(status),
      detail_(std::move(detail)) {}

// Null when the argument was not set. The pointer leads into the call's own map, so it must not
// outlive the call.
const ks_sdk::Json* Call::arg(std::string_view name) const {
  const auto found = args_.find(name);
  return found == args_.end() ? nullptr : &found->second;
}

// Throws when the name is missing or holds another type, which means that handler and row
// disagree, not that the request is bad. It is no HttpError, so mount logs it and answers 500.
const std::string& Call::text(std::string_view name) const {
  const Json* value = arg(name);
  if (value == nullptr || !value->is_string()) throw std::out_of_range("no text parameter " + std::string(name));
  return value->get_ref<const std::string&>();
}

std::int64_t Call::integer(std::string_view name) const {
  const Json* value = arg(name);
  if (value == nullptr || !value->is_number_integer())
    throw std::out_of_range("no integer parameter " + std::string(name));
  return value->get<std::int64_t>();
}

bool Call::boolean(std::string_view name) const {
  const Json* value = arg(name);
  if (value == nullptr || !value->is_boolean()) throw std::out_of_range("no boolean parameter " + std::string(name));
  return value->get<bool>();
}

// None only when the argument is absent; one that is present with another type still throws, from
// text().
std::optional<std::string> Call::optional_text(std::string_view name) const {
  if (!has(name)) return std::nullopt;
  return text(name);
}

std::optional<std::int64_t> Call::optional_integer(std::string_view name) const {
  if (!has(name)) return std::nullopt;
  return integer(name);
}

std::optional<std::int64_t> parse_integer(std::string_view text) {
  // A sign, then digits only: no blanks, no fraction, no exponent.
  const bool plus = !text.empty() && text.front() == '+';
  // from_chars takes a leading '-' but not a '+', so the plus is cut off here.
  if (plus) text.remove_prefix(1);
  // After a plus no further sign is allowed: "+-5" leaves "-5", whose first character is no digit,
  // and is refused. "-5" is checked as "5", and a lone "-" leaves nothing and is refused too.
  const std::string_view digits = !plus && !text.empty() && text.front() == '-' ? text.substr(1) : text;
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  std::int64_t value = 0;
  // Reads `text`, not `digits`, so that the minus counts. A number beyond 64 bits comes back as an
  // error rather than cut down.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end is compared as well, because from_chars stops without an error at the first character
  // it cannot use: "12a" would otherwise pass as 12.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<bool> parse_boolean(std::string_view text) {
  static constexpr std::string_view YES[] = {"true", "1", "yes", "on"};
  static constexpr std::string_view NO[] = {"false", "0", "no", "off"};
  for (const auto word : YES)
    if (iequals(text, word)) return true;
  for (const auto word : NO)
    if (iequals(text, word)) return false;
  // An unknown word is none rather than false, so "2" or an empty text ends as a 422 instead of
  // quietly switching a flag off.
  return std::nullopt;
}

namespace {

// Fills the call's arguments in the order of the row and stops at the first refusal. Afterwards
// each parameter is either set with its declared type or, for Missing::absent alone, not set.
void convert_params(const Registration& registration, Call& call) {
  const Request& request = call.request;
  for (const auto& param : registration.params) {
    std::optional<std::string> raw;
    // The two sources are never mixed: a query value cannot stand in for a path parameter of the
    // same name.
    if (param.source == Source::path) {
      if (auto found = request.params.find(param.name); found != request.params.end()) raw = found->second;
    } else {
      raw = request.query_param(param.name);
    }
    if (raw) {
      call.set_arg(param.name, converted(param, *raw));
      continue;
    }
    // Only for a parameter the request did not give. For /projects/{project_id}/items without
    // `limit` the fallback 200 is set, and without `state` nothing is.
    switch (param.missing) {
      case Missing::required:
        throw refusal(param, "is required");
      case Missing::fallback:
        call.set_arg(param.name, param.fallback);
        break;
      case Missing::absent:
        break;
    }
  }
}

// Whether the registration reads a body and the request carries one to read.
bool body_to_read(const Registration& registration, const Call& call) {
  // For Body::by_handler this is false as well: call.body stays unset and the handler reads the
  // raw request body itself.
  if (registration.body != Body::required_object && registration.body != Body::optional_object) return false;
  // Only a body of zero bytes counts as none. For a required object this throws rather than
  // returning false, so a caller that gets false may go on without a body.
  if (call.request.body.empty()) {
    if (registration.body == Body::required_object) throw HttpError(422, "body must be a JSON object");
    return false;
  }
  return true;
}

HttpError unreadable_body(const ks_sdk::JsonError& error) {
  // The reader's message may quote the bytes it stopped at, which need not be UTF-8.
  return HttpError(422, "body is not JSON: " + ks_sdk::pytext::to_valid_utf8(error.what()));
}

void take_body(const Registration& registration, Call& call, Json body) {
  // An optional body sent as null is the same as none sent.
  if (body.is_null() && registration.body == Body::optional_object) return;
  // A null body for a required object ends here too, as do arrays, numbers and texts, although
  // they are valid JSON.
  if (!body.is_object()) throw HttpError(422, "body must be a JSON object");
  call.body = std::move(body);
}

// convert, with a big body read off the loop.
boost::asio::awaitable<void> convert_aside(const Registration& registration, Call& call) {
  // Parameters come first, so a bad one is refused before any work is spent on the body.
  convert_params(registration, call);
  if (!body_to_read(registration, call)) co_return;
  Json body;
  try {
    // The reader works on the request's own body, and `registration` and `call` are references as
    // well, so the caller has to await this while it keeps all of them alive, as mount does.
    body = co_await background::read_json_aside(call.request.body);
  } catch (const ks_sdk::JsonError& error) {
    throw unreadable_body(error);
  }
  take_body(registration, call, std::move(body));
}

}  // namespace

// The same steps and refusals as convert_aside, but the body is read on the calling thread. A
// change to the order or the rules in one belongs in the other.
void convert(const Registration& registration, Call& call) {
  convert_params(registration, call);
  if (!body_to_read(registration, call)) return;
  Json body;
  try {
    body = ks_sdk::read_json(call.request.body);
  } catch (const ks_sdk::JsonError& error) {
    throw unreadable_body(error);
  }
  take_body(registration, call, std::move(body));
}

// Called from mount's catch clauses, where an exception would leave the route without an answer.
// Json's default dump throws on bytes that are not UTF-8, hence the replacing error handler.
Response error_response(int status, const ks_sdk::Json& detail) {
  // A detail may quote what the request's address carried, percent-decoded
  // into any bytes: those that are not UTF-8 are shown replaced, so the
  // refusal is still sent.
  return Response::text(status, Json{{"detail", detail}}.dump(-1, ' ', false, Json::error_handler_t::replace),
                        "application/json");
}

// Sorts a failed write by whether trying again can help: 507 for a full disk, 503 for a refusal
// that may pass, 500 for the rest. The full disk is asked about first, so that it is not reported
// as a mere 503.
int refusal_status(const std::exception& error) {
  if (storage::disk_full(error)) return 507;
  // The ledger's error carries its own disk_full flag, so it is read from there. dynamic_cast
  // gives null for any other exception, which then falls through to the storage check.
  if (const auto* files = dynamic_cast<const ledger::Unwritten*>(&error)) return files->disk_full ? 507 : 503;
  return storage::refused_for_now(error) ? 503 : 500;
}

void mount(Router& router, const Handlers& handlers) {
  for (const auto& registration : REGISTRATIONS()) {
    const auto bound = handlers.find(registration.handler);
    // A row without a handler in the map is passed over without an error, so a misspelt handler
    // name shows only as a route that does not exist.
    if (bound == handlers.end()) continue;
    // The row is captured by reference, which its static lifetime allows, while the handler is
    // copied, so the map may go after mounting. The coroutine reads both from the lambda object,
    // so that object has to live until each call it started has ended.
    router.add(
        registration.method, registration.path,
        [&registration, handler = bound->second](Request& request) -> boost::asio::awaitable<Response> {
          // The call starts with the row's success status; the answers below read it from the
          // call, not from the row.
          Call call(request, registration.status);
          // A body read off the loop is freed off it too, whichever way the call ends.
          struct Release {
            Call& call;
            // Runs before `call` is destroyed, because `release` is declared after it, and also
            // when the coroutine leaves through an exception.
            ~Release() {
              // The length of the raw text stands in for the size of the parsed value. A body
              // below the threshold is freed in place with the call.
              if (call.body && call.request.body.size() >= background::JSON_ASIDE_FROM)
                background::release_aside(std::move(*call.body));
            }
          } release{call};
          try {
            // Inside the try, so that a refused parameter or body is answered by the same catch
            // clauses as a refusal by the handler.
            co_await convert_aside(registration, call);
            Reply reply = co_await handler(call);
            // A handler that built its own Response has the last word: neither the call's status
            // nor the row's kind of answer is applied to it.
            if (auto* built = std::get_if<Response>(&reply)) co_return std::move(*built);
            // Any Json the handler returned is dropped here, so a 204 goes out without a body.
            if (registration.answer == Answer::empty) co_return Response::empty(call.status);
            co_return Response::json(call.status, std::get<Json>(reply));
          } catch (const HttpError& refused) {
            // The specific clauses have to stay above the one for std::exception: clauses are
            // tried in order, and that one would turn this refusal into a logged 500.
            co_return error_response(refused.status(), refused.detail());
          } catch (const storage::SecretUnreadable& refused) {
            // Protected values that cannot be opened, or cannot be protected:
            // nothing was written over them, and the answer says why.
            co_return error_response(409, refused.what());
          } catch (const storage::SecretKeyMissing& refused) {
            co_return error_response(409, refused.what());
          } catch (const ledger::Unwritten& refused) {
            // The step that waited for the record of files did not happen;
            // the same call goes through once it takes writes again.
            co_return error_response(refusal_status(refused), refused.what());
          } catch (const storage::Unwritable& refused) {
            // A change the core's database refused at once (its disk full,
            // its lock held by another program): nothing of it was written,
            // and the same call goes through once the file takes writes.
            co_return error_response(refusal_status(refused), refused.what());
          } catch (const boost::system::system_error& error) {
            // An aborted operation means the work was cancelled, not that it failed, so it goes on
            // to the caller unlogged and without a 500.
            if (is_aborted(error)) throw;
            // The path alone: a query may carry the access token.
            logs::logger(ROUTES_LOGGER)->error("{} {} failed: {}", request.method, request.path, error.what());
          } catch (const std::exception& error) {
            logs::logger(ROUTES_LOGGER)->error("{} {} failed: {}", request.method, request.path, error.what());
          }
          // Reached only from the two clauses that log. The cause stays in the log and the client
          // gets a fixed text.
          co_return error_response(500, "internal error");
        },
        registration.body_limit);
  }
}

}  // namespace ks_core::api::table
