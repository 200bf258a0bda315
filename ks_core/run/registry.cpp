#include "ks_core/run/registry.hpp"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "ks_core/cleanup/cleanup.hpp"
#include "ks_core/isotime.hpp"
#include "ks_core/logs.hpp"
#include "ks_core/storage/fold.hpp"
#include "ks_core/storage/secretbox.hpp"
#include "ks_sdk/context.hpp"
#include "ks_sdk/paths.hpp"
#include "ks_sdk/pytext.hpp"
#include "ks_sdk/transfer/naming.hpp"

namespace ks_core::run {

namespace fs = std::filesystem;
namespace pytext = ks_sdk::pytext;
using storage::project_db::word;
using ks_sdk::truthy;

namespace {

// The names an announcement carries, best first.
struct Names {
  std::optional<std::string> path;
  std::optional<std::string> relative;
  std::optional<std::string> name_hint;
  const std::optional<std::string>& best() const { return path ? path : relative ? relative : name_hint; }
};

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logs::logger(REGISTRY_LOGGER);
  return logger;
}

// ---- statements ---------------------------------------------------------------

const std::string INSERT_ITEM =
    "INSERT INTO item (key, plugin_id, state, created_at, updated_at, url, transport, name_hint, size_hint, "
    "mime_hint, group_id, position, source_ref, source_page, description, published_at, outside, path, category, "
    "part_path, seq) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?, (SELECT COALESCE(MAX(seq), 0) + 1 FROM item))";
const std::string UPDATE_ITEM =
    "UPDATE item SET url = ?, transport = ?, name_hint = ?, size_hint = ?, mime_hint = ?, group_id = ?, "
    "position = ?, source_ref = ?, source_page = ?, description = ?, published_at = ?, outside = ?, category = ?, "
    "updated_at = ? WHERE key = ?";
const std::string LAND_ITEM =
    "UPDATE item SET state = ?, path = ?, size = ?, category = ?, part_path = NULL, updated_at = ?, "
    "landed_seq = COALESCE(landed_seq, (SELECT COALESCE(MAX(landed_seq), 0) + 1 FROM item)) WHERE key = ?";
// An announced item landing: its source columns and its landing in one write.
const std::string LAND_ANNOUNCED_ITEM =
    "UPDATE item SET url = ?, transport = ?, name_hint = ?, size_hint = ?, mime_hint = ?, group_id = ?, "
    "position = ?, source_ref = ?, source_page = ?, description = ?, published_at = ?, outside = ?, state = ?, "
    "path = ?, size = ?, category = ?, part_path = NULL, updated_at = ?, "
    "landed_seq = COALESCE(landed_seq, (SELECT COALESCE(MAX(landed_seq), 0) + 1 FROM item)) WHERE key = ?";
const std::string STORE_META =
    "INSERT INTO item_meta (key, fields, dropped) VALUES (?,?,?) ON CONFLICT(key) DO UPDATE SET "
    "fields = excluded.fields, dropped = excluded.dropped";
const std::string MARK_THUMB_MADE =
    "UPDATE item SET thumb_at = updated_at, thumb_failed_at = NULL WHERE key = ? AND plugin_id = ?";
const std::string MARK_THUMB_FAILED =
    "UPDATE item SET thumb_failed_at = updated_at, thumb_at = NULL WHERE key = ? AND plugin_id = ?";
const std::string MEASURE_ITEM = "UPDATE item SET width = ?, height = ?, duration = ? WHERE key = ? AND plugin_id = ?";
const std::string RECATEGORISE_ITEM = "UPDATE item SET category = ? WHERE key = ? AND plugin_id = ?";
// Walks the landing index from its end, so that it reads one row, not
// every row of the plugin (MAX with a condition on another column would);
// "+plugin_id" keeps the planner off the plugin's own index.
const std::string LATEST_LANDED =
    "SELECT COALESCE((SELECT landed_seq FROM item WHERE +plugin_id = ? AND landed_seq IS NOT NULL "
    "ORDER BY landed_seq DESC LIMIT 1), 0)";

// Key lists travel as one JSON array, so no list is too long to bind.
const std::string IN_LIST = " IN (SELECT value FROM json_each(?))";

// The twelve source columns an announcement carries, in statement order.
constexpr std::array<const char*, 12> ITEM_FIELDS = {"url",         "transport",   "name_hint",   "size_hint",
                                                     "mime_hint",   "group_id",    "position",    "source_ref",
                                                     "source_page", "description", "published_at", "outside"};

// The first of path, name hint and key that is neither null nor empty. A
// CASE, not COALESCE over NULLIF: NULLIF is a function call that copies the
// text on every row, and a search reads this for every row.
const std::string NAME_WITHOUT_PATH = "(CASE WHEN name_hint <> '' THEN name_hint ELSE key END)";
const std::string SHOWN_NAME = "(CASE WHEN path <> '' THEN path ELSE " + NAME_WITHOUT_PATH + " END)";
const std::string SHOWN_BASENAME =
    "replace(" + SHOWN_NAME + ", rtrim(" + SHOWN_NAME + ", replace(" + SHOWN_NAME + ", '/', '')), '')";

const std::map<std::string, std::string, std::less<>>& ORDER_COLUMNS() {
  static const std::map<std::string, std::string, std::less<>> columns = {
      {"arrival", "seq"},
      {"name", SHOWN_BASENAME + " COLLATE NOCASE"},
      {"size", "size"},
      {"created", "created_at"},
      {"state", "state"},
      {"published", "published_at"},
      {"resolution", "width * height"},
      {"duration", "duration"},
  };
  return columns;
}
const std::set<std::string, std::less<>> NULLS_LAST = {"resolution", "duration", "size", "published"};

const std::string LISTED_COLUMNS =
    "key, seq, landed_seq, state, path, size, name_hint, size_hint, mime_hint, url, source_page, description, "
    "group_id, position, seen_at, favorite, created_at, updated_at, category, width, height, duration, "
    "published_at";

// ---- values ------------------------------------------------------------------------

// Python's str() of a value as the registry reads record fields.
std::string text(const Json& value) { return ks_sdk::text_of(value); }

// A field's text, absent and null reading as empty.
std::string text_or_empty(const Json& record, const char* field) {
  const auto found = record.find(field);
  if (found == record.end() || found->is_null()) return {};
  return text(*found);
}

const Json* member(const Json& record, const char* field) {
  const auto found = record.find(field);
  return found == record.end() ? nullptr : &*found;
}

// A non-empty text field (after conversion to text), else none.
std::optional<std::string> non_empty(const Json& record, const char* field) {
  const Json* value = member(record, field);
  if (!value || value->is_null()) return std::nullopt;
  std::string out = text(*value);
  if (out.empty()) return std::nullopt;
  return out;
}

std::string json_keys(const std::vector<std::string>& keys) {
  Json list = Json::array();
  for (const auto& key : keys) list.push_back(key);
  // Keys that are not UTF-8 still bind: their bytes go through untouched.
  return list.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::string> column_text(SQLite::Statement& row, int index) {
  const SQLite::Column column = row.getColumn(index);
  if (column.isNull()) return std::nullopt;
  return column.getString();
}

Json column_json(SQLite::Statement& row, int index) {
  const SQLite::Column column = row.getColumn(index);
  switch (column.getType()) {
    case SQLITE_NULL: return nullptr;
    case SQLITE_INTEGER: return column.getInt64();
    case SQLITE_FLOAT: return column.getDouble();
    default: return column.getString();
  }
}

std::int64_t clamp_limit(std::int64_t limit) { return std::clamp<std::int64_t>(limit, 1, PAGE_LIMIT); }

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

// The text after the last "/", or the whole text.
std::string last_segment(std::string_view value) {
  const auto slash = value.rfind('/');
  return std::string(slash == std::string_view::npos ? value : value.substr(slash + 1));
}

}  // namespace

namespace {

// Binding as Python's sqlite3 does: text, integers, reals and null as they
// are, a truth value as 1 or 0, and nothing else.
void bind_value(SQLite::Statement& statement, int index, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: statement.bind(index); return;
    case Json::value_t::boolean: statement.bind(index, value.get<bool>() ? 1 : 0); return;
    case Json::value_t::number_integer: statement.bind(index, value.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: {
      const auto number = value.get<std::uint64_t>();
      if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw UnstorableValue("an integer too large for the database: " + std::to_string(number));
      statement.bind(index, static_cast<std::int64_t>(number));
      return;
    }
    case Json::value_t::number_float: {
      const double number = value.get<double>();
      if (!std::isfinite(number)) throw UnstorableValue("a number that is not finite");
      statement.bind(index, number);
      return;
    }
    case Json::value_t::string: statement.bind(index, value.get_ref<const std::string&>()); return;
    default: throw UnstorableValue("a " + pytext::type_name(value) + " cannot be stored in a plain column");
  }
}

}  // namespace

// A cached statement in use: reset when the use ends, so no read holds a
// snapshot open past its answer.
class ProjectRegistry::Use {
 public:
  explicit Use(SQLite::Statement& statement) : statement_(&statement) {}
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  ~Use() {
    statement_->tryReset();
    try {
      statement_->clearBindings();
    } catch (...) {
    }
  }
  SQLite::Statement* operator->() { return statement_; }
  SQLite::Statement& operator*() { return *statement_; }

