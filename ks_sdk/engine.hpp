#pragma once
// The one name the core and a worker share for the fresher engine copies a
// worker imports first.

namespace ks_sdk {

// The archives of the plugin's fresher engine copies in use, joined with ":".
inline constexpr const char* ENGINE_PATHS_ENV = "KS_ENGINE_PATHS";

}  // namespace ks_sdk
