"""Kestrin plugin SDK."""

from _ks_sdk import PROTOCOL_VERSION, __version__

from .manifest import Manifest, ManifestError, SettingField, SettingSection, load_manifest

__all__ = [
    "PROTOCOL_VERSION", "__version__",
    "Manifest", "ManifestError", "SettingField", "SettingSection", "load_manifest",
]