  Use& bind(int index, const Json& value) {
    bind_value(*statement_, index, value);
    return *this;
  }
  Use& bind(int index, const std::string& value) {
    statement_->bind(index, value);
    return *this;
  }
  Use& bind(int index, const char* value) {
    statement_->bind(index, value);
    return *this;
  }
  Use& bind(int index, std::int64_t value) {
    statement_->bind(index, value);
    return *this;
  }
  Use& bind(int index, const std::optional<std::string>& value) {
    if (value) statement_->bind(index, *value);
    else statement_->bind(index);
    return *this;
  }
  Use& bind_null(int index) {
    statement_->bind(index);
    return *this;
  }
  // Runs a statement without rows; the rows it changed.
  std::int64_t run() { return statement_->exec(); }
  bool step() { return statement_->executeStep(); }

 private:
  SQLite::Statement* statement_;
};

// ---- free helpers --------------------------------------------------------------------

ItemNotFound::ItemNotFound(std::string key) : std::runtime_error("no item " + pytext::repr(key)), key_(std::move(key)) {}

std::string registry_now() { return isotime::now_utc_millis(); }

Json Counts::to_dict() const {
  Json out = Json::object();
  out["total"] = total;
  out["done"] = done;
  out["failed"] = failed;
  out["filtered"] = filtered;
  out["pending"] = pending;
  out["active"] = active;
  out["cancelled"] = cancelled;
  out["failed_outside"] = failed_outside;
  return out;
}

namespace {

// The stored document of a shelf, written as it is measured: each field's
// name and value are written once, and the pieces joined as the writer
// joins an object's members. `kept`, when given, receives the fields too.
struct Shelf {
  std::string document = "{";
  std::int64_t fields = 0;
  std::int64_t dropped = 0;
};

Shelf shelf_of(const Json& meta, Json* kept) {
  Shelf shelf;
  if (!meta.is_object()) return shelf;
  std::int64_t used = 2;
  std::string piece;
  for (const auto& [name, value] : meta.items()) {
    try {
      piece = ks_sdk::write_json_python(Json(name), false);
      piece += ": ";
      piece += ks_sdk::write_json_python(value, false);
    } catch (const std::exception&) {
      ++shelf.dropped;
      continue;
    }
    // {"name": value}: the piece and its ", " (or the braces, for the first).
    const auto cost = static_cast<std::int64_t>(piece.size()) + 2;
    if (shelf.fields >= META_FIELD_LIMIT || used + cost > META_BYTE_LIMIT) {
      ++shelf.dropped;
      continue;
    }
    if (shelf.fields++ > 0) shelf.document += ", ";
    shelf.document += piece;
    if (kept) (*kept)[name] = value;
    used += cost;
  }
  shelf.document += '}';
  return shelf;
}

}  // namespace

std::pair<Json, std::int64_t> capped(const Json& meta) {
  Json kept = Json::object();
  const Shelf shelf = shelf_of(meta, &kept);
  return {kept, shelf.dropped};
}

std::vector<std::string> categories_of(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  std::size_t start = 0;
  while (start <= text->size()) {
    std::size_t end = text->find(',', start);
    if (end == std::string::npos) end = text->size();
    std::string part = pytext::strip(std::string_view(*text).substr(start, end - start));
    if (!part.empty()) out.push_back(std::move(part));
    start = end + 1;
  }
  return out;
}

std::string name_from_row(const std::optional<std::string>& path, const std::optional<std::string>& name_hint,
                          const std::optional<std::string>& url, const std::string& key) {
  for (const auto* candidate : {&path, &name_hint})
    if (*candidate && !(*candidate)->empty()) return last_segment(**candidate);
  std::string address = url && !url->empty() ? *url : key;
  if (const auto question = address.find('?'); question != std::string::npos) address.resize(question);
  std::string name = last_segment(address);
  return name.empty() ? key : name;
}

// ---- the registry ----------------------------------------------------------------------

ProjectRegistry::ProjectRegistry(storage::Connection& db, std::string plugin_id,
                                 std::optional<fs::path> destination, RegistryClock clock,
                                 const storage::SecretBox* box)
    : db_(&db),
      plugin_id_(std::move(plugin_id)),
      destination_(std::move(destination)),
      clock_(std::move(clock)),
      box_(box) {
  if (!clock_) clock_ = &registry_now;
}

ProjectRegistry::~ProjectRegistry() = default;

ProjectRegistry::Use ProjectRegistry::statement(const std::string& sql) {
  auto found = statements_.find(sql);
  if (found == statements_.end())
    found = statements_.emplace(sql, std::make_unique<SQLite::Statement>(db_->db(), sql)).first;
  return Use(*found->second);
}

std::string ProjectRegistry::now() { return clock_(); }

const fs::path& ProjectRegistry::resolved_destination() {
  if (!resolved_destination_) resolved_destination_ = ks_sdk::paths::resolve_lenient(*destination_);
  return *resolved_destination_;
}

fs::path ProjectRegistry::below_destination(const fs::path& relative) {
  if (below_ != nullptr) {
    if (relative.empty() || relative.native() != last_below_.first.native())
      last_below_ = {relative, below_->resolve(relative)};
    return last_below_.second;
  }
  return ks_sdk::paths::resolve_lenient_below(resolved_destination(), relative);
}

// The folders of the paths one batch names are resolved once for the batch.
class BatchPaths {
 public:
  explicit BatchPaths(ProjectRegistry& registry) : registry_(registry) {
    if (registry.destination_ && registry.below_ == nullptr) {
      resolver_.emplace(registry.resolved_destination());
      registry.below_ = &*resolver_;
    }
  }
  ~BatchPaths() {
    if (resolver_) {
      registry_.below_ = nullptr;
      registry_.last_below_ = {};
    }
  }
  BatchPaths(const BatchPaths&) = delete;
  BatchPaths& operator=(const BatchPaths&) = delete;

