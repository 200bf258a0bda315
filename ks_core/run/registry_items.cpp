// Item states and the person's marks: failed, filtered, cancelled and done,
// each failure or filter journalled once however often it is heard; what a
// run's start and end do to rows still in flight; a worker's cancellations;
// seen and favourite.

#include <algorithm>

#include "ks_core/run/registry.hpp"
#include "ks_core/run/registry_internal.hpp"
#include "ks_sdk/pytext.hpp"

namespace ks_core::run {

namespace pytext = ks_sdk::pytext;
using detail::column_text;
using detail::in_list;
using detail::in_runs;
using detail::LAND_ITEM;
using storage::project_db::word;
using ks_sdk::truthy;

// A key without a row changes nothing and raises nothing. The updated_at written here is the
// moment heard_before counts from: it looks for a journal line at or after the row's last move.
void ProjectRegistry::set_state(const std::string& key, ItemState state) {
  auto update = statement("UPDATE item SET state = ?, updated_at = ? WHERE key = ?");
  update.bind(1, std::string(word(state))).bind(2, now()).bind(3, key);
  update.run();
}


void ProjectRegistry::mark_failed(const std::string& key, const std::string& error_key,
                                  const std::optional<Json>& params) {
  // Refused before anything is read or written, so a bad call leaves the row and the journal as
  // they were. Null and other values that are not truthy count as no parameters.
  if (params && !params->is_null() && !params->is_object() && truthy(*params))
    throw std::invalid_argument("the parameters of a failure must be an object, not a " + pytext::type_name(*params));
  Json words = about(key);
  // The given parameters go on top of the item's own words, so a parameter called "name" replaces
  // the name taken from the row.
  if (params && params->is_object())
    for (const auto& [name, value] : params->items()) words[name] = value;
  // This has to come before set_state, which renews updated_at: after it, the line written the
  // first time would lie before the row's last move and no longer be found.
  if (heard_before(key, ItemState::FAILED, error_key, words, "error")) return;
  // The row moves first and the line follows, so that the line's time is not before updated_at and
  // a repeat finds it.
  set_state(key, ItemState::FAILED);
  journal(error_key, words, std::string("error"));
}

void ProjectRegistry::mark_filtered(const std::string& key, const std::optional<std::string>& reason_key) {
  // Without a reason there is no line to look for, so a repeat moves the row again and renews its
  // updated_at.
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
  // resolved, with the very line it asks for written since, in this run,
  // was heard before, and neither moves the row nor writes the line again.
  // The lines since the row's last move are found through the journal's
  // time index.
  std::string since;
  {
    auto read = statement("SELECT state, updated_at FROM item WHERE key = ?");
    read.bind(1, key);
    // An unknown key, or a row in another state, counts as not heard, and the caller goes on to
    // move and journal.
    if (!read.step() || column_text(*read, 0) != word(state)) return false;
    since = column_text(*read, 1).value_or("");
  }
  // The id bound leaves out lines from before begin_run: if that found 40 as the highest id, lines
  // from 41 on count. The same failure in a later run is therefore journalled again.
  auto line = statement(
      "SELECT 1 FROM journal WHERE at >= ? AND id > ? AND key = ? AND category = ? AND params = ? LIMIT 1");
  // The line as journal keeps it.
  line.bind(1, since).bind(2, lines_before_run_).bind(3, journal_text(line_key)).bind(4, category);
  // The parameters are compared as one text, so they must be cut and written exactly as journal
  // does it. A change to one of the two without the other would have every repeat written again.
  line.bind(5, truthy(words) ? ks_sdk::write_json(journal_params(words)) : std::string("{}"));
  return line.step();
}

// Writes no journal line and does not look at the present state; cancel does that before it calls
// here.
void ProjectRegistry::mark_cancelled(const std::string& key) { set_state(key, ItemState::CANCELLED); }

// LAND_ITEM also clears part_path, and gives a landing number just to a row that has none: with 7
// the highest so far, a first landing takes 8, and a second call for the same key keeps 8.
void ProjectRegistry::mark_done(const std::string& key, const std::string& path, std::int64_t size) {
  const std::string category(ks_sdk::to_text(ks_sdk::category_of_name(path)));
  auto write = statement(LAND_ITEM);
  write.bind(1, std::string(word(ItemState::DONE))).bind(2, path).bind(3, size).bind(4, category).bind(5, now());
  write.bind(6, key);
  write.run();
}

// Puts this plugin's active rows back to pending. Their updated_at stays as it was, unlike with
// set_state.
std::int64_t ProjectRegistry::release_in_flight() {
  auto update = statement("UPDATE item SET state = ? WHERE plugin_id = ? AND state = ?");
  update.bind(1, std::string(word(ItemState::PENDING))).bind(2, plugin_id_).bind(3, std::string(word(ItemState::ACTIVE)));
  return std::max<std::int64_t>(0, update.run());
}

// Fails the plugin's pending and active rows in one statement and journals nothing. A later
// mark_failed for such a row finds the state but no line, and so still writes its own.
std::int64_t ProjectRegistry::give_up_on_unresolved() {
  auto update = statement("UPDATE item SET state = ?, updated_at = ? WHERE plugin_id = ? AND state IN (?, ?)");
  update.bind(1, std::string(word(ItemState::FAILED))).bind(2, now()).bind(3, plugin_id_);
  update.bind(4, std::string(word(ItemState::PENDING))).bind(5, std::string(word(ItemState::ACTIVE)));
  return std::max<std::int64_t>(0, update.run());
}

// The answers are held by key, so a key given twice keeps the answer of its last turn.
Json ProjectRegistry::cancel(const std::vector<std::string>& keys) {
  Json answers = Json::object();
  for (const auto& key : keys) {
    std::optional<std::string> state;
    // Kept apart from the state, since a row may exist with a null state; that is not "unknown".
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
    // A state that is null or not recognised counts as unfinished, so such a row is cancelled.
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

std::int64_t ProjectRegistry::mark(const std::optional<std::vector<std::string>>& keys, bool everything,
                                   std::optional<bool> seen, std::optional<bool> favorite) {
  // Refuses both and neither: the two sides are equal when everything comes with keys, and when it
  // is false without them.
  if (everything == keys.has_value()) throw std::invalid_argument("mark needs exactly one of keys or everything");
  if (!seen && !favorite) throw std::invalid_argument("mark needs at least one of seen or favorite");
  std::vector<std::string> assignments;
  std::vector<Json> params;
  if (seen) {
    assignments.emplace_back("seen_at = ?");
    // Seen is kept as a time: true stamps the present moment, false clears it to null.
    params.emplace_back(*seen ? Json(now()) : Json(nullptr));
  }
  if (favorite) {
    assignments.emplace_back("favorite = ?");
    params.emplace_back(*favorite ? 1 : 0);
  }
  std::string sql = "UPDATE item SET ";
  for (std::size_t i = 0; i < assignments.size(); ++i) sql += (i ? ", " : "") + assignments[i];
  sql += " WHERE plugin_id = ?";
  // Places are filled by position, so params must grow in the order of the SQL. With both marks
  // given, seen_at is 1, favorite 2, the plugin 3, and the keys start at 4.
  params.emplace_back(plugin_id_);
  const auto write = [this](const std::string& sql, const std::vector<Json>& params) {
    auto update = statement(sql);
    for (std::size_t i = 0; i < params.size(); ++i) update.bind(static_cast<int>(i + 1), params[i]);
    return update.run();
  };
  if (everything) return write(sql, params);
  const auto runs = in_runs(*keys);
  // The runs hold distinct keys, so no row is counted twice in the sum.
  return detail::in_one_write(*db_, runs.size(), [&] {
    std::int64_t marked = 0;
    for (const auto& run : runs) {
      // Each run starts from a fresh copy, because in_list appends its keys; a shared list would
      // carry the keys of the run before.
      std::vector<Json> bound = params;
      const std::string listed = sql + " AND key" + in_list(run, bound);
      marked += write(listed, bound);
    }
    return marked;
  });
}


}  // namespace ks_core::run
