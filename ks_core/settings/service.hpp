#pragma once
// Between worker processes and the settings store: answers a node's reads,
// remembers which (owner, key) pairs each node read, and after a write names
// the nodes to tell and what to tell each. Sending is the caller's.
// Loop thread only.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ks_core/settings/reader.hpp"
#include "ks_core/settings/store.hpp"

namespace ks_core::settings {

class SettingsService : public SettingsReader {
 public:
  // `store` must outlive the service.
  explicit SettingsService(SettingsStore& store) : store_(&store) {}

  SettingsStore& store() const { return *store_; }

  // The values in force of `keys` for `owner` (none or empty: the core's);
  // records every asked pair as read by `address`, also an empty ask.
  Json read_for(const std::string& address, const std::vector<std::string>& keys,
                const std::optional<std::string>& owner) override;
  bool is_secret(const std::string& owner, const std::string& key) const override;

  // A node that is gone takes its interests with it.
  void forget_reader(const std::string& address);
  // Every address that read at least one of `changed` of `owner`, ascending.
  std::vector<std::string> recipients(const std::string& owner, const std::set<std::string>& changed) const;
  // The changed keys `address` read of `owner`, ascending, with their values
  // in force now; empty when it read none of them.
  Json changes_for(const std::string& address, const std::string& owner, const std::set<std::string>& changed);

  bool knows(const std::string& address) const { return readers_.count(address) > 0; }

 private:
  SettingsStore* store_;
  std::map<std::string, std::set<std::pair<std::string, std::string>>> readers_;
};

}  // namespace ks_core::settings