 private:
  ProjectRegistry& registry_;
  std::optional<ks_sdk::paths::BelowResolver> resolver_;
};

bool ProjectRegistry::contained(const std::string& relative, std::string* why) {
  try {
    ks_sdk::paths::ensure_relative(relative, "path");
    if (destination_) {
      const fs::path& root = resolved_destination();
      const fs::path target = below_destination(relative);
      if (target == root || !ks_sdk::paths::is_within(root, target))
        throw ks_sdk::paths::PathEscapeError("it leaves the destination (" + target.string() + ")");
    }
    return true;
  } catch (const ks_sdk::paths::PathEscapeError& e) {
    if (why) *why = e.what();
    return false;
  }
}

std::optional<std::string> ProjectRegistry::safe_path(const Json& record, const char* field, const std::string& key) {
  auto value = non_empty(record, field);
  if (!value) return std::nullopt;
  std::string why;
  if (contained(*value, &why)) return value;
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
void ProjectRegistry::walk_frames(const std::vector<Json>& records, const std::vector<std::size_t>& ends,
                                  const FrameEnd& at_end, Applied& applied, Land land) {
  std::size_t begin = 0;
  for (const std::size_t end : ends) {
    applied.frames.emplace_back();
    for (std::size_t i = begin; i < end; ++i) land(records[i]);
    if (at_end) at_end(applied.frames.back());
    begin = end;
  }
}

Applied ProjectRegistry::apply(const std::vector<Json>& records, const std::vector<std::size_t>& ends,
                               const FrameEnd& at_end) {
  if (ends.empty() || ends.back() != records.size() || !std::is_sorted(ends.begin(), ends.end()))
    throw std::logic_error("the frames of a batch must end in order, the last with its records");
  const BatchPaths paths(*this);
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
      walk_frames(records, ends, at_end, applied, [&](const Json& record) { apply_record(record, applied); });
    } catch (...) {
      failure = std::current_exception();
    }
    held_warnings_ = nullptr;
    if (!failure) {
      if (!applied.landed.empty()) applied.watermark = latest_landed();
      batch.commit();
      for (const auto& line : held) log()->warn("{}", line);
      return applied;
    }
    if (!records_own(failure)) {
      for (const auto& line : held) log()->warn("{}", line);
      std::rethrow_exception(failure);  // the transaction's destructor rolls back
    }
  }
  return apply_one_by_one(records, ends, at_end);
}

