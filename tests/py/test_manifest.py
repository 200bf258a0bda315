"""The manifest, settings schema and word tables as a plugin author meets them."""

import copy
import json
import pathlib
import re
import shutil
import types

import pytest

import ks_sdk
from ks_sdk import i18n, manifest, metrics, paths, sections
from ks_sdk.manifest import (
    EngineChannel, HostDeclaration, Manifest, ManifestError, PredicateKind, RulePart, RuleSubject,
    SettingField, SettingLevel, SettingSection, SettingType, VisibleWhen, WizardTick,
)
from conftest import FIXTURES
from http_host_helpers import Core, ask

GALLERY = FIXTURES / "manifest" / "gallery"


@pytest.fixture
def plugin_dir(tmp_path):
    folder = tmp_path / "gallery"
    shutil.copytree(GALLERY, folder)
    return folder


def write(folder, document):
    (folder / "plugin.json").write_text(json.dumps(document), encoding="utf-8")


def minimal(**extra):
    document = {"id": "gallery", "addresses": ["*"], "version": "1.0", "protocol": 1, "entry": "worker.py"}
    document.update(extra)
    return document


def test_the_package_root_offers_the_manifest_names():
    assert ks_sdk.Manifest is manifest.Manifest
    assert ks_sdk.SettingField is manifest.SettingField
    assert ks_sdk.SettingSection is manifest.SettingSection
    assert ks_sdk.ManifestError is manifest.ManifestError
    assert ks_sdk.load_manifest is manifest.load_manifest
    assert issubclass(ManifestError, Exception)
    assert not issubclass(ManifestError, ValueError)


def test_load_manifest_reads_every_declaration(plugin_dir):
    m = ks_sdk.load_manifest(plugin_dir)
    assert (m.id, m.version, m.protocol, m.entry) == ("gallery", "2.4.0", 1, "worker.py")
    assert m.directory == plugin_dir and isinstance(m.directory, pathlib.Path)
    assert m.entry_path == plugin_dir / "worker.py"
    assert m.addresses == ("*.example.org/*", "example.org")
    assert m.hosts == (HostDeclaration(mask="cdn.example.org", connections=2, min_interval=0.5),)
    assert m.requires[0].kind is PredicateKind.EXECUTABLE and m.requires[0].subject == "ffmpeg"
    assert m.engine_updates[0].channel == "stable"
    assert m.offers_tools and not m.offers_searches and not m.per_address_settings
    assert [s.id for s in m.settings_schema] == ["quality", "transfer"]
    assert [f.id for f in m.settings_fields] == ["size", "token", "skip", "on_existing"]
    assert [f.id for f in m.global_fields] == ["check"]

    size, token, skip, on_existing = m.settings_fields
    assert size.type is SettingType.CHOICE and size.type == "choice"
    assert size.options == ({"value": "best", "label": "size.best"},
                            {"value": 1080, "label": "size.1080", "worth": 1080})
    assert size.measures == "picture.width" and size.default == "best"
    assert size.wizard == WizardTick(label="tick.small", means=1080)
    assert token.is_secret and not size.is_secret and token.remember is False
    assert skip.modes == manifest.RULE_MODES
    assert skip.subjects == (RuleSubject(id="url", ops=("contains", "matches"),
                                         parts=(RulePart(id="param", named=True),)),)
    assert on_existing.default == sections.RECOGNISE
    check = m.global_fields[0]
    assert check.level is SettingLevel.BASIC and check.apply == "live" and check.remember

    assert m.display_name() == "Gallery" and m.display_name("de-AT") == "Galerie"
    assert m.display_description("ja") == "Pictures from galleries"
    assert m.string("on_existing.both", "de") == "Beide behalten"
    assert m.string("nothing") is None

    # Two reads of an unchanged folder are equal; a changed caption is not.
    assert ks_sdk.load_manifest(plugin_dir) == m
    document = json.loads((plugin_dir / "plugin.json").read_text(encoding="utf-8"))
    document["settings_schema"][0]["fields"][1]["label"] = "settings.other"
    write(plugin_dir, document)
    assert ks_sdk.load_manifest(plugin_dir) != m


