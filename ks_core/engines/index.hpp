#pragma once
// The core's own HTTP client, asked by the package index reader, the recipe
// catalogue's updater and submissions, and the update check: one
// User-Agent, one time-out per wait, redirects followed by the client,
// proxies from the environment, certificates checked. It speaks https, and
// http only to loopback addresses, on every hop of a redirect: an index,
// catalogue or feed that names some other place cannot make the core read
// local files or knock on services of the machine or its network.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ks_core/packaging/version.hpp"
#include "ks_sdk/json.hpp"
#include "ks_sdk/manifest.hpp"
#include "ks_sdk/transfer/wire.hpp"
#include "ks_sdk/version.hpp"

namespace ks_sdk::transfer {
class Multi;
class Transfer;
}  // namespace ks_sdk::transfer

namespace ks_core::engines::index {

// The default limit of one wait for the network, in seconds.
inline constexpr double TIMEOUT = 30.0;
// The User-Agent of every request of a client made by new_client.
inline const std::string USER_AGENT = "Kestrin/" + std::string(ks_sdk::VERSION);
// Redirects one request follows before it fails.
inline constexpr int MAX_REDIRECTS = 10;

// Every failure of a request: no network, a connection refused or dropped, a
// time-out, an address the client does not speak to, too many redirects, a
// body past the reader's cap, an error status the caller asked to be raised.
class ClientError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A body that went past the cap its reader set.
class BodyTooLarge : public ClientError {
 public:
  using ClientError::ClientError;
};

using ks_sdk::transfer::HeaderMap;
using ks_sdk::transfer::RequestHeaders;

// One answer, its headers in hand and its body still to be pulled. An error
// status is an answer like any other.
class Response {
 public:
  explicit Response(std::shared_ptr<ks_sdk::transfer::Transfer> transfer);
  ~Response();
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  int status() const;
  const HeaderMap& headers() const;
  // The address the answer finally came from, after every redirect.
  const std::string& url() const;
  // The next piece of the body with its content coding undone, or nothing at
  // its end. ClientError for a body broken off.
  boost::asio::awaitable<std::optional<std::string>> next_chunk();
  // The whole body; BodyTooLarge as soon as it passes `cap` bytes, without
  // reading further.
  boost::asio::awaitable<std::string> read(std::size_t cap);
  // ClientError for a status outside 200 to 299: a 304 or a redirect left
  // unfollowed brings no body to take.
  void raise_for_status() const;
  // Where a redirect answer points, resolved against url().
  std::optional<std::string> location() const;

 private:
  std::shared_ptr<ks_sdk::transfer::Transfer> transfer_;
};

// A POST carries `json` as an application/json body; without it the request
// is a GET.
struct Request {
  std::string url;
  RequestHeaders headers = {};
  std::optional<std::string> json = std::nullopt;
};

// Made closed; opened on the event loop of its first request, which every
// later request must share. One piece of work owns it.
class Client {
 public:
  explicit Client(double timeout = TIMEOUT);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  double timeout() const { return timeout_; }
  // Sends the request with User-Agent USER_AGENT (the request's own headers
  // besides) and follows redirects: 303, and 301 or 302 after a POST, turn
  // it into a GET; 307 and 308 send it again as it was.
  boost::asio::awaitable<std::unique_ptr<Response>> send(Request request);
  boost::asio::awaitable<std::unique_ptr<Response>> get(std::string url, RequestHeaders headers = {});
  boost::asio::awaitable<std::unique_ptr<Response>> post_json(std::string url, std::string json,
                                                              RequestHeaders headers = {});

 private:
  boost::asio::awaitable<std::unique_ptr<Response>> once(const Request& request);

