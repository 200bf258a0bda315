/*
 * Answers settings reads and keeps, per address, the set of (owner, key) pairs that were asked
 * for. After a write, recipients picks the addresses whose sets touch the changed keys, and
 * changes_for reads the store again for one of them.
 */
#include "ks_core/settings/service.hpp"

namespace ks_core::settings {

Json SettingsService::read_for(const std::string& address, const std::vector<std::string>& keys,
                               const std::optional<std::string>& owner) {
  const std::string read = owner && !owner->empty() ? *owner : std::string(CORE_OWNER);
  Json answer = store_->get(read, keys);
  // The entry is made even for an empty key list, so knows() turns true. A key without a value is
  // recorded too: once it gets one, this address is among the recipients.
  auto& pairs = readers_[address];
  for (const auto& key : keys) pairs.emplace(read, key);
  return answer;
}

bool SettingsService::is_secret(const std::string& owner, const std::string& key) const {
  return store_->is_secret(owner, key);
}

void SettingsService::forget_reader(const std::string& address) { readers_.erase(address); }

std::vector<std::string> SettingsService::recipients(const std::string& owner,
                                                     const std::set<std::string>& changed) const {
  std::vector<std::string> out;  // the map's order is ascending already
  for (const auto& [address, pairs] : readers_) {
    for (const auto& key : changed) {
      if (pairs.count({owner, key})) {
        out.push_back(address);
        break;
      }
    }
  }
  return out;
}

Json SettingsService::changes_for(const std::string& address, const std::string& owner,
                                  const std::set<std::string>& changed) {
  auto found = readers_.find(address);
  if (found == readers_.end()) return Json::object();
  std::vector<std::string> keys;  // std::set iterates in ascending order
  for (const auto& key : changed)
    if (found->second.count({owner, key})) keys.push_back(key);
  // Nothing in common means an empty object, without asking the store.
  if (keys.empty()) return Json::object();
  return store_->get(owner, keys);
}

}  // namespace ks_core::settings
