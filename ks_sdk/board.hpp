#pragma once
// A run's progress board: the rows a plugin keeps up to date about what it
// alone knows, sent whole as a snapshot (never as changes) so that whichever
// snapshot arrived last is right. Rows keep the order their ids were first set.

#include "ks_sdk/json.hpp"

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ks_sdk {

// The row units, in alphabetical order.
inline constexpr std::array<std::string_view, 4> UNITS = {"bytes", "count", "percent", "seconds"};

class BoardError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One immutable, validated line of the board.
class Row {
 public:
  // Throws BoardError: a blank id, then a blank label, then a unit outside UNITS.
  Row(std::string id, std::string label, double value, std::string unit = "count",
      std::optional<double> max = std::nullopt, Json params = nullptr);

  const std::string& id() const noexcept { return id_; }
  const std::string& label() const noexcept { return label_; }
  double value() const noexcept { return value_; }
  const std::string& unit() const noexcept { return unit_; }
  const std::optional<double>& max() const noexcept { return max_; }
  // Null when there are none.
  const Json& params() const noexcept { return params_; }

  // {"id", "label", "value", "unit"}, then "max" when set and "params" when
  // it holds at least one entry; never a null.
  Json to_row() const;
  bool operator==(const Row&) const = default;

 private:
  std::string id_;
  std::string label_;
  double value_;
  std::string unit_;
  std::optional<double> max_;
  Json params_;
};

// Fields an update changes; absent ones keep their value. `max` or `params`
// set to nullopt/null inside clears that field.
struct RowChanges {
  std::optional<std::string> label;
  std::optional<double> value;
  std::optional<std::string> unit;
  std::optional<std::optional<double>> max;
  std::optional<Json> params;
};

class Board {
 public:
  void set(const Row& row);
  // Throws BoardError "no row '<id>' to update", or the new row's own error;
  // the board is unchanged then.
  void update(std::string_view row_id, const RowChanges& changes);
  void remove(std::string_view row_id);
  void clear();
  // The wire form of every row, in board order; a new list each call.
  Json snapshot() const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Row> rows_;  // a board holds a handful of rows: order by position
};

}  // namespace ks_sdk
