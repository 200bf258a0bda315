#include "ks_sdk/board.hpp"

#include "ks_sdk/pytext.hpp"

#include <algorithm>

namespace ks_sdk {
namespace {

// The code points Python's str.strip() removes: its isspace() set.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Whether the UTF-8 text holds nothing but white space. Bytes that are not
// UTF-8 count as text.
bool is_blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    int length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || i + length > text.size()) return false;
    char32_t cp = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (int k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (!is_space(cp)) return false;
    i += length;
  }
  return true;
}

std::string unit_list() {
  std::string out = "[";
  for (std::size_t i = 0; i < UNITS.size(); ++i) {
    if (i) out += ", ";
    out += pytext::repr(UNITS[i]);
  }
  return out + "]";
}

}  // namespace

Row::Row(std::string id, std::string label, double value, std::string unit, std::optional<double> max, Json params)
    : id_(std::move(id)),
      label_(std::move(label)),
      value_(value),
      unit_(std::move(unit)),
      max_(max),
      params_(std::move(params)) {
  if (is_blank(id_)) throw BoardError("row id must not be empty \xE2\x80\x94 it is what keeps the row still between ticks");
  if (is_blank(label_)) throw BoardError("row " + pytext::repr(id_) + ": label must be an i18n key, not empty");
  if (std::find(UNITS.begin(), UNITS.end(), unit_) == UNITS.end())
    throw BoardError("row " + pytext::repr(id_) + ": unit must be one of " + unit_list() + ", got " +
                     pytext::repr(unit_));
}

Json Row::to_row() const {
  Json row = Json::object();
  row["id"] = id_;
  row["label"] = label_;
  row["value"] = value_;
  row["unit"] = unit_;
  if (max_) row["max"] = *max_;
  if (!params_.is_null() && !(params_.is_structured() && params_.empty())) row["params"] = params_;
  return row;
}

void Board::set(const Row& row) {
  std::lock_guard lock(mutex_);
  const auto found = std::find_if(rows_.begin(), rows_.end(), [&](const Row& r) { return r.id() == row.id(); });
  if (found != rows_.end()) *found = row;
  else rows_.push_back(row);
}

void Board::update(std::string_view row_id, const RowChanges& changes) {
  std::lock_guard lock(mutex_);
  const auto found = std::find_if(rows_.begin(), rows_.end(), [&](const Row& r) { return r.id() == row_id; });
  if (found == rows_.end()) throw BoardError("no row " + pytext::repr(row_id) + " to update");
  const Row& current = *found;
  // Built (and checked) before anything is replaced.
  Row next(current.id(), changes.label.value_or(current.label()), changes.value.value_or(current.value()),
           changes.unit.value_or(current.unit()), changes.max ? *changes.max : current.max(),
           changes.params ? *changes.params : current.params());
  *found = std::move(next);
}

void Board::remove(std::string_view row_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(rows_, [&](const Row& r) { return r.id() == row_id; });
}

void Board::clear() {
  std::lock_guard lock(mutex_);
  rows_.clear();
}

Json Board::snapshot() const {
  std::lock_guard lock(mutex_);
  Json rows = Json::array();
  for (const auto& row : rows_) rows.push_back(row.to_row());
  return rows;
}

std::size_t Board::size() const {
  std::lock_guard lock(mutex_);
  return rows_.size();
}

}  // namespace ks_sdk
