#pragma once
// The public keys this build takes a catalogue index from. They are set when
// the build is made (the CMake option KS_CATALOG_KEY_FILES names the
// publisher's PEM files, compiled in), so nothing that reaches the core at
// run time, over HTTP or through its environment, can change a trust anchor.
// Only a build with its tests also reads KS_CATALOG_KEYS, so that tests can
// sign with keys made as they run.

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

// The keys built in, in the order the build named them; none when it named
// none (then the catalogue is not checked).
extern const std::vector<KeyText> CATALOG_KEYS;
inline constexpr std::string_view CATALOG_KEYS_ENV = "KS_CATALOG_KEYS";

// CATALOG_KEYS, then the PEM files `paths` names, separated by ":", in
// order; std::runtime_error "<path>: <why>" for a file that does not read.
std::vector<KeyText> catalog_keys(std::optional<std::string_view> paths);

// The keys this core trusts: CATALOG_KEYS, and in a build with its tests
// the files KS_CATALOG_KEYS names after them. A build without its tests
// reads no variable.
std::vector<KeyText> trusted_keys();

}  // namespace ks_core::catalog
