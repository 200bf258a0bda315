#pragma once
// One HTTP client as the transfer sees it: a GET whose answer comes back as
// soon as its headers are in, with the body pulled piece by piece. The plain
// client runs libcurl's multi interface on the caller's Asio event loop, so
// every transfer of a worker shares one thread and one connection pool.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ks_sdk/json.hpp"

namespace ks_sdk::transfer {

// Response headers: names lower-cased, repeated fields joined with ", " at
// the place the name first appeared; lookups ignore letter case.
class HeaderMap {
 public:
  void add(std::string_view name, std::string_view value);
  std::optional<std::string> get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }
  // A plain name-to-value object, for failures and hooks.
  Json to_json() const;

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

using RequestHeaders = std::vector<std::pair<std::string, std::string>>;

class Answer {
 public:
  virtual ~Answer() = default;
  virtual int status() const = 0;
  virtual const HeaderMap& headers() const = 0;
  virtual const std::string& url() const = 0;
  // The next piece of the body (about `size` bytes), or nothing at its end.
  // A body broken off raises TransientError "download.timeout" or
  // "download.connection".
  virtual boost::asio::awaitable<std::optional<std::string>> next_chunk(std::size_t size) = 0;
  // The whole body is in hand and ended well: pulling it will not wait.
  virtual bool complete() const { return false; }
  // Takes back a piece whose bytes are written, so that a later piece can
  // reuse its memory instead of asking for more.
  virtual void recycle(std::string&& piece) { piece.clear(); }
  // Writes the next bytes of the body to `fd` (at its position) and returns
  // how many, or nothing at the body's end; `size` is as for next_chunk. A
  // client may write them straight from its own receive buffer, without a
  // piece in between; it never touches `fd` once the call has returned. A
  // failed write raises std::system_error with its errno; a broken body
  // raises as next_chunk does.
  virtual boost::asio::awaitable<std::optional<std::size_t>> pour(int fd, std::size_t size);
  // Lets go of the answer without draining the rest; idempotent; never throws.
  virtual boost::asio::awaitable<void> release() = 0;
};

class Wire {
 public:
  virtual ~Wire() = default;
  // Sends one GET with exactly `headers` (plus a user-agent unless one is
  // given) and follows no redirect. Library errors leave only as
  // TransientError "download.timeout"/"download.connection" or
  // PermanentError "download.bad_request", each with `url` and `detail`.
  virtual boost::asio::awaitable<std::unique_ptr<Answer>> open(std::string url, RequestHeaders headers,
                                                               double connect, double read) = 0;
};

// The parameters every client's failure carries: {"url", "detail"}.
Json failure_params(const std::string& url, const std::string& detail);

// The plain client. Every call must come from a coroutine on `executor`'s
// thread; the client is not shared between event loops.
std::unique_ptr<Wire> make_plain_wire(boost::asio::any_io_executor executor);

// Time-outs from outside that are zero, negative or not finite fall back to
// these, so a bad setting can neither mean "wait for ever" nor "fail at once".
inline constexpr double FALLBACK_CONNECT_TIMEOUT = 15.0;
inline constexpr double FALLBACK_READ_TIMEOUT = 60.0;

}  // namespace ks_sdk::transfer