@pytest.mark.parametrize("content, message, cause", [
    (None, "no manifest", FileNotFoundError),
    (b"\xef\xbb\xbf{}", "not valid JSON \u2014 unexpected byte-order mark", ValueError),
    (b'{"id": "gallery\xff"}', "unreadable \u2014 'utf-8' codec can't decode byte 0xff in position 15: "
                               "invalid start byte", ValueError),
    (b"[]", "manifest must be an object", None),
])
def test_load_manifest_refusals(tmp_path, content, message, cause):
    folder = tmp_path / "gallery"
    folder.mkdir()
    if content is not None:
        (folder / "plugin.json").write_bytes(content)
    with pytest.raises(ManifestError) as caught:
        ks_sdk.load_manifest(str(folder))
    assert str(caught.value) == f"{folder / 'plugin.json'}: {message}"
    if cause is None:
        assert caught.value.__cause__ is None
    else:
        assert isinstance(caught.value.__cause__, cause)


@pytest.mark.parametrize("tail, version, label, caption", [
    ('"version": "1", "version": "2"}', "2", None, None),
    ('"version": "1", "i18n": {"en": {"k": "a", "k": "b"}}}', "1", None, "b"),
    ('"version": "1", "i18n": {"en": {"k": "a"}, "en": {"k": "c"}}}', "1", None, "c"),
    ('"version": "1", "settings_schema": [{"id": "s", "label": "S", "fields": ['
     '{"id": "p", "type": "string", "label": "first", "label": "second"}]}]}', "1", "second", None),
])
def test_a_member_named_twice_keeps_its_later_value(tmp_path, tail, version, label, caption):
    folder = tmp_path / "gallery"
    folder.mkdir()
    head = '{"id": "a", "id": "gallery", "addresses": ["*"], "protocol": 1, "entry": "worker.py", '
    (folder / "plugin.json").write_text(head + tail, encoding="utf-8")
    m = ks_sdk.load_manifest(folder)
    assert m.id == "gallery" and m.version == version
    if label is not None:
        assert m.settings_fields[0].label == label
    if caption is not None:
        assert m.string("k", "en") == caption


def huge_manifest(folder, size=1 << 30):
    """A plugin.json of `size` bytes that takes no room: a sparse file."""
    folder.mkdir(parents=True)
    with open(folder / "plugin.json", "wb") as out:
        out.truncate(size)
    return f"{folder / 'plugin.json'}: unreadable \u2014 {size} bytes, more than the 1048576 a manifest may hold"


def test_a_manifest_past_its_cap_is_refused_unread(tmp_path):
    refusal = huge_manifest(tmp_path / "gallery")
    with pytest.raises(ManifestError) as caught:
        ks_sdk.load_manifest(tmp_path / "gallery")
    assert str(caught.value) == refusal


def test_the_core_lists_a_manifest_past_its_cap_as_broken_at_start_and_at_refresh(core_bin, tmp_path):
    install = tmp_path / "install"
    huge = install / "plugins" / "huge"
    refusal = huge_manifest(huge)
    core = Core(core_bin, install).wait_banner()
    try:
        for refreshed in (False, True):
            if refreshed:
                assert ask(core, "POST", "/api/plugins/refresh").status == 200
            listed = ask(core, "GET", "/api/plugins")
            assert listed.status == 200, listed.body
            assert listed.json()["broken"] == [{"directory": str(huge), "error": refusal}]
    finally:
        core.terminate()


def test_a_folder_named_plugin_json_is_unreadable(tmp_path):
    (tmp_path / "gallery" / "plugin.json").mkdir(parents=True)
    with pytest.raises(ManifestError, match="unreadable \u2014 Is a directory$") as caught:
        ks_sdk.load_manifest(tmp_path / "gallery")
    assert isinstance(caught.value.__cause__, IsADirectoryError)


