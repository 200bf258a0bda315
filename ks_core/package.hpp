#pragma once
// The core: projects and their sources, the registry of downloaded files,
// persistence, the scheduling of runs and the HTTP API that also serves the
// interface. Site knowledge (which parser handles which site) lives in
// plugins, and browser engines are no concepts of the core.
//
// Its two public names are the SDK's own constants, not copies: the core takes
// them from the SDK (never the other way round), so the two cannot disagree.

#include <string_view>

#include "ks_sdk/manners.hpp"
#include "ks_sdk/version.hpp"

namespace ks_core {

// The one browser User-Agent the product presents to sites.
inline constexpr const std::string_view& USER_AGENT = ks_sdk::manners::USER_AGENT;
// The one version of the core, the SDK and the executable.
inline constexpr const std::string_view& __version__ = ks_sdk::VERSION;

}  // namespace ks_core
