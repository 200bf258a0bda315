#pragma once
// The one reader and writer of the global settings values in core.db. Only
// what a person changed is stored: a missing row means the declared default,
// a reset is a delete, and a value equal to the default is kept as no row.
// Runs on the loop thread, on the connection that belongs to it.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ks_core/settings/schema.hpp"
#include "ks_core/storage/connection.hpp"

namespace ks_core::settings {

// How values of "secret" fields are kept at rest. `seal` turns the JSON text
// of a value into the text stored; `open` gives back the JSON text of a
// stored text, passing a text it did not make unchanged, and throws when a
// sealed text cannot be opened.
class ValueSeal {
 public:
  virtual ~ValueSeal() = default;
  virtual std::string seal(const std::string& json_text) const = 0;
  virtual std::string open(const std::string& stored) const = 0;
};

// One stored value (opened when protected), or none when there is no row or
// the row cannot be read back (logged as a warning naming owner and key).
std::optional<Json> read_stored(storage::Connection& connection, std::string_view owner, std::string_view key,
                                const ValueSeal* seal = nullptr);

// A reader of one stored value, for a part of the core built before the
// store (the installed plugins' requirement checks).
using StoredReader = std::function<std::optional<Json>(std::string_view owner, std::string_view key)>;
StoredReader stored_reader(storage::Connection& connection, const ValueSeal* seal = nullptr);

class SettingsStore {
 public:
  // `connection` and `seal` must outlive the store. Without a seal, secret
  // values are stored as plain JSON text.
  SettingsStore(storage::Connection& connection, SettingsRegistry registry, const ValueSeal* seal = nullptr);

  const SettingsRegistry& registry() const { return registry_; }

  // Declared defaults overlaid with stored values (stored keys the owner no
  // longer declares included), in declaration order, extra keys after.
  Json all_for(std::string_view owner);
  // The asked keys that have a value in force, in the order asked, once each.
  Json get(std::string_view owner, const std::vector<std::string>& keys);
  // Validates every pair first, then writes the changed keys in one
  // transaction (a default deletes the row); answers the changed keys.
  // SettingsError for an undeclared key or a refused value, before any write.
  std::set<std::string> set(std::string_view owner, const Json& values);
  // True when a stored row was removed; SettingsError for an undeclared key.
  bool reset(std::string_view owner, std::string_view key);
  // Drops every row of `owner`, declared or not; answers how many.
  int forget(std::string_view owner);

  bool is_secret(std::string_view owner, std::string_view key) const;

 private:
  Json _stored(std::string_view owner);
  const DeclaredField& _require_field(std::string_view owner, std::string_view key) const;

  storage::Connection* db_;
  SettingsRegistry registry_;
  const ValueSeal* seal_;
};

}  // namespace ks_core::settings
