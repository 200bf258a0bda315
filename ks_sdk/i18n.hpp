#pragma once
// Word tables: locale -> key -> text, the one rule that finds a key's text in a
// person's locale, and placeholder filling. Plugins, the SDK and the core all
// carry dictionaries of this one shape; texts travel as keys and become words
// only where they are shown.

#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ks_sdk/json.hpp"

namespace ks_sdk::i18n {

// A map that keeps the order its entries were first given in (the order of the
// JSON it came from) and looks up by key in logarithmic time. Setting a key
// again replaces its value in place. Two maps are equal when they hold the same
// keys with equal values, whatever their order.
template <class Value>
class OrderedMap {
 public:
  using Entry = std::pair<std::string, Value>;
  using const_iterator = typename std::vector<Entry>::const_iterator;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<Entry> entries) {
    for (const auto& entry : entries) set(entry.first, entry.second);
  }

  void set(std::string key, Value value) {
    if (auto found = index_.find(key); found != index_.end()) {
      entries_[found->second].second = std::move(value);
      return;
    }
    index_.emplace(key, entries_.size());
    entries_.emplace_back(std::move(key), std::move(value));
  }

  const Value* find(std::string_view key) const {
    const auto found = index_.find(key);
    return found == index_.end() ? nullptr : &entries_[found->second].second;
  }
  bool contains(std::string_view key) const { return index_.find(key) != index_.end(); }

  bool empty() const noexcept { return entries_.empty(); }
  std::size_t size() const noexcept { return entries_.size(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }

  friend bool operator==(const OrderedMap& a, const OrderedMap& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.entries_) {
      const Value* other = b.find(key);
      if (other == nullptr || !(*other == value)) return false;
    }
    return true;
  }

 private:
  std::vector<Entry> entries_;
  std::map<std::string, std::size_t, std::less<>> index_;
};

// One locale's words: key -> text.
using Table = OrderedMap<std::string>;
// A dictionary: locale -> Table.
using Tables = OrderedMap<Table>;

// The placeholder syntax: a name of letters, digits (any script) or underscores
// in single braces. There is no escape for a literal brace.
inline constexpr std::string_view PLACEHOLDER = R"(\{(\w+)\})";

// read_tables' refusal of a value that is not a dictionary; an invalid-value
// error whose message is written to follow a prefix naming the file and section.
class TablesError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A fresh dictionary from what JSON decoding gave for an "i18n" section; null
// gives an empty one. Refuses anything but an object of objects of strings.
Tables read_tables(const Json& value);

// The SDK's own words, in 13 locales; built on first use and never changed.
const Tables& COMMON();

// The text of `key` for `locale`: the locale, its base (before the first "-"),
// then "en"; at each step `tables` first, then COMMON. An empty table counts as
// missing; an empty text is an answer. Null when nothing has the key. The
// pointer stays valid as long as `tables` (or COMMON) does.
const std::string* resolve(const Tables& tables, std::string_view key, std::string_view locale = "en");

// `template_text` with every {name} that `params` (a JSON object, or null for
// none) holds replaced by the value's text form; other placeholders are left as
// written, and inserted text is not scanned again.
std::string fill(std::string_view template_text, const Json& params);

// The text for a person: the resolved template filled, or, when no table has
// the key, the key alone (no parameters) or the key, a blank and the parameters
// as a map literal: "site.unreachable {'count': 2, 'name': 'a.txt'}".
std::string text(const Tables& tables, std::string_view key, const Json& params = nullptr,
                 std::string_view locale = "en");

// Python's literal form of a JSON value ('text', 2, 2.5, True, None, [..], {..}).
// A binary value is an integer too wide for 64 bits, held as its decimal
// digits (the Python binding's form of one), and is written as those digits.
std::string literal(const Json& value);

// Python's str() of a JSON value: a string unchanged, everything else literal.
std::string str_form(const Json& value);

// The placeholder names of a text, in order of appearance (repeats kept).
std::vector<std::string> placeholders(std::string_view text);

}  // namespace ks_sdk::i18n
