"""Durable records as a plugin author builds them: refusals and wire forms."""

import datetime as dt

import pytest

from ks_sdk.paths import RelativePathError
from ks_sdk.records import (
    CHECKPOINT, GROUP, ITEM, OUTCOME, RECORD_KINDS, RESOLUTION, Checkpoint, Group, Item, ItemResult,
    Outcome, RecordError, Resolution, Result, Transport,
)

NO_KEY = "item key must not be empty \u2014 it is the identity dedup runs on"
NO_ZONE = ("carries no time zone, so the instant it names is unknown; pass the source's own epoch "
           "time, or say assume_utc=True if it documents bare times as UTC")


def test_kinds():
    assert (ITEM, GROUP, CHECKPOINT, OUTCOME, RESOLUTION) == ("item", "group", "checkpoint", "outcome", "resolution")
    assert RECORD_KINDS == frozenset({"item", "group", "checkpoint", "outcome", "resolution"})
    assert issubclass(RecordError, Exception)


@pytest.mark.parametrize("fields, message", [
    (dict(key="", url="u"), NO_KEY),
    (dict(key="  ", url="u"), NO_KEY),
    (dict(key="\t", url="u"), NO_KEY),
    (dict(key="\u3000", url="u"), NO_KEY),
    (dict(key="k1", url=" "), "item 'k1': url is required even when the plugin downloaded it itself"),
    (dict(key="k1", url=" ", path="x.jpg"), "item 'k1': url is required even when the plugin downloaded it itself"),
    (dict(key="it's", url=""), "item \"it's\": url is required even when the plugin downloaded it itself"),
    (dict(key="k1", url="u", path=""), "item 'k1': path must not be empty"),
    (dict(key="k1", url="u", path="/data/x.jpg"), "item 'k1': path must be relative, got '/data/x.jpg'"),
    (dict(key="k1", url="u", path="C:/x.jpg"), "item 'k1': path must be relative, got 'C:/x.jpg'"),
    (dict(key="k1", url="u", path="\\\\srv\\share\\x"), "item 'k1': path must be relative, got '\\\\\\\\srv\\\\share\\\\x'"),
    (dict(key="k1", url="u", path="a\0b"), "item 'k1': path contains a NUL byte"),
    (dict(key="k1", url="u", relative_path="a/../../x"),
     "item 'k1': relative_path must not traverse upwards, got 'a/../../x'"),
    (dict(key="k1", url="u", relative_path="a\\..\\x"),
     "item 'k1': relative_path must not traverse upwards, got 'a\\\\..\\\\x'"),
    (dict(key="k1", url="u", path="/a", relative_path="../b"), "item 'k1': path must be relative, got '/a'"),
    (dict(key="k1", url="u", published_at="2013-01-17 19:34:27"), f"item 'k1': published_at '2013-01-17 19:34:27' {NO_ZONE}"),
    (dict(key="k1", url="u", published_at=True), "item 'k1': published_at needs a date, not a boolean"),
    (dict(key="k1", url="u", published_at="2024-13-01"), "item 'k1': published_at '2024-13-01' is not a date this can read"),
    # Outside what the conversion can read, still one error type for the plugin.
    (dict(key="k1", url="u", published_at=float("nan")), "item 'k1': published_at nan is not a finite number of seconds"),
    (dict(key="k1", url="u", published_at=1e20), "item 'k1': published_at 1e+20 lies outside the years 1 to 9999"),
    (dict(key="k1", url="u", published_at=10**30),
     "item 'k1': published_at 1000000000000000000000000000000 lies outside the years 1 to 9999"),
    (dict(key="k1", url="u", published_at=b"2024"),
     "item 'k1': published_at needs a date, a date-time, a number or a text, not bytes"),
    (dict(key="k1", url="u", published_at=[2024]),
     "item 'k1': published_at needs a date, a date-time, a number or a text, not list"),
    # Wrong types are refused as records are, not with another error type.
    (dict(key=1, url="u"), "item key must be a text, got int"),
    (dict(key="k1", url="u", size_hint="10"), "item 'k1': size_hint must be an integer, got str"),
    (dict(key="k1", url="u", meta=[1]), "item 'k1': meta must be a mapping, got list"),
    (dict(key="k1", url="u", meta={"x": float("inf")}),
     "item 'k1': meta holds a number that is not finite, which JSON cannot carry"),
    (dict(key="k1", url="u", source_ref={"when": dt.date(2024, 1, 1)}),
     "item 'k1': source_ref holds a value of type date, which JSON cannot carry"),
    (dict(key="k1", url="u", transport=5), "item 'k1': transport must be a mapping or offer to_transport(), got int"),
])
def test_item_refusals(fields, message):
    with pytest.raises(RecordError) as caught:
        Item(**fields)
    assert str(caught.value) == message


