/*
 * Checks progress rows when they are built and keeps them, in order, behind one mutex. A row has
 * no setters, so a change means building a new one and passing the same checks again. Board
 * methods hold the lock from start to end, so a snapshot never shows a half-applied change.
 */
#include "ks_sdk/board.hpp"

#include "ks_sdk/pytext.hpp"

#include <algorithm>

namespace ks_sdk {
namespace {

using pytext::is_blank;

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
  // The checks read the members, because the parameters have been moved from by now. The id comes
  // first, as the later messages quote it.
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
  // An empty map or list counts as no params, but a bare value such as 0 is sent.
  if (!params_.is_null() && !(params_.is_structured() && params_.empty())) row["params"] = params_;
  return row;
}

void Board::set(const Row& row) {
  std::lock_guard lock(mutex_);
  const auto found = std::find_if(rows_.begin(), rows_.end(), [&](const Row& r) { return r.id() == row.id(); });
  // Replacing in place keeps the row's position. Nothing is merged: a max the new row lacks is
  // gone.
  if (found != rows_.end()) *found = row;
  else rows_.push_back(row);
}

void Board::update(std::string_view row_id, const RowChanges& changes) {
  std::lock_guard lock(mutex_);
  const auto found = std::find_if(rows_.begin(), rows_.end(), [&](const Row& r) { return r.id() == row_id; });
  if (found == rows_.end()) throw BoardError("no row " + pytext::repr(row_id) + " to update");
  // The id is carried over, as RowChanges cannot name a new one, so ids stay unique on the board.
  const Row& current = *found;
  // Built (and checked) before anything is replaced.
  Row next(current.id(), changes.label.value_or(current.label()), changes.value.value_or(current.value()),
           changes.unit.value_or(current.unit()), changes.max ? *changes.max : current.max(),
           changes.params ? *changes.params : current.params());
  *found = std::move(next);
}

void Board::remove(std::string_view row_id) {
  std::lock_guard lock(mutex_);
  // Unlike update, an unknown id is no error here.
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
