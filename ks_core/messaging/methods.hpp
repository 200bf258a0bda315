#pragma once
// The worker calls every role may make, whatever it runs: "settings.get",
// "settings.put" and "catalog.install". A caller answers its own calls first
// and falls through to this table.

#include "ks_core/settings/owners.hpp"
#include "ks_core/settings/reader.hpp"
#include "ks_sdk/json.hpp"

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ks_core::messaging {

using ks_sdk::Json;

using settings::CORE_OWNER;
using settings::owner_of;
using settings::PLUGIN_OWNER;

using settings::SettingsReader;

// Stores `values` for `owner` through the settings dialog's own door;
// answers the keys that changed.
using SettingsWriter = std::function<boost::asio::awaitable<std::set<std::string>>(std::string owner, Json values)>;
// Installs a catalogue entry of a plugin; fails when the install is refused.
using CatalogInstaller = std::function<boost::asio::awaitable<void>(std::string plugin, std::string entry)>;

// The role that asked has no such method. Its message is the method name.
class MethodNotFound : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

class CommonMethods {
 public:
  explicit CommonMethods(SettingsReader& settings) : settings_(&settings) {}

  void writes_through(SettingsWriter apply) { apply_ = std::move(apply); }
  void installs_through(CatalogInstaller install) { install_ = std::move(install); }

  // Exactly the three names, case-sensitive.
  static bool handles(std::string_view method);

  // Answers one call of the worker at `address`, whose own settings owner is
  // `owner` (supplied by the core, never taken from `params`). Reads of
  // another plugin's settings leave out that plugin's secret fields, which
  // are then neither answered nor recorded as read. Refusals throw
  // std::runtime_error with the sentence the worker is given.
  boost::asio::awaitable<Json> dispatch(const std::string& method, const Json& params, const std::string& address,
                                        const std::optional<std::string>& owner = std::nullopt);

 private:
  Json read(const Json& params, const std::string& address, const std::optional<std::string>& owner);
  boost::asio::awaitable<std::set<std::string>> write(const Json& params, const std::optional<std::string>& owner);
  boost::asio::awaitable<Json> install_entry(const Json& params, const std::optional<std::string>& owner);

  SettingsReader* settings_;
  SettingsWriter apply_;
  CatalogInstaller install_;
};

}  // namespace ks_core::messaging
