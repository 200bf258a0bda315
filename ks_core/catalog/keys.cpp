/*
 * Gathers key texts with their sources, the built-in ones first; the PEM text is neither parsed
 * nor checked here.
 */
#include "ks_core/catalog/keys.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ks_core::catalog {

// Made when the build is configured, from the PEM files it names.
#include "ks_core/catalog/built_keys.inc"

std::vector<KeyText> catalog_keys(std::optional<std::string_view> paths) {
  std::vector<KeyText> out = CATALOG_KEYS;
  if (!paths) return out;
  std::string_view rest = *paths;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string path(rest.substr(0, colon));
    // Without another colon the rest becomes empty, which ends the loop. "a.pem::b.pem" gives an
    // empty middle piece, skipped below.
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (path.empty()) continue;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(path + ": " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw std::runtime_error(path + ": cannot be read");
    out.push_back({path, text.str()});
  }
  return out;
}

std::vector<KeyText> trusted_keys() {
#ifdef KS_CATALOG_KEYS_FROM_ENV
  // A variable that is set but empty also goes this way and adds nothing to the built-in keys.
  if (const char* paths = std::getenv(std::string(CATALOG_KEYS_ENV).c_str())) return catalog_keys(paths);
#endif
  return CATALOG_KEYS;
}

}  // namespace ks_core::catalog
