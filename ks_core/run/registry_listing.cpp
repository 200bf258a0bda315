// The pages read from the rows: a worker's "items.query" and skip list, and
// the interface's listing, with its filters, search, order and the place of
// one key in it.

#include <algorithm>
#include <map>
#include <set>

#include "ks_core/run/registry.hpp"
#include "ks_core/run/registry_internal.hpp"
#include "ks_core/storage/connection.hpp"
#include "ks_core/storage/fold.hpp"
#include "ks_sdk/pytext.hpp"

namespace ks_core::run {

namespace pytext = ks_sdk::pytext;
using detail::column_json;
using detail::in_list;
using storage::project_db::word;

namespace {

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

std::int64_t clamp_limit(std::int64_t limit) { return std::clamp<std::int64_t>(limit, 1, PAGE_LIMIT); }

}  // namespace

ItemNotFound::ItemNotFound(std::string key) : std::runtime_error("no item " + pytext::repr(key)), key_(std::move(key)) {}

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

// ---- worker pages ------------------------------------------------------------------------------------

Json ProjectRegistry::query(const ItemsQuery& ask) {
  std::string sql = "SELECT key, state, path, size FROM item WHERE plugin_id = ?";
  std::vector<Json> params{plugin_id_};
  if (ask.state) {
    sql += " AND state = ?";
    params.emplace_back(*ask.state);
  }
  if (ask.keys && !ask.keys->empty()) {
    sql += " AND key" + in_list(*ask.keys, params);
  }
  if (ask.paths && !ask.paths->empty()) {
    sql += " AND path" + in_list(*ask.paths, params);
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
    sql += " AND category" + in_list(names, params);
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

  // The page, its count and the latest landing are read from one state of
  // the file: a batch the run commits between two of the reads would be
  // counted and not listed.
  const storage::ReadSnapshot snapshot(*db_);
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

}  // namespace ks_core::run
