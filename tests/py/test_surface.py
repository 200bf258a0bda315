"""The package root as a plugin script imports it."""

import importlib
import subprocess
import sys

import pytest

import ks_sdk

# The root's surface, by the module that defines each name.
SURFACE = {
    "ks_sdk.ask_about": ["AskAbout", "Menu", "Offer"],
    "ks_sdk.board": ["Board", "BoardError", "Row"],
    "ks_sdk.context": ["NoAnswer", "ProbeContext", "RpcError", "RunContext", "Stopped"],
    "ks_sdk.manifest": ["Manifest", "ManifestError", "SettingField", "SettingSection", "load_manifest"],
    "ks_sdk.meta": ["sift"],
    "ks_sdk.plugin": ["Plugin", "serve"],
    "ks_sdk.probe": ["Probe", "Verdict"],
    "ks_sdk.protocol": ["PROTOCOL_VERSION"],
    "ks_sdk.records": ["Checkpoint", "Group", "Item", "ItemResult", "Outcome", "RecordError", "Resolution",
                       "Result", "Transport", "utc"],
    "ks_sdk.searches": ["Phrase", "SearchOffer", "Searches"],
    "ks_sdk.transport": ["HttpTransport", "RESERVED_HEADERS"],
    "ks_sdk.version": ["__version__"],
}
ERRORS = {"RecordError": "ks_sdk.records", "BoardError": "ks_sdk.board", "ManifestError": "ks_sdk.manifest",
          "RpcError": "ks_sdk.context", "Stopped": "ks_sdk.context", "NoAnswer": "ks_sdk.context"}


def test_the_surface_holds_38_names():
    assert sum(len(names) for names in SURFACE.values()) == 38


def test_star_import_yields_exactly_the_38_names():
    namespace = {}
    exec("from ks_sdk import *", namespace)
    namespace.pop("__builtins__")
    assert set(namespace) == {name for names in SURFACE.values() for name in names}
    assert len(ks_sdk.__all__) == len(set(ks_sdk.__all__))
    for kept_out in ("ProtocolError", "EndOfStream", "in_own_network", "expand", "addresses_of"):
        assert kept_out not in namespace


@pytest.mark.parametrize("module", list(SURFACE))
def test_each_root_name_is_its_modules_own_object(module):
    loaded = importlib.import_module(module)
    for name in SURFACE[module]:
        assert getattr(ks_sdk, name) is getattr(loaded, name), name


@pytest.mark.parametrize("error, module", sorted(ERRORS.items()))
def test_root_errors_are_the_ones_their_modules_raise(error, module):
    assert getattr(ks_sdk, error) is getattr(importlib.import_module(module), error)
    assert issubclass(getattr(ks_sdk, error), Exception)


def test_catching_the_root_error_catches_what_building_raises():
    with pytest.raises(ks_sdk.RecordError):
        ks_sdk.Item("", "u")
    with pytest.raises(ks_sdk.RecordError):
        ks_sdk.Item("k1", "u", path="/abs")  # a path refusal arrives as RecordError too
    with pytest.raises(ks_sdk.RecordError):
        ks_sdk.Outcome("failed")
    assert type(ks_sdk.Item("k", "u")) is importlib.import_module("ks_sdk.records").Item


def test_catching_each_root_error_catches_what_its_module_raises(tmp_path):
    with pytest.raises(ks_sdk.BoardError):
        ks_sdk.Row("", "label", 1)
    with pytest.raises(ks_sdk.ManifestError):
        ks_sdk.load_manifest(tmp_path)
    item = ks_sdk.Item("k1", "u", transport=ks_sdk.HttpTransport(headers={"Host": "x"}))
    with pytest.raises(ks_sdk.RecordError):
        item.to_record()  # the HTTP payload's own refusal, when the wire form is made


def test_the_http_payload_is_a_transport():
    payload = ks_sdk.HttpTransport(referer="https://a/")
    assert isinstance(payload, ks_sdk.Transport)
    assert ks_sdk.Item("k1", "u", transport=payload).to_record()["transport"] == {"headers": {"referer": "https://a/"}}


def test_versions_stay_module_attributes():
    assert ks_sdk.__version__ == "6.1.0"
    assert ks_sdk.PROTOCOL_VERSION == 1


def test_the_root_loads_a_module_when_one_of_its_names_is_first_asked_for_and_nothing_of_the_core():
    probe = ("import sys, ks_sdk; "
             "loaded = lambda: ' '.join(sorted(m for m in sys.modules if m.startswith(('ks_sdk.', 'ks_core')))); "
             "print(loaded()); ks_sdk.Item; print(loaded()); from ks_sdk import *; print(loaded())")
    out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True)
    bare, after_item, after_all = (set(line.split()) for line in out.stdout.splitlines())
    assert not bare & set(SURFACE)
    assert "ks_sdk.records" in after_item and not after_item & (set(SURFACE) - {"ks_sdk.records"})
    assert set(SURFACE) <= after_all
    assert not any(m == "ks_core" or m.startswith("ks_core.") for m in after_all)


def test_native_functions_name_their_module_and_no_module_keeps_a_module_attribute():
    # The binding lends each submodule a __module__ while it is made; what the
    # functions report must be the submodule's own name, lazily bound ones too.
    probe = ("import sys, _ks_sdk; _ks_sdk.manifest; _ks_sdk.tools; "
             "mods = {n: m for n, m in sys.modules.items() if n.startswith('_ks_sdk.')}; "
             "print(' '.join(sorted(n for n, m in mods.items() if '__module__' in vars(m))) or '-'); "
             "print(_ks_sdk.records.utc.__module__, _ks_sdk.manifest.load_manifest.__module__)")
    out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True)
    kept, named = out.stdout.splitlines()
    assert kept == "-"
    assert named == "_ks_sdk.records _ks_sdk.manifest"
