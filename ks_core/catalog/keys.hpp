#pragma once
// The public keys this build takes a catalogue index from. The build carries
// none of its own: trusted keys come from the environment only, so nothing
// that reaches the core over HTTP can change a trust anchor.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ks_core::catalog {

// A trusted key's PEM text and where it came from, for the message of a key
// that does not load.
struct KeyText {
  std::string source;
  std::string pem;
};

// The keys built in, tried first: none.
inline const std::vector<KeyText> CATALOG_KEYS = {};
inline constexpr std::string_view CATALOG_KEYS_ENV = "KS_CATALOG_KEYS";

// CATALOG_KEYS, then the PEM files `paths` names (the value of
// KS_CATALOG_KEYS), separated by ":", in order; std::runtime_error
// "<path>: <why>" for a file that does not read.
std::vector<KeyText> catalog_keys(std::optional<std::string_view> paths);

}  // namespace ks_core::catalog
