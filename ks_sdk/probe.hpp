#pragma once
// A plugin's answer to "is this address yours?", with what it learned while
// looking (a name, a count, a type, a size, a preview) so the creation screen
// need not fetch the address again.

#include "ks_sdk/json.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ks_sdk {

enum class Verdict { mine, not_mine, auth_required, unreachable };

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> VERDICT_MEMBERS = {{
    {"MINE", "mine"}, {"NOT_MINE", "not_mine"}, {"AUTH_REQUIRED", "auth_required"}, {"UNREACHABLE", "unreachable"},
}};

std::string_view to_text(Verdict verdict);
// The verdict a text names; RecordError listing the four texts otherwise.
Verdict verdict_from_text(std::string_view text);

// One address and what the plugin found out about it. Nothing is checked:
// values travel as the plugin gave them.
struct Probe {
  std::string url;
  Verdict verdict = Verdict::mine;
  std::optional<std::string> suggested_name;
  std::optional<std::int64_t> item_count;
  std::optional<std::string> content_type;
  std::optional<std::int64_t> size;
  std::optional<std::string> error_key;
  std::optional<Json> params;
  std::optional<std::string> preview_url;
  std::optional<Json> weight;
  std::optional<Json> available_values;
  std::optional<Json> catalog;

  // "url", "verdict", then every set field; "available_values" comes before
  // "weight". A field that is not set is left out, never sent as null.
  Json to_dict() const;
  bool operator==(const Probe&) const = default;
};

}  // namespace ks_sdk