@pytest.mark.parametrize("extra, message", [
    ({"id": "Gallery"}, "id must be lowercase words joined by '-', got 'Gallery'"),
    ({"id": "other"}, "id 'other' does not match its directory 'gallery'"),
    ({"protocol": True}, "protocol is required and must be an integer"),
    ({"entry": "C:worker.py"}, "entry must be relative, got 'C:worker.py'"),
    ({"offers_tools": "true"}, "offers_tools must be true or false"),
    ({"i18n": {"en": {"k": 1}}}, "i18n ['en'] must map keys to strings"),
    # What Python's json makes from text and JSON cannot carry: a refusal too.
    ({"protocol": 10**30}, "protocol is required and must be an integer"),
    ({"hosts": [{"mask": "h", "connections": 10**30}]}, "hosts[h].connections must be an integer >= 1"),
    ({"hosts": [{"mask": "h", "connections": -10**30}]}, "hosts[h].connections must be an integer >= 1"),
    ({"hosts": [{"mask": "h", "min_interval": float("nan")}]}, "hosts[h].min_interval must be a non-negative number"),
    ({"hosts": [{"mask": "h", "min_interval": float("inf")}]}, "hosts[h].min_interval must be a non-negative number"),
    ({"requires": [{"kind": 10**30}]}, "predicate kind must be one of ['executable', 'path', 'python_module', "
                                       "'setting'], got 1000000000000000000000000000000"),
    ({"homepage": 10**30}, "the document holds an integer too large for 64 bits, which JSON cannot carry"),
    ({"settings_schema": [{"id": "s", "label": "S", "fields": [
        {"id": "f", "type": "number", "label": "F", "min": float("-inf")}]}]},
     "the document holds a number that is not finite, which JSON cannot carry"),
])
def test_parse_manifest_refusals_name_the_file(extra, message):
    directory = pathlib.Path("/plugins/gallery")
    with pytest.raises(ManifestError) as caught:
        manifest.parse_manifest(minimal(**extra), directory)
    assert str(caught.value) == f"{directory / 'plugin.json'}: {message}"


@pytest.mark.parametrize("value, message", [
    ([{"id": "s", "label": "S", "fields": [{"id": "f", "type": "integer", "label": "F", "default": 10**30}]}],
     "ask_about(u): the document holds an integer too large for 64 bits, which JSON cannot carry"),
    ([{"id": "s", "label": "S", "fields": [{"id": "f", "type": "number", "label": "F", "max": float("nan")}]}],
     "ask_about(u): the document holds a number that is not finite, which JSON cannot carry"),
    ([{"id": 10**30, "label": "S", "fields": []}], "ask_about(u): settings_schema section needs a non-empty id"),
])
def test_sections_from_python_end_only_in_manifest_errors(value, message):
    with pytest.raises(ManifestError) as caught:
        manifest.parse_sections(value, "ask_about(u)")
    assert str(caught.value) == message


def test_refusals_keep_their_cause():
    with pytest.raises(ManifestError) as caught:
        manifest.parse_manifest(minimal(entry="/x.py"), "/plugins/gallery")
    assert isinstance(caught.value.__cause__, paths.RelativePathError)
    assert str(caught.value.__cause__) == "entry must be relative, got '/x.py'"
    with pytest.raises(ManifestError) as caught:
        manifest.parse_manifest(minimal(i18n=[]), "/plugins/gallery")
    assert type(caught.value.__cause__) is ValueError
    with pytest.raises(ManifestError) as caught:
        manifest.parse_sections([{"use": "sdk:nothing"}], "ask_about(https://a.example)")
    assert str(caught.value) == "ask_about(https://a.example): settings_schema no section 'sdk:nothing' is shipped with this SDK"
    assert isinstance(caught.value.__cause__, sections.UnknownSection)
    assert issubclass(sections.UnknownSection, ValueError)


def test_check_protocol_and_parse_sections_raise_the_same_class():
    m = manifest.parse_manifest(minimal(protocol=2), "/plugins/gallery")
    with pytest.raises(ks_sdk.ManifestError, match=r"^gallery: plugin speaks protocol 2, this core speaks 1$"):
        manifest.check_protocol(m)
    manifest.check_protocol(m, expected=2)
    with pytest.raises(TypeError):
        manifest.check_protocol(m, 2)  # expected is keyword-only
    with pytest.raises(ks_sdk.ManifestError, match=r"^settings: settings_schema must be a list$"):
        manifest.parse_sections({})
    with pytest.raises(ks_sdk.ManifestError, match=r"^w: global_settings section 'a' cannot ask for the wizard$"):
        manifest.parse_sections([{"id": "a", "label": "A", "wizard": True}], "w", basket="global_settings")
    sections_read = manifest.parse_sections([{"use": "sdk:transfer"}], pathlib.Path("/x"))
    assert isinstance(sections_read, tuple) and sections_read[0].fields[0].id == "on_existing"