Applied ProjectRegistry::apply_one_by_one(const std::vector<Json>& records, const std::vector<std::size_t>& ends,
                                          const FrameEnd& at_end) {
  Applied applied;
  storage::Transaction batch(*db_);
  walk_frames(records, ends, at_end, applied, [&](const Json& record) {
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
  batch.commit();
  return applied;
}

void ProjectRegistry::warn(const std::string& line) {
  if (held_warnings_) held_warnings_->push_back(line);
  else log()->warn("{}", line);
}

void ProjectRegistry::apply_record(const Json& record, Applied& applied) {
  if (!record.is_object()) throw std::invalid_argument("a record must be an object, not a " + pytext::type_name(record));
  const Json* kind = member(record, "kind");
  const std::string_view name = kind && kind->is_string() ? std::string_view(kind->get_ref<const std::string&>()) : "";
  if (name == "item") {
    if (auto landing = upsert_item(record); landing && landing->present) {
      applied.landed.emplace_back(landing->key, landing->path);
      applied.found.emplace_back(std::move(landing->file), landing->size);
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
    warn(fmt::format("ignoring a record of unknown kind {}", pytext::repr(kind ? *kind : Json(nullptr))));
  }
}

std::optional<ProjectRegistry::Landing> ProjectRegistry::upsert_item(const Json& record) {
  const std::string key = pytext::strip(text_or_empty(record, "key"));
  if (key.empty()) {
    warn("ignoring an item with no key");
    return std::nullopt;
  }
  // Paths a plugin names are kept only when they stay inside the destination.
  const Names names{safe_path(record, "path", key), safe_path(record, "relative_path", key),
                    non_empty(record, "name_hint")};
  const std::string stamp = now();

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
  Json& parent = values[5];
  if (parent.is_string() || parent.is_number() || parent.is_boolean()) {
    auto exists = statement("SELECT 1 FROM item_group WHERE id = ?");
    exists.bind(1, parent);
    if (!exists.step()) {
      warn(fmt::format("item {} names the group {}, which the project does not hold: stored without a group",
                       pytext::repr(key), pytext::repr(parent)));
      parent = nullptr;
    }
  }

  const ItemState arriving = names.path ? ItemState::DONE : ItemState::ACTIVE;

  std::optional<std::string> state;
  std::optional<std::string> category_before;
  bool exists = false;
  {
    auto lookup = statement("SELECT key, state, category FROM item WHERE key = ?");
    lookup.bind(1, key);
    if (lookup.step()) {
      exists = true;
      state = column_text(*lookup, 1);
      category_before = column_text(*lookup, 2);
    }
  }

  // The best name the record carries decides its category; an announcement
  // that knows less never overwrites what an earlier one worked out.
  std::string category(ks_sdk::to_text(names.best() ? ks_sdk::category_of_name(*names.best())
                                                    : ks_sdk::category_of_address(key)));
  if (exists && category == "other" && category_before && !category_before->empty()) category = *category_before;

  if (!exists) {
    auto insert = statement(INSERT_ITEM);
    insert.bind(1, key).bind(2, plugin_id_).bind(3, std::string(word(arriving))).bind(4, stamp).bind(5, stamp);
    for (std::size_t i = 0; i < values.size(); ++i) insert.bind(static_cast<int>(6 + i), values[i]);
    insert.bind(18, names.path).bind(19, category);
    if (names.relative && !names.path) insert.bind(20, *names.relative + ks_sdk::transfer::PART_SUFFIX);
    else insert.bind_null(20);
    insert.run();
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
      return land(key, *names.path, &values);
    }
    auto update = statement(UPDATE_ITEM);
    for (std::size_t i = 0; i < values.size(); ++i) update.bind(static_cast<int>(1 + i), values[i]);
    update.bind(13, category).bind(14, stamp).bind(15, key);
    update.run();
  }
  store_meta(key, record);
  if (exists && names.relative && !names.path) {
    auto remember = statement("UPDATE item SET part_path = ? WHERE key = ? AND part_path IS NULL");
    remember.bind(1, *names.relative + ks_sdk::transfer::PART_SUFFIX).bind(2, key);
    remember.run();
  }
  if (arriving == ItemState::DONE) return land(key, *names.path);
  return std::nullopt;
}

ProjectRegistry::Landing ProjectRegistry::land(const std::string& key, const std::string& path,
                                               const std::array<Json, 12>* sources) {
  std::int64_t size = 0;
  bool present = false;
  fs::path file;
  if (destination_) {
    std::error_code error;
    file = below_destination(path);
    const auto bytes = fs::file_size(file, error);
    if (!error) {
      size = static_cast<std::int64_t>(bytes);
      present = true;
    } else {
      warn(fmt::format("item {} landed as {}, but no such file is in the destination: {}", pytext::repr(key),
                       pytext::repr(path), error.message()));
    }
  }
  const std::string category(ks_sdk::to_text(ks_sdk::category_of_name(path)));
  auto write = statement(sources ? LAND_ANNOUNCED_ITEM : LAND_ITEM);
  int at = 1;
  if (sources)
    for (const Json& value : *sources) write.bind(at++, value);
  write.bind(at, std::string(word(ItemState::DONE))).bind(at + 1, path).bind(at + 2, size).bind(at + 3, category);
  write.bind(at + 4, now()).bind(at + 5, key);
  write.run();
  return Landing{key, path, present, std::move(file), size};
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

// ---- metadata shelf ------------------------------------------------------------------------

void ProjectRegistry::store_meta(const std::string& key, const Json& record) {
  const Json* meta = member(record, "meta");
  if (!meta || !meta->is_object() || meta->empty()) return;
  const Shelf shelf = shelf_of(*meta, nullptr);
  if (shelf.fields == 0) return;
  auto write = statement(STORE_META);
  write.bind(1, key).bind(2, shelf.document).bind(3, shelf.dropped);
  write.run();
}

std::optional<MetaShelf> ProjectRegistry::meta_of(const std::string& key) {
  auto read = statement(
      "SELECT fields, dropped FROM item_meta WHERE key = ? AND EXISTS (SELECT 1 FROM item WHERE item.key = "
      "item_meta.key AND plugin_id = ?)");
  read.bind(1, key).bind(2, plugin_id_);
  if (!read.step()) return std::nullopt;
  const SQLite::Column fields = read->getColumn(0);
  Json parsed;
  try {
    if (fields.getType() != SQLITE_TEXT) throw std::runtime_error("the column holds no text");
    parsed = ks_sdk::read_json(fields.getString());
  } catch (const std::exception& e) {
    log()->warn("stored metadata for {} is not readable ({})", pytext::repr(key), e.what());
    return std::nullopt;
  }
  if (!parsed.is_object()) return std::nullopt;
  return MetaShelf{std::move(parsed), read->getColumn(1).getInt64()};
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

// ---- item states ------------------------------------------------------------------------------------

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

void ProjectRegistry::set_state(const std::string& key, ItemState state) {
  auto update = statement("UPDATE item SET state = ?, updated_at = ? WHERE key = ?");
  update.bind(1, std::string(word(state))).bind(2, now()).bind(3, key);
  update.run();
}

Json ProjectRegistry::about(const std::string& key) {
  Json words = Json::object();
  auto read = statement("SELECT path, name_hint, url FROM item WHERE key = ?");
  read.bind(1, key);
  words["key"] = key;
  if (!read.step()) {
    words["name"] = key;
    words["url"] = "";
    return words;
  }
  const auto path = column_text(*read, 0);
  const auto hint = column_text(*read, 1);
  const auto url = column_text(*read, 2);
  words["name"] = name_from_row(path, hint, url, key);
  words["url"] = url.value_or("");
  return words;
}

void ProjectRegistry::mark_failed(const std::string& key, const std::string& error_key,
                                  const std::optional<Json>& params) {
  if (params && !params->is_null() && !params->is_object() && truthy(*params))
    throw std::invalid_argument("the parameters of a failure must be an object, not a " + pytext::type_name(*params));
  Json words = about(key);
  if (params && params->is_object())
    for (const auto& [name, value] : params->items()) words[name] = value;
  if (heard_before(key, ItemState::FAILED, error_key, words, "error")) return;
  set_state(key, ItemState::FAILED);
  journal(error_key, words, std::string("error"));
}

void ProjectRegistry::mark_filtered(const std::string& key, const std::optional<std::string>& reason_key) {
  if (!reason_key || reason_key->empty()) {
    set_state(key, ItemState::FILTERED);
    return;
  }
  const Json words = about(key);
  if (heard_before(key, ItemState::FILTERED, *reason_key, words, "filter")) return;
  set_state(key, ItemState::FILTERED);
  journal(*reason_key, words, std::string("filter"));
}

bool ProjectRegistry::heard_before(const std::string& key, ItemState state, const std::string& line_key,
                                   const Json& words, const char* category) {
  // Delivery is at least once: a resolution whose item is already so
  // resolved, with the very line it asks for written since, was heard
  // before, and neither moves the row nor writes the line again. The lines
  // since the row's last move are found through the journal's time index.
  std::string since;
  {
    auto read = statement("SELECT state, updated_at FROM item WHERE key = ?");
    read.bind(1, key);
    if (!read.step() || column_text(*read, 0) != word(state)) return false;
    since = column_text(*read, 1).value_or("");
  }
  auto line = statement(
      "SELECT 1 FROM journal WHERE at >= ? AND key = ? AND category = ? AND params = ? LIMIT 1");
  line.bind(1, since).bind(2, line_key).bind(3, category).bind(4, ks_sdk::write_json(words));
  return line.step();
}

void ProjectRegistry::mark_cancelled(const std::string& key) { set_state(key, ItemState::CANCELLED); }

void ProjectRegistry::mark_done(const std::string& key, const std::string& path, std::int64_t size) {
  const std::string category(ks_sdk::to_text(ks_sdk::category_of_name(path)));
  auto write = statement(LAND_ITEM);
  write.bind(1, std::string(word(ItemState::DONE))).bind(2, path).bind(3, size).bind(4, category).bind(5, now());
  write.bind(6, key);
  write.run();
}

std::int64_t ProjectRegistry::release_in_flight() {
  auto update = statement("UPDATE item SET state = ? WHERE plugin_id = ? AND state = ?");
  update.bind(1, std::string(word(ItemState::PENDING))).bind(2, plugin_id_).bind(3, std::string(word(ItemState::ACTIVE)));
  return std::max<std::int64_t>(0, update.run());
}

std::int64_t ProjectRegistry::give_up_on_unresolved() {
  auto update = statement("UPDATE item SET state = ?, updated_at = ? WHERE plugin_id = ? AND state IN (?, ?)");
  update.bind(1, std::string(word(ItemState::FAILED))).bind(2, now()).bind(3, plugin_id_);
  update.bind(4, std::string(word(ItemState::PENDING))).bind(5, std::string(word(ItemState::ACTIVE)));
  return std::max<std::int64_t>(0, update.run());
}

Json ProjectRegistry::cancel(const std::vector<std::string>& keys) {
  Json answers = Json::object();
  for (const auto& key : keys) {
    std::optional<std::string> state;
    bool known = false;
    {
      auto read = statement("SELECT state FROM item WHERE key = ?");
      read.bind(1, key);
      if (read.step()) {
        known = true;
        state = column_text(*read, 0);
      }
    }
    if (!known) {
      answers[key] = "unknown";
      continue;
    }
    const auto current = state ? storage::project_db::item_state_from(*state) : std::nullopt;
    if (current && storage::project_db::is_terminal(*current)) {
      answers[key] = "already_finished";
      continue;
    }
    mark_cancelled(key);
    answers[key] = "cancelled";
  }
  return answers;
}

// ---- journal ------------------------------------------------------------------------------------------

void ProjectRegistry::journal(const std::string& key, const std::optional<Json>& params,
                              const std::optional<std::string>& category) {
  const std::string text = params && truthy(*params) ? ks_sdk::write_json(*params) : "{}";
  auto write = statement("INSERT INTO journal (at, category, key, params) VALUES (?,?,?,?)");
  write.bind(1, now()).bind(2, category).bind(3, key).bind(4, text);
  write.run();
}

std::int64_t ProjectRegistry::trim_journal(std::int64_t limit) {
  auto trim = statement("DELETE FROM journal WHERE id NOT IN (SELECT id FROM journal ORDER BY id DESC LIMIT ?)");
  trim.bind(1, limit);
  return std::max<std::int64_t>(0, trim.run());
}

Json ProjectRegistry::entries(std::int64_t limit, const std::optional<std::string>& category) {
  std::string sql = "SELECT at, category, key, params FROM journal";
  if (category) sql += " WHERE category = ?";
  sql += " ORDER BY id DESC LIMIT ?";
  auto read = statement(sql);
  int index = 1;
  if (category) read.bind(index++, *category);
  read.bind(index, limit);
  Json out = Json::array();
  while (read.step()) {
    Json entry = Json::object();
    entry["at"] = read->getColumn(0).getString();
    entry["category"] = column_json(*read, 1);
    entry["key"] = read->getColumn(2).getString();
    entry["params"] = ks_sdk::read_json(read->getColumn(3).getString());
    out.push_back(std::move(entry));
  }
  return out;
}

// ---- worker pages ------------------------------------------------------------------------------------

Json ProjectRegistry::query(const ItemsQuery& ask) {
  std::string sql = "SELECT key, state, path, size FROM item WHERE plugin_id = ?";
  std::vector<Json> params{plugin_id_};
  if (ask.state) {
    sql += " AND state = ?";
    params.emplace_back(*ask.state);
  }
  if (ask.keys && !ask.keys->empty()) {
    sql += " AND key" + IN_LIST;
    params.emplace_back(json_keys(*ask.keys));
  }
  if (ask.paths && !ask.paths->empty()) {
    sql += " AND path" + IN_LIST;
    params.emplace_back(json_keys(*ask.paths));
  }
  if (ask.cursor && !ask.cursor->empty()) {
    sql += " AND key > ?";
    params.emplace_back(*ask.cursor);
  }
  sql += " ORDER BY key LIMIT ?";
  const std::int64_t limit = clamp_limit(ask.limit);
  params.emplace_back(limit);
  auto read = statement(sql);
  for (std::size_t i = 0; i < params.size(); ++i) read.bind(static_cast<int>(i + 1), params[i]);
  Json items = Json::array();
  while (read.step()) {
    Json row = Json::object();
    row["key"] = read->getColumn(0).getString();
    row["state"] = column_json(*read, 1);
    row["path"] = column_json(*read, 2);
    row["size"] = column_json(*read, 3);
    items.push_back(std::move(row));
  }
  Json cursor = static_cast<std::int64_t>(items.size()) == limit ? items.back()["key"] : Json(nullptr);
  Json out = Json::object();
  out["items"] = std::move(items);
  out["cursor"] = std::move(cursor);
  return out;
}

Json ProjectRegistry::skip_list(const std::optional<std::string>& cursor, std::int64_t limit) {
  std::string sql = "SELECT key FROM item WHERE plugin_id = ? AND state IN (?, ?)";
  if (cursor && !cursor->empty()) sql += " AND key > ?";
  sql += " ORDER BY key LIMIT ?";
  const std::int64_t page = clamp_limit(limit);
  auto read = statement(sql);
  int index = 1;
  read.bind(1, plugin_id_).bind(2, std::string(word(ItemState::DONE))).bind(3, std::string(word(ItemState::DISCARDED)));
  index = 4;
  if (cursor && !cursor->empty()) read.bind(index++, *cursor);
  read.bind(index, page);
  Json keys = Json::array();
  while (read.step()) keys.push_back(read->getColumn(0).getString());
  Json out = Json::object();
  const bool full = static_cast<std::int64_t>(keys.size()) == page;
  Json last = full ? keys.back() : Json(nullptr);
  out["keys"] = std::move(keys);
  out["cursor"] = std::move(last);
  return out;
}

// ---- listing ---------------------------------------------------------------------------------------------

namespace {

// A search text's words: split at white space, empty ones dropped.
std::vector<std::string> search_words(const std::optional<std::string>& search) {
  std::vector<std::string> words;
  if (!search) return words;
  std::u32string current;
  auto flush = [&] {
    if (!current.empty()) words.push_back(pytext::to_utf8(current));
    current.clear();
  };
  for (char32_t c : pytext::to_utf32(*search)) {
    if (pytext::is_space(c)) flush();
    else current.push_back(c);
  }
  flush();
  return words;
}

Json listed_row(SQLite::Statement& read) {
  Json row = Json::object();
  const int columns = read.getColumnCount();
  for (int i = 0; i < columns; ++i) {
    const std::string name = read.getColumnName(i);
    row[name] = name == "favorite" ? Json(read.getColumn(i).getInt64() != 0) : column_json(read, i);
  }
  return row;
}

}  // namespace

std::pair<std::string, std::vector<Json>> ProjectRegistry::selection(const ListingQuery& ask, bool with_since) {
  std::string sql = "WHERE plugin_id = ? AND state = ?";
  std::vector<Json> params{plugin_id_, ask.state ? *ask.state : std::string(word(ItemState::DONE))};
  if (ask.unseen) sql += " AND seen_at IS NULL";
  if (ask.favorite) sql += " AND favorite = 1";
  if (const auto names = categories_of(ask.category); !names.empty()) {
    sql += " AND category" + IN_LIST;
    params.emplace_back(json_keys(names));
  }
  if (const auto words = search_words(ask.search); !words.empty()) {
    // Every word somewhere in the folded shown name, the name folded once.
    // Most rows that are listed have a path, and the path index holds it:
    // reading the index alone, a tenth of the table, finds those rows, and
    // only the few it finds are looked up. Rows without a path are found
    // through the same index's empty end and read for their other names.
    auto contains = [&](const std::string& text) {
      std::string call = "ks_fold_contains(" + text;
      for (const auto& one : words) {
        call += ", ?";
        params.emplace_back(one);
      }
      return call + ")";
    };
    sql += " AND rowid IN (SELECT rowid FROM item INDEXED BY item_path WHERE path <> '' AND " + contains("path");
    sql += " UNION ALL SELECT rowid FROM item INDEXED BY item_path WHERE (path IS NULL OR path = '') AND " +
           contains(NAME_WITHOUT_PATH) + ")";
  }
  if (with_since && ask.since) {
    sql += " AND landed_seq > ?";
    params.emplace_back(*ask.since);
  }
  return {sql, params};
}

namespace {

std::string ordering(const std::string& order, bool descending, const std::optional<std::int64_t>& since) {
  if (since) return std::string(LANDED_COLUMN) + " ASC, seq ASC";
  const auto& columns = ORDER_COLUMNS();
  const auto found = columns.find(order);
  const std::string expression = found == columns.end() ? std::string(ARRIVAL_COLUMN) : found->second;
  const std::string direction = descending ? "DESC" : "ASC";
  const std::string nulls = NULLS_LAST.count(order) ? " NULLS LAST" : "";
  // Arrival order needs no tie-break of its own (and a repeated seq would
  // cost a sort even where an index already gives the order).
  if (expression == ARRIVAL_COLUMN) return expression + " " + direction;
  return expression + " " + direction + nulls + ", seq " + direction;
}

}  // namespace

Json ProjectRegistry::listing(const ListingQuery& ask) {
  auto [where, params] = selection(ask, true);
  const std::string order = ordering(ask.order, ask.descending, ask.since);
  const std::int64_t limit = clamp_limit(ask.limit);
  const std::int64_t offset = std::max<std::int64_t>(0, ask.offset);

  Json items = Json::array();
  std::int64_t matched = 0;
  if (!search_words(ask.search).empty()) {
    // A search looks at every row's name: one pass in order finds the page's
    // rows and counts the rest, and the page is read by row afterwards.
    std::vector<std::int64_t> rows;
    {
      auto pass = statement("SELECT rowid FROM item " + where + " ORDER BY " + order);
      int index = 1;
      for (const auto& value : params) pass.bind(index++, value);
      for (; pass.step(); ++matched)
        if (matched >= offset && matched - offset < limit) rows.push_back(pass->getColumn(0).getInt64());
    }
    for (const std::int64_t row : rows) {
      auto read = statement("SELECT " + LISTED_COLUMNS + " FROM item WHERE rowid = ?");
      read.bind(1, row);
      if (read.step()) items.push_back(listed_row(*read));
    }
  } else {
    // Without a search the order's index stops the page early, and the
    // count is read from the state index alone.
    {
      auto read = statement("SELECT " + LISTED_COLUMNS + " FROM item " + where + " ORDER BY " + order +
                            " LIMIT ? OFFSET ?");
      int index = 1;
      for (const auto& value : params) read.bind(index++, value);
      read.bind(index, limit).bind(index + 1, offset);
      while (read.step()) items.push_back(listed_row(*read));
    }
    auto count = statement("SELECT COUNT(*) FROM item " + where);
    int index = 1;
    for (const auto& value : params) count.bind(index++, value);
    count.step();
    matched = count->getColumn(0).getInt64();
  }
  Json out = Json::object();
  out["items"] = std::move(items);
  out["matched"] = matched;
  out["offset"] = offset;
  out["latest_seq"] = latest_landed();
  return out;
}

std::int64_t ProjectRegistry::locate(const std::string& key, const ListingQuery& ask) {
  auto [where, params] = selection(ask, false);
  const std::string order = ordering(ask.order, ask.descending, std::nullopt);
  auto read = statement("SELECT at FROM (SELECT key, ROW_NUMBER() OVER (ORDER BY " + order +
                        ") - 1 AS at FROM item " + where + ") WHERE key = ?");
  int index = 1;
  for (const auto& value : params) read.bind(index++, value);
  read.bind(index, key);
  if (!read.step()) throw ItemNotFound(key);
  return read->getColumn(0).getInt64();
}

std::int64_t ProjectRegistry::mark(const std::optional<std::vector<std::string>>& keys, bool everything,
                                   std::optional<bool> seen, std::optional<bool> favorite) {
  if (everything == keys.has_value()) throw std::invalid_argument("mark needs exactly one of keys or everything");
  if (!seen && !favorite) throw std::invalid_argument("mark needs at least one of seen or favorite");
  std::vector<std::string> assignments;
  std::vector<Json> params;
  if (seen) {
    assignments.emplace_back("seen_at = ?");
    params.emplace_back(*seen ? Json(now()) : Json(nullptr));
  }
  if (favorite) {
    assignments.emplace_back("favorite = ?");
    params.emplace_back(*favorite ? 1 : 0);
  }
  std::string sql = "UPDATE item SET ";
  for (std::size_t i = 0; i < assignments.size(); ++i) sql += (i ? ", " : "") + assignments[i];
  sql += " WHERE plugin_id = ?";
  params.emplace_back(plugin_id_);
  if (!everything) {
    if (keys->empty()) return 0;
    sql += " AND key" + IN_LIST;
    params.emplace_back(json_keys(*keys));
  }
  auto update = statement(sql);
  for (std::size_t i = 0; i < params.size(); ++i) update.bind(static_cast<int>(i + 1), params[i]);
  return update.run();
}

// ---- counts and holdings --------------------------------------------------------------------------------

Counts ProjectRegistry::counts() {
  std::map<std::string, std::int64_t, std::less<>> by_state;
  Counts out;
  {
    auto read = statement("SELECT state, COUNT(*) AS n FROM item WHERE plugin_id = ? GROUP BY state");
    read.bind(1, plugin_id_);
    while (read.step()) {
      const std::int64_t n = read->getColumn(1).getInt64();
      out.total += n;
      by_state[read->getColumn(0).getString()] += n;
    }
  }
  auto bucket = [&](ItemState state) {
    const auto found = by_state.find(word(state));
    return found == by_state.end() ? std::int64_t{0} : found->second;
  };
  out.done = bucket(ItemState::DONE);
  out.failed = bucket(ItemState::FAILED);
  out.filtered = bucket(ItemState::FILTERED);
  out.pending = bucket(ItemState::PENDING);
  out.active = bucket(ItemState::ACTIVE);
  out.cancelled = bucket(ItemState::CANCELLED);
  auto outside = statement("SELECT COUNT(*) AS n FROM item WHERE plugin_id = ? AND state = ? AND outside = 1");
  outside.bind(1, plugin_id_).bind(2, std::string(word(ItemState::FAILED)));
  if (outside.step()) out.failed_outside = outside->getColumn(0).getInt64();
  return out;
}

std::pair<std::int64_t, std::int64_t> ProjectRegistry::holdings() {
  auto read = statement(
      "SELECT COUNT(*) AS files, COALESCE(SUM(COALESCE(size, 0)), 0) AS bytes FROM item WHERE path IS NOT NULL");
  read.step();
  return {read->getColumn(0).getInt64(), read->getColumn(1).getInt64()};
}

std::int64_t ProjectRegistry::downloaded_count() {
  auto read = statement("SELECT COUNT(*) AS total FROM item WHERE path IS NOT NULL OR part_path IS NOT NULL");
  read.step();
  return read->getColumn(0).getInt64();
}

std::set<std::string> ProjectRegistry::downloaded_paths() {
  std::set<std::string> out;
  const BatchPaths paths(*this);
  auto read = statement("SELECT path, part_path FROM item WHERE path IS NOT NULL OR part_path IS NOT NULL");
  while (read.step()) {
    for (int i = 0; i < 2; ++i) {
      // Every recorded path, as stored: the removal decides which it may touch.
      if (auto value = column_text(*read, i); value && !value->empty()) out.insert(std::move(*value));
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ProjectRegistry::representatives(
    const std::vector<std::string>& extensions, std::int64_t limit) {
  std::set<std::string> normal;
  for (const auto& extension : extensions) {
    std::string lower = pytext::lower(extension);
    const auto first = lower.find_first_not_of('.');
    lower = first == std::string::npos ? "" : lower.substr(first);
    if (!lower.empty()) normal.insert(std::move(lower));
  }
  std::vector<std::pair<std::string, std::string>> out;
  if (normal.empty() || limit <= 0) return out;
  // A project without a single picture is read to its end: one comparison
  // per row, where a pattern per extension made the end of a large run wait.
  std::string marks;
  for (std::size_t i = 0; i < normal.size(); ++i) marks += i ? ", ?" : "?";
  auto read = statement("SELECT key, path FROM item WHERE path IS NOT NULL AND ks_has_extension(path, " + marks +
                        ") ORDER BY rowid LIMIT ?");
  int index = 1;
  for (const auto& extension : normal) read.bind(index++, extension);
  read.bind(index, limit);
  while (read.step()) out.emplace_back(read->getColumn(0).getString(), read->getColumn(1).getString());
  return out;
}

// ---- thumbnails -----------------------------------------------------------------------------------------

std::optional<ThumbState> ProjectRegistry::thumb_state(const std::string& key) {
  auto read = statement(
      "SELECT key, state, path, updated_at, thumb_at, thumb_failed_at FROM item WHERE key = ? AND plugin_id = ?");
  read.bind(1, key).bind(2, plugin_id_);
  if (!read.step()) return std::nullopt;
  return ThumbState{read->getColumn(0).getString(), read->getColumn(1).getString(), column_text(*read, 2),
                    read->getColumn(3).getString(), column_text(*read, 4), column_text(*read, 5)};
}

void ProjectRegistry::mark_thumb(const std::string& key, bool failed) {
  auto update = statement(failed ? MARK_THUMB_FAILED : MARK_THUMB_MADE);
  update.bind(1, key).bind(2, plugin_id_);
  update.run();
}

void ProjectRegistry::measure(const std::string& key, std::optional<std::int64_t> width,
                              std::optional<std::int64_t> height, std::optional<std::int64_t> duration) {
  auto update = statement(MEASURE_ITEM);
  int index = 1;
  for (const auto& value : {width, height, duration}) {
    if (value) update.bind(index++, *value);
    else update.bind_null(index++);
  }
  update.bind(4, key).bind(5, plugin_id_);
  update.run();
}

void ProjectRegistry::recategorise(const std::string& key, ks_sdk::FileCategory category) {
  auto update = statement(RECATEGORISE_ITEM);
  update.bind(1, std::string(ks_sdk::to_text(category))).bind(2, key).bind(3, plugin_id_);
  update.run();
}

std::optional<std::string> ProjectRegistry::path_of(const std::string& key) {
  auto read = statement("SELECT path FROM item WHERE key = ? AND plugin_id = ?");
  read.bind(1, key).bind(2, plugin_id_);
  if (!read.step()) return std::nullopt;
  return column_text(*read, 0);
}

// ---- disk agreement ------------------------------------------------------------------------------------

std::vector<std::string> ProjectRegistry::gone_partials(const fs::path& destination,
                                                        const std::vector<PartialRecord>& records) {
  std::vector<std::string> gone;
  const fs::path root = ks_sdk::paths::resolve_lenient(destination);
  for (const auto& record : records) {
    if (!record.part_path.ends_with(ks_sdk::transfer::PART_SUFFIX)) continue;
    // Nothing outside the destination is looked at; such a record is no
    // partial file this project can continue.
    const auto target = cleanup::inside(root, record.part_path);
    if (!target) {
      log()->warn("forgetting the recorded partial path {}: it leaves the destination",
                  pytext::repr(record.part_path));
      gone.push_back(record.key);
    } else if (!cleanup::is_there(*target)) {
      gone.push_back(record.key);
    }
  }
  return gone;
}

namespace {

// reconcile's steps, on its own connection. Each write is one statement, so
// each is atomic by itself and holds the file's write lock only for its own
// rows and sync.
std::int64_t release_some(storage::Connection& db, const std::string& plugin_id, std::int64_t limit) {
  auto& update = db.cached(
      "UPDATE item SET state = ? WHERE rowid IN (SELECT rowid FROM item WHERE plugin_id = ? AND state = ? LIMIT ?)");
  update.bind(1, std::string(word(ItemState::PENDING)));
  update.bind(2, plugin_id);
  update.bind(3, std::string(word(ItemState::ACTIVE)));
  update.bind(4, limit);
  const int changed = update.exec();
  update.reset();
  return std::max(0, changed);
}

std::vector<PartialRecord> partial_records(storage::Connection& db, std::int64_t after, std::int64_t limit) {
  std::vector<PartialRecord> out;
  auto& read = db.cached(
      "SELECT key, part_path, rowid FROM item WHERE part_path IS NOT NULL AND rowid > ? ORDER BY rowid LIMIT ?");
  read.bind(1, after);
  read.bind(2, limit);
  while (read.executeStep())
    out.push_back({read.getColumn(0).getString(), read.getColumn(1).getString(), read.getColumn(2).getInt64()});
  read.reset();
  return out;
}

std::int64_t forget_partials(storage::Connection& db, const std::vector<std::string>& keys) {
  if (keys.empty()) return 0;
  auto& update = db.cached("UPDATE item SET part_path = NULL, resume = NULL WHERE key" + IN_LIST);
  update.bind(1, json_keys(keys));
  const int changed = update.exec();
  update.reset();
  return std::max(0, changed);
}

// Where a chunk of partial files left off.
struct PartialsDone {
  std::int64_t forgotten = 0;
  std::int64_t last_row = 0;
  bool finished = false;
};

// The pool's turns, plain functions holding what they use in their own
// frames (the connection too, should the caller's frame go first). The
// caller awaits each turn before the next, so the connection is never used
// by two threads at once.
using Side = std::shared_ptr<storage::Connection>;

boost::asio::awaitable<Side> open_side(fs::path file) {
  co_return std::make_shared<storage::Connection>(storage::open_companion(file));
}

boost::asio::awaitable<std::int64_t> release_chunk(Side side, std::string plugin_id) {
  co_return release_some(*side, plugin_id, RECONCILE_CHUNK);
}

boost::asio::awaitable<PartialsDone> partials_chunk(Side side, fs::path destination, std::int64_t after) {
  PartialsDone done;
  const auto records = partial_records(*side, after, RECONCILE_CHUNK);
  done.finished = static_cast<std::int64_t>(records.size()) < RECONCILE_CHUNK;
  if (records.empty()) co_return done;
  done.last_row = records.back().row;
  done.forgotten = forget_partials(*side, ProjectRegistry::gone_partials(destination, records));
  co_return done;
}

boost::asio::awaitable<void> close_side(Side side) {
  side->close();
  co_return;
}

}  // namespace

boost::asio::awaitable<Json> ProjectRegistry::reconcile(fs::path destination, boost::asio::any_io_executor pool) {
  // Everything runs on the pool through a connection of its own: each write
  // ends in a sync, which on a busy disk takes up to a second, and the loop
  // must not wait for it. The loop's connection is not touched, so whatever
  // else runs on the loop meanwhile may use it; its writes and these meet
  // under the file's lock and busy time-out.
  auto opened = boost::asio::co_spawn(pool, open_side(db_->path()), boost::asio::use_awaitable);
  Side side = co_await std::move(opened);
  std::int64_t stranded = 0;
  for (;;) {
    auto released = boost::asio::co_spawn(pool, release_chunk(side, plugin_id_), boost::asio::use_awaitable);
    const std::int64_t moved = co_await std::move(released);
    stranded += moved;
    if (moved < RECONCILE_CHUNK) break;
  }
  std::int64_t forgotten = 0;
  std::int64_t after = 0;
  for (;;) {
    auto chunk = boost::asio::co_spawn(pool, partials_chunk(side, destination, after), boost::asio::use_awaitable);
    const PartialsDone done = co_await std::move(chunk);
    forgotten += done.forgotten;
    after = done.last_row;
    if (done.finished) break;
  }
  auto closed = boost::asio::co_spawn(pool, close_side(std::move(side)), boost::asio::use_awaitable);
  co_await std::move(closed);
  Json out = Json::object();
  out["stranded"] = stranded;
  out["forgotten"] = forgotten;
  co_return out;
}

std::vector<std::string> ProjectRegistry::paths_of(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  if (keys.empty()) return out;
  const BatchPaths paths(*this);
  auto read = statement("SELECT path FROM item WHERE plugin_id = ? AND path IS NOT NULL AND key" + IN_LIST);
  read.bind(1, plugin_id_).bind(2, json_keys(keys));
  while (read.step()) {
    // As stored: the removal decides which it may touch, and counts the rest as kept.
    if (std::string path = read->getColumn(0).getString(); !path.empty()) out.push_back(std::move(path));
  }
  return out;
}

std::int64_t ProjectRegistry::discard(const std::vector<std::string>& keys) {
  if (keys.empty()) return 0;
  auto update = statement(
      "UPDATE item SET state = ?, path = NULL, part_path = NULL, updated_at = ? WHERE plugin_id = ? AND key" +
      IN_LIST);
  update.bind(1, std::string(word(ItemState::DISCARDED))).bind(2, now()).bind(3, plugin_id_).bind(4, json_keys(keys));
  return std::max<std::int64_t>(0, update.run());
}

void ProjectRegistry::rename(const std::string& key, const std::string& path) {
  const std::string category(ks_sdk::to_text(ks_sdk::category_of_name(path)));
  auto update = statement("UPDATE item SET path = ?, category = ?, updated_at = ? WHERE plugin_id = ? AND key = ?");
  update.bind(1, path).bind(2, category).bind(3, now()).bind(4, plugin_id_).bind(5, key);
  update.run();
}

}  // namespace ks_core::run
