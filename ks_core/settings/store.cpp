/*
 * Turns rows of the setting table into values in force, and checked values back into rows. A read
 * decodes the stored text, puts a core number outside its bounds back to its default, and falls
 * back on the registry's defaults where no row counts. A change runs in two steps: planned()
 * validates every pair, compares it with the value in force and prepares the rows, then write()
 * puts them in place in one transaction. Of the two only planned() needs the registry and the box,
 * so write() can run without a store.
 */
#include "ks_core/settings/store.hpp"

#include "ks_core/logs.hpp"
#include "ks_core/settings/owners.hpp"
#include "ks_sdk/pytext.hpp"

namespace ks_core::settings {

namespace {

constexpr const char* SELECT_OWNER = "SELECT key, value FROM setting WHERE owner = ?";
constexpr const char* SELECT_ONE = "SELECT value FROM setting WHERE owner = ? AND key = ?";
constexpr const char* DELETE_ONE = "DELETE FROM setting WHERE owner = ? AND key = ?";
// The conflict target needs a primary key or unique index on exactly (owner, key); SQLite refuses
// the statement without one.
constexpr const char* UPSERT_ONE =
    "INSERT INTO setting (owner, key, value) VALUES (?, ?, ?) "
    "ON CONFLICT (owner, key) DO UPDATE SET value = excluded.value";
constexpr const char* DELETE_OWNER = "DELETE FROM setting WHERE owner = ?";

auto& log() {
  static auto logger = logs::logger("ks_core.settings.store");
  return logger;
}

// A stored text back to its value; none (with one warning that quotes
// neither the text nor the value) when it cannot be read.
std::optional<Json> decode(const std::string& stored, std::string_view owner, std::string_view key,
                           const storage::SecretBox& box) {
  try {
    return ks_sdk::read_json(box.open(stored, SEALED_COLUMN));
  } catch (const std::exception& e) {
    log()->warn("stored setting {} of {} cannot be read and is taken as absent: {}", ks_sdk::pytext::repr(std::string(key)),
                owner, e.what());
    return std::nullopt;
  }
}

}  // namespace

bool SettingsStore::_held_to_bounds(std::string_view owner, std::string_view key, const Json& value) const {
  // Only the core's own numbers are held to their bounds on reading: its
  // readers rely on them (no retry schedule without an attempt, no queue
  // window of 0), while a plugin's stored number reads as it was stored.
  if (owner != CORE_OWNER || !value.is_number()) return true;
  const DeclaredField* declared = registry_.declared_of(owner, key);
  if (declared == nullptr) return true;
  const SettingField& field = declared->field;
  const double number = value.get<double>();
  // Both bounds are inclusive and a missing one leaves its side open: with min 1 and no max, 1
  // passes and 0 does not.
  return (!field.min || number >= *field.min) && (!field.max || number <= *field.max);
}

std::optional<Json> SettingsStore::_bounded(std::string_view owner, std::string_view key, Json value) const {
  if (_held_to_bounds(owner, key, value)) return value;
  // The declaration is there: _held_to_bounds answers false only after it found one.
  const SettingField& field = registry_.declared_of(owner, key)->field;
  log()->warn("stored setting {} of {} is {}, outside its bounds; using its default",
              ks_sdk::pytext::repr(std::string(key)), owner, ks_sdk::write_json(value));
  if (field.default_.is_null()) return std::nullopt;
  return field.default_;
}

std::optional<Json> read_stored(storage::Connection& connection, const storage::SecretBox& box,
                                std::string_view owner, std::string_view key) {
  // The value comes back decoded but not held to the core's bounds, unlike a read through the
  // store.
  auto statement = connection.prepare(SELECT_ONE);
  statement.bind(1, std::string(owner));
  statement.bind(2, std::string(key));
  if (!statement.executeStep()) return std::nullopt;
  return decode(statement.getColumn(0).getString(), owner, key, box);
}

StoredReader stored_reader(storage::Connection& connection, const storage::SecretBox& box) {
  // The reader holds references, not copies, so connection and box must outlive it.
  return [&connection, &box](std::string_view owner, std::string_view key) {
    return read_stored(connection, box, owner, key);
  };
}

SettingsStore::SettingsStore(storage::Connection& connection, SettingsRegistry registry, const storage::SecretBox& box)
    : db_(&connection), registry_(std::move(registry)), box_(&box) {}

Json SettingsStore::_stored(std::string_view owner) {
  Json out = Json::object();
  SQLite::Statement& statement = db_->cached(SELECT_OWNER);
  statement.bind(1, std::string(owner));
  while (statement.executeStep()) {
    const std::string key = statement.getColumn(0).getString();
    // A row can drop out at two points: unreadable in decode, or out of bounds with no default in
    // _bounded. A dropped key is simply missing here, and all_for then shows its default if it has
    // one.
    auto value = decode(statement.getColumn(1).getString(), owner, key, *box_);
    if (value) value = _bounded(owner, key, std::move(*value));
    if (value) out[key] = std::move(*value);
  }
  return out;
}

// Looks at the raw row because the normal reads hide the case: they have already put the default
// in place of the number. planned() uses it to find rows to clear away.
bool SettingsStore::_row_out_of_bounds(std::string_view owner, std::string_view key) {
  SQLite::Statement& statement = db_->cached(SELECT_ONE);
  statement.bind(1, std::string(owner));
  statement.bind(2, std::string(key));
  if (!statement.executeStep()) return false;
  const std::string text = statement.getColumn(0).getString();
  statement.reset();
  try {
    return !_held_to_bounds(owner, key, ks_sdk::read_json(box_->open(text, SEALED_COLUMN)));
  } catch (const std::exception&) {
    // Unreadable is not out of bounds: it may open again with its key.
    return false;
  }
}

std::optional<Json> SettingsStore::_stored_one(std::string_view owner, std::string_view key) {
  // The live readers ask one key at every request: prepared once.
  SQLite::Statement& statement = db_->cached(SELECT_ONE);
  statement.bind(1, std::string(owner));
  statement.bind(2, std::string(key));
  if (!statement.executeStep()) return std::nullopt;
  const std::string text = statement.getColumn(0).getString();
  // The text is copied out first because the reset ends the column's life. Without the reset the
  // unfinished SELECT would keep its read transaction open on the connection.
  statement.reset();
  auto value = decode(text, owner, key, *box_);
  if (!value) return value;
  return _bounded(owner, key, std::move(*value));
}

Json SettingsStore::all_for(std::string_view owner) {
  Json values = registry_.defaults(owner);
  Json stored = _stored(owner);
  // A stored key overwrites its default; one without a default is added. With defaults a=1, b=2
  // and stored b=5, c=7 the answer is a=1, b=5, c=7.
  for (auto& [key, value] : stored.items()) values[key] = std::move(value);
  return values;
}

Json SettingsStore::get(std::string_view owner, const std::vector<std::string>& keys) {
  // Key by key: the live readers ask one key at every call, and the whole
  // owner's defaults and rows would be built only to keep one of them.
  Json out = Json::object();
  for (const auto& key : keys) {
    if (out.contains(key)) continue;
    if (auto stored = _stored_one(owner, key)) {
      out[key] = std::move(*stored);
      continue;
    }
    // Reached with no row, an unreadable row, or one out of bounds without a default. A key that
    // has no default either is left out, not given as null.
    const DeclaredField* declared = registry_.declared_of(owner, key);
    if (declared != nullptr && !declared->field.default_.is_null()) out[key] = declared->field.default_;
  }
  return out;
}

// The reference points into the store's own registry, so it must not be kept longer than the
// store.
const DeclaredField& SettingsStore::_require_field(std::string_view owner, std::string_view key) const {
  const DeclaredField* declared = registry_.declared_of(owner, key);
  if (declared == nullptr)
    throw SettingsError(std::string(owner) + " has no setting named " + ks_sdk::pytext::repr(std::string(key)));
  return *declared;
}

std::set<std::string> SettingsStore::unreadable(std::string_view owner) {
  std::set<std::string> out;
  SQLite::Statement& statement = db_->cached(SELECT_OWNER);
  statement.bind(1, std::string(owner));
  while (statement.executeStep()) {
    const std::string text = statement.getColumn(1).getString();
    // Plain text needs no key, so it is not reported here even when it is not valid JSON.
    if (!storage::SecretBox::is_sealed(text)) continue;
    // Opened only to see whether it fails; an error other than SecretUnreadable goes on to the
    // caller.
    try {
      (void)box_->open(text, SEALED_COLUMN);
    } catch (const storage::SecretUnreadable&) {
      out.insert(statement.getColumn(0).getString());
    }
  }
  statement.reset();
  return out;
}

bool SettingsStore::is_secret(std::string_view owner, std::string_view key) const {
  const SettingField* field = registry_.field_of(owner, key);
  return field != nullptr && field->is_secret();
}

std::set<std::string> SettingsStore::set(std::string_view owner, const Json& values, const CheckedPatterns* patterns) {
  Rows rows = planned(owner, values, patterns);
  write(*db_, rows);
  return std::move(rows.changed);
}

SettingsStore::Rows SettingsStore::planned(std::string_view owner, const Json& values,
                                           const CheckedPatterns* patterns) {
  // Taken before the checks and with defaults included: a change is judged against what readers
  // see, not against the rows.
  const Json current = all_for(owner);
  std::vector<std::pair<std::string, Json>> checked;
  if (values.is_object()) {
    for (const auto& [key, value] : values.items()) {
      const DeclaredField& declared = _require_field(owner, key);
      bool matched = false;
      // The compiled patterns are compared by pointer, not by text: a field declared anew holds
      // another object, so its value is matched again.
      if (patterns != nullptr && declared.pattern)
        if (const auto passed = patterns->find(key); passed != patterns->end()) matched = passed->second == declared.pattern;
      checked.emplace_back(key, _validate(declared, value, nullptr, matched));
    }
  } else if (!values.is_null()) {
    throw SettingsError("settings of " + std::string(owner) + " must be given as an object");
  }
  // Compared by value, so 3.0 over 3 is no change. With default 3 and no row, saving 3 changes
  // nothing; over a stored 5 it changes the key and deletes the row.
  std::set<std::string> changed;
  for (const auto& [key, value] : checked)
    if (!current.contains(key) || !same_value(current[key], value)) changed.insert(key);

  std::vector<std::tuple<std::string, bool, std::string>> writes;  // key, delete, stored text
  for (const auto& [key, value] : checked) {
    const DeclaredField& declared = _require_field(owner, key);
    // A row can be planned for a key that is not in changed: with min 1, default 3 and a stored 0,
    // readers already got 3, so saving 3 removes the row but changes no value in force.
    if (!changed.count(key)) {
      // A row read as its default for being out of its bounds goes when the
      // default is saved over it: it would be warned of at every start.
      if (_is_default(declared.field, value) && _row_out_of_bounds(owner, key)) writes.emplace_back(key, true, "");
      continue;
    }
    if (_is_default(declared.field, value)) {
      writes.emplace_back(key, true, std::string());
    } else {
      std::string text = ks_sdk::write_json_python(value);
      // Sealed after it is turned into JSON; decode() undoes the two in reverse order. Sealing
      // here keeps the plain secret out of Rows.
      if (declared.field.is_secret()) text = box_->seal(text, SEALED_COLUMN);
      writes.emplace_back(key, false, std::move(text));
    }
  }
  return Rows{std::string(owner), std::move(changed), std::move(writes)};
}

void SettingsStore::write(storage::Connection& connection, const Rows& rows) {
  if (rows.rows.empty()) return;
  storage::Transaction transaction(connection);
  for (const auto& [key, remove, text] : rows.rows) {
    // Both statements take owner and key as their first two parameters; the text is the third and
    // exists only in the upsert.
    auto statement = connection.prepare(remove ? DELETE_ONE : UPSERT_ONE);
    statement.bind(1, rows.owner);
    statement.bind(2, key);
    if (!remove) statement.bind(3, text);
    statement.exec();
  }
  // Reached only when every row went in; an exception before it skips the commit for all of them.
  transaction.commit();
}

bool SettingsStore::reset(std::string_view owner, std::string_view key) {
  _require_field(owner, key);
  return reset_in(*db_, owner, key);
}

bool SettingsStore::reset_in(storage::Connection& connection, std::string_view owner, std::string_view key) {
  auto statement = connection.prepare(DELETE_ONE);
  statement.bind(1, std::string(owner));
  statement.bind(2, std::string(key));
  // exec() gives the number of rows deleted: 0 when the setting had no row, which is no error.
  return statement.exec() > 0;
}

int SettingsStore::forget(std::string_view owner) {
  auto statement = db_->prepare(DELETE_OWNER);
  statement.bind(1, std::string(owner));
  return statement.exec();
}

}  // namespace ks_core::settings
