// Landing the durable records a worker reports, exactly once however often
// they come: a batch in one transaction (record by record when one of them
// is refused), items and their landings, groups, and resolutions.

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <spdlog/spdlog.h>
#include <unordered_map>
#include <unordered_set>

#include "ks_core/run/registry.hpp"
#include "ks_core/run/registry_internal.hpp"
#include "ks_core/storage/secretbox.hpp"
#include "ks_sdk/context.hpp"
#include "ks_sdk/pytext.hpp"
#include "ks_sdk/transfer/naming.hpp"

namespace ks_core::run {

namespace fs = std::filesystem;
namespace pytext = ks_sdk::pytext;
using detail::column_text;
using detail::LAND_ITEM;
using detail::member;
using storage::project_db::word;
using ks_sdk::truthy;

namespace {

const auto& log() { return detail::registry_log(); }

// The names an announcement carries, best first.
struct Names {
  std::optional<std::string> path;
  std::optional<std::string> relative;
  std::optional<std::string> name_hint;
  const std::optional<std::string>& best() const { return path ? path : relative ? relative : name_hint; }
};

// The columns a new row is given, the last its arrival number.
const std::string NEW_ITEM_COLUMNS =
    "key, plugin_id, state, created_at, updated_at, url, transport, name_hint, size_hint, mime_hint, group_id, "
    "position, source_ref, source_page, description, published_at, outside, path, category, part_path, seq";
const std::string NEXT_ARRIVAL = "(SELECT COALESCE(MAX(seq), 0) + 1 FROM item)";
const std::string INSERT_ITEM = "INSERT INTO item (" + NEW_ITEM_COLUMNS +
                                ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?, " + NEXT_ARRIVAL + ")";
// The same for a key not looked up first: a row already there is left to
// the update, and any other constraint still refuses the record.
const std::string INSERT_NEW_ITEM = INSERT_ITEM + " ON CONFLICT(key) DO NOTHING";
// An announcement and its landing met in one batch: the row is made landed,
// numbered for its arrival and its landing at once.
const std::string INSERT_LANDED_ITEM = "INSERT INTO item (" + NEW_ITEM_COLUMNS +
                                       ", size, landed_seq) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,NULL, " +
                                       NEXT_ARRIVAL + ", ?, " + detail::NEXT_LANDED + ") ON CONFLICT(key) DO NOTHING";
// The writes to a row looked up already go to it by its row number, which
// spares them a second walk down the key's index.
const std::string UPDATE_ITEM =
    "UPDATE item SET url = ?, transport = ?, name_hint = ?, size_hint = ?, mime_hint = ?, group_id = ?, "
    "position = ?, source_ref = ?, source_page = ?, description = ?, published_at = ?, outside = ?, category = ?, "
    "updated_at = ? WHERE rowid = ?";
// An announced item landing: its source columns and its landing in one
// write, the group and the position with them or not.
std::string land_announced(bool with_group, const std::string& where) {
  return std::string("UPDATE item SET url = ?, transport = ?, name_hint = ?, size_hint = ?, mime_hint = ?, ") +
         (with_group ? "group_id = ?, position = ?, " : "") +
         "source_ref = ?, source_page = ?, description = ?, published_at = ?, outside = ?, state = ?, "
         "path = ?, size = ?, category = ?, part_path = NULL, updated_at = ?, "
         "landed_seq = COALESCE(landed_seq, " + detail::NEXT_LANDED + ") WHERE " +
         where;
}
// To the row looked up.
const std::string LAND_ANNOUNCED_ROW = land_announced(true, "rowid = ?");
// To the key's row, written without a look, when its state takes a landing
// (any but those that end a file's story, a failure excepted, which a
// landing revives) and its group and position are what the record brings,
// compared as the columns store them. A column an update names has its
// indexes written and its reference checked, changed or not: the group's
// are what a landing otherwise leaves alone.
const std::string LAND_ANNOUNCED_IN_PLACE = [] {
  std::string kept;
  for (const ItemState state : storage::project_db::TERMINAL_STATES)
    if (state != ItemState::FAILED) kept += (kept.empty() ? "'" : ", '") + std::string(word(state)) + "'";
  return land_announced(false, "key = ? AND state NOT IN (" + kept + ") AND group_id IS ? AND position IS ?");
}();
// The row an item record meets, and its row number.
const std::string LOOK_UP_ITEM = "SELECT key, state, category, rowid FROM item WHERE key = ?";
// Where the group and the position are among the source columns.
constexpr std::size_t GROUP_AT = 5;
constexpr std::size_t POSITION_AT = 6;
// Walks the landing index from its end, so that it reads one row, not
// every row of the plugin (MAX with a condition on another column would);
// "+plugin_id" keeps the planner off the plugin's own index.
const std::string LATEST_LANDED =
    "SELECT COALESCE((SELECT landed_seq FROM item WHERE +plugin_id = ? AND landed_seq IS NOT NULL "
    "ORDER BY landed_seq DESC LIMIT 1), 0)";

// The twelve source columns an announcement carries, in statement order.
constexpr std::array<const char*, 12> ITEM_FIELDS = {"url",         "transport",   "name_hint",   "size_hint",
                                                     "mime_hint",   "group_id",    "position",    "source_ref",
                                                     "source_page", "description", "published_at", "outside"};

// Python's str() of a value as the registry reads record fields.
std::string text(const Json& value) { return ks_sdk::text_of(value); }

// A field's text, absent and null reading as empty.
std::string text_or_empty(const Json& record, const char* field) {
  const auto found = record.find(field);
  if (found == record.end() || found->is_null()) return {};
  return text(*found);
}

// A non-empty text field (after conversion to text), else none.
std::optional<std::string> non_empty(const Json& record, const char* field) {
  const Json* value = member(record, field);
  if (!value || value->is_null()) return std::nullopt;
  std::string out = text(*value);
  if (out.empty()) return std::nullopt;
  return out;
}

// A path field's text: a path is a JSON text, and an empty one names none.
// Anything else is no path at all, which safe_path tells.
std::optional<std::string> path_text(const Json& record, const char* field) {
  const Json* value = member(record, field);
  if (!value || !value->is_string() || value->get_ref<const std::string&>().empty()) return std::nullopt;
  return value->get<std::string>();
}

// A record's kind; empty when it names none as text.
std::string_view kind_of(const Json& record) {
  const Json* kind = record.is_object() ? member(record, "kind") : nullptr;
  return kind && kind->is_string() ? std::string_view(kind->get_ref<const std::string&>()) : std::string_view();
}

constexpr std::size_t NO_LANDING = static_cast<std::size_t>(-1);

// For each announcement of a file whose landing comes later in the batch,
// with no other record of that file and no record but items between, the
// landing's place; NO_LANDING for every other record. Small files land
// within a batch of their announcement, and the pair is then one row
// written once, where each alone writes the row and most of its indexes.
// Between the two, only other files' rows move; so the pair written at the
// announcement's place leaves the project as the two would, but for the
// order of landing numbers within the batch, which is committed whole.
std::vector<std::size_t> landings_ahead(const std::vector<Json>& records) {
  std::vector<std::size_t> ahead(records.size(), NO_LANDING);
  std::unordered_map<std::string, std::size_t> announced;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Json& record = records[i];
    if (kind_of(record) != "item") {
      announced.clear();
      continue;
    }
    std::string key = pytext::strip(text_or_empty(record, "key"));
    if (key.empty()) continue;
    const bool lands = path_text(record, "path").has_value();
    const auto found = announced.find(key);
    if (found != announced.end()) {
      if (lands) ahead[found->second] = i;
      announced.erase(found);
    }
    if (!lands) announced.emplace(std::move(key), i);
  }
  return ahead;
}

