#pragma once
// The request and response every route, the guard and the interface files
// see. Beast stays inside server.cpp: everything above it speaks these types.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ks_sdk/json.hpp"

namespace ks_core::api {

// Header names compare without regard to case; repeated headers keep their order.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

bool iequals(std::string_view a, std::string_view b);

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the request line's target, undecoded: path and query
  std::string path;    // target up to the first "?", undecoded
  std::string query;   // after the first "?", undecoded; empty without one
  bool has_query = false;
  HeaderList headers;
  std::string body;
  // Path parameters of the matched route, percent-decoded.
  std::map<std::string, std::string, std::less<>> params;

  // Builds path and query from the target.
  static Request make(std::string method, std::string target, HeaderList headers = {}, std::string body = {});

  // First header of that name, or none.
  std::optional<std::string_view> header(std::string_view name) const;
  // Value of a cookie from the Cookie header(s), or none.
  std::optional<std::string> cookie(std::string_view name) const;
  // First value of a query parameter, form-decoded ("+" is a blank), or none.
  // A query that cannot be read has no parameters.
  std::optional<std::string> query_param(std::string_view name) const;
  // The query's parameters without every one named `name`, as sent, in order.
  std::string query_without(std::string_view name) const;
};

// A stretch of an open file the server streams without reading it whole.
struct FileBody {
  std::shared_ptr<int> fd;  // owned descriptor, closed when the last holder goes
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// A body made bit by bit while the connection stays open (server-sent
// events): `next` gives the next part, or none to end the body. When the
// client closes its end or the server shuts down, the wait for the next part
// is cancelled and the body ends.
struct StreamBody {
  using Next = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

  StreamBody() = default;
  // `release` runs once, when the last copy of the body is gone: after the
  // body ended, its client left or the server stopped. Whatever feeds the
  // stream (a listener, a viewer) is let go there, so none outlives its client.
  explicit StreamBody(Next next, std::function<void()> release = {});

  Next next;

 private:
  struct Release {
    std::function<void()> run;
    ~Release();
  };
  std::shared_ptr<Release> release_;
};

struct Response {
  int status = 200;
  HeaderList headers;
  std::variant<std::string, FileBody, StreamBody> body;
  // A HEAD answer: the headers of the GET (Content-Length included), no body.
  bool head_only = false;

  void set(std::string_view name, std::string value);  // replaces any earlier value
  std::optional<std::string_view> header(std::string_view name) const;

  static Response json(int status, const ks_sdk::Json& value);
  static Response text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
  static Response empty(int status);
};

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

// Percent-decoding of one part of a URL; none for a malformed escape.
std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space = false);

}  // namespace ks_core::api
