#include "ks_core/api/shapes/strings.hpp"

namespace ks_core::api {
namespace {

constexpr std::string_view CORE_TEXT =
#include "ks_core/api/shapes/strings.core.inc"
    ;

}  // namespace

const ks_sdk::i18n::Tables& CORE() {
  static const ks_sdk::i18n::Tables tables = ks_sdk::i18n::read_tables(ks_sdk::read_json(CORE_TEXT));
  return tables;
}

std::string render(const ks_sdk::Manifest* manifest, std::string_view key, const ks_sdk::Json& params,
                   std::string_view locale) {
  static const ks_sdk::i18n::Tables no_tables;
  const ks_sdk::i18n::Tables& plugin = manifest != nullptr ? manifest->i18n : no_tables;
  // A plugin may word any key for itself, a core key included, so its words
  // (through the whole locale chain) are asked before the core's.
  if (ks_sdk::i18n::resolve(plugin, key, locale) != nullptr)
    return ks_sdk::i18n::text(plugin, key, params, locale);
  if (const std::string* core = ks_sdk::i18n::resolve(CORE(), key, locale))
    return ks_sdk::i18n::fill(*core, params);
  return ks_sdk::i18n::text(plugin, key, params, locale);
}

}  // namespace ks_core::api
