/*
 * Turns addresses as people type them into hosts, sites and brands. An address goes through the
 * lenient reader first, which cuts out the authority, drops user information and port, and checks
 * bracketed literals; trailing dots go next, and then the suffix list picks the registrable part.
 * IP literals are recognised before the list is asked, so they come back whole as a site and have
 * no brand. The one shared state is the suffix list, loaded on first use and kept for the life of
 * the process.
 */
#include "ks_sdk/domains.hpp"

#include "ks_sdk/pytext.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <libpsl.h>
#include <mutex>
#include <set>
#include <stdexcept>

namespace ks_sdk::domains {
namespace {

// The list travels with the system (Debian's publicsuffix); it is never
// fetched. The library's compiled-in copy stands in where that file is missing.
const psl_ctx_t* suffixes() {
  static std::once_flag once;
  static const psl_ctx_t* list = nullptr;
  // Concurrent first callers wait here until one of them has loaded the list. The load runs once
  // only, so if both sources give null, each later call throws as well.
  std::call_once(once, [] {
    list = psl_latest(nullptr);
    if (list == nullptr) list = psl_builtin();
  });
  if (list == nullptr) throw std::runtime_error("the public suffix list cannot be read");
  return list;
}

std::string folded(std::string_view host) {
  // Lookups compare plain bytes, so "Example.COM." has to become "example.com" first. A host made
  // only of dots becomes empty.
  std::string text = pytext::lower(host);
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

bool is_ipv4(std::string_view text) {
  if (text.size() > 15) return false;
  unsigned char out[4];
  // glibc's inet_pton reads exactly four decimal parts with no leading zeros.
  return inet_pton(AF_INET, std::string(text).c_str(), out) == 1;
}

bool is_ipv6(std::string_view text) {
  std::string address(text);
  // inet_pton knows no zones, so "fe80::1%eth0" is checked as "fe80::1" once the zone "eth0" is
  // cut off. An empty zone or a second '%' makes the whole text invalid.
  if (const auto percent = address.find('%'); percent != std::string::npos) {
    const std::string zone = address.substr(percent + 1);
    if (zone.empty() || zone.find('%') != std::string::npos) return false;
    address.resize(percent);
  }
  unsigned char out[16];
  return inet_pton(AF_INET6, address.c_str(), out) == 1;
}

std::optional<std::string> registrable(const std::string& host) {
  const char* found = psl_registrable_domain(suffixes(), host.c_str());
  if (found == nullptr || *found == '\0') return std::nullopt;
  return std::string(found);
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// "v" hex-digits "." one-or-more
bool is_ipvfuture(std::string_view text) {
  // The shortest form has four characters, as in "v1.a".
  if (text.size() < 4 || (text[0] != 'v' && text[0] != 'V')) return false;
  std::size_t i = 1;
  while (i < text.size() && is_hex(text[i])) ++i;
  return i > 1 && i < text.size() && text[i] == '.' && i + 1 < text.size();
}

using pytext::is_ascii;

}  // namespace

bool is_address(std::string_view host) {
  const std::string text = folded(host);
  return is_ipv4(text) || is_ipv6(text);
}

std::optional<std::string> written_host(std::string_view source) {
  std::string url = pytext::strip(source);
  // Leading control characters and spaces go; tabs and line breaks go anywhere.
  std::size_t lead = 0;
  while (lead < url.size() && static_cast<unsigned char>(url[lead]) <= 0x20) ++lead;
  url.erase(0, lead);
  std::erase_if(url, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });

  std::string rest = url;
  // Text before the first colon counts as a scheme only if it starts with a letter and holds
  // scheme characters throughout. "//host:80/x" therefore keeps its text whole, while
  // "example.com:80/x" loses "example.com" as a scheme and then ends as none, since no "//"
  // follows.
  if (const auto colon = url.find(':'); colon != std::string::npos && colon > 0 && is_ascii_letter(url[0])) {
    const bool scheme = std::all_of(url.begin(), url.begin() + static_cast<long>(colon), [](char c) {
      return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    });
    if (scheme) rest = url.substr(colon + 1);
  }
  if (!rest.starts_with("//")) return std::nullopt;
  // The search starts after the two slashes so that they don't end the authority. In "//a.b/x" the
  // end is 5, which leaves the 3 characters "a.b".
  const auto end = rest.find_first_of("/?#", 2);
  const std::string authority = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);

