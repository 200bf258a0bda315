#pragma once
// The wire contract of every API route, as data: method, path template, the
// parameters with their sources, types and defaults, the body a route takes
// and how large it may be, the success status and the kind of answer. One
// wrapper reads a request against its registration, refuses what does not
// convert with 422 before any handler runs, and turns what the handler gives
// back into the answer. Handlers are bound by name.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ks_core/api/http/http.hpp"
#include "ks_core/api/http/router.hpp"
#include "ks_sdk/json.hpp"

namespace ks_core::api::table {

enum class Source { path, query };
enum class Type { text, integer, boolean };
// What happens when the request does not carry the parameter.
enum class Missing { required, absent, fallback };
enum class Body { none, required_object, optional_object, by_handler };
enum class Answer { object, empty, event_stream, file, bytes };

struct Param {
  Source source;
  std::string name;
  Type type;
  Missing missing = Missing::required;
  ks_sdk::Json fallback;  // the value of Missing::fallback, already of `type`
};

struct Registration {
  int number;
  std::string method;
  std::string path;  // relative to /api
  int status;
  std::string handler;
  std::vector<Param> params;
  Body body = Body::none;
  std::size_t body_limit = SERVER_BODY_LIMIT;
  Answer answer = Answer::object;
};

// The 72 registrations, in registration order.
const std::vector<Registration>& REGISTRATIONS();

// A refusal a handler raises: answered `status` with {"detail": detail}. The
// detail is a sentence, or an object with "code" and "message".
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, ks_sdk::Json detail);
  HttpError(int status, const char* sentence) : HttpError(status, ks_sdk::Json(sentence)) {}
  HttpError(int status, const std::string& sentence) : HttpError(status, ks_sdk::Json(sentence)) {}
  int status() const noexcept { return status_; }
  const ks_sdk::Json& detail() const noexcept { return detail_; }

 private:
  int status_;
  ks_sdk::Json detail_;
};

// What a handler is given: the request, its converted parameters and body,
// and the status its answer will carry (which `start_run` may change).
class Call {
 public:
  Call(Request& request, int status) : request(request), status(status) {}

  Request& request;
  int status;
  // The declared object body; none when the route declares none or an
  // optional body was not sent.
  std::optional<ks_sdk::Json> body;

  // The converted value, or null when the parameter is absent.
  const ks_sdk::Json* arg(std::string_view name) const;
  bool has(std::string_view name) const { return arg(name) != nullptr; }
  // Of a parameter declared with that type and present (required or with a
  // default); std::out_of_range otherwise.
  const std::string& text(std::string_view name) const;
  std::int64_t integer(std::string_view name) const;
  bool boolean(std::string_view name) const;
  std::optional<std::string> optional_text(std::string_view name) const;
  std::optional<std::int64_t> optional_integer(std::string_view name) const;

  void set_arg(std::string name, ks_sdk::Json value) { args_[std::move(name)] = std::move(value); }

 private:
  std::map<std::string, ks_sdk::Json, std::less<>> args_;
};

// A JSON value, sent as the registration's answer with `Call::status` (an
// object for object routes; ignored for empty ones), or an answer the handler
// built itself (a stream, a file, bytes, another status), sent unchanged.
using Reply = std::variant<ks_sdk::Json, Response>;
using RouteHandler = std::function<boost::asio::awaitable<Reply>(Call&)>;
using Handlers = std::map<std::string, RouteHandler, std::less<>>;

// The refusals of conversion, for tests and the wrapper alike; each is the
// "detail" of a 422 answer, or none when the value converts.
std::optional<std::int64_t> parse_integer(std::string_view text);
std::optional<bool> parse_boolean(std::string_view text);

// Reads `call.request` against `registration` into `call`: parameters, then
// the body. Throws HttpError(422) naming the first fault.
void convert(const Registration& registration, Call& call);

// Registers on `router`, in order and each with its body limit, every row of
// REGISTRATIONS() whose handler `handlers` holds; a row it lacks is not
// routed at all. The serving core binds every row; a test may bind only the
// family it drives.
void mount(Router& router, const Handlers& handlers);

// The status for a step a database refused: 507 for want of room on its
// disk, 503 for a refusal that passes (a lock held by another program, a
// failing disk), 500 for anything else.
int refusal_status(const std::exception& error);

// The error answer of the API: {"detail": detail}.
Response error_response(int status, const ks_sdk::Json& detail);

}  // namespace ks_core::api::table

namespace ks_core::api {

class CoreServices;

// How a handler reaches the record; it exists while requests are served.
using ServicesOf = std::function<CoreServices&()>;

}  // namespace ks_core::api
