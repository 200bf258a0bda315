/*
 * Cuts a request target into parts, reads headers, cookies and query parameters on demand, and
 * builds the responses that go back. Request::make decodes nothing; query text is decoded through
 * percent_decode when a parameter is looked for. query_param and query_without share one walk over
 * the pairs, so they agree on where a pair ends and what its key is. Header lookups on both sides
 * ignore case through iequals.
 */
#include "ks_core/api/http/http.hpp"

#include <cctype>

namespace ks_core::api {
namespace {

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Calls `each(raw_pair, key, value)` for every non-empty "&"-separated pair.
template <class Each>
void for_each_param(std::string_view query, Each&& each) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair_text = query.substr(0, amp);
    // The rest is cut off before the pair is looked at, so the continue statements below still
    // move forward.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair_text.empty()) continue;
    const auto eq = pair_text.find('=');
    const auto key = percent_decode(pair_text.substr(0, eq), true);
    const auto value = percent_decode(eq == std::string_view::npos ? std::string_view{} : pair_text.substr(eq + 1), true);
    if (!key || !value) {
      // A pair with a malformed escape is still handed over, without a key: query_param passes
      // over it, while query_without keeps its raw text.
      each(pair_text, std::optional<std::string>{}, std::string{});
      continue;
    }
    each(pair_text, key, *value);
  }
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, which a plain char above 127 may
    // be; hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // An escape needs two more characters: "%4" at the end of the text fails, "%41" gives "A".
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out.push_back(static_cast<char>(high * 16 + low));
      // Skips the two digits; the loop's own step passes the "%".
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Request Request::make(std::string method, std::string target, HeaderList headers, std::string body) {
  Request request;
  request.method = std::move(method);
  request.target = std::move(target);
  // Works on request.target because the parameter has just been moved from. Only the first "?"
  // splits: "/a?x=1?y" gives path "/a" and query "x=1?y". has_query tells "/a?" from "/a", as both
  // have an empty query.
  const auto mark = request.target.find('?');
  request.path = request.target.substr(0, mark);
  if (mark != std::string::npos) {
    request.has_query = true;
    request.query = request.target.substr(mark + 1);
  }
  request.headers = std::move(headers);
  request.body = std::move(body);
  return request;
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The view points into this request's own header list, so it lasts only while that list is
    // left unchanged.
    if (iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [key, value] : headers) {
    if (!iequals(key, "cookie")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto semi = rest.find(';');
      std::string_view chunk = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      const auto eq = chunk.find('=');
      if (eq == std::string_view::npos) continue;
      // Cookie names compare with regard to case, unlike header names.
      if (trim(chunk.substr(0, eq)) != name) continue;
      std::string_view cookie_value = trim(chunk.substr(eq + 1));
      // One pair of surrounding quotes is not part of the value: sid="xy" gives xy. Nothing is
      // percent-decoded.
      if (cookie_value.size() >= 2 && cookie_value.front() == '"' && cookie_value.back() == '"') {
        cookie_value = cookie_value.substr(1, cookie_value.size() - 2);
      }
      // The browser sends the most specific cookie first; later ones of the
      // same name come from wider paths and would not be ours.
      if (!found) found = std::string(cookie_value);
    }
  }
  return found;
}

std::optional<std::string> Request::query_param(std::string_view name) const {
  std::optional<std::string> found;
  for_each_param(query, [&](std::string_view, const std::optional<std::string>& key, const std::string& value) {
    if (!found && key && *key == name) found = value;
  });
  return found;
}

std::string Request::query_without(std::string_view name) const {
  std::string kept;
  for_each_param(query, [&](std::string_view raw, const std::optional<std::string>& key, const std::string&) {
    // The decoded key is compared, so an escaped spelling of the name is removed too. Without "t",
    // "a=1&t=x&&b=%20" becomes "a=1&b=%20": kept pairs stay undecoded and empty ones vanish.
    if (key && *key == name) return;
    if (!kept.empty()) kept.push_back('&');
    kept.append(raw);
  });
  return kept;
}

StreamBody::StreamBody(Next next, std::function<void()> release) : next(std::move(next)) {
  if (!release) return;
  // Copies of the body share this one object, so the callback runs when the last of them is
  // destroyed, not once per copy.
  release_ = std::make_shared<Release>();
  release_->run = std::move(release);
}

// Destructors are noexcept by default, so an exception leaving this one would end the process.
StreamBody::Release::~Release() {
  if (!run) return;
  try {
    run();
  } catch (...) {
    // A producer that fails to let go must not take the connection down with it.
  }
}

// Removes each header of that name, whatever its case, then appends the new one, so a replaced
// header moves to the end of the list.
void Response::set(std::string_view name, std::string value) {
  for (auto it = headers.begin(); it != headers.end();) {
    it = iequals(it->first, name) ? headers.erase(it) : it + 1;
  }
  headers.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

Response Response::json(int status, const ks_sdk::Json& value) {
  Response response;
  response.status = status;
  response.set("Content-Type", "application/json");
  response.body = ks_sdk::write_json(value);
  return response;
}

Response Response::text(int status, std::string body, std::string content_type) {
  Response response;
  response.status = status;
  response.set("Content-Type", std::move(content_type));
  response.body = std::move(body);
  return response;
}

Response Response::empty(int status) {
  Response response;
  response.status = status;
  // The body stays at the variant's first alternative, an empty string.
  return response;
}

}  // namespace ks_core::api
