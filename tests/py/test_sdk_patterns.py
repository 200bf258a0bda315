import pytest

from ks_sdk import patterns
from ks_sdk.patterns import PatternError, expand, first, size


@pytest.mark.parametrize("source, addresses", [
    ("photo[1-3].jpg", ["photo1.jpg", "photo2.jpg", "photo3.jpg"]),
    ("[1-010]", [str(n) for n in range(1, 11)]),
    ("[007-7]", ["007"]),
    ("[0-50:5]", [str(n) for n in range(0, 51, 5)]),
    ("[1-10:4]", ["1", "5", "9"]),
    ("[1-3:5]", ["1"]),
    ("[a-e:2]", ["a", "c", "e"]),
    ("{red, green ,blue}", ["red", "green", "blue"]),
    ("{a,a}", ["a", "a"]),
    ("a[1-2]b{x,y}", ["a1bx", "a1by", "a2bx", "a2by"]),
    ("[#1]/img[1-2].jpg", ["1/img1.jpg", "2/img2.jpg"]),
    ("x[1-2]y[#1]z[#2]", ["x1y1z[#2]", "x2y2z[#2]"]),
    ("[[1-2]]", ["[1]", "[2]"]),
    ("{a,{b,c}}", ["{a,b}", "{a,c}"]),
    ("{a[1-2],b}", ["{a1,b}", "{a2,b}"]),
    ("[\u0661-\u0663]", ["1", "2", "3"]),
    (" p[1-2] ", [" p1 ", " p2 "]),
])
def test_expand(source, addresses):
    assert expand(source) == addresses
    assert size(source) == len(addresses)
    assert first(source) == addresses[0]


@pytest.mark.parametrize("source", [
    "{red}", "{ red,green}", "{red,green }", "{a,,b}", "[1-z]", "[ab-c]", "[1-3:]", "[-1-3]", "[ 1-3]",
    "[#0]", "[#LIST]", "plain[#1]", '{"a":1,"b":2}',
])
def test_literal_text(source):
    assert expand(source) == [source] and size(source) == 1 and first(source) == source


def test_widths_and_letter_ranges():
    assert expand("[001-010]")[0] == "001" and expand("[001-010]")[-1] == "010"
    assert expand("[01-100]")[-2:] == ["99", "100"]
    letters = expand("[A-z]")
    assert len(letters) == 58 and letters[26:32] == list("[\\]^_`")


@pytest.mark.parametrize("source, message", [
    ("   ", "the address is empty"),
    ("", "the address is empty"),
    ("[a-Z]", "[a-Z] counts backwards"),
    ("[2024-01]", "[2024-01] counts backwards"),
    ("[1-10:0]", "the step in [1-10:0] would never advance"),
    ("[9-1:0]", "the step in [9-1:0] would never advance"),
    ("[1-2][5-3][9-1:0]", "[5-3] counts backwards"),
    ("[1-100001]", "this pattern stands for 100001 addresses, and the limit is 100000"),
])
def test_refusals(source, message):
    with pytest.raises(PatternError) as caught:
        expand(source)
    assert str(caught.value) == message
    assert isinstance(caught.value, ValueError)


def test_limits_and_big_numbers():
    assert len(expand("[1-100000]")) == 100000
    assert first("[1-100001]") == "1"
    with pytest.raises(PatternError, match="stands for 160000 addresses"):
        size("[1-400][1-400]")
    assert len(expand("[1-400][1-400]", limit=200000)) == 160000
    with pytest.raises(PatternError, match="stands for 1 addresses, and the limit is 0"):
        size("plain", limit=0)
    assert expand("plain", limit=0) == ["plain"]
    huge = "[1-" + "9" * 30 + "]"
    assert size(huge, limit=10**40) == 10**30 - 1
    assert first(huge) == "1"


class Ctx:
    def __init__(self, sources):
        self.sources = sources
        self.lines = []

    def log(self, key, params=None, *, category=None):
        self.lines.append((key, params, category))


def test_run_operations_journal_and_go_on():
    ctx = Ctx(["a[1-2]", "b", "c[3-1]"])
    assert list(patterns.expanded(ctx)) == [("a[1-2]", ["a1", "a2"]), ("b", ["b"]), ("c[3-1]", [])]
    assert ctx.lines == [
        ("pattern.expanded", {"source": "a[1-2]", "count": 2}, "discovery"),
        ("pattern.unusable", {"source": "c[3-1]", "detail": "[3-1] counts backwards"}, "discovery"),
    ]
    assert list(patterns.addresses_of(Ctx(["a[1-2]", "b", "c[3-1]"]), category="x")) == ["a1", "a2", "b"]
    assert list(patterns.expanded(Ctx([]))) == []
