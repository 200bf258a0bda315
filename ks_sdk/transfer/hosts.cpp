#include "ks_sdk/transfer/hosts.hpp"

#include "ks_sdk/pytext.hpp"
#include "ks_sdk/transfer/text.hpp"

#include <algorithm>
#include <cctype>

namespace ks_sdk::transfer {
namespace {

namespace tt = ks_sdk::transfer_text;

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Matches one set starting after '[' at `i`; returns the index after ']'
// through `next`, or false when the set is not closed.
bool set_bounds(std::u32string_view mask, std::size_t open, std::size_t& close) {
  std::size_t j = open + 1;
  if (j < mask.size() && mask[j] == U'!') ++j;
  if (j < mask.size() && mask[j] == U']') ++j;
  while (j < mask.size() && mask[j] != U']') ++j;
  if (j >= mask.size()) return false;
  close = j;
  return true;
}

bool in_set(std::u32string_view body, char32_t c) {
  bool negate = false;
  if (!body.empty() && body[0] == U'!') {
    negate = true;
    body.remove_prefix(1);
  }
  bool found = false;
  std::size_t k = 0;
  while (k < body.size()) {
    if (k + 2 < body.size() && body[k + 1] == U'-') {
      if (body[k] <= c && c <= body[k + 2]) found = true;
      k += 3;
    } else {
      if (body[k] == c) found = true;
      ++k;
    }
  }
  return found != negate;
}

}  // namespace

bool mask_matches(std::u32string_view mask, std::u32string_view text) {
  std::size_t m = 0, t = 0;
  std::size_t star_m = std::u32string_view::npos, star_t = 0;
  while (t < text.size()) {
    bool step = false;
    if (m < mask.size()) {
      const char32_t p = mask[m];
      if (p == U'*') {
        star_m = m++;
        star_t = t;
        continue;
      }
      if (p == U'?') {
        step = true;
        ++m;
      } else if (p == U'[') {
        std::size_t close = 0;
        if (set_bounds(mask, m, close)) {
          if (in_set(mask.substr(m + 1, close - m - 1), text[t])) {
            step = true;
            m = close + 1;
          }
        } else if (text[t] == U'[') {
          step = true;
          ++m;
        }
      } else if (p == text[t]) {
        step = true;
        ++m;
      }
    }
    if (step) {
      ++t;
      continue;
    }
    if (star_m == std::u32string_view::npos) return false;
    m = star_m + 1;
    t = ++star_t;
  }
  while (m < mask.size() && mask[m] == U'*') ++m;
  return m == mask.size();
}

HostRule::HostRule(std::string mask_, std::optional<int> connections_, double min_interval_,
                   std::string bucket_)
    : mask(std::move(mask_)),
      connections(connections_),
      min_interval(min_interval_),
      bucket(std::move(bucket_)) {
  if (tt::strip(mask).empty()) throw InvalidHostPolicy("host mask is empty");
  if (connections && *connections < 1)
    throw InvalidHostPolicy(mask + ": connections must be at least 1, got " +
                            std::to_string(*connections));
  if (min_interval < 0) throw InvalidHostPolicy(mask + ": min_interval must not be negative");
}

HostPolicy::HostPolicy(std::vector<HostRule> rules, int overall, int default_connections)
    : rules_(std::move(rules)), overall_(overall), default_connections_(default_connections) {
  if (overall_ < 1)
    throw InvalidHostPolicy("overall limit must be at least 1, got " + std::to_string(overall_));
  if (default_connections_ < 1)
    throw InvalidHostPolicy("default host limit must be at least 1, got " +
                            std::to_string(default_connections_));
  masks_.reserve(rules_.size());
  for (const auto& rule : rules_) masks_.push_back(tt::lower(tt::decode(rule.mask)));
}

HostLimits HostPolicy::resolve(std::string bucket, std::optional<int> connections,
                               double min_interval) const {
  const int declared = connections ? *connections : default_connections_;
  return HostLimits{std::move(bucket), std::min(declared, overall_), std::max(min_interval, 0.0)};
}

HostLimits HostPolicy::limits_for(std::string_view host) const {
  std::string normal = normalise_host(host);
  // Without rules there is no mask to match: the wide copy is not made.
  if (rules_.empty()) return resolve(std::move(normal), std::nullopt, 0.0);
  const std::u32string text = tt::decode(normal);
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    if (!mask_matches(masks_[i], text)) continue;
    const HostRule& rule = rules_[i];
    std::string bucket = tt::lower(rule.bucket.empty() ? rule.mask : rule.bucket);
    return resolve(std::move(bucket), rule.connections, rule.min_interval);
  }
  return resolve(normal, std::nullopt, 0.0);
}

