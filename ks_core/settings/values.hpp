#pragma once
// What a setting value may be: the write-time check with its messages, the
// test for the declared default, and the read-time test of whether a field as
// declared today can still carry a value stored earlier.

#include <memory>
#include <stdexcept>
#include <string>

#include "ks_sdk/json.hpp"
#include "ks_sdk/manifest.hpp"

namespace ks_core::settings {

using ks_sdk::Json;
using ks_sdk::SettingField;

// A refused setting value or an undeclared key: one message for a person.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A field as its owner declared it, with what checking it needs prepared
// once: its pattern compiled (or why it could not be), and whether its bounds
// were declared as whole numbers (the core's own) or as doubles (manifests).
struct DeclaredField {
  SettingField field;
  std::shared_ptr<const ks_sdk::FieldPattern> pattern;
  std::string pattern_error;  // set when the declared pattern did not compile
  bool whole_bounds = false;

  static DeclaredField of(SettingField field, bool whole_bounds = false);
};

// The value to store, normalised, or SettingsError at the first rule the
// value breaks. Only a "file" field looks at the file system. Messages about
// a "secret" field never quote the value. The pattern's match runs under
// `budget` when one is given (a match given up is refused as given up), and
// not at all when `pattern_checked` (the value passed it a moment ago).
Json _validate(const DeclaredField& field, const Json& value, ks_sdk::PatternBudget* budget = nullptr,
               bool pattern_checked = false);
Json _validate(const SettingField& field, const Json& value);

// Whether an accepted value is the declared default; "dir" values compare as
// paths (a trailing or doubled separator and "." segments do not count, ".."
// and links are not resolved, nothing is looked up).
bool _is_default(const SettingField& field, const Json& value);

// Equality of JSON values with numbers by value (2 equals 2.0), texts
// exactly, lists item by item in order.
bool same_value(const Json& a, const Json& b);

// Whether the field as declared can carry `value`. Never throws, never looks
// at the file system.
bool representable(const SettingField& field, const Json& value);

}  // namespace ks_core::settings
