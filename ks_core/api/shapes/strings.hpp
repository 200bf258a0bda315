#pragma once
// The core's own words and the one renderer of message keys. Texts for a person
// travel through the core as keys with parameters and become words here, at
// the API boundary, in the reader's locale.

#include <string>
#include <string_view>

#include "ks_sdk/i18n.hpp"
#include "ks_sdk/json.hpp"
#include "ks_sdk/manifest.hpp"

namespace ks_core::api {

// The core's dictionary, 13 locales of the same keys; built on first use and
// never changed. No key of it is also a key of the SDK's dictionary.
const ks_sdk::i18n::Tables& CORE();

// The text of `key` for a person reading `locale`: the plugin's words (which
// fall through to the SDK's, locale by locale) first, then the core's, then the
// key itself with its parameters. `manifest` may be null when no plugin is
// involved; `params` is a JSON object, or null for none.
std::string render(const ks_sdk::Manifest* manifest, std::string_view key, const ks_sdk::Json& params = nullptr,
                   std::string_view locale = "en");

}  // namespace ks_core::api
