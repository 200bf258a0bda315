#pragma once
// The closed vocabulary of what a number in a setting means. A field names a
// metric; its unit follows from the metric and is never declared by a plugin,
// so numbers from different plugins stay comparable.

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace ks_sdk::metrics {

enum class Unit { BYTES, PIXELS, SECONDS, ITEMS };

// The unit's string: "bytes", "pixels", "seconds", "items".
std::string_view name_of(Unit unit) noexcept;
std::optional<Unit> unit_named(std::string_view name) noexcept;

// Every metric with its unit, in their canonical order.
inline constexpr std::array<std::pair<std::string_view, Unit>, 8> METRICS = {{
    {"file.size", Unit::BYTES},
    {"file.count", Unit::ITEMS},
    {"picture.width", Unit::PIXELS},
    {"picture.height", Unit::PIXELS},
    {"video.width", Unit::PIXELS},
    {"video.height", Unit::PIXELS},
    {"video.resolution", Unit::PIXELS},
    {"video.duration", Unit::SECONDS},
}};

// The unit of a metric, or none for a name outside METRICS (exact match).
std::optional<Unit> find_metric(std::string_view metric) noexcept;

// The unit of a metric; std::out_of_range naming the metric when it is none.
// There is deliberately no fallback unit: a wrong unit would show a wrong number.
Unit unit_of(std::string_view metric);

}  // namespace ks_sdk::metrics