  const bool open = authority.find('[') != std::string::npos;
  const bool close = authority.find(']') != std::string::npos;
  if (open != close) return std::nullopt;
  // Some characters turn into delimiters under NFKC: U+2100 becomes "a/c", which would move the
  // end of the host for a later reader that normalizes. Delimiters already present are taken out
  // first, so that only newly made ones cause a refusal.
  if (!is_ascii(authority)) {
    std::string bare = authority;
    std::erase_if(bare, [](char c) { return c == '@' || c == ':' || c == '#' || c == '?'; });
    const std::string normal = pytext::nfkc(bare);
    if (normal != bare && normal.find_first_of("/?#@:") != std::string::npos) return std::nullopt;
  }

  // The last '@' ends the user information, so "a@b@c" names the host "c".
  const auto at = authority.rfind('@');
  const std::string hostinfo = at == std::string::npos ? authority : authority.substr(at + 1);
  std::string host;
  if (open) {
    const auto left = hostinfo.find('[');
    const auto right = hostinfo.find(']');
    // The brackets were looked for in the whole authority, so they may stand in the user
    // information or after other text. Here the literal must open the host part, and only a port
    // may follow it.
    if (left != 0 || right == std::string::npos || right < left) return std::nullopt;
    const std::string after = hostinfo.substr(right + 1);
    if (!after.empty() && after.front() != ':') return std::nullopt;
    // For "[::1]:80", `right` is 4, so 3 characters from position 1 give "::1".
    host = hostinfo.substr(1, right - 1);
    if (host.find_first_of("[]") != std::string::npos) return std::nullopt;
    // A dotted quad in brackets is refused, as neither form matches it.
    if (!is_ipvfuture(host) && !is_ipv6(host)) return std::nullopt;
    // A zone keeps its case.
    const auto percent = host.find('%');
    host = percent == std::string::npos ? pytext::lower(host)
                                        : pytext::lower(host.substr(0, percent)) + host.substr(percent);
  } else {
    host = pytext::lower(hostinfo.substr(0, hostinfo.find(':')));
  }
  return host;
}

std::optional<std::string> host_of(std::string_view source) {
  auto host = written_host(source);
  if (!host) return std::nullopt;
  while (!host->empty() && host->back() == '.') host->pop_back();
  if (host->empty()) return std::nullopt;
  return host;
}

std::string site_of(std::string_view host) {
  const std::string text = folded(host);
  // Checked before the list, which would take the numbers of an IPv4 address for labels and cut
  // some off.
  if (is_ipv4(text) || is_ipv6(text)) return text;
  return registrable(text).value_or(text);
}

std::optional<std::string> domain_of(std::string_view source) {
  const auto host = host_of(source);
  if (!host) return std::nullopt;
  return site_of(*host);
}

std::optional<std::string> brand_of(std::string_view host) {
  const std::string text = folded(host);
  if (is_ipv4(text) || is_ipv6(text)) return std::nullopt;
  const auto domain = registrable(text);
  if (!domain) return std::nullopt;
  // "example.co.uk" gives "example".
  return domain->substr(0, domain->find('.'));
}

std::vector<std::string> brands_of(const std::vector<std::string>& sources) {
  std::set<std::string> names;
  for (const auto& source : sources) {
    const auto host = host_of(source);
    if (!host) continue;
    names.insert(brand_of(*host).value_or(site_of(*host)));
  }
  return {names.begin(), names.end()};
}

}  // namespace ks_sdk::domains
