// The project's journal: lines written, trimmed to a limit and read newest
// first, and the words a line uses for an item.

#include <algorithm>
#include <numeric>

#include "ks_core/run/registry.hpp"
#include "ks_core/run/registry_internal.hpp"
#include "ks_sdk/pytext.hpp"

namespace ks_core::run {

using detail::column_json;
using detail::column_text;
using ks_sdk::truthy;

namespace {

// The text after the last "/", or the whole text.
std::string last_segment(std::string_view value) {
  // A text that ends in "/" gives an empty segment, for which name_from_row falls back to the key
  // when it names an item by its address.
  const auto slash = value.rfind('/');
  return std::string(slash == std::string_view::npos ? value : value.substr(slash + 1));
}

// Every text inside `value`, member names too, as a line keeps it.
Json cut_texts(const Json& value) {
  if (value.is_string()) return journal_text(value.get_ref<const std::string&>());
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& each : value) out.push_back(cut_texts(each));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [name, each] : value.items()) out[journal_text(name)] = cut_texts(each);
    return out;
  }
  // Numbers, truth values and null pass unchanged.
  return value;
}

std::string value_cut(std::size_t bytes) { return "[cut: a value of " + std::to_string(bytes) + " bytes]"; }

}  // namespace

// The limit counts code points, not bytes. A text has at least as many bytes as code points, so
// the first test settles short ones without counting. The mark comes on top of the kept part and
// tells the length of the whole text, not of what was removed.
std::string journal_text(std::string_view text) {
  // Most texts are far shorter in bytes alone.
  if (text.size() <= JOURNAL_TEXT_LIMIT) return std::string(text);
  const std::size_t length = ks_sdk::pytext::length(text);
  if (length <= JOURNAL_TEXT_LIMIT) return std::string(text);
  return ks_sdk::pytext::first_code_points(text, JOURNAL_TEXT_LIMIT) + "\u2026 [cut: " + std::to_string(length) +
         " characters in all]";
}

// Works in stages and stops at the first result that fits, measured in bytes of written JSON:
// unchanged, then long texts cut, then the largest values replaced by marks, then the leading
// parameters alone.
Json journal_params(const Json& params) {
  if (ks_sdk::write_json(params).size() <= JOURNAL_PARAMS_LIMIT) return params;
  Json cut = cut_texts(params);
  std::size_t total = ks_sdk::write_json(cut).size();
  if (total <= JOURNAL_PARAMS_LIMIT) return cut;
  // A value that is not an object has no members to give up one by one, so a single mark replaces
  // it whole.
  if (!cut.is_object()) return value_cut(total);
  // The largest values give way to a mark of their size first.
  std::vector<std::pair<std::string, std::size_t>> sizes;
  for (const auto& [name, value] : cut.items()) sizes.emplace_back(name, ks_sdk::write_json(value).size());
  std::stable_sort(sizes.begin(), sizes.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& [name, size] : sizes) {
    if (total <= JOURNAL_PARAMS_LIMIT) break;
    Json mark = value_cut(size);
    const std::size_t marked = ks_sdk::write_json(mark).size();
    // A small value can be shorter than its mark and then stays: one of 20 bytes would need 28,
    // quotes included.
    if (marked >= size) continue;
    cut[name] = std::move(mark);
    // Just the value's bytes change, so the total stays right without writing the whole object
    // again: a value of 900 bytes gives way to a mark of 29, and the total falls by 871.
    total -= size - marked;
  }
  if (total <= JOURNAL_PARAMS_LIMIT) return cut;
  // So many parameters that even their marks do not fit: the first ones
  // that do are kept, and the count of the rest is said.
  constexpr std::size_t ROOM_FOR_THE_REST = 64;
  Json kept = Json::object();
  // Starts with the two braces of the object.
  std::size_t used = 2;
  std::size_t left = 0;
  for (const auto& [name, value] : cut.items()) {
    // The member is written as an object of its own; less its two braces and with one byte for a
    // comma, that is its size minus one.
    const std::size_t size = ks_sdk::write_json(Json{{name, value}}).size() - 1;
    // Once one parameter has been left out, the later ones are too, even if they would fit, so
    // what is kept is an unbroken beginning. The reserve leaves space for the closing count.
    if (left == 0 && used + size + ROOM_FOR_THE_REST <= JOURNAL_PARAMS_LIMIT) {
      kept[name] = value;
      used += size;
    } else {
      ++left;
    }
  }
  kept["\u2026"] = "[cut: " + std::to_string(left) + " more parameters]";
  return kept;
}

