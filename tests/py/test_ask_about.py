"""Per-address questions and settings sections on the wire."""

import pytest

import ks_sdk.ask_about as ask_about
from ks_sdk.ask_about import AskAbout, Menu, Offer, dump_field, dump_section, dump_subject, read_menu
from ks_sdk.manifest import RulePart, RuleSubject, SettingField, SettingSection, VisibleWhen


def test_address_only_answer():
    assert AskAbout("https://a/x").to_dict() == {"url": "https://a/x", "settings_schema": [], "i18n": {}}
    assert list(AskAbout("u").to_dict()) == ["url", "settings_schema", "i18n"]
    assert AskAbout("u").i18n == {} and AskAbout("u").i18n is not AskAbout("u").i18n


def test_full_answer():
    section = SettingSection("pick", label="pick.label", fields=[SettingField("kind", "choice", default="a")])
    menu = Menu("pick", "kind", [Offer("a", "a.label", "a.help"), Offer("b")])
    answer = AskAbout("u", [section], menu, {"en": {"pick.label": "Pick"}})
    assert answer.to_dict() == {
        "url": "u",
        "settings_schema": [{"id": "pick", "label": "pick.label", "wizard": False, "fields": [
            {"id": "kind", "type": "choice", "default": "a", "computed": False, "required": False,
             "remember": True}]}],
        "i18n": {"en": {"pick.label": "Pick"}},
        "menu": {"section": "pick", "field": "kind", "options": [
            {"id": "a", "label": "a.label", "help": "a.help"}, {"id": "b", "label": "", "help": ""}]},
    }
    assert answer == AskAbout(url="u", sections=(section,), menu=menu, i18n={"en": {"pick.label": "Pick"}})


def test_menu_and_offer_forms():
    assert Menu("s", "f").to_dict() == {"section": "s", "field": "f", "options": []}
    assert read_menu(Menu("s", "f").to_dict()) is None
    assert Offer("x").to_dict() == {"id": "x", "label": "", "help": ""}


@pytest.mark.parametrize("field, form", [
    (SettingField("f", "string"),
     {"id": "f", "type": "string", "default": None, "computed": False, "required": False, "remember": True}),
    (SettingField("f", "multi", default=[]),
     {"id": "f", "type": "multi", "default": [], "computed": False, "required": False, "remember": True}),
    (SettingField("f", "string", label=""),
     {"id": "f", "type": "string", "default": None, "label": "", "computed": False, "required": False,
      "remember": True}),
    (SettingField("f", "integer", default=3, min=0, max=10, computed=True, required=True, remember=False),
     {"id": "f", "type": "integer", "default": 3, "computed": True, "min": 0, "max": 10, "required": True,
      "remember": False}),
    (SettingField("f", "choice", options=[{"value": "a", "label": None}], visible_when=VisibleWhen("g", None),
                  help="h", link="https://l", pattern="^a$", level="advanced", apply="live", measures="size"),
     {"id": "f", "type": "choice", "default": None, "help": "h", "options": [{"value": "a", "label": None}],
      "computed": False, "pattern": "^a$", "required": False, "link": "https://l",
      "visible_when": {"field": "g", "equals": None}, "remember": True}),
    (SettingField("r", "rules", modes=["only_listed"], deny_label="d", allow_label="a",
                  subjects=[RuleSubject("tag")]),
     {"id": "r", "type": "rules", "default": None, "computed": False, "subjects": [{"id": "tag", "value": "text"}],
      "modes": ["only_listed"], "deny_label": "d", "allow_label": "a", "required": False, "remember": True}),
])
def test_field_forms(field, form):
    assert dump_field(field) == form
    assert list(dump_field(field)) == list(form)


def test_section_and_subject_forms():
    assert dump_section(SettingSection("s")) == {"id": "s", "wizard": False}
    assert dump_section(SettingSection("s", wizard=True, help="h")) == {"id": "s", "help": "h", "wizard": True}
    subject = RuleSubject("size", label="l", value="number", parts=[RulePart("w", named=True), RulePart("h", "hl")],
                          ops=["lt", "gt"], options=[{"a": None}])
    assert dump_subject(subject) == {
        "id": "size", "label": "l", "value": "number",
        "parts": [{"id": "w", "named": True}, {"id": "h", "label": "hl", "named": False}],
        "ops": ["lt", "gt"], "options": [{"a": None}]}
    assert dump_subject(RuleSubject("x")) == {"id": "x", "value": "text"}


def test_pruning():
    pruned = ask_about._without_empty({"default": [], "a": None, "b": [], "c": "", "d": 0, "e": False, "f": {},
                                       "g": [None]})
    assert pruned == {"default": [], "c": "", "d": 0, "e": False, "f": {}, "g": [None]}
    assert list(pruned) == ["default", "c", "d", "e", "f", "g"]


@pytest.mark.parametrize("raw", [
    None, [], "menu", 5, {"section": "s"}, {"section": "s", "field": ""}, {"section": "s", "field": 0},
    {"section": "s", "field": "f", "options": 3}, {"section": "s", "field": "f", "options": True},
    {"section": "s", "field": "f", "options": "a"}, {"section": "s", "field": "f", "options": {"id": "a"}},
    {"section": "s", "field": "f", "options": []}, {"section": "s", "field": "f", "options": [{"label": "x"}]},
    {"section": "s", "field": "f", "options": [{"id": float("nan")}]},
    {"section": "s", "field": "f", "options": [{"id": ""}, {"id": False}, {"id": None}, {"id": []}, {"id": {}}]},
])
def test_read_menu_reads_nothing(raw):
    assert read_menu(raw) is None


def test_read_menu_keeps_only_candidates_that_can_be_explained():
    raw = {"section": 12, "field": "f", "extra": 1, "options": [
        {"id": "one", "label": "l1", "x": 1}, {"label": "no id"}, "bare", {"id": 0}, {"id": "0"},
        {"id": 7, "label": None, "help": "h7"}, {"id": " "}]}
    menu = read_menu(raw)
    assert menu == Menu("12", "f", [Offer("one", "l1"), Offer("0"), Offer("7", "", "h7"), Offer(" ")])


def test_sections_survive_the_check_the_worker_puts_them_through():
    from ks_sdk.manifest import ManifestError, parse_sections

    section = SettingSection("pick", label="p", wizard=True, fields=[
        SettingField("kind", "choice", label="k", default="a", options=[{"value": "a", "label": "A"}]),
        SettingField("n", "integer", label="n", default=0, min=0, remember=False)])
    wire = AskAbout("u", [section]).to_dict()
    assert parse_sections(wire["settings_schema"], "ask_about(u)") == (section,)
    # A section without fields is written without them, and the check refuses it.
    with pytest.raises(ManifestError):
        parse_sections(AskAbout("u", [SettingSection("empty", label="e")]).to_dict()["settings_schema"],
                       "ask_about(u)")