def test_records_are_built_by_keyword_with_defaults():
    m = Manifest(id="g", version="1", protocol=1, entry="w.py", directory="/p/g")
    assert m.name is None and m.description is None
    assert m.addresses == m.hosts == m.requires == m.settings_schema == m.global_settings == ()
    assert m.journal_categories == m.engine_updates == m.settings_fields == m.global_fields == ()
    assert not (m.per_address_settings or m.offers_searches or m.offers_tools)
    assert m.i18n == {} and m.entry_path == pathlib.Path("/p/g/w.py")
    # Two manifests built without words do not share one map.
    other = Manifest(id="g", version="1", protocol=1, entry="w.py", directory="/p/g")
    words = m.i18n
    words["en"] = {"k": "v"}
    assert m.i18n == {} and other.i18n == {} and m == other

    f = SettingField(id="f", type="string")
    assert f.remember is True and f.computed is False and f.required is False
    assert f.default is None and f.label is None and f.options == () and f.subjects == ()
    assert f.visible_when is None and f.level is None and f.wizard is None and not f.is_secret
    assert SettingField(id="s", type=SettingType.SECRET).is_secret
    # Positional arguments follow the declaration order.
    assert SettingField("f", "string") == f
    assert SettingSection("s", "S", None, False, [f]) == SettingSection(id="s", label="S", fields=(f,))

    section = SettingSection(id="s", label="S", fields=[f, SettingField(id="g", type="boolean", default=True)])
    built = Manifest(id="g", version="1", protocol=1, entry="w.py", directory="/p/g", settings_schema=[section],
                     i18n={"en": {"plugin.name": "G"}}, name="plugin.name")
    assert [x.id for x in built.settings_fields] == ["f", "g"]
    assert built.display_name("fr") == "G"
    with pytest.raises(ValueError, match="'bogus' is not a valid SettingType"):
        SettingField(id="f", type="bogus")


def test_records_are_immutable_values():
    f = SettingField(id="f", type="choice", options=[{"value": 1, "label": "a"}],
                     visible_when=VisibleWhen(field="g", equals=None))
    with pytest.raises(AttributeError):
        f.id = "other"
    with pytest.raises(AttributeError):
        f.extra = 1
    options = f.options
    assert isinstance(options, tuple)
    options[0]["label"] = "changed"
    assert f.options[0]["label"] == "a"
    assert f == SettingField(id="f", type="choice", options=({"label": "a", "value": 1.0},),
                             visible_when=VisibleWhen("g", None))
    assert f != SettingField(id="f", type="choice", options=[{"value": 1, "label": "b"}])
    assert f != "f"
    assert repr(HostDeclaration(mask="a")) == "HostDeclaration(mask='a', connections=6, min_interval=0.0)"
    assert copy.deepcopy(f) == f and copy.copy(f) is f
    assert manifest.EngineUpdate(package="x", channel="nightly").channel is EngineChannel.NIGHTLY


def test_vocabulary():
    assert manifest.MANIFEST_NAME == "plugin.json"
    assert manifest.PLUGIN_ID_PATTERN.fullmatch("a-1") and not manifest.PLUGIN_ID_PATTERN.fullmatch("a-1\n")
    assert manifest.PACKAGE_NAME_PATTERN.fullmatch("Yt-Dlp") and not manifest.PACKAGE_NAME_PATTERN.fullmatch("-a")
    assert manifest.canonical_package("Foo__Bar..baz") == "foo-bar-baz"
    assert manifest.SETTING_TYPES == {"string", "text", "secret", "integer", "number", "boolean", "choice",
                                      "multi", "dir", "file", "consent", "rules"}
    assert manifest.RULE_MODES == ("all_but_listed", "only_listed")
    assert manifest.PREDICATE_SUBJECT["python_module"] == "module"
    assert manifest.DEFAULT_HOST_CONNECTIONS == 6
    assert [m.value for m in manifest.SettingApply] == ["live", "next_run", "restart"]


def test_word_tables():
    assert i18n.read_tables(None) == {}
    words = {"en": {"k": "v"}}
    tables = i18n.read_tables(types.MappingProxyType(words))
    words["en"]["k"] = "changed"
    assert tables == {"en": {"k": "v"}}
    with pytest.raises(ValueError, match=r"^must be an object keyed by locale$"):
        i18n.read_tables([])
    with pytest.raises(ValueError, match=r"^\['de'\] must map keys to strings$"):
        i18n.read_tables({"en": {"k": "v"}, "de": {"k": 1}})

    mine = {"en": {"download.timeout": "mine"}, "uk": {}}
    assert i18n.resolve(mine, "download.timeout") == "mine"
    assert i18n.resolve(mine, "download.timeout", "uk-UA") == i18n.COMMON["uk"]["download.timeout"]
    assert i18n.resolve({}, "nothing") is None
    assert i18n.fill("{count} files in {folder}", {"count": 3}) == "3 files in {folder}"
    assert i18n.fill("{a} {b}", {"a": True, "b": None}) == "True None"
    assert i18n.text({}, "site.unreachable", {"count": 2, "name": "a.txt"}) == \
        "site.unreachable {'count': 2, 'name': 'a.txt'}"
    assert i18n.text({}, "site.unreachable") == "site.unreachable"
    assert i18n.text({}, "download.body_truncated", {"written": 10, "expected": 20}, "ja") == \
        "ダウンロードが途中で終わりました。バイト数: 20 中 10"
    assert isinstance(i18n.PLACEHOLDER, re.Pattern) and i18n.PLACEHOLDER.findall("{a} {b-c}") == ["a"]
    assert list(i18n.COMMON) == ["en", "de", "es", "fr", "it", "pt", "pl", "ja", "ko", "zh", "zh-hant", "uk", "ru"]
    assert all(len(table) == 43 for table in i18n.COMMON.values())
    with pytest.raises(TypeError):
        i18n.COMMON["en"]["download.timeout"] = "x"


