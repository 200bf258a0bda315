#pragma once
// The recipe catalogue's updater, as the core's questions about a project use
// it: which fix for an entry waits for a newer program, decided offline from
// the signed index taken last.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ks_sdk/json.hpp"

namespace ks_core::catalog {

using ks_sdk::Json;

// The plugin tool that says which catalogue entry and version an address
// runs on.
inline constexpr std::string_view RECIPE_TOOL = "catalog_recipe";

class CatalogUpdater {
 public:
  virtual ~CatalogUpdater() = default;
  // {"version": a higher version of the same entry this program cannot
  // take, "requires": the program version it needs}, or none; sends
  // nothing to the network.
  virtual std::optional<Json> fix_for(const std::string& plugin, const std::string& entry,
                                      std::int64_t version) const = 0;
};

}  // namespace ks_core::catalog
