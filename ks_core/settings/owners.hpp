#pragma once
// Who a global setting belongs to: the core, a built-in handler, or an
// installed plugin. Owners are compared as exact texts; the three prefixes keep
// the kinds apart, so a plugin's owner can never be the core's or a handler's.

#include <string>
#include <string_view>

namespace ks_core::settings {

inline constexpr std::string_view CORE_OWNER = "core";
inline constexpr std::string_view PLUGIN_OWNER = "plugin:";
inline constexpr std::string_view HANDLER_OWNER = "handler:";

// "plugin:" + id, unchanged: no check, no trimming, no case folding.
std::string owner_of(std::string_view plugin_id);

}  // namespace ks_core::settings
