// The project's journal: lines written, trimmed to a limit and read newest
// first, and the words a line uses for an item.

#include <algorithm>

#include "ks_core/run/registry.hpp"
#include "ks_core/run/registry_internal.hpp"

namespace ks_core::run {

using detail::column_json;
using detail::column_text;
using ks_sdk::truthy;

namespace {

// The text after the last "/", or the whole text.
std::string last_segment(std::string_view value) {
  const auto slash = value.rfind('/');
  return std::string(slash == std::string_view::npos ? value : value.substr(slash + 1));
}

}  // namespace

std::string name_from_row(const std::optional<std::string>& path, const std::optional<std::string>& name_hint,
                          const std::optional<std::string>& url, const std::string& key) {
  for (const auto* candidate : {&path, &name_hint})
    if (*candidate && !(*candidate)->empty()) return last_segment(**candidate);
  std::string address = url && !url->empty() ? *url : key;
  if (const auto question = address.find('?'); question != std::string::npos) address.resize(question);
  std::string name = last_segment(address);
  return name.empty() ? key : name;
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

void ProjectRegistry::begin_run() {
  auto last = statement("SELECT COALESCE(MAX(id), 0) FROM journal");
  lines_before_run_ = last.step() ? last->getColumn(0).getInt64() : 0;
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

}  // namespace ks_core::run