@pytest.mark.parametrize("path", ["", "/x", "C:\\x", "a/../b"])
def test_item_path_refusal_keeps_the_path_error_as_cause(path):
    with pytest.raises(RecordError) as caught:
        Item("k1", "u", path=path)
    assert isinstance(caught.value.__cause__, RelativePathError)
    assert str(caught.value.__cause__) == str(caught.value)
    assert not isinstance(caught.value.__cause__, RecordError)


def test_item_time_refusal_keeps_the_conversion_error_as_cause():
    with pytest.raises(RecordError) as caught:
        Item("k1", "u", published_at="2024-13-01")
    assert isinstance(caught.value.__cause__, RecordError)
    assert str(caught.value.__cause__) == "published_at '2024-13-01' is not a date this can read"


@pytest.mark.parametrize("fields", [
    dict(key=" k ", url="u"),
    dict(key="k1", url="u", path="./a/.../b.jpg"),
    dict(key="k1", url="u", relative_path="~/x"),
])
def test_item_accepted(fields):
    item = Item(**fields)
    assert item.key == fields["key"]


class Payload(Transport):
    def __init__(self, flat):
        self.flat = flat

    def to_transport(self):
        return self.flat


class Refusing(Transport):
    def to_transport(self):
        raise RecordError("header 'host' is set by the handler")


@pytest.mark.parametrize("fields, wire", [
    (dict(key="k1", url="u"), {"kind": "item", "key": "k1", "url": "u"}),
    (dict(key="k1", url="u", outside=False), {"kind": "item", "key": "k1", "url": "u"}),
    (dict(key="k1", url="u", outside=True), {"kind": "item", "key": "k1", "url": "u", "outside": True}),
    (dict(key="k1", url="u", position=0, size_hint=0, name_hint="", meta={}),
     {"kind": "item", "key": "k1", "url": "u", "name_hint": "", "size_hint": 0, "position": 0, "meta": {}}),
    (dict(key="k1", url="u", transport={"headers": {"a": "b"}}),
     {"kind": "item", "key": "k1", "url": "u", "transport": {"headers": {"a": "b"}}}),
    (dict(key="k1", url="u", transport=Payload({"token": "t"})),
     {"kind": "item", "key": "k1", "url": "u", "transport": {"token": "t"}}),
    (dict(key="k1", url="u", transport=Payload(["not", "a", "mapping"])),
     {"kind": "item", "key": "k1", "url": "u"}),
    (dict(key="k", url="u", path="a.jpg", relative_path="b/a.jpg", transport={}, name_hint="n", size_hint=5,
          mime_hint="image/jpeg", parent="g", position=3, source_ref={"id": 1}, source_page="p",
          description="d", published_at=0, meta={"m": [1, "x"]}, outside=True),
     {"kind": "item", "key": "k", "url": "u", "path": "a.jpg", "relative_path": "b/a.jpg", "transport": {},
      "name_hint": "n", "size_hint": 5, "mime_hint": "image/jpeg", "parent": "g", "position": 3,
      "source_ref": {"id": 1}, "source_page": "p", "description": "d",
      "published_at": "1970-01-01T00:00:00+00:00", "meta": {"m": [1, "x"]}, "outside": True}),
])
def test_item_wire_form(fields, wire):
    record = Item(**fields).to_record()
    assert record == wire
    assert list(record) == list(wire)
    assert None not in record.values()


def test_item_by_position_and_published_at_shapes():
    aware = dt.datetime(2013, 1, 17, 21, 34, 27, tzinfo=dt.timezone(dt.timedelta(hours=2)))
    for value in (1358451267, aware, "20130117", "2013-01-17T19:34:27Z"):
        item = Item("k1", "u", None, None, None, None, None, None, None, None, None, None, None, value)
        expected = "2013-01-17T00:00:00+00:00" if value == "20130117" else "2013-01-17T19:34:27+00:00"
        assert item.published_at == expected


def test_transport_refusal_surfaces_at_wire_form_not_when_built():
    item = Item("k1", "u", transport=Refusing())
    with pytest.raises(RecordError, match="header 'host'"):
        item.to_record()


def test_transport_is_kept_as_given():
    payload = Payload({"a": "b"})
    assert Item("k1", "u", transport=payload).transport is payload


