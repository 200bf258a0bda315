#pragma once
// Where a site begins: the host an address names, its registrable domain by
// the Public Suffix List, and the brand (that domain's own label).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ks_sdk::domains {

// The host of an address as somebody typed it, lower-cased, without user
// information, port, brackets or trailing dots; none when it names no host.
std::optional<std::string> host_of(std::string_view source);
// The one lenient reader behind host_of: the host as the address writes it,
// lower-cased (an IPv6 zone keeps its case), without user information, port
// or brackets, trailing dots kept; possibly empty. None when the address has
// no authority or a malformed one.
std::optional<std::string> written_host(std::string_view source);
// The registrable domain, or the host itself for an IP literal or a host the
// list gives nothing for.
std::string site_of(std::string_view host);
std::optional<std::string> domain_of(std::string_view source);
// The registrable domain's first label; none for IP literals and hosts
// without a registrable domain.
std::optional<std::string> brand_of(std::string_view host);
// The distinct brands (or sites, where there is no brand), sorted.
std::vector<std::string> brands_of(const std::vector<std::string>& sources);
// A literal IPv4 (strict dotted quad) or IPv6 address, with an optional zone.
bool is_address(std::string_view host);

}  // namespace ks_sdk::domains
