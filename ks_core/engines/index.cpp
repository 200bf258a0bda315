#include "ks_core/engines/index.hpp"

#include <arpa/inet.h>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>

#include "ks_core/background/tasks.hpp"
#include "ks_core/isotime.hpp"
#include "ks_core/logs.hpp"
#include "ks_core/packaging/requirements.hpp"
#include "ks_core/packaging/wheel.hpp"
#include "ks_sdk/pytext.hpp"
#include "ks_sdk/transfer/multi.hpp"

namespace ks_core::engines::index {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using ks_sdk::pytext::lower_ascii;
using ks_sdk::transfer::Multi;
using ks_sdk::transfer::Transfer;

constexpr std::size_t PIECE = 64 * 1024;

[[noreturn]] void raise_client(CURLcode, const std::string& url, const std::string& detail) {
  throw ClientError(url + ": " + detail);
}

// A stop during a request reaches the caller as the task layer's own
// cancellation, which no catch of std::exception swallows.
[[noreturn]] void rethrow_aborted(const boost::system::system_error& error) {
  if (error.code() == asio::error::operation_aborted) throw background::Cancelled{};
  throw;
}

bool is_loopback_host(std::string host) {
  host = lower_ascii(host);
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner = host.substr(1, host.size() - 2);
    in6_addr v6{};
    if (inet_pton(AF_INET6, inner.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// How every address is read: by libcurl's own parser, the one that sends the
// request, so that what is asked, what is refused and what is logged are one
// reading. Any scheme reads (refusing one is refusal_of's), none is guessed.
constexpr unsigned int READING = CURLU_NON_SUPPORT_SCHEME;

UrlHandle new_handle() {
  UrlHandle handle(curl_url(), &curl_url_cleanup);
  if (!handle) throw std::bad_alloc();
  return handle;
}

// `address` as the client reads it (none when it cannot, with curl's reason
// in `fault`, which never quotes the address).
UrlHandle read_address(std::string_view address, std::string& fault) {
  UrlHandle handle = new_handle();
  // The parser would read a C string only up to a NUL: not as written.
  if (address.find('\0') != std::string_view::npos) {
    fault = "it holds a NUL character";
    return UrlHandle(nullptr, &curl_url_cleanup);
  }
  const CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, std::string(address).c_str(), READING);
  if (code == CURLUE_OK) return handle;
  fault = curl_url_strerror(code);
  return UrlHandle(nullptr, &curl_url_cleanup);
}

std::optional<std::string> part_of(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

bool has_header(const RequestHeaders& headers, std::string_view name) {
  for (const auto& [given, value] : headers)
    if (ks_sdk::pytext::equals_lower_ascii(lower_ascii(given), name)) return true;
  return false;
}

}  // namespace

std::string service_address(std::optional<std::string_view> value, std::string_view fallback) {
  std::string out(value && !value->empty() ? *value : fallback);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::optional<std::string> unreadable(std::string_view address) {
  std::string fault;
  if (read_address(address, fault)) return std::nullopt;
  return fault;
}

std::string service_url(std::string_view base, std::string_view path, std::string_view query) {
  std::string fault;
  const UrlHandle url = read_address(base, fault);
  if (!url) throw ClientError("the service's address cannot be read as written (" + fault + ")");
  std::string joined = part_of(url.get(), CURLUPART_PATH).value_or("");
  while (!joined.empty() && joined.back() == '/') joined.pop_back();
  joined.append(path);
  std::string both = part_of(url.get(), CURLUPART_QUERY).value_or("");
  if (!both.empty() && !query.empty()) both += '&';
  both.append(query);
  // The path and query the core made are written as they are: curl's part
  // setters would rewrite their escapes (to lower case, in this curl), and
  // the address is read back whole below, as the request will read it.
  std::optional<std::string> origin;
  if (curl_url_set(url.get(), CURLUPART_QUERY, nullptr, 0) == CURLUE_OK &&
      curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0) == CURLUE_OK &&
      curl_url_set(url.get(), CURLUPART_PATH, "/", 0) == CURLUE_OK)
    origin = part_of(url.get(), CURLUPART_URL);
  if (origin && origin->ends_with('/')) origin->pop_back();
  std::string out = origin.value_or("") + joined + (both.empty() ? "" : "?" + both);
  if (!origin || !read_address(out, fault))
    throw ClientError("the service's address cannot take the path " + std::string(path));
  return out;
}

std::optional<std::string> refusal_of(const std::string& url) {
  std::string fault;
  const UrlHandle read = read_address(url, fault);
  if (!read) return url + ": not an address the client can ask";
  const std::string scheme = lower_ascii(part_of(read.get(), CURLUPART_SCHEME).value_or(""));
  if (scheme == "https") return std::nullopt;
  if (scheme == "http" && is_loopback_host(part_of(read.get(), CURLUPART_HOST).value_or(""))) return std::nullopt;
  return url + ": the client asks https addresses, and http only on this machine's loopback";
}

Response::Response(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::~Response() { transfer_->release(); }
int Response::status() const { return transfer_->status(); }
const HeaderMap& Response::headers() const { return transfer_->headers(); }
const std::string& Response::url() const { return transfer_->url(); }
std::optional<std::string> Response::location() const { return transfer_->redirect_url(); }

awaitable<std::optional<std::string>> Response::next_chunk() {
  try {
    co_return co_await transfer_->next_chunk(PIECE);
  } catch (const boost::system::system_error& error) {
    rethrow_aborted(error);
  }
}

awaitable<std::string> Response::read(std::size_t cap) {
  std::string body;
  while (auto piece = co_await next_chunk()) {
    if (piece->size() > cap - body.size()) {
      transfer_->release();
      throw BodyTooLarge(url() + ": the answer is larger than " + std::to_string(cap) + " bytes");
    }
    body += *piece;
  }
  co_return body;
}

void Response::raise_for_status() const {
  if (status() < 200 || status() > 299) throw ClientError(url() + ": the server answered " + std::to_string(status()));
}

Client::Client(double timeout) : timeout_(timeout) {}
Client::~Client() = default;

awaitable<std::unique_ptr<Response>> Client::once(const Request& request) {
  if (auto refused = refusal_of(request.url)) throw ClientError(*refused);
  for (const auto& [name, value] : request.headers)
    if (name.empty() || name.find(':') != std::string::npos || ks_sdk::transfer::unfit_for_header(name) ||
        ks_sdk::transfer::unfit_for_header(value))
      throw ClientError(request.url + ": request header " + lower_ascii(name.substr(0, 40)) +
                        " holds a character a header cannot carry");
  if (!multi_) multi_ = std::make_shared<Multi>(co_await asio::this_coro::executor);
  auto transfer = std::make_shared<Transfer>(multi_, request.url, timeout_, &raise_client);
  transfer->configure(timeout_);
  CURL* easy = transfer->easy();
  // Every coding curl can undo is offered, and undone before a reader
  // counts the bytes.
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_slist* list = nullptr;
  if (!has_header(request.headers, "user-agent"))
    list = curl_slist_append(list, ("User-Agent: " + USER_AGENT).c_str());
  if (request.json) {
    transfer->set_body(*request.json);
    if (!has_header(request.headers, "content-type")) list = curl_slist_append(list, "Content-Type: application/json");
    // No wait for a "100 Continue" that a small body does not need.
    list = curl_slist_append(list, "Expect:");
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  for (const auto& [name, value] : request.headers) {
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  transfer->set_headers(list);
  transfer->start(timeout_);
  try {
    co_await transfer->until_headers();
  } catch (const boost::system::system_error& error) {
    transfer->release();
    rethrow_aborted(error);
  } catch (...) {
    transfer->release();
    throw;
  }
  co_return std::make_unique<Response>(std::move(transfer));
}

awaitable<std::unique_ptr<Response>> Client::send(Request request) {
  for (int hop = 0;; ++hop) {
    auto response = co_await once(request);
    const int status = response->status();
    if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) co_return response;
    auto next = response->location();
    if (!next) co_return response;
    if (hop >= MAX_REDIRECTS)
      throw ClientError(request.url + ": more than " + std::to_string(MAX_REDIRECTS) + " redirects");
    response.reset();
    if (status == 303 || ((status == 301 || status == 302) && request.json)) request.json.reset();
    request.url = std::move(*next);
  }
}

awaitable<std::unique_ptr<Response>> Client::get(std::string url, RequestHeaders headers) {
  return send(Request{std::move(url), std::move(headers), std::nullopt});
}

awaitable<std::unique_ptr<Response>> Client::post_json(std::string url, std::string json, RequestHeaders headers) {
  return send(Request{std::move(url), std::move(headers), std::move(json)});
}

std::unique_ptr<Client> new_client(double timeout) { return std::make_unique<Client>(timeout); }

// ---- the package index --------------------------------------------------------

std::string index_url(std::optional<std::string_view> value) { return service_address(value, DEFAULT_INDEX_URL); }

std::string index_url() {
  const char* value = std::getenv(INDEX_URL_ENV);
  return index_url(value ? std::optional<std::string_view>(value) : std::nullopt);
}

namespace {

// `reference` resolved against `base` by the reading that will fetch it;
// none when either does not read. The base is read once for all the
// entries of a listing.
std::optional<std::string> resolve(CURLU* base, const std::string& reference) {
  if (base == nullptr || reference.find('\0') != std::string::npos) return std::nullopt;
  if (reference.empty()) return part_of(base, CURLUPART_URL);
  UrlHandle out(curl_url_dup(base), &curl_url_cleanup);
  if (!out || curl_url_set(out.get(), CURLUPART_URL, reference.c_str(), READING) != CURLUE_OK) return std::nullopt;
  return part_of(out.get(), CURLUPART_URL);
}

}  // namespace

Instant _instant(const ks_sdk::Json& value) {
  if (!value.is_string()) throw std::invalid_argument("no upload time: " + ks_sdk::pytext::repr(value));
  const auto moment = isotime::parse_iso(value.get_ref<const std::string&>());
  if (!moment) throw std::invalid_argument("not an ISO 8601 time: " + value.get<std::string>());
  return *moment;
}

namespace {

using Type = ks_sdk::Json::value_t;

// One member of a file entry as the entry rules read it: its JSON type
// (discarded: absent) and, for the scalars they use, its value. Kept from
// entry to entry, so that reading one costs no allocation beyond its record.
struct Field {
  Type type = Type::discarded;
  std::string text;
  bool truth = false;
  std::optional<std::int64_t> integer;
};

struct Entry {
  Field filename, url, sha256, upload_time, yanked, requires_python, size;
};

std::optional<WheelFile> wheel_of(const Entry& entry, const std::string& package, CURLU* base) {
  if (entry.filename.type != Type::string || entry.url.type != Type::string) return std::nullopt;
  const std::string& name = entry.filename.text;
  if (!name.ends_with(".whl")) return std::nullopt;
  auto wheel = packaging::parse_wheel_filename(name);
  if (!wheel || entry.upload_time.type != Type::string) return std::nullopt;
  const auto uploaded = isotime::parse_iso(entry.upload_time.text);
  if (!uploaded) return std::nullopt;
  if (wheel->name != package || entry.sha256.type != Type::string || entry.sha256.text.empty()) return std::nullopt;
  auto address = resolve(base, entry.url.text);
  if (!address) return std::nullopt;
  WheelFile file{name,
                 std::move(*address),
                 lower_ascii(entry.sha256.text),
                 std::move(wheel->version),
                 *uploaded,
                 (entry.yanked.type == Type::boolean && entry.yanked.truth) ||
                     (entry.yanked.type == Type::string && !entry.yanked.text.empty()),
                 std::nullopt,
                 wheel->tags.count(packaging::PURE_TAG) > 0,
                 entry.size.type == Type::number_integer ? entry.size.integer : std::nullopt};
  if (entry.requires_python.type == Type::string && !ks_sdk::pytext::is_blank(entry.requires_python.text))
    file.requires_python = entry.requires_python.text;
  return file;
}

// nlohmann's event parser, reading a listing as the index's own language
// reads JSON (its lexer refuses lone surrogates, bad UTF-8, control
// characters and bytes after the value; the handler adds the depth limit),
// keeping of the tree only what the entry rules read. A repeated name is no
// fault: its last value wins. An integer beyond 64 bits, or a number past
// every double, is read too, and is no size: one odd entry never costs the
// others.
class ListingReader final : public nlohmann::json_sax<ks_sdk::Json> {
 public:
  ListingReader(const std::string& package, const std::string& base)
      : package_(package), base_(read_address(base, base_fault_)) {}

  std::optional<std::vector<WheelFile>> read(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) throw ks_sdk::JsonError("unexpected byte-order mark", 0);
    const std::optional<std::string> tamed = without_endless_numbers(text);
    if (tamed) text = *tamed;
    const char* begin = text.data();
    if (!ks_sdk::Json::sax_parse(begin, begin + text.size(), this, nlohmann::detail::input_format_t::json, true))
      throw ks_sdk::JsonError(error_.empty() ? std::string("not JSON") : error_, error_at_);
    if (!has_files_) return std::nullopt;
    return std::move(files_);
  }

  bool null() override {
    place(Type::null);
    return true;
  }
  bool boolean(bool value) override {
    if (Field* field = place(Type::boolean)) field->truth = value;
    return true;
  }
  bool number_integer(number_integer_t value) override {
    if (Field* field = place(Type::number_integer)) field->integer = value;
    return true;
  }
  bool number_unsigned(number_unsigned_t value) override {
    // Unsigned whenever it is not negative, as the tree reader makes it; a
    // size past the signed range is no size.
    if (Field* field = place(Type::number_integer))
      field->integer = value <= static_cast<std::uint64_t>(INT64_MAX)
                           ? std::optional<std::int64_t>(static_cast<std::int64_t>(value))
                           : std::nullopt;
    return true;
  }
  bool number_float(number_float_t, const string_t&) override {
    // Also an integer too large for 64 bits, which nlohmann reads as a float.
    place(Type::number_float);
    return true;
  }
  bool string(string_t& value) override {
    if (Field* field = place(Type::string)) field->text.assign(value);
    return true;
  }
  bool binary(binary_t&) override {
    place(Type::binary);
    return true;
  }

  bool start_object(std::size_t) override { return open(Type::object); }
  bool start_array(std::size_t) override { return open(Type::array); }
  bool end_array() override { return close(); }
  bool end_object() override {
    if (frames_[depth_ - 1].role == Role::entry)
      if (auto file = wheel_of(entry_, package_, base_.get())) files_.push_back(std::move(*file));
    return close();
  }

  bool key(string_t& name) override {
    const Frame& frame = frames_[depth_ - 1];
    target_ = Target::none;
    if (frame.role == Role::root && name == "files") {
      // A later list replaces an earlier one whole.
      target_ = Target::files;
      has_files_ = false;
      files_.clear();
    } else if (frame.role == Role::hashes && name == "sha256") {
      target_ = Target::sha256;
    } else if (frame.role == Role::entry) {
      target_ = target_of(name);
      // So does a later "hashes", with the digest the earlier one held.
      if (target_ == Target::hashes) entry_.sha256.type = Type::discarded;
    }
    return true;
  }

  bool parse_error(std::size_t at, const std::string&, const nlohmann::detail::exception& error) override {
    // "[json.exception.parse_error.101] parse error at ...": the bracket
    // names nlohmann's own catalogue, no use to whoever reads the log.
    const std::string_view what = error.what();
    const auto cut = what.find("] ");
    error_ = std::string(cut == std::string_view::npos ? what : what.substr(cut + 2));
    error_at_ = at;
    return false;
  }

 private:
  enum class Role { root, files, entry, hashes, other };
  enum class Target { none, files, filename, url, hashes, sha256, upload_time, yanked, requires_python, size };

  // One open container.
  struct Frame {
    Role role = Role::other;
    Type type = Type::null;

    void reset(Role r, Type t) {
      role = r;
      type = t;
    }
  };

  static Target target_of(const std::string& name) {
    if (name == "filename") return Target::filename;
    if (name == "url") return Target::url;
    if (name == "hashes") return Target::hashes;
    if (name == "upload-time") return Target::upload_time;
    if (name == "yanked") return Target::yanked;
    if (name == "requires-python") return Target::requires_python;
    if (name == "size") return Target::size;
    return Target::none;
  }

  Field* field_of(Target target) {
    switch (target) {
      case Target::filename: return &entry_.filename;
      case Target::url: return &entry_.url;
      case Target::sha256: return &entry_.sha256;
      case Target::upload_time: return &entry_.upload_time;
      case Target::yanked: return &entry_.yanked;
      case Target::requires_python: return &entry_.requires_python;
      case Target::size: return &entry_.size;
      default: return nullptr;
    }
  }

  // The field a value of `type` fills where it stands, with its type set;
  // null where no rule reads it.
  Field* place(Type type) {
    if (depth_ == 0) return nullptr;
    const Frame& frame = frames_[depth_ - 1];
    if (frame.role != Role::entry && frame.role != Role::hashes) return nullptr;
    Field* field = field_of(target_);
    if (field != nullptr) field->type = type;
    return field;
  }

  bool open(Type type) {
    if (depth_ >= ks_sdk::JsonReadOptions{}.max_depth) return refuse("nesting too deep");
    Role role = Role::other;
    if (depth_ == 0) {
      if (type == Type::object) role = Role::root;
    } else {
      const Frame& parent = frames_[depth_ - 1];
      if (parent.role == Role::root && target_ == Target::files) {
        has_files_ = type == Type::array;
        if (has_files_) role = Role::files;
      } else if (parent.role == Role::files) {
        if (type == Type::object) {
          role = Role::entry;
          for (Field* field : {&entry_.filename, &entry_.url, &entry_.sha256, &entry_.upload_time, &entry_.yanked,
                               &entry_.requires_python, &entry_.size})
            field->type = Type::discarded;
        }
      } else {
        place(type);
        if (parent.role == Role::entry && target_ == Target::hashes && type == Type::object) role = Role::hashes;
      }
    }
    if (depth_ == frames_.size()) frames_.emplace_back();
    frames_[depth_++].reset(role, type);
    target_ = Target::none;
    return true;
  }

  bool close() {
    --depth_;
    target_ = Target::none;
    return true;
  }

  bool refuse(std::string message) {
    error_ = std::move(message);
    // nlohmann does not tell a handler where it stands; its own errors do.
    error_at_ = 0;
    return false;
  }

  // nlohmann ends the whole read at a number no double holds, which the
  // index's language reads as infinity or as an exact integer: either is no
  // size, and one such entry must not cost the others. Each is written over
  // with a number with a fraction of the same length, so every other entry
  // and every offset in an error stays as it was. None when there is none.
  static std::optional<std::string> without_endless_numbers(std::string_view text) {
    std::optional<std::string> out;
    for (std::size_t at = 0; at < text.size();) {
      const char c = text[at];
      if (c == '"') {
        for (++at; at < text.size() && text[at] != '"'; ++at)
          if (text[at] == '\\') ++at;
        ++at;
        continue;
      }
      if (c != '-' && (c < '0' || c > '9')) {
        ++at;
        continue;
      }
      std::size_t end = at;
      bool exponent = false;
      while (end < text.size() && std::string_view("0123456789+-.eE").find(text[end]) != std::string_view::npos) {
        exponent = exponent || text[end] == 'e' || text[end] == 'E';
        ++end;
      }
      // Without an exponent only a number of more than 308 digits is past
      // every double; the rest never reach strtod.
      if (end - at >= 3 && (exponent || end - at > 308)) {
        const std::string number(text.substr(at, end - at));
        if (std::isinf(std::strtod(number.c_str(), nullptr))) {
          if (!out) out.emplace(text);
          out->replace(at, end - at, "0.0" + std::string(end - at - 3, ' '));
        }
      }
      at = end;
    }
    return out;
  }

  const std::string& package_;
  std::string base_fault_;
  const UrlHandle base_;
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
  Target target_ = Target::none;
  Entry entry_;
  bool has_files_ = false;
  std::vector<WheelFile> files_;
  std::string error_;
  std::size_t error_at_ = 0;
};

}  // namespace

std::optional<std::vector<WheelFile>> _wheels(std::string_view text, const std::string& package,
                                              const std::string& base) {
  return ListingReader(package, base).read(text);
}

awaitable<Listing> fetch_listing(Client& client, const std::string& index, const std::string& package) {
  const std::string name = ks_sdk::canonical_package(package);
  std::string page;
  try {
    page = service_url(index, "/" + name + "/");
  } catch (const ClientError& error) {
    throw IndexUnreachable(std::string("the index: ") + error.what());
  }
  RequestHeaders accept;
  accept.emplace_back(std::string("Accept"), std::string(SIMPLE_JSON));
  std::unique_ptr<Response> response;
  std::string body;
  try {
    response = co_await client.get(page, std::move(accept));
    if (response->status() == 404) throw PackageNotListed(page + ": the index has no " + name);
    if (response->status() >= 400)
      throw IndexUnreachable(page + ": the index answered " + std::to_string(response->status()));
    body = co_await response->read(LISTING_CAP);
  } catch (const ClientError& error) {
    throw IndexUnreachable(page + ": " + error.what());
  }
  std::optional<std::vector<WheelFile>> files;
  try {
    files = _wheels(body, name, response->url());
  } catch (const ks_sdk::JsonError& error) {
    throw IndexUnreachable(page + ": not JSON (" + error.what() + ")");
  }
  if (!files) throw IndexUnreachable(page + ": no list of files in the answer");
  co_return Listing{name, std::move(*files)};
}

// ---- the choice ---------------------------------------------------------------------

std::vector<packaging::Version> _versions(const std::vector<std::string>& values) {
  std::vector<packaging::Version> out;
  for (const auto& value : values)
    if (auto version = packaging::Version::parse(value)) out.push_back(std::move(*version));
  return out;
}

bool _fits(const std::optional<std::string>& requires_python, const packaging::Version& runtime) {
  if (!requires_python) return true;
  try {
    return packaging::parse_specifier_set(*requires_python).contains(runtime);
  } catch (const packaging::InvalidSpecifier&) {
    logs::logger(INDEX_LOGGER)->debug("an unreadable requires-python on the index: {}",
                                      ks_sdk::pytext::repr(*requires_python));
    return false;
  }
}

std::vector<WheelFile> candidates(const Listing& listing, const Choice& choice) {
  packaging::Version bar = packaging::parse_version(choice.floor);
  if (choice.active && !choice.active->empty()) bar = std::max(bar, packaging::parse_version(*choice.active));
  const auto refused = _versions(choice.rejected);
  const packaging::Version runtime = packaging::parse_version(choice.python);
  const Instant newest_allowed =
      std::chrono::time_point_cast<std::chrono::microseconds>(choice.now) - choice.hold;
  const bool stable = choice.channel == ks_sdk::EngineChannel::STABLE;
  std::map<packaging::Version, const WheelFile*, std::greater<>> chosen;
  for (const auto& file : listing.files) {
    if (chosen.count(file.version)) continue;
    if (!file.pure || file.yanked || file.uploaded_at > newest_allowed) continue;
    if (stable && file.version.is_prerelease()) continue;
    if (file.version <= bar) continue;
    if (std::find(refused.begin(), refused.end(), file.version) != refused.end()) continue;
    if (!_fits(file.requires_python, runtime)) continue;
    chosen.emplace(file.version, &file);
  }
  std::vector<WheelFile> out;
  for (const auto& [version, file] : chosen) out.push_back(*file);
  return out;
}

bool offered(const Listing& listing, const std::string& sha256) {
  for (const auto& file : listing.files)
    if (file.sha256 == sha256 && !file.yanked) return true;
  return false;
}

}  // namespace ks_core::engines::index