@pytest.mark.parametrize("value", [10**30, -(10**30), 2**64, -(2**63) - 1, float("inf"), float("nan")])
def test_word_tables_write_any_number_as_str_does(value):
    assert i18n.fill("{a}", {"a": value}) == str(value)
    assert i18n.fill("{a}", {"a": [value, {"b": value}]}) == f"[{value!r}, {{'b': {value!r}}}]"
    assert i18n.text({}, "some.key", {"a": value}) == f"some.key {{'a': {value!r}}}"
    assert i18n.text({"en": {"some.key": "n={a}"}}, "some.key", {"a": value}) == f"n={value}"


def test_metrics_and_units():
    assert metrics.unit_of("video.duration") is metrics.Unit.SECONDS
    assert metrics.Unit.PIXELS == "pixels" and str(metrics.Unit.BYTES) == "bytes"
    for bad in ("video.heigth", "", "File.size"):
        with pytest.raises(KeyError) as caught:
            metrics.unit_of(bad)
        assert caught.value.args == (bad,)
    assert list(metrics.METRICS)[0] == "file.size" and list(metrics.METRICS)[-1] == "video.duration"


def test_shipped_sections_are_constant_all_the_way_down():
    transfer = sections.SHIPPED["transfer"]
    field = transfer["fields"][0]
    attempts = [lambda: sections.SHIPPED.__setitem__("other", {}), lambda: transfer.__setitem__("id", "hacked"),
                lambda: field.__setitem__("id", "hacked"), lambda: transfer["fields"].append({}),
                lambda: field["options"][0].__setitem__("value", "hacked")]
    for attempt in attempts:
        with pytest.raises((TypeError, AttributeError)):
            attempt()
    assert transfer["id"] == "transfer" and field["id"] == "on_existing"
    # What expanding hands out is a new section over those same constants.
    out = sections.expanded([{"use": "sdk:transfer"}])[0]
    out["id"] = "mine"
    assert out["fields"] is transfer["fields"] and sections.SHIPPED["transfer"]["id"] == "transfer"


def test_ready_made_sections():
    entries = [{"id": "a"}, {"use": "sdk:transfer", "wizard": True}, {"use": 5}]
    out = sections.expanded(entries)
    assert out is not entries and out[0] is entries[0] and out[2] is entries[2]
    assert out[1] == sections.SHIPPED["transfer"] and "wizard" not in out[1]
    out[1]["id"] = "changed"
    assert sections.expanded(entries)[1]["id"] == "transfer"
    marker = {"use": "sdk:transfer"}
    assert sections.expanded(marker) is marker
    with pytest.raises(sections.UnknownSection, match=r"^no section 'SDK:transfer' is shipped with this SDK$"):
        sections.expanded([{"use": "SDK:transfer"}])
    assert (sections.RECOGNISE, sections.REFRESH, sections.KEEP_BOTH) == ("recognise", "refresh", "both")


def test_a_worker_process_reads_manifests_with_the_same_classes(run_core, plugin_dir, tmp_path):
    script = FIXTURES / "manifest" / "read_manifest.py"
    result = run_core("--run-worker", str(script), str(plugin_dir))
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == {"id": "gallery", "name": "Galerie",
                                         "fields": ["size", "token", "skip", "on_existing"]}
    result = run_core("--run-worker", str(script), str(tmp_path / "missing"))
    assert result.returncode == 3, result.stderr
    assert json.loads(result.stdout) == {"refused": f"{tmp_path / 'missing' / 'plugin.json'}: no manifest",
                                         "cause": "FileNotFoundError"}
