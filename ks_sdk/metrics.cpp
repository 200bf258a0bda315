#include "ks_sdk/metrics.hpp"

#include <stdexcept>
#include <string>

namespace ks_sdk::metrics {
namespace {

constexpr std::array<std::string_view, 4> UNIT_NAMES = {"bytes", "pixels", "seconds", "items"};

}  // namespace

std::string_view name_of(Unit unit) noexcept { return UNIT_NAMES[static_cast<std::size_t>(unit)]; }

std::optional<Unit> unit_named(std::string_view name) noexcept {
  for (std::size_t i = 0; i < UNIT_NAMES.size(); ++i)
    if (UNIT_NAMES[i] == name) return static_cast<Unit>(i);
  return std::nullopt;
}

std::optional<Unit> find_metric(std::string_view metric) noexcept {
  for (const auto& [name, unit] : METRICS)
    if (name == metric) return unit;
  return std::nullopt;
}

Unit unit_of(std::string_view metric) {
  if (const auto unit = find_metric(metric)) return *unit;
  throw std::out_of_range(std::string(metric));
}

}  // namespace ks_sdk::metrics
