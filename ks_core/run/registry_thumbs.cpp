// Thumbnail bookkeeping: an item seen from its thumbnail's side, whether its
// thumbnail was made or refused for the row as it is now, the measures and
// category its file turned out to have.

#include "ks_core/run/registry.hpp"
#include "ks_core/run/registry_internal.hpp"

namespace ks_core::run {

using detail::column_text;

namespace {

// Both marks copy the row's own updated_at instead of reading a clock, so a mark equals updated_at
// only until that column next changes. Each statement also clears the other mark, so a row never
// keeps both after either runs.
const std::string MARK_THUMB_MADE =
    "UPDATE item SET thumb_at = updated_at, thumb_failed_at = NULL WHERE key = ? AND plugin_id = ?";
const std::string MARK_THUMB_FAILED =
    "UPDATE item SET thumb_failed_at = updated_at, thumb_at = NULL WHERE key = ? AND plugin_id = ?";
const std::string MEASURE_ITEM = "UPDATE item SET width = ?, height = ?, duration = ? WHERE key = ? AND plugin_id = ?";
const std::string RECATEGORISE_ITEM = "UPDATE item SET category = ? WHERE key = ? AND plugin_id = ?";

}  // namespace

// Another plugin's item gives nullopt just as an absent key does, since the query filters on
// plugin_id_ too.
std::optional<ThumbState> ProjectRegistry::thumb_state(const std::string& key) {
  auto read = statement(
      "SELECT key, state, path, updated_at, thumb_at, thumb_failed_at FROM item WHERE key = ? AND plugin_id = ?");
  read.bind(1, key).bind(2, plugin_id_);
  if (!read.step()) return std::nullopt;
  return ThumbState{read->getColumn(0).getString(), read->getColumn(1).getString(), column_text(*read, 2),
                    read->getColumn(3).getString(), column_text(*read, 4), column_text(*read, 5)};
}

bool ProjectRegistry::mark_thumb(const std::string& key, bool failed, const std::optional<std::string>& version) {
  // The extra condition can simply be appended because both statements end in their WHERE clause,
  // and its placeholder becomes the third. If version is "A" and the row's updated_at has moved on
  // to "B", no row matches and the result is false.
  auto update = statement((failed ? MARK_THUMB_FAILED : MARK_THUMB_MADE) + (version ? " AND updated_at = ?" : ""));
  update.bind(1, key).bind(2, plugin_id_);
  if (version) update.bind(3, *version);
  return update.run() > 0;
}

void ProjectRegistry::measure(const std::string& key, std::optional<std::int64_t> width,
                              std::optional<std::int64_t> height, std::optional<std::int64_t> duration) {
  auto update = statement(MEASURE_ITEM);
  int index = 1;
  // The list order must match the placeholders in MEASURE_ITEM. An absent value still uses up its
  // index and overwrites the stored one with NULL: 640, 480 and no duration bind 640, 480, NULL,
  // leaving 4 and 5 for the key and plugin.
  for (const auto& value : {width, height, duration}) {
    if (value) update.bind(index++, *value);
    else update.bind_null(index++);
  }
  update.bind(4, key).bind(5, plugin_id_);
  update.run();
}

// An unknown key changes nothing and is not reported to the caller.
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

}  // namespace ks_core::run
