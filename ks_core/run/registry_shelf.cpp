// The item metadata shelf: the fields a record's "meta" carries, kept in the
// source's order up to a count and a byte budget, and read back.

#include <sqlite3.h>

#include "ks_core/run/registry.hpp"
#include "ks_core/run/registry_internal.hpp"
#include "ks_sdk/pytext.hpp"

namespace ks_core::run {

namespace pytext = ks_sdk::pytext;
using detail::member;

namespace {

const auto& log() { return detail::registry_log(); }

const std::string STORE_META =
    "INSERT INTO item_meta (key, fields, dropped) VALUES (?,?,?) ON CONFLICT(key) DO UPDATE SET "
    "fields = excluded.fields, dropped = excluded.dropped";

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

}  // namespace ks_core::run