  double timeout_;
  std::shared_ptr<ks_sdk::transfer::Multi> multi_;
};

using ClientFactory = std::function<std::unique_ptr<Client>()>;

// A new client, not yet opened, with `timeout` seconds as the limit of each
// wait for the network (connecting, reading, writing), not of a whole
// exchange. Touches no network.
std::unique_ptr<Client> new_client(double timeout = TIMEOUT);

// A service's base address from its variable's value: `fallback` when the
// value is unset or empty, then every trailing "/" removed and nothing else
// touched (blanks and the scheme are the first request's to meet).
std::string service_address(std::optional<std::string_view> value, std::string_view fallback);

// Every address is read one way, by the parser that sends the request
// (libcurl's): what is asked, what is refused and what is logged never
// differ on where a user part ends or a query begins.

// Why the client cannot read `address` as written (a raw "@" left in its
// user part, a blank, no scheme), in words that never quote it; none when
// it can.
std::optional<std::string> unreadable(std::string_view address);

// The address of `path` (from "/") under a service's base address: the path
// joins the base's own path, and a query the base carries (a signed address,
// say) stays after it, joined by `query` when one is given. ClientError,
// without the base in its words, for a base the client cannot read.
std::string service_url(std::string_view base, std::string_view path, std::string_view query = {});

// Why the client would not ask `url`, or none when it may: https anywhere,
// http only to a loopback address.
std::optional<std::string> refusal_of(const std::string& url);

// ---- the package index --------------------------------------------------------
// Asked through its Simple API in JSON (PEP 691) with upload times (PEP 700).

inline constexpr const char* INDEX_URL_ENV = "KS_PYPI_URL";
inline constexpr const char* DEFAULT_INDEX_URL = "https://pypi.org/simple";
inline constexpr const char* SIMPLE_JSON = "application/vnd.pypi.simple.v1+json";
inline constexpr std::chrono::seconds HOLD{24 * 3600};
// Past this a listing is no answer: the largest real ones are a few MB.
inline constexpr std::size_t LISTING_CAP = 64u * 1024 * 1024;
inline constexpr const char* INDEX_LOGGER = "ks_core.engines.index";

using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// The base address from KS_PYPI_URL's value (none: unset): the default root
// when it is unset or empty, every trailing "/" removed.
std::string index_url(std::optional<std::string_view> value);
// The same, read from the process environment now.
std::string index_url();

// One wheel of a listing.
struct WheelFile {
  std::string filename;
  std::string url;     // absolute
  std::string sha256;  // lower-case hex
  packaging::Version version;
  Instant uploaded_at;
  bool yanked = false;
  std::optional<std::string> requires_python;
  bool pure = false;
  std::optional<std::int64_t> size = std::nullopt;
  bool operator==(const WheelFile&) const = default;
};

struct Listing {
  std::string package;  // normalised
  std::vector<WheelFile> files;
  bool operator==(const Listing&) const = default;
};

// No usable answer: ask again later. Its text begins with the page asked.
class IndexUnreachable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The index answered 404: it has no such package.
class PackageNotListed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// GET <index>/<normalised package>/; throws IndexUnreachable or
// PackageNotListed; a cancellation passes as it came.
boost::asio::awaitable<Listing> fetch_listing(Client& client, const std::string& index, const std::string& package);

// The usable entries of the "files" array of a listing's text as records, in
// order; none when the text's top level is no object with a "files" array.
// An entry that breaks a rule, its address one the resolver refuses among
// them, is passed over without a word. The text is read as it streams and
// only the members the records need are kept: a listing of thousands of
// files never becomes a tree. ks_sdk::JsonError for a text that
// ks_sdk::read_json would refuse with its default options.
std::optional<std::vector<WheelFile>> _wheels(std::string_view text, const std::string& package,
                                              const std::string& base);

// An upload time as an instant; std::invalid_argument for a value that is
// not a string ("no upload time: <value>") or no ISO 8601 time.
Instant _instant(const ks_sdk::Json& value);

// ---- the choice ---------------------------------------------------------------------

struct Choice {
  ks_sdk::EngineChannel channel;
  std::string floor;
  std::optional<std::string> active;  // none or empty: no active copy
  std::vector<std::string> rejected;
  std::chrono::system_clock::time_point now;
  std::string python;
  std::chrono::seconds hold = HOLD;
};

// The listed files that may be taken, one per version, newest first.
// packaging::InvalidVersion for a floor, an active version or an
// interpreter version that is no version.
std::vector<WheelFile> candidates(const Listing& listing, const Choice& choice);

// Whether the index still lists a file of this digest that is not yanked.
bool offered(const Listing& listing, const std::string& sha256);

// Whether the interpreter `runtime` meets the file's requires-python, with
// pre-releases admitted; a text that does not read fits nothing.
bool _fits(const std::optional<std::string>& requires_python, const packaging::Version& runtime);

// The texts that are versions, as versions, in order.
std::vector<packaging::Version> _versions(const std::vector<std::string>& values);

}  // namespace ks_core::engines::index
