"""A plugin's manifest, plugin.json, and the settings schema it shares with
per-address answers and the core's own forms. The records, vocabularies and
readers are the SDK's C++ ones; this module gives them their names."""

import enum
import os
import re
import types
from typing import Union

import _ks_sdk

_native = _ks_sdk.manifest


def _str_enum(name, values):
    return enum.StrEnum(name, [(value.upper(), value) for value in values], module=__name__, qualname=name)


PredicateKind = _str_enum("PredicateKind", _native._PREDICATE_KIND)
SettingType = _str_enum("SettingType", _native._SETTING_TYPE)
SettingLevel = _str_enum("SettingLevel", _native._SETTING_LEVEL)
SettingApply = _str_enum("SettingApply", _native._SETTING_APPLY)
EngineChannel = _str_enum("EngineChannel", _native._ENGINE_CHANNEL)

MANIFEST_NAME = _native.MANIFEST_NAME
PREDICATE_KINDS = frozenset(member.value for member in PredicateKind)
PREDICATE_SUBJECT = types.MappingProxyType({PredicateKind(kind): key for kind, key in _native._PREDICATE_SUBJECT})
SETTING_TYPES = frozenset(member.value for member in SettingType)
MEASURABLE = frozenset(_native._MEASURABLE)
WORTH = _native.WORTH
CONSENT = _native.CONSENT
RULES = _native.RULES
RULE_OPS = frozenset(_native._RULE_OPS)
RULE_VALUES = frozenset(_native._RULE_VALUES)
RULE_MODES = tuple(_native._RULE_MODES)
SETTING_LEVELS = frozenset(member.value for member in SettingLevel)
SETTING_APPLIES = frozenset(member.value for member in SettingApply)
DEFAULT_HOST_CONNECTIONS = _native.DEFAULT_HOST_CONNECTIONS
ENGINE_CHANNELS = frozenset(member.value for member in EngineChannel)
PLUGIN_ID_PATTERN = re.compile(_native._PLUGIN_ID_PATTERN)
PACKAGE_NAME_PATTERN = re.compile(_native._PACKAGE_NAME_PATTERN, re.IGNORECASE)

# Where a refusal happened: a manifest file's path or a caller's label.
Where = Union[str, os.PathLike]

ManifestError = _native.ManifestError
HostDeclaration = _native.HostDeclaration
Predicate = _native.Predicate
VisibleWhen = _native.VisibleWhen
WizardTick = _native.WizardTick
RulePart = _native.RulePart
RuleSubject = _native.RuleSubject
SettingField = _native.SettingField
SettingSection = _native.SettingSection
JournalCategory = _native.JournalCategory
EngineUpdate = _native.EngineUpdate
Manifest = _native.Manifest

canonical_package = _native.canonical_package
load_manifest = _native.load_manifest
parse_manifest = _native.parse_manifest
check_protocol = _native.check_protocol
parse_sections = _native.parse_sections

__all__ = [
    "CONSENT", "DEFAULT_HOST_CONNECTIONS", "ENGINE_CHANNELS", "EngineChannel", "EngineUpdate",
    "HostDeclaration", "JournalCategory", "MANIFEST_NAME", "MEASURABLE", "Manifest", "ManifestError",
    "PACKAGE_NAME_PATTERN", "PLUGIN_ID_PATTERN", "PREDICATE_KINDS", "PREDICATE_SUBJECT", "Predicate",
    "PredicateKind", "RULES", "RULE_MODES", "RULE_OPS", "RULE_VALUES", "RulePart", "RuleSubject",
    "SETTING_APPLIES", "SETTING_LEVELS", "SETTING_TYPES", "SettingApply", "SettingField", "SettingLevel",
    "SettingSection", "SettingType", "VisibleWhen", "WORTH", "Where", "WizardTick", "canonical_package",
    "check_protocol", "load_manifest", "parse_manifest", "parse_sections",
]
