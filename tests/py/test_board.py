import threading

import pytest

from ks_sdk.board import UNITS, Board, BoardError, Row

ID_MESSAGE = "row id must not be empty — it is what keeps the row still between ticks"


@pytest.mark.parametrize("kwargs, message", [
    (dict(id="", label="", value=1), ID_MESSAGE),
    (dict(id=" ", label="k", value=1), ID_MESSAGE),
    (dict(id="a", label="\u3000", value=1), "row 'a': label must be an i18n key, not empty"),
    (dict(id="a", label="k", value=1, unit="Count"),
     "row 'a': unit must be one of ['bytes', 'count', 'percent', 'seconds'], got 'Count'"),
])
def test_rows_are_checked_in_order(kwargs, message):
    with pytest.raises(BoardError) as caught:
        Row(**kwargs)
    assert str(caught.value) == message


def test_row_fields_and_wire_form():
    row = Row(" a ", "k", 3)
    assert (row.id, row.unit, row.max, row.params) == (" a ", "count", None, None)
    assert row.to_row() == {"id": " a ", "label": "k", "value": 3.0, "unit": "count"}
    assert Row("a", "k", 1, "bytes", 0, {}).to_row() == {"id": "a", "label": "k", "value": 1.0,
                                                         "unit": "bytes", "max": 0.0}
    assert Row("a", "k", 1, params={"n": 2}).to_row()["params"] == {"n": 2}
    with pytest.raises(AttributeError):
        row.value = 2
    assert UNITS == {"count", "bytes", "seconds", "percent"}
    assert Row("a", "k", 1) == Row(id="a", label="k", value=1.0)


def test_board_order_update_and_snapshots():
    board = Board()
    assert board.snapshot() == [] and len(board) == 0
    for row_id in "bac":
        board.set(Row(row_id, "k", 1, max=5, params={"p": 1}))
    board.set(Row("a", "k2", 2))
    before = board.snapshot()
    assert [r["id"] for r in before] == ["b", "a", "c"] and before[1]["label"] == "k2"
    board.update("b", value=4, id="z", colour="red", max=None, params=None)
    rows = board.snapshot()
    assert rows[0] == {"id": "b", "label": "k", "value": 4.0, "unit": "count"}
    assert before[0]["value"] == 1.0
    with pytest.raises(BoardError, match=r"^no row 'x' to update$"):
        board.update("x", value=1)
    with pytest.raises(BoardError, match="label must be an i18n key"):
        board.update("b", label="  ")
    assert board.snapshot() == rows
    board.remove("b")
    board.set(Row("b", "k", 1))
    assert [r["id"] for r in board.snapshot()] == ["a", "c", "b"]
    board.remove("missing")
    board.clear()
    assert len(board) == 0


def test_board_from_several_threads():
    board = Board()

    def fill(prefix):
        for i in range(200):
            board.set(Row(f"{prefix}-{i}", "k", i))
            board.snapshot()

    threads = [threading.Thread(target=fill, args=(p,)) for p in "xyz"]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(board) == 600
