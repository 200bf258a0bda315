#pragma once
// One line between the internet and somebody's own network (the machine, a
// home or office network, a carrier's shared space), drawn the same way by
// every party that keeps an AI agent away from a person's own devices.

#include <string>
#include <string_view>
#include <vector>

namespace ks_sdk {

// The distinct numeric addresses `host` resolves to through the system's
// resolver (after IDNA 2003 ToASCII of each label), sorted by code point. An
// empty list for any failure: it says only that the name did not resolve.
// Blocks for as long as the resolver takes.
std::vector<std::string> addresses_of(std::string_view host);

// Whether `address` (numeric text; a "%zone" suffix is dropped) lies in
// somebody's own network: not globally reachable, or multicast. False for any
// text that is not an IP address. Never blocks.
bool in_own_network(std::string_view address);

}  // namespace ks_sdk
