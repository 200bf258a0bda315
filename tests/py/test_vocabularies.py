"""Probe verdicts, search offers, the on-body vocabulary, file categories and
own-network addresses as a plugin imports them."""

import pathlib

import pytest

import ks_sdk.addresses as addresses
import ks_sdk.body as body
import ks_sdk.categories as categories
from ks_sdk.body import BodyView, Drop, Keep
from ks_sdk.categories import FileCategory
from ks_sdk.probe import Probe, Verdict
from ks_sdk.records import RecordError
from ks_sdk.searches import Phrase, SearchOffer, Searches


def public(module):
    return sorted(n for n in vars(module) if not n.startswith("_"))


# ---- probe -----------------------------------------------------------------

def test_verdicts_are_their_texts():
    assert [v.value for v in Verdict] == ["mine", "not_mine", "auth_required", "unreachable"]
    assert Verdict.NOT_MINE == "not_mine"
    assert Probe("u", "auth_required").verdict is Verdict.AUTH_REQUIRED


@pytest.mark.parametrize("probe, wire", [
    (Probe("https://a/x", Verdict.MINE), {"url": "https://a/x", "verdict": "mine"}),
    (Probe("u", "not_mine", suggested_name="", item_count=0),
     {"url": "u", "verdict": "not_mine", "suggested_name": "", "item_count": 0}),
    (Probe("u", "mine", item_count=None, error_key="probe.partial"),
     {"url": "u", "verdict": "mine", "error_key": "probe.partial"}),
    (Probe("u", "mine", "n", 3, "image/png", 10, "k", {"p": 1}, "https://a/p.jpg", 2.5, {"quality": ["hd"]},
           {"entry": {}}),
     {"url": "u", "verdict": "mine", "suggested_name": "n", "item_count": 3, "content_type": "image/png",
      "size": 10, "error_key": "k", "params": {"p": 1}, "preview_url": "https://a/p.jpg",
      "available_values": {"quality": ["hd"]}, "weight": 2.5, "catalog": {"entry": {}}}),
    (Probe(url="u", verdict="unreachable", params={}, available_values={}),
     {"url": "u", "verdict": "unreachable", "params": {}, "available_values": {}}),
])
def test_probe_wire_form(probe, wire):
    assert probe.to_dict() == wire
    assert list(probe.to_dict()) == list(wire)


def test_probe_refuses_an_unknown_verdict():
    with pytest.raises(RecordError, match=r"unknown probe verdict 'yes'; expected one of \['mine', 'not_mine', "
                                          r"'auth_required', 'unreachable'\]"):
        Probe("u", "yes")


def test_probe_is_an_immutable_value():
    assert Probe("u", "mine", weight=1) == Probe(url="u", verdict=Verdict.MINE, weight=1)
    assert Probe("u", "mine") != Probe("u", "not_mine")
    with pytest.raises(AttributeError):
        Probe("u", "mine").url = "v"


# ---- searches --------------------------------------------------------------

@pytest.mark.parametrize("record, wire", [
    (Searches(), {"searches": [], "i18n": {}}),
    (SearchOffer("o1", "https://site/"), {"id": "o1", "home": "https://site/", "label": ""}),
    (SearchOffer("o1", "h", catalog_entry=""), {"id": "o1", "home": "h", "label": ""}),
    (SearchOffer("o1", "h", "search.site", catalog_entry="recipes/site"),
     {"id": "o1", "home": "h", "label": "search.site", "catalog_entry": "recipes/site"}),
    (SearchOffer("o1", "h", phrase=Phrase("/tag/([^/]+)", "-"), catalog_entry="c"),
     {"id": "o1", "home": "h", "label": "", "phrase": {"pattern": "/tag/([^/]+)", "space": "-"},
      "catalog_entry": "c"}),
    (Phrase("/q/(.*)"), {"pattern": "/q/(.*)", "space": ""}),
])
def test_search_wire_forms(record, wire):
    assert record.to_dict() == wire
    assert list(record.to_dict()) == list(wire)


