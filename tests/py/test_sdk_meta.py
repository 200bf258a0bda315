import pytest

from ks_sdk.meta import sift


@pytest.mark.parametrize("value, line", [
    (0, "0"), (False, "False"), (30.0, "30.0"), (1e16, "1e+16"), (0.1 + 0.2, "0.30000000000000004"),
    ("", None), (None, None), ([], None), ({}, None), ("  ", "  "), ({"a": 1}, None),
    (["a", {"b": 1}], None), (["a", [1]], None), (["a", None], None),
    (["a", 2, 2.5, True], "a, 2, 2.5, True"), ([""], ""), (["", ""], ", "),
    ("x" * 200, "x" * 200), ("\u00e9" * 200, "\u00e9" * 200), ("x" * 201, None),
    (["a" * 99, "b" * 99], "a" * 99 + ", " + "b" * 99), (["a" * 99, "b" * 100], None),
    (float("-inf"), "-inf"), (-0.0, "-0.0"),
])
def test_lines(value, line):
    assert sift({"k": value}) == ({} if line is None else {"K": line})


def test_labels_order_and_skips():
    assert list(sift({"shutter_speed": 1, "ISO": 2, "exif_FNumber": 3, "camera__model": 4, "speed_": 5})) == [
        "Shutter speed", "Iso", "Exif fnumber", "Camera  model", "Speed"]
    assert sift({"_type": "photo", "title": "Cat"}) == {"Title": "Cat"}
    assert sift({"date": "2024", "Date": "x"}, already_ours={"date"}) == {"Date": "x"}
    assert list(sift({"iso": 100, "camera_model": "X", "ISO": 200}).items()) == [("Iso", "200"), ("Camera model", "X")]
    assert sift({"iso": {}, "ISO": 200}) == {"Iso": "200"}
    assert sift({"": "first", " ": "last"}) == {"": "last"}
    meta = {"a": [1]}
    sift(meta, {"b"})
    assert meta == {"a": [1]}
