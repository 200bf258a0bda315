/*
 * Covers the rows of a status board and the board that keeps them. A row checks itself on
 * construction, so the board takes in rows already checked; it holds them by id in the order first
 * set and hands out JSON copies.
 */
#include "ks_sdk/board.hpp"

#include <gtest/gtest.h>

namespace {

using ks_sdk::Board;
using ks_sdk::BoardError;
using ks_sdk::Json;
using ks_sdk::Row;

// Gives the refusal's text, or "<built>" if nothing was thrown; another exception type passes
// through and fails the test.
std::string refusal(const std::function<void()>& build) {
  try {
    build();
  } catch (const BoardError& error) {
    return error.what();
  }
  return "<built>";
}

TEST(Row, ChecksInOrderWithTheirMessages) {
  // The first case breaks both id and label and must name the id. U+2003 counts as blank too,
  // while " a " is accepted despite its spaces.
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[] { Row("", "", 1); }, "row id must not be empty \xE2\x80\x94 it is what keeps the row still between ticks"},
      {[] { Row(" ", "k", 1); }, "row id must not be empty \xE2\x80\x94 it is what keeps the row still between ticks"},
      {[] { Row("\xE2\x80\x83\t", "k", 1); }, "row id must not be empty \xE2\x80\x94 it is what keeps the row still between ticks"},
      {[] { Row("a", " \n", 1); }, "row 'a': label must be an i18n key, not empty"},
      {[] { Row("a", "k", 1, "Count"); },
       "row 'a': unit must be one of ['bytes', 'count', 'percent', 'seconds'], got 'Count'"},
      {[] { Row(" a ", "k", 1); }, "<built>"},
  };
  for (const auto& [build, expected] : cases) EXPECT_EQ(refusal(build), expected);
}

TEST(Row, WireFormLeavesOutWhatIsNotSet) {
  // Compared as text to pin the key order and the integer 2 written as 2.0.
  EXPECT_EQ(ks_sdk::write_json(Row("a", "k", 2).to_row()), R"({"id":"a","label":"k","value":2.0,"unit":"count"})");
  // A maximum of 0.0 is set and stays; empty params are left out.
  EXPECT_EQ(Row("a", "k", 2, "bytes", 0.0, Json::object()).to_row(),
            Json({{"id", "a"}, {"label", "k"}, {"value", 2.0}, {"unit", "bytes"}, {"max", 0.0}}));
  EXPECT_EQ(Row("a", "k", 2, "count", std::nullopt, Json{{"n", 1}}).to_row()["params"], Json({{"n", 1}}));
}

TEST(Board, KeepsFirstSetOrderAndSnapshotsAreCopies) {
  Board board;
  EXPECT_EQ(board.snapshot(), Json::array());
  board.set(Row("b", "k", 1));
  board.set(Row("a", "k", 1));
  board.set(Row("c", "k", 1));
  const Json before = board.snapshot();
  board.set(Row("a", "k2", 5));
  Json after = board.snapshot();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[1]["id"], "a");
  EXPECT_EQ(after[1]["label"], "k2");
  EXPECT_EQ(before[1]["label"], "k");
  // Removal forgets the place: b was first and comes back last, giving a, c, b.
  board.remove("b");
  board.set(Row("b", "k", 1));
  after = board.snapshot();
  EXPECT_EQ(after[2]["id"], "b");
  board.remove("nothing");
  EXPECT_EQ(board.size(), 3u);
  board.clear();
  EXPECT_EQ(board.size(), 0u);
}

TEST(Board, UpdateChangesFieldsInPlaceOrChangesNothing) {
  Board board;
  board.set(Row("a", "k", 1, "count", 10.0, Json{{"n", 1}}));
  board.set(Row("b", "k", 1));
  // An empty optional clears `max` and null clears `params`, while the label and unit, not named
  // here, keep their values.
  board.update("a", {.value = 4.0, .max = std::optional<double>(), .params = nullptr});
  Json rows = board.snapshot();
  EXPECT_EQ(rows[0], Json({{"id", "a"}, {"label", "k"}, {"value", 4.0}, {"unit", "count"}}));
  EXPECT_EQ(refusal([&] { board.update("x", {.value = 1.0}); }), "no row 'x' to update");
  EXPECT_EQ(refusal([&] { board.update("a", {.label = "  "}); }), "row 'a': label must be an i18n key, not empty");
  EXPECT_EQ(board.snapshot(), rows);
}

}  // namespace
