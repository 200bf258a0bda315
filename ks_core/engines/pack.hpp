#pragma once
// What the check child that packs an engine copy shares with the core.

namespace ks_core::engines {

// The one archive an install folder holds, which workers import from.
inline constexpr const char* ARCHIVE_NAME = "engine.zip";

}  // namespace ks_core::engines