// A failure that belongs to the record that caused it: the database refused
// its values, or its shape cannot be read. Anything else (busy, full,
// read-only, I/O, memory) is the batch's.
bool records_own(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const SQLite::Exception& e) {
    const int primary = e.getErrorCode() & 0xff;
    return primary == SQLITE_CONSTRAINT || primary == SQLITE_MISMATCH || primary == SQLITE_TOOBIG ||
           primary == SQLITE_RANGE;
  } catch (const UnstorableValue&) {
    return true;
  } catch (const ks_sdk::JsonError&) {
    return true;
  } catch (const Json::exception&) {
    return true;
  } catch (const std::invalid_argument&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

std::optional<std::string> ProjectRegistry::safe_path(const Json& record, const char* field, const std::string& key,
                                                     bool look) {
  const Json* given = member(record, field);
  if (given && !given->is_null() && !given->is_string()) {
    // Read as text, `true` or `1` would name a file that may well be there.
    warn(fmt::format("dropping the {} {} of item {}: a path is a text, not {}", field, pytext::repr(*given),
                     pytext::repr(key), pytext::type_name(*given)));
    return std::nullopt;
  }
  auto value = path_text(record, field);
  if (!value) return std::nullopt;
  std::string why;
  if (contained(*value, &why, look)) return value;
  warn(fmt::format("dropping the {} {} of item {}: {}", field, pytext::repr(*value), pytext::repr(key), why));
  return std::nullopt;
}

// ---- landing ------------------------------------------------------------------------------

Applied ProjectRegistry::apply(const Json& records) {
  if (!records.is_array()) {
    log()->warn("ignoring a batch of records that is not a list: {}", pytext::type_name(records));
    return {};
  }
  return apply(records.get_ref<const Json::array_t&>());
}

Applied ProjectRegistry::apply(const std::vector<Json>& records) { return apply(records, {records.size()}); }

template <class Land>
void ProjectRegistry::walk_frames(const std::vector<std::size_t>& ends, const FrameEnd& at_end, Applied& applied,
                                  Land land) {
  std::size_t begin = 0;
  for (const std::size_t end : ends) {
    applied.frames.emplace_back();
    for (std::size_t i = begin; i < end; ++i) land(i);
    if (at_end) at_end(applied.frames.back());
    begin = end;
  }
}

void ProjectRegistry::open_tally(const std::string& run_id) {
  tally_run_ = run_id;
  tally_written_ = false;
  tally_due_ = false;
}

void ProjectRegistry::settle_tally() {
  if (!tally_run_ || tally_written_) return;
  storage::Transaction opening(*db_);
  statement("DELETE FROM run_tally").run();
  statement("INSERT INTO run_tally (run_id) VALUES (?)").bind(1, *tally_run_).run();
  opening.commit();
  tally_written_ = true;
}

void ProjectRegistry::count_landed(Applied& applied, const TallyTerms& terms) {
  applied.counted.clear();
  std::int64_t files = 0;
  std::int64_t bytes = 0;
  for (std::size_t i = 0; i < applied.landed.size(); ++i) {
    std::int64_t counted = applied.found[i].second;
    if (terms.kept) {
      if (const auto kept = terms.kept->find(applied.landed[i].first); kept != terms.kept->end())
        counted = std::max<std::int64_t>(0, counted - kept->second);
    }
    applied.counted.push_back(counted);
    ++files;
    if (__builtin_add_overflow(bytes, counted, &bytes)) bytes = std::numeric_limits<std::int64_t>::max();
  }
  if (!tally_run_ || (files == 0 && terms.taken_back == 0)) return;
  const std::int64_t change = bytes - std::max<std::int64_t>(0, terms.taken_back);
  if (!tally_written_) {
    statement("DELETE FROM run_tally WHERE run_id <> ?").bind(1, *tally_run_).run();
    tally_due_ = true;
  }
  // Held at the largest figure rather than past it, and never below nothing;
  // the first count makes the row, as from a row of nothing.
  auto add = statement(
      "INSERT INTO run_tally (run_id, files, bytes) VALUES (?3, ?1, MAX(0, ?2)) ON CONFLICT (run_id) DO UPDATE "
      "SET files = files + ?1, bytes = CASE WHEN ?2 > 0 AND bytes > 9223372036854775807 - ?2 "
      "THEN 9223372036854775807 ELSE MAX(0, bytes + ?2) END");
  add.bind(1, files).bind(2, change).bind(3, *tally_run_);
  add.run();
}

std::optional<std::pair<std::int64_t, std::int64_t>> run_tally(storage::Connection& db, const std::string& run_id) {
  try {
    auto read = db.prepare("SELECT files, bytes FROM run_tally WHERE run_id = ?");
    read.bind(1, run_id);
    if (!read.executeStep()) return std::nullopt;
    return std::make_pair(read.getColumn(0).getInt64(), read.getColumn(1).getInt64());
  } catch (const SQLite::Exception& e) {
    log()->warn("the tally of run {} could not be read: {}", run_id, e.what());
    return std::nullopt;
  }
}

Applied ProjectRegistry::apply(const std::vector<Json>& records, const std::vector<std::size_t>& ends,
                               const FrameEnd& at_end, const TallyTerms& terms, const BeforeCommit& before_commit) {
  if (ends.empty() || ends.back() != records.size() || !std::is_sorted(ends.begin(), ends.end()))
    throw std::logic_error("the frames of a batch must end in order, the last with its records");
  const BatchPaths paths(*this);
  tally_due_ = false;  // what a batch rolled back wrote is not there
  // Most batches hold no record the database refuses: they go through in
  // one transaction with no savepoint of their own, their warnings held back.
  // A batch that meets a record's own failure is rolled back whole, and
  // lands again record by record, each under its own savepoint.
  std::vector<std::string> held;
  {
    Applied applied;
    storage::Transaction batch(*db_);
    held_warnings_ = &held;
    std::exception_ptr failure;
    try {
      const std::vector<std::size_t> ahead = landings_ahead(records);
      std::vector<char> taken(records.size(), 0);
      walk_frames(ends, at_end, applied, [&](std::size_t i) {
        if (taken[i]) return;  // written with its announcement
        if (ahead[i] == NO_LANDING) return apply_record(records[i], applied);
        bool took = false;
        apply_record(records[i], applied, &records[ahead[i]], &took);
        taken[ahead[i]] = took;
      });
    } catch (...) {
      failure = std::current_exception();
    }
    held_warnings_ = nullptr;
    if (!failure) {
      if (!applied.landed.empty()) applied.watermark = latest_landed();
      count_landed(applied, terms);
      if (before_commit) before_commit(applied);
      batch.commit();
      if (tally_due_) tally_written_ = true;
      for (const auto& line : held) log()->warn("{}", line);
      return applied;
    }
    if (!records_own(failure)) {
      for (const auto& line : held) log()->warn("{}", line);
      std::rethrow_exception(failure);  // the transaction's destructor rolls back
    }
  }
  return apply_one_by_one(records, ends, at_end, terms, before_commit);
}

Applied ProjectRegistry::apply_one_by_one(const std::vector<Json>& records, const std::vector<std::size_t>& ends,
                                          const FrameEnd& at_end, const TallyTerms& terms,
                                          const BeforeCommit& before_commit) {
  Applied applied;
  tally_due_ = false;
  storage::Transaction batch(*db_);
  walk_frames(ends, at_end, applied, [&](std::size_t i) {
    const Json& record = records[i];
    statement("SAVEPOINT record").run();
    // A failing record has added nothing to `applied` yet.
    std::exception_ptr failure;
    try {
      apply_record(record, applied);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure && records_own(failure)) {
      statement("ROLLBACK TO record").run();
      const std::string kind = record.is_object() ? text_or_empty(record, "kind") : pytext::type_name(record);
      const char* name = kind == "group" ? "id" : "key";
      const std::string key = record.is_object() ? text_or_empty(record, name) : "";
      log()->warn("skipping a {} record {}: {}", kind.empty() ? "kindless" : kind, pytext::repr(key),
                  failure_text(failure));
    } else if (failure) {
      std::rethrow_exception(failure);  // the transaction's destructor rolls back
    }
    statement("RELEASE record").run();
  });
  if (!applied.landed.empty()) applied.watermark = latest_landed();
  count_landed(applied, terms);
  if (before_commit) before_commit(applied);
  batch.commit();
  if (tally_due_) tally_written_ = true;
  return applied;
}

void ProjectRegistry::warn(const std::string& line) {
  if (held_warnings_) held_warnings_->push_back(line);
  else log()->warn("{}", line);
}

void ProjectRegistry::warn_not_there(const std::string& key, const std::string& path, const std::error_code& why) {
  warn(fmt::format("item {} landed as {}, but no such file is in the destination: {}", pytext::repr(key),
                   pytext::repr(path), why.message()));
}

void ProjectRegistry::apply_record(const Json& record, Applied& applied, const Json* landing, bool* took) {
  if (!record.is_object()) throw std::invalid_argument("a record must be an object, not a " + pytext::type_name(record));
  const std::string_view name = kind_of(record);
  if (name == "item") {
    if (auto landed = upsert_item(record, landing, took); landed && landed->present) {
      applied.landed.emplace_back(landed->key, landed->path);
      applied.found.emplace_back(std::move(landed->file), landed->size);
      applied.marks.push_back(landed->mark);
    }
  } else if (name == "group") {
    upsert_group(record);
  } else if (name == "resolution") {
    apply_resolution(record);
  } else if (name == "outcome") {
    applied.outcome = record;
    applied.frames.back().outcome = record;
  } else if (name == "checkpoint") {
    const Json* resumable = member(record, "resumable");
    applied.resumable = !resumable || truthy(*resumable);
    applied.frames.back().resumable = applied.resumable;
  } else {
    const Json* kind = member(record, "kind");
    warn(fmt::format("ignoring a record of unknown kind {}", pytext::repr(kind ? *kind : Json(nullptr))));
  }
}

std::array<Json, 12> ProjectRegistry::source_values(const Json& record, const std::string& key, Json* unheld) {
  std::array<Json, 12> values;
  for (std::size_t i = 0; i < ITEM_FIELDS.size(); ++i) {
    const std::string_view field = ITEM_FIELDS[i];
    const Json* value = member(record, field == "group_id" ? "parent" : ITEM_FIELDS[i]);
    if (field == "outside") {
      values[i] = value && truthy(*value) ? 1 : 0;
    } else if (field == "transport" && box_ && value && !value->is_null()) {
      values[i] = box_->seal(ks_sdk::write_json(*value), TRANSPORT_COLUMN);
    } else if (field == "transport" || field == "source_ref") {
      values[i] = value && !value->is_null() ? Json(ks_sdk::write_json(*value)) : Json(nullptr);
    } else if (value) {
      values[i] = *value;
    }
  }
  // A parent the project does not hold yet leaves the item without a group.
  if (!group_held(values[GROUP_AT])) {
    if (unheld) *unheld = values[GROUP_AT];
    else warn_no_group(key, values[GROUP_AT]);
    values[GROUP_AT] = nullptr;
  }
  return values;
}

bool ProjectRegistry::group_held(const Json& parent) {
  if (!parent.is_string() && !parent.is_number() && !parent.is_boolean()) return true;
  auto exists = statement("SELECT 1 FROM item_group WHERE id = ?");
  exists.bind(1, parent);
  return exists.step();
}

void ProjectRegistry::warn_no_group(const std::string& key, const Json& parent) {
  warn(fmt::format("item {} names the group {}, which the project does not hold: stored without a group",
                   pytext::repr(key), pytext::repr(parent)));
}

std::optional<ProjectRegistry::Landing> ProjectRegistry::upsert_item(const Json& record, const Json* landing,
                                                                     bool* took) {
  const std::string key = pytext::strip(text_or_empty(record, "key"));
  if (key.empty()) {
    warn("ignoring an item with no key");
    return std::nullopt;
  }
  // Paths a plugin names are kept only when they stay inside the destination.
  // A landed file is looked at here, and that one look serves its landing.
  // Of a relative path only the folders are: the name is not on the disk
  // yet, and what is kept of it is its partial file's name, which whoever
  // touches that file checks again.
  const Names names{safe_path(record, "path", key), safe_path(record, "relative_path", key, false),
                    non_empty(record, "name_hint")};
  // An announcement landed with its landing takes the landing's source
  // columns: its own are not made.
  if (!names.path && landing) {
    if (auto landed = insert_landed(key, record, *landing)) {
      *took = true;
      return landed;
    }
  }
  const std::string stamp = now();
  const std::array<Json, 12> values = source_values(record, key);

  const ItemState arriving = names.path ? ItemState::DONE : ItemState::ACTIVE;
  // The best name the record carries decides its category; an announcement
  // that knows less never overwrites what an earlier one worked out.
  std::string category(ks_sdk::to_text(names.best() ? ks_sdk::category_of_name(*names.best())
                                                    : ks_sdk::category_of_address(key)));
  const auto insert = [&](const std::string& sql) {
    auto write = statement(sql);
    write.bind(1, key).bind(2, plugin_id_).bind(3, std::string(word(arriving))).bind(4, stamp).bind(5, stamp);
    for (std::size_t i = 0; i < values.size(); ++i) write.bind(static_cast<int>(6 + i), values[i]);
    write.bind(18, names.path).bind(19, category);
    // No partial file exists yet, and the one the item gets may have another
    // name: the ledger of files enters it once it does.
    write.bind_null(20);
    return write.run() > 0;
  };
  // An announcement most often brings a key the project does not hold yet,
  // and a landing one it does: an announcement's row is written without a
  // look first, and only a key found standing is looked up.
  if (!names.path && insert(INSERT_NEW_ITEM)) {
    store_meta(key, record);
    return std::nullopt;
  }
  // Likewise a landing most often meets its announced row, in a state that
  // takes it and in the group it brings: that row is written at once, and
  // any other key is looked up.
  if (names.path) {
    const Sources announced{&values, std::nullopt};
    if (auto landing = land(key, *names.path, &announced)) {
      store_meta(key, record);
      return landing;
    }
  }

  std::optional<std::string> state;
  std::optional<std::string> category_before;
  bool exists = false;
  std::int64_t row = 0;
  {
    auto lookup = statement(LOOK_UP_ITEM);
    lookup.bind(1, key);
    if (lookup.step()) {
      exists = true;
      state = column_text(*lookup, 1);
      category_before = column_text(*lookup, 2);
      row = lookup->getColumn(3).getInt64();
    }
  }
  if (exists && category == "other" && category_before && !category_before->empty()) category = *category_before;

  if (!exists) {
    insert(INSERT_ITEM);
  } else {
    const auto current = state ? storage::project_db::item_state_from(*state) : std::nullopt;
    const bool revived = current == ItemState::FAILED && arriving == ItemState::DONE;
    if (current && storage::project_db::is_terminal(*current) && !revived) {
      note_source_words(key, record);
      return std::nullopt;
    }
    if (arriving == ItemState::DONE) {
      // The landing writes the category and the time over the announcement's
      // own: the row is written once.
      store_meta(key, record);
      const Sources announced{&values, row};
      return land(key, *names.path, &announced);
    }
    auto update = statement(UPDATE_ITEM);
    for (std::size_t i = 0; i < values.size(); ++i) update.bind(static_cast<int>(1 + i), values[i]);
    update.bind(13, category).bind(14, stamp).bind(15, row);
    update.run();
  }
  store_meta(key, record);
  if (arriving == ItemState::DONE) return land(key, *names.path);
  return std::nullopt;
}

std::optional<ProjectRegistry::Landing> ProjectRegistry::insert_landed(const std::string& key,
                                                                       const Json& announcement,
                                                                       const Json& landing) {
  // A path refused is the landing's to tell, at its own place.
  auto path = path_text(landing, "path");
  if (!path || !contained(*path, nullptr, true)) return std::nullopt;
  (void)safe_path(landing, "relative_path", key, false);  // for its warning
  // Told only once the row is written: a key held already leaves the
  // landing to be written, and told, at its own place.
  Json unheld;
  const std::array<Json, 12> values = source_values(landing, key, &unheld);
  static const Place nowhere;
  const Place& place = destination_ ? place_of(*path) : nowhere;
  const bool present = destination_ && !place.missing;
  const std::int64_t size = present ? place.size : 0;
  const std::string stamp = now();
  auto write = statement(INSERT_LANDED_ITEM);
  write.bind(1, key).bind(2, plugin_id_).bind(3, std::string(word(ItemState::DONE))).bind(4, stamp).bind(5, stamp);
  for (std::size_t i = 0; i < values.size(); ++i) write.bind(static_cast<int>(6 + i), values[i]);
  write.bind(18, *path).bind(19, std::string(ks_sdk::to_text(ks_sdk::category_of_name(*path)))).bind(20, size);
  if (write.run() == 0) return std::nullopt;
  // What each record's own columns would have said of its group.
  if (!unheld.is_null()) warn_no_group(key, unheld);
  if (const Json* parent = member(announcement, "parent"); parent && !group_held(*parent)) warn_no_group(key, *parent);
  store_meta(key, announcement);
  store_meta(key, landing);
  if (destination_ && !present) warn_not_there(key, *path, place.missing);
  return Landing{key, std::move(*path), present, place.file, size, place.mark};
}

std::optional<ProjectRegistry::Landing> ProjectRegistry::land(const std::string& key, const std::string& path,
                                                              const Sources* announced) {
  std::int64_t size = 0;
  bool present = false;
  fs::path file;
  std::error_code missing;
  ks_sdk::transfer::FileMark mark;
  if (destination_) {
    const Place& place = place_of(path);
    file = place.file;
    missing = place.missing;
    mark = place.mark;
    if (!missing) {
      size = place.size;
      present = true;
    }
  }
  const std::string category(ks_sdk::to_text(ks_sdk::category_of_name(path)));
  const bool in_place = announced && !announced->row;
  auto write = statement(!announced ? LAND_ITEM : in_place ? LAND_ANNOUNCED_IN_PLACE : LAND_ANNOUNCED_ROW);
  const auto bind = [&] {
    int at = 1;
    if (announced)
      for (std::size_t i = 0; i < announced->values->size(); ++i)
        if (!in_place || (i != GROUP_AT && i != POSITION_AT)) write.bind(at++, (*announced->values)[i]);
    write.bind(at, std::string(word(ItemState::DONE))).bind(at + 1, path).bind(at + 2, size).bind(at + 3, category);
    write.bind(at + 4, now());
    if (in_place) {
      const auto& values = *announced->values;
      write.bind(at + 5, key).bind(at + 6, values[GROUP_AT]).bind(at + 7, values[POSITION_AT]);
    } else if (announced) {
      write.bind(at + 5, *announced->row);
    } else {
      write.bind(at + 5, key);
    }
  };
  if (in_place) {
    // A record that cannot land in place takes the looked-up road, which
    // refuses a value no column can hold where it would be written.
    try {
      bind();
    } catch (const UnstorableValue&) {
      return std::nullopt;
    }
    if (write.run() == 0) return std::nullopt;
  } else {
    bind();
    write.run();
  }
  if (destination_ && !present) warn_not_there(key, path, missing);
  return Landing{key, path, present, std::move(file), size, mark};
}

void ProjectRegistry::note_source_words(const std::string& key, const Json& record) {
  if (const Json* published = member(record, "published_at")) {
    auto update = statement("UPDATE item SET published_at = ? WHERE key = ?");
    update.bind(1, *published).bind(2, key);
    update.run();
  }
  store_meta(key, record);
}

std::int64_t ProjectRegistry::latest_landed() {
  auto read = statement(LATEST_LANDED);
  read.bind(1, plugin_id_);
  read.step();
  return read->getColumn(0).getInt64();
}

// ---- groups --------------------------------------------------------------------------------------

void ProjectRegistry::upsert_group(const Json& record) {
  const std::string id = pytext::strip(text_or_empty(record, "id"));
  if (id.empty()) {
    warn("ignoring a group with no id");
    return;
  }
  Json parent = nullptr;
  if (const Json* given = member(record, "parent")) parent = *given;
  if (!parent.is_null() && would_cycle(id, text(parent))) {
    warn(fmt::format("ignoring group {}: parent {} would make a cycle", pytext::repr(id), pytext::repr(parent)));
    parent = nullptr;
  }
  const Json* name = member(record, "name");
  auto write = statement(
      "INSERT INTO item_group (id, parent_id, name, plugin_id) VALUES (?,?,?,?) ON CONFLICT(id) DO UPDATE SET "
      "name = excluded.name, parent_id = excluded.parent_id");
  write.bind(1, id).bind(2, parent).bind(3, name ? text(*name) : id).bind(4, plugin_id_);
  write.run();
}

bool ProjectRegistry::would_cycle(const std::string& id, const std::string& parent) {
  std::unordered_set<std::string> seen{id};
  std::optional<std::string> current = parent;
  while (current) {
    if (!seen.insert(*current).second) return true;
    auto read = statement("SELECT parent_id FROM item_group WHERE id = ?");
    read.bind(1, *current);
    current = read.step() ? column_text(*read, 0) : std::nullopt;
  }
  return false;
}


// ---- resolutions ------------------------------------------------------------------------------------

void ProjectRegistry::apply_resolution(const Json& record) {
  const std::string key = pytext::strip(text_or_empty(record, "key"));
  if (key.empty()) {
    warn("ignoring a resolution with no key");
    return;
  }
  const std::string result = text_or_empty(record, "result");
  const Json* reason = member(record, "reason_key");
  const Json* given = member(record, "params");
  const Json params = given && truthy(*given) ? *given : Json::object();
  if (result == "failed") {
    std::string error_key = reason && !reason->is_null() ? text(*reason) : "";
    if (error_key.empty()) error_key = "download.failed";
    mark_failed(key, error_key, params);
  } else if (result == "filtered") {
    mark_filtered(key, reason && !reason->is_null() ? std::optional<std::string>(text(*reason)) : std::nullopt);
  } else if (result == "cancelled") {
    mark_cancelled(key);
  } else {
    warn(fmt::format("ignoring a resolution of unknown result {} for {}", pytext::repr(result), pytext::repr(key)));
  }
}

}  // namespace ks_core::run