// Tries path, then name hint, then the address, then the key, and takes the last segment of the
// first that is not empty.
std::string name_from_row(const std::optional<std::string>& path, const std::optional<std::string>& name_hint,
                          const std::optional<std::string>& url, const std::string& key) {
  for (const auto* candidate : {&path, &name_hint})
    if (*candidate && !(*candidate)->empty()) return last_segment(**candidate);
  std::string address = url && !url->empty() ? *url : key;
  // The query goes before the split, as it may hold a slash itself: "a/pic.jpg?from=x/y" gives
  // "pic.jpg", where splitting first would give "y".
  if (const auto question = address.find('?'); question != std::string::npos) address.resize(question);
  std::string name = last_segment(address);
  return name.empty() ? key : name;
}

Json ProjectRegistry::about(const std::string& key) {
  Json words = Json::object();
  auto read = statement("SELECT path, name_hint, url FROM item WHERE key = ?");
  read.bind(1, key);
  words["key"] = key;
  // A key without a row still gets all three words, so a line can be written about an item the
  // table does not hold.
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

void ProjectRegistry::journal(const std::string& key, const std::optional<Json>& params,
                              const std::optional<std::string>& category) {
  // What a line keeps is bounded, whatever a worker sends: the page reads
  // the journal whole, line after line.
  const std::string text = params && truthy(*params) ? ks_sdk::write_json(journal_params(*params)) : "{}";
  std::optional<std::string> kept_category;
  if (category) kept_category = journal_text(*category);
  auto write = statement("INSERT INTO journal (at, category, key, params) VALUES (?,?,?,?)");
  write.bind(1, now()).bind(2, kept_category).bind(3, journal_text(key)).bind(4, text);
  write.run();
}

// Keeps the lines with the highest ids. A limit of 0 empties the journal, and a negative one
// removes nothing, since SQLite reads it as no limit.
std::int64_t ProjectRegistry::trim_journal(std::int64_t limit) {
  auto trim = statement("DELETE FROM journal WHERE id NOT IN (SELECT id FROM journal ORDER BY id DESC LIMIT ?)");
  trim.bind(1, limit);
  return std::max<std::int64_t>(0, trim.run());
}

// Must run before the run's first line is written: a line at or below the remembered id is not
// taken by heard_before as heard. An empty journal gives 0, so every later line counts.
void ProjectRegistry::begin_run() {
  auto last = statement("SELECT COALESCE(MAX(id), 0) FROM journal");
  lines_before_run_ = last.step() ? last->getColumn(0).getInt64() : 0;
}

Json ProjectRegistry::entries(std::int64_t limit, const std::optional<std::string>& category, std::size_t max_bytes) {
  std::string sql = "SELECT at, category, key, params FROM journal";
  if (category) sql += " WHERE category = ?";
  sql += " ORDER BY id DESC LIMIT ?";
  auto read = statement(sql);
  // The place of the limit depends on the filter: 2 with a category, 1 without.
  int index = 1;
  if (category) read.bind(index++, *category);
  read.bind(index, limit);
  Json out = Json::array();
  std::size_t bytes = 0;
  while (read.step()) {
    Json entry = Json::object();
    entry["at"] = read->getColumn(0).getString();
    Json kind = column_json(*read, 1);
    if (kind.is_string()) kind = journal_text(kind.get_ref<const std::string&>());
    entry["category"] = std::move(kind);
    entry["key"] = journal_text(read->getColumn(2).getString());
    const std::string stored = read->getColumn(3).getString();
    Json params = ks_sdk::read_json(stored);
    std::size_t size = stored.size();
    // A stored line over the limit is cut on reading as well, and its size measured again, so that
    // the budget counts what is handed out.
    if (size > JOURNAL_PARAMS_LIMIT) {
      params = journal_params(params);
      size = ks_sdk::write_json(params).size();
    }
    entry["params"] = std::move(params);
    size += entry["at"].get_ref<const std::string&>().size() + entry["key"].get_ref<const std::string&>().size();
    // The first line that does not fit ends the page, and no smaller, older one is taken in its
    // place, so the answer has no gaps. With max_bytes 1000 and lines of 700, 400 and 100, just
    // the first is returned; a newest line that is too large by itself gives an empty list.
    if (bytes + size > max_bytes) break;
    bytes += size;
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace ks_core::run