def test_records_are_immutable_values():
    a = Item("k1", "u", meta={"x": 1})
    assert a == Item(key="k1", url="u", meta={"x": 1})
    assert a != Item("k1", "u", meta={"x": 2})
    for name in ("key", "meta", "outside"):
        with pytest.raises(AttributeError):
            setattr(a, name, None)
    a.meta["x"] = 5
    assert a.meta == {"x": 1}
    assert Group("g", "n") == Group(id="g", name="n", parent=None)
    assert Outcome("completed") == Outcome(Result.COMPLETED)


@pytest.mark.parametrize("fields, message", [
    (dict(id="", name="Album"), "group id must not be empty"),
    (dict(id=" ", name="Album"), "group id must not be empty"),
    (dict(id="g1", name="Album", parent="g1"), "group 'g1' cannot be its own parent"),
    (dict(id="g1", name=None), "group 'g1': name must be a text, got NoneType"),
])
def test_group_refusals(fields, message):
    with pytest.raises(RecordError) as caught:
        Group(**fields)
    assert str(caught.value) == message


@pytest.mark.parametrize("group, wire", [
    (Group("g1", "Album"), {"kind": "group", "id": "g1", "name": "Album"}),
    (Group("g1", "", " g1"), {"kind": "group", "id": "g1", "name": "", "parent": " g1"}),
    (Group("g2", "x", parent="g1"), {"kind": "group", "id": "g2", "name": "x", "parent": "g1"}),
])
def test_group_wire_form(group, wire):
    assert group.to_record() == wire
    assert list(group.to_record()) == list(wire)


def test_enumerations_are_their_texts():
    assert [m.value for m in Result] == ["completed", "failed", "stopped"]
    assert [m.value for m in ItemResult] == ["failed", "filtered", "cancelled"]
    assert Result.FAILED == "failed" and isinstance(Result.FAILED, str)
    assert ItemResult.CANCELLED == "cancelled"



@pytest.mark.parametrize("record, given", [
    (lambda given: Resolution("a", given), "cancelled"),
    (lambda given: Resolution("a", given), ItemResult.CANCELLED),
    (lambda given: Resolution("a", given, "r"), Result.FAILED),
    (lambda given: Outcome(given), "stopped"),
    (lambda given: Outcome(given), Result.STOPPED),
    (lambda given: Outcome(given, "k"), ItemResult.FAILED),
])
def test_a_result_comes_back_in_the_form_received(record, given):
    built = record(given)
    text = getattr(given, "value", given)
    assert built.result is given
    assert type(built.to_record()["result"]) is str and built.to_record()["result"] == text
    assert built == record(text)


@pytest.mark.parametrize("given", [1, 0, "yes", "", [1], None, 2.5])
def test_resumable_is_carried_unchanged(given):
    checkpoint = Checkpoint(given)
    assert checkpoint.resumable is given
    assert checkpoint.to_record() == {"kind": "checkpoint", "resumable": given}
    assert checkpoint == Checkpoint(given) and (checkpoint == Checkpoint(True)) == (given == True)  # noqa: E712


@pytest.mark.parametrize("fields, message", [
    (dict(key="", result="nope"), "resolution key must not be empty \u2014 it names the item being ended"),
    (dict(key=" \n", result="failed", reason_key="r"), "resolution key must not be empty \u2014 it names the item being ended"),
    (dict(key="a", result="failed"), "resolution for 'a' is a failure and must name why (reason_key)"),
    (dict(key="a", result="failed", reason_key=""), "resolution for 'a' is a failure and must name why (reason_key)"),
    (dict(key="a", result=ItemResult.FAILED), "resolution for 'a' is a failure and must name why (reason_key)"),
    (dict(key="a", result="FAILED"), "unknown resolution result 'FAILED'; expected one of ['failed', 'filtered', 'cancelled']"),
    (dict(key="a", result=" failed", reason_key="r"),
     "unknown resolution result ' failed'; expected one of ['failed', 'filtered', 'cancelled']"),
    (dict(key="a", result=3), "unknown resolution result 3; expected one of ['failed', 'filtered', 'cancelled']"),
    (dict(key="a", result=Result.COMPLETED),
     "unknown resolution result 'completed'; expected one of ['failed', 'filtered', 'cancelled']"),
    (dict(key="a", result="filtered", params=[1]), "resolution for 'a': params must be a mapping, got list"),
    (dict(key="a", result="filtered", params={"x": float("nan")}),
     "resolution for 'a': params holds a number that is not finite, which JSON cannot carry"),
    (dict(key=None, result="filtered"), "resolution key must be a text, got NoneType"),
])
def test_resolution_refusals(fields, message):
    with pytest.raises(RecordError) as caught:
        Resolution(**fields)
    assert str(caught.value) == message