def test_searches_keep_their_order_and_words():
    offers = [SearchOffer(str(i), f"https://s{i}/") for i in (3, 1, 2)]
    answer = Searches(offers, {"en": {"search.s": "Site"}, "uk-UA": {}})
    wire = answer.to_dict()
    assert [o["id"] for o in wire["searches"]] == ["3", "1", "2"]
    assert wire["i18n"] == {"en": {"search.s": "Site"}, "uk-UA": {}}
    assert answer.offers == tuple(offers)
    assert Searches(offers=offers) == Searches(offers)


# ---- body ------------------------------------------------------------------

def test_body_module_names():
    assert public(body) == ["BodyVerdict", "BodyView", "Drop", "Keep", "OnBody"]


def test_body_records():
    assert Drop().reason_key is None
    assert Drop("too.small") == Drop(reason_key="too.small")
    assert Drop("a") != Drop("b")
    assert Keep() == Keep()
    view = BodyView("k", "https://a/x.jpg", "/data/x.jpg", 10)
    assert view.known == {} and view.path == pathlib.Path("/data/x.jpg") and view.size == 10
    other = BodyView("k", "https://a/x.jpg", pathlib.Path("/data/x.jpg"), 10)
    assert view == other
    view.known["x"] = 1
    assert view.known == {} and other.known == {}
    assert BodyView("k", "u", "p", 1, {"w": 3}).known == {"w": 3}
    for record, name in ((view, "size"), (Drop("r"), "reason_key")):
        with pytest.raises(AttributeError):
            setattr(record, name, None)
    assert isinstance(Keep(), body.BodyVerdict) and isinstance(Drop(), body.BodyVerdict)


# ---- categories ------------------------------------------------------------

def test_categories_module():
    assert public(categories) == ["CATEGORIES", "FileCategory", "GROUPS", "category_of_address",
                                  "category_of_name", "category_of_type", "group_holds"]
    assert [c.value for c in FileCategory] == ["picture", "video", "audio", "archive", "pdf", "spreadsheet",
                                               "document", "code", "other"]
    assert [c for c, _ in categories.CATEGORIES] == list(FileCategory)[:-1]
    assert sum(len(e) for _, e in categories.CATEGORIES) == 73
    assert [g for g, _ in categories.GROUPS] == ["pictures", "video", "audio", "documents", "archives"]
    assert dict(categories.GROUPS)["documents"] == {FileCategory.PDF, FileCategory.SPREADSHEET,
                                                    FileCategory.DOCUMENT}


@pytest.mark.parametrize("call, value, expected", [
    (categories.category_of_name, "Photo.JpEg", FileCategory.PICTURE),
    (categories.category_of_name, "image.jpg?width=800", FileCategory.OTHER),
    (categories.category_of_address, "https://a/image.jpg?width=800", FileCategory.PICTURE),
    (categories.category_of_address, "https://a/b.mp4#t=30", FileCategory.VIDEO),
    (categories.category_of_type, " Video/MP4 ", FileCategory.VIDEO),
    (categories.category_of_type, "application/pdf", FileCategory.OTHER),
])
def test_category_answers_are_members(call, value, expected):
    answer = call(value)
    assert answer is expected and answer == expected.value


def test_group_holds_takes_member_or_word():
    assert categories.group_holds("video", "video")
    assert categories.group_holds("documents", FileCategory.SPREADSHEET)
    assert not categories.group_holds("Pictures", FileCategory.PICTURE)
    assert not categories.group_holds("documents", "nonsense")


# ---- addresses -------------------------------------------------------------

def test_addresses_module():
    assert public(addresses) == ["addresses_of", "in_own_network"]
    assert addresses.addresses_of("127.0.0.1") == ["127.0.0.1"]
    assert addresses.addresses_of("::1") == ["::1"]
    assert addresses.addresses_of("a..b") == []
    assert all(addresses.in_own_network(a) for a in addresses.addresses_of("localhost"))
    assert addresses.in_own_network("fe80::1%eth0")
    assert not addresses.in_own_network("8.8.8.8")
    assert not addresses.in_own_network("[::1]")
