#pragma once
// What a plugin said about an address, made fit for the wizard: the values a
// verdict offers kept to those the manifest declares, its reason worded in
// the person's language; and a search tile's phrase checked for shape.

#include <string_view>

#include "ks_sdk/json.hpp"
#include "ks_sdk/manifest.hpp"

namespace ks_core::api {

// `verdict` with "available_values" narrowed to the declared option values of
// the manifest's project settings (each kept value as text; a field left
// empty is dropped, and the key with the last field). Unchanged without a
// manifest or an object there. Never changes `verdict`.
ks_sdk::Json narrowed_to_schema(const ks_sdk::Json& verdict, const ks_sdk::Manifest* manifest);

// `verdict` with "text": its "error_key" rendered in `locale` with its
// "params" (replacing a "text" it had, in place). Unchanged when the key is
// absent or empty.
ks_sdk::Json with_text(const ks_sdk::Json& verdict, const ks_sdk::Manifest* manifest, std::string_view locale);

// {"pattern", "space"} of a search offer's phrase, or null when it is not an
// object with a non-empty text pattern and a text space (absent is "").
ks_sdk::Json phrase_dict(const ks_sdk::Json& raw);

}  // namespace ks_core::api
