#pragma once
// The settings as the workers' common calls read them. Declared with the
// settings, below the calls' table, so that the service answering it needs
// nothing of that table.

#include <optional>
#include <string>
#include <vector>

#include "ks_sdk/json.hpp"

namespace ks_core::settings {

// What the settings service offers the table: reads for a node (which record
// the node as a reader of each asked key) and which fields are secret.
class SettingsReader {
 public:
  virtual ~SettingsReader() = default;
  // The values in force of `keys` for `owner` (none or empty: the core's),
  // absent keys left out; records every asked (owner, key) as read by
  // `address`. Never suspends.
  virtual ks_sdk::Json read_for(const std::string& address, const std::vector<std::string>& keys,
                                const std::optional<std::string>& owner) = 0;
  // Whether `key` of `owner` is declared as a secret field.
  virtual bool is_secret(const std::string& owner, const std::string& key) const = 0;
};

}  // namespace ks_core::settings