def test_unknown_result_carries_the_enumeration_refusal_as_cause():
    with pytest.raises(RecordError) as caught:
        Outcome("done")
    assert isinstance(caught.value.__cause__, ValueError)


@pytest.mark.parametrize("record, wire", [
    (Resolution("a", "cancelled"), {"kind": "resolution", "key": "a", "result": "cancelled"}),
    (Resolution("a", Result.FAILED, "download.failed"),
     {"kind": "resolution", "key": "a", "result": "failed", "reason_key": "download.failed"}),
    (Resolution(" a ", "filtered", "", {}),
     {"kind": "resolution", "key": " a ", "result": "filtered", "reason_key": "", "params": {}}),
    (Resolution("a", ItemResult.FILTERED), {"kind": "resolution", "key": "a", "result": "filtered"}),
    (Outcome("completed"), {"kind": "outcome", "result": "completed"}),
    (Outcome("failed", "plugin.crashed", {"error": "E"}),
     {"kind": "outcome", "result": "failed", "error_key": "plugin.crashed", "params": {"error": "E"}}),
    (Outcome(result="stopped", error_key="k", params={}),
     {"kind": "outcome", "result": "stopped", "error_key": "k", "params": {}}),
    (Checkpoint(), {"kind": "checkpoint", "resumable": True}),
    (Checkpoint(False), {"kind": "checkpoint", "resumable": False}),
    (Checkpoint(resumable=False), {"kind": "checkpoint", "resumable": False}),
])
def test_run_ending_wire_forms(record, wire):
    assert record.to_record() == wire
    assert list(record.to_record()) == list(wire)


def test_resolution_member_and_text_agree():
    assert Resolution("a", "filtered").to_record() == Resolution("a", ItemResult.FILTERED).to_record()


@pytest.mark.parametrize("fields, message", [
    (dict(result="done"), "unknown outcome result 'done'; expected one of ['completed', 'failed', 'stopped']"),
    (dict(result="failed"), "a failed outcome must name what went wrong (error_key)"),
    (dict(result="failed", error_key=""), "a failed outcome must name what went wrong (error_key)"),
    (dict(result=None), "unknown outcome result None; expected one of ['completed', 'failed', 'stopped']"),
])
def test_outcome_refusals(fields, message):
    with pytest.raises(RecordError) as caught:
        Outcome(**fields)
    assert str(caught.value) == message


def test_any_payload_with_to_transport_is_a_transport():
    class Duck:
        def to_transport(self):
            return {"k": "v"}

    assert isinstance(Duck(), Transport) and isinstance(Payload({}), Transport)
    assert not isinstance({"headers": {}}, Transport)
    assert Item("k1", "u", transport=Duck()).to_record()["transport"] == {"k": "v"}
    with pytest.raises(TypeError):
        Transport()


@pytest.mark.parametrize("fields", [
    dict(key="", url="u"),
    dict(key="k1", url=" "),
    dict(key="k1", url="u", relative_path="a/../../x"),
    dict(key="k1", url="u", relative_path=7),
    dict(key="k1", url="u", name_hint=3),
    dict(key="k1", url="u", relative_path="x.jpg", size_hint="big"),
])
def test_a_wanted_file_refuses_what_its_item_refuses(fields):
    from ks_sdk.transfer.pump import Wanted
    with pytest.raises(RecordError) as as_item:
        Item(**fields)
    with pytest.raises(RecordError) as as_wanted:
        Wanted(**fields)
    assert str(as_wanted.value) == str(as_item.value)


def test_a_wanted_file_keeps_its_fields_with_or_without_further_ones():
    from ks_sdk.transfer.pump import Wanted
    plain = Wanted("k1", "https://a.example/b.jpg", relative_path="a/b.jpg", also=("https://c.example/b.jpg",),
                   known={"n": 1})
    hinted = Wanted("k1", "https://a.example/b.jpg", relative_path="a/b.jpg", name_hint="b.jpg")
    for wanted in (plain, hinted):
        assert (wanted.key, wanted.url, wanted.relative_path) == ("k1", "https://a.example/b.jpg", "a/b.jpg")
    assert (plain.also, plain.known) == (("https://c.example/b.jpg",), {"n": 1})
    assert (hinted.also, hinted.known) == ((), {})
