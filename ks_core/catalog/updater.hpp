#pragma once
// The recipe catalogue's updater, as the core's questions about a project and
// the catalogue's routes use it: its status, installing one entry a person
// picked, and which fix for an entry waits for a newer program, decided
// offline from the signed index taken last.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ks_sdk/json.hpp"

namespace ks_core::catalog {

using ks_sdk::Json;

// The plugin tool that says which catalogue entry and version an address
// runs on.
inline constexpr std::string_view RECIPE_TOOL = "catalog_recipe";

// Where the catalogue stands, asked of nothing outside the machine.
struct Status {
  // A trusted catalogue key is configured and the update switch is on.
  bool enabled = false;
  // The number of the index taken last.
  std::optional<std::int64_t> number;
  // The last look at the catalogue service.
  std::optional<std::string> checked_at;
  // Whether that look reached the service; none before the first.
  std::optional<bool> reachable;

  // {"enabled", "number", "checked_at", "reachable"}, all four always.
  Json as_dict() const {
    Json out = Json::object();
    out["enabled"] = enabled;
    out["number"] = number ? Json(*number) : Json(nullptr);
    out["checked_at"] = checked_at ? Json(*checked_at) : Json(nullptr);
    out["reachable"] = reachable ? Json(*reachable) : Json(nullptr);
    return out;
  }
};

// An install the updater would not carry out; whatever was installed before
// stays in place.
class InstallRefused : public std::runtime_error {
 public:
  // "unknown": no such entry in the index taken last, or no index yet;
  // "too_new": the entry needs a newer program; "failed": anything on the
  // way (download, hashes, the plugin's own check, an index that does not read).
  explicit InstallRefused(const std::string& reason, std::string kind = "failed")
      : std::runtime_error(reason), kind(std::move(kind)) {}
  std::string kind;
};

class CatalogUpdater {
 public:
  virtual ~CatalogUpdater() = default;
  virtual Status status() const = 0;
  // Installs entry `entry` (its number as text) of `plugin` from the index
  // taken last, whatever the update switch says: the person chose it. An
  // entry already at the listed version returns at once. InstallRefused.
  virtual boost::asio::awaitable<void> install(std::string plugin, std::string entry) = 0;
  // {"version": a higher version of the same entry this program cannot
  // take, "requires": the program version it needs}, or none; sends
  // nothing to the network.
  virtual std::optional<Json> fix_for(const std::string& plugin, const std::string& entry,
                                      std::int64_t version) const = 0;
};

}  // namespace ks_core::catalog
