#pragma once
// The one reader and writer of the global settings values in core.db. Only
// what a person changed is stored: a missing row means the declared default,
// a reset is a delete, and a value equal to the default is kept as no row.
// Runs on the loop thread, on the connection that belongs to it.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <string_view>
#include <vector>

#include "ks_core/settings/schema.hpp"
#include "ks_core/storage/connection.hpp"
#include "ks_core/storage/secretbox.hpp"

namespace ks_core::settings {

// Where sealed values are bound to: a sealed text opens only in this column.
inline constexpr std::string_view SEALED_COLUMN = "setting.value";

// One stored value (opened when sealed), or none when there is no row or the
// row cannot be read back (logged as a warning naming owner and key).
std::optional<Json> read_stored(storage::Connection& connection, const storage::SecretBox& box,
                                std::string_view owner, std::string_view key);

// A reader of one stored value, for a part of the core built before the
// store (the installed plugins' requirement checks).
using StoredReader = std::function<std::optional<Json>(std::string_view owner, std::string_view key)>;
StoredReader stored_reader(storage::Connection& connection, const storage::SecretBox& box);

class SettingsStore {
 public:
  // `connection` and `box` must outlive the store. Values of "secret" fields
  // are sealed with `box`; plain values written before still read.
  SettingsStore(storage::Connection& connection, SettingsRegistry registry, const storage::SecretBox& box);

  const SettingsRegistry& registry() const { return registry_; }

  // Declared defaults overlaid with stored values (stored keys the owner no
  // longer declares included), in declaration order, extra keys after.
  Json all_for(std::string_view owner);
  // The asked keys that have a value in force, in the order asked, once each.
  Json get(std::string_view owner, const std::vector<std::string>& keys);
  // Validates every pair first, then writes the changed keys in one
  // transaction (a default deletes the row); answers the changed keys.
  // SettingsError for an undeclared key or a refused value, before any write.
  // `checked` names the values whose pattern was matched a moment ago (off
  // the loop, under a request's budget), each with the pattern it passed:
  // not matched again while the field still holds that very pattern.
  using CheckedPatterns = std::map<std::string, std::shared_ptr<const ks_sdk::FieldPattern>, std::less<>>;
  std::set<std::string> set(std::string_view owner, const Json& values, const CheckedPatterns* checked = nullptr);
  // `set` in two halves, for a caller that writes on another connection to
  // the same file: what to write, judged and sealed here (SettingsError as
  // `set` raises it, before anything is written), then the rows written in
  // one transaction on `connection`, from any thread.
  struct Rows {
    std::string owner;
    std::set<std::string> changed;
    std::vector<std::tuple<std::string, bool, std::string>> rows;  // key, delete, stored text
  };
  Rows planned(std::string_view owner, const Json& values, const CheckedPatterns* checked = nullptr);
  static void write(storage::Connection& connection, const Rows& rows);
  // True when a stored row was removed; SettingsError for an undeclared key.
  bool reset(std::string_view owner, std::string_view key);
  // The same on `connection`, after _require_field judged the key.
  static bool reset_in(storage::Connection& connection, std::string_view owner, std::string_view key);
  // Drops every row of `owner`, declared or not; answers how many.
  int forget(std::string_view owner);

  bool is_secret(std::string_view owner, std::string_view key) const;
  // The field as declared; SettingsError, worded as `set` words it, for a
  // key the owner does not declare.
  const DeclaredField& _require_field(std::string_view owner, std::string_view key) const;
  // The keys of `owner` whose stored value is protected with a key not held
  // now: they read as absent and stay stored as they are.
  std::set<std::string> unreadable(std::string_view owner);

 private:
  Json _stored(std::string_view owner);
  // A stored core number outside its field's bounds gives way to the default.
  bool _held_to_bounds(std::string_view owner, std::string_view key, const Json& value) const;
  std::optional<Json> _bounded(std::string_view owner, std::string_view key, Json value) const;
  bool _row_out_of_bounds(std::string_view owner, std::string_view key);
  std::optional<Json> _stored_one(std::string_view owner, std::string_view key);

  storage::Connection* db_;
  SettingsRegistry registry_;
  const storage::SecretBox* box_;
};

}  // namespace ks_core::settings
