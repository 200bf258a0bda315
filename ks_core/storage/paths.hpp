#pragma once
// The core's names for the SDK's write-path rule: the very same function,
// error type and device-name set the worker uses where it writes files.

#include "ks_sdk/paths.hpp"

namespace ks_core::storage::paths {

using ks_sdk::paths::PathEscapeError;
// Where a stored relative path may be read or served inside `root`, or
// PathEscapeError.
inline std::filesystem::path resolve_within(const std::filesystem::path& root, const std::string& candidate) {
  return ks_sdk::paths::resolve_for_write(root, candidate);
}
inline const std::set<std::string, std::less<>>& WINDOWS_DEVICE_NAMES() { return ks_sdk::paths::windows_device_names(); }

}  // namespace ks_core::storage::paths
