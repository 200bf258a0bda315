#pragma once
// The one JSON shape every settings form travels in: a section with its
// fields, a field with its options, rules subjects, visibility condition and
// wizard tick, and a plugin's per-address menu. Every key is always present
// (null, false or an empty list where nothing was declared), so the interface
// draws every form with one component whoever declared it.
//
// `words` is the declarer's dictionary: a plugin's texts leave resolved in
// `locale`; the core's own sections have none (null) and their texts leave as
// keys, which the interface translates itself.

#include <optional>
#include <string>
#include <string_view>

#include "ks_sdk/ask_about.hpp"
#include "ks_sdk/i18n.hpp"
#include "ks_sdk/json.hpp"
#include "ks_sdk/manifest.hpp"

namespace ks_core::api {

using Words = const ks_sdk::i18n::Tables*;

// The text rule: none stays none; without words the key itself; with words
// the key's text in the locale chain, or none when no table has it.
std::optional<std::string> resolved(const std::optional<std::string>& key, Words words, std::string_view locale);

ks_sdk::Json resolved_option(const ks_sdk::Json& option, Words words, std::string_view locale);
ks_sdk::Json resolved_subject(const ks_sdk::RuleSubject& subject, Words words, std::string_view locale);
ks_sdk::Json field_dict(const ks_sdk::SettingField& field, Words words, std::string_view locale);
ks_sdk::Json section_dict(const ks_sdk::SettingSection& section, Words words, std::string_view locale);
// Null for no menu.
ks_sdk::Json menu_dict(const ks_sdk::Menu* menu, Words words, std::string_view locale);

}  // namespace ks_core::api