const HostRule* HostPolicy::rule_owning(std::string_view bucket) const {
  for (const auto& rule : rules_) {
    if (tt::lower(rule.bucket.empty() ? rule.mask : rule.bucket) == bucket) return &rule;
  }
  return nullptr;
}

std::string normalise_host(std::string_view host) {
  // A host already in its normal form, as every host but the first one of a
  // run comes here, is taken as it stands: lowering and stripping leave it so.
  if (!host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
      }))
    return std::string(host);
  const std::string text = tt::lower(tt::strip(host));
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find(']');
    if (close != std::string::npos) return text.substr(0, close + 1);
  }
  if (std::count(text.begin(), text.end(), ':') == 1) return text.substr(0, text.find(':'));
  return text;
}

AddressParts split_address(std::string_view input) {
  // Leading and trailing controls and blanks go, and tabs and line breaks
  // inside are removed, as WHATWG-minded splitters do.
  std::string url;
  url.reserve(input.size());
  for (char c : input)
    if (c != '\t' && c != '\r' && c != '\n') url.push_back(c);
  std::size_t first = 0, last = url.size();
  while (first < last && static_cast<unsigned char>(url[first]) <= 0x20) ++first;
  while (last > first && static_cast<unsigned char>(url[last - 1]) <= 0x20) --last;
  url.erase(last);
  url.erase(0, first);

  AddressParts parts;
  const std::size_t colon = url.find(':');
  if (colon != std::string::npos && colon > 0 &&
      std::isalpha(static_cast<unsigned char>(url[0])) &&
      std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), is_scheme_char)) {
    parts.scheme = tt::lower(url.substr(0, colon));
    url.erase(0, colon + 1);
  }
  if (url.rfind("//", 0) == 0) {
    const std::size_t end = url.find_first_of("/?#", 2);
    std::string authority = url.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    const bool open = authority.find('[') != std::string::npos;
    const bool close = authority.find(']') != std::string::npos;
    if (open != close) throw std::invalid_argument("Invalid IPv6 URL");
    if (open) {
      // Text before "[" or after "]" other than a port is refused too.
      const std::size_t at = authority.rfind('@');
      const std::string hostport = at == std::string::npos ? authority : authority.substr(at + 1);
      const std::size_t l = hostport.find('['), r = hostport.find(']');
      if (l != 0 || r < l || (r + 1 < hostport.size() && hostport[r + 1] != ':'))
        throw std::invalid_argument("Invalid IPv6 URL");
      const std::string literal = hostport.substr(1, r - 1);
      const bool future = !literal.empty() && (literal[0] == 'v' || literal[0] == 'V');
      const bool ipv6 = !literal.empty() && literal.find(':') != std::string::npos &&
                        std::all_of(literal.begin(), literal.end(), [](char c) {
                          return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' ||
                                 c == '.' || c == '%';
                        });
      if (!future && !ipv6)
        throw std::invalid_argument("'" + literal + "' does not appear to be an IPv4 or IPv6 address");
    }
    parts.authority = std::move(authority);
    url.erase(0, end);
  }
  const std::size_t hash = url.find('#');
  if (hash != std::string::npos) {
    parts.fragment = url.substr(hash + 1);
    url.erase(hash);
  }
  const std::size_t question = url.find('?');
  if (question != std::string::npos) {
    parts.query = url.substr(question + 1);
    url.erase(question);
  }
  parts.path = std::move(url);
  return parts;
}

std::string host_of(std::string_view url) { return host_of(split_address(url), url); }

std::string host_of(const AddressParts& parts, std::string_view url) {
  std::string host;
  if (parts.authority) {
    std::string hostport = *parts.authority;
    const std::size_t at = hostport.rfind('@');
    if (at != std::string::npos) hostport.erase(0, at + 1);
    if (!hostport.empty() && hostport[0] == '[') {
      const std::size_t close = hostport.find(']');
      host = hostport.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    } else {
      host = hostport.substr(0, hostport.find(':'));
    }
    host = tt::lower(host);
  }
  if (host.empty())
    throw InvalidHostPolicy("url has no host: " + pytext::repr(std::string(url)));
  return normalise_host(host);
}

}  // namespace ks_sdk::transfer
