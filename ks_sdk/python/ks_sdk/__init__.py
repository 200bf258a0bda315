"""Kestrin plugin SDK: everything an author meets while writing an ordinary plugin.

Each name here is the very object its own module defines. Namespaces an
ordinary plugin never needs stay out of the root and are imported by their
own paths: ks_sdk.headers, ks_sdk.work, ks_sdk.tools, ks_sdk.browser,
ks_sdk.patterns, ks_sdk.categories, ks_sdk.body and ks_sdk.addresses.
"""

import importlib

# Each name comes from its module when it is first asked for: a worker
# starts without the modules its plugin never touches.
_HOMES = {
    "ks_sdk.ask_about": ("AskAbout", "Menu", "Offer"),
    "ks_sdk.board": ("Board", "BoardError", "Row"),
    "ks_sdk.manifest": ("Manifest", "ManifestError", "SettingField", "SettingSection", "load_manifest"),
    "ks_sdk.context": ("NoAnswer", "ProbeContext", "RpcError", "RunContext", "Stopped"),
    "ks_sdk.meta": ("sift",),
    "ks_sdk.plugin": ("Plugin", "serve"),
    "ks_sdk.probe": ("Probe", "Verdict"),
    "ks_sdk.protocol": ("PROTOCOL_VERSION",),
    "ks_sdk.records": ("Checkpoint", "Group", "Item", "ItemResult", "Outcome", "RecordError", "Resolution", "Result",
                       "Transport", "utc"),
    "ks_sdk.searches": ("Phrase", "SearchOffer", "Searches"),
    "ks_sdk.transport": ("RESERVED_HEADERS", "HttpTransport"),
    "ks_sdk.version": ("__version__",),
}
_HOME_OF = {name: module for module, names in _HOMES.items() for name in names}


def __getattr__(name):
    module = _HOME_OF.get(name)
    if module is None:
        if f"{__name__}.{name}" in _HOMES:
            # A module the root used to import for its names.
            return importlib.import_module(f"{__name__}.{name}")
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(module), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_HOME_OF))


__all__ = [
    # ks_sdk.ask_about
    "AskAbout", "Menu", "Offer",
    # ks_sdk.board
    "Board", "BoardError", "Row",
    # ks_sdk.context
    "NoAnswer", "ProbeContext", "RpcError", "RunContext", "Stopped",
    # ks_sdk.manifest
    "Manifest", "ManifestError", "SettingField", "SettingSection", "load_manifest",
    # ks_sdk.meta
    "sift",
    # ks_sdk.plugin
    "Plugin", "serve",
    # ks_sdk.probe
    "Probe", "Verdict",
    # ks_sdk.protocol
    "PROTOCOL_VERSION",
    # ks_sdk.records
    "Checkpoint", "Group", "Item", "ItemResult", "Outcome", "RecordError", "Resolution", "Result",
    "Transport", "utc",
    # ks_sdk.searches
    "Phrase", "SearchOffer", "Searches",
    # ks_sdk.transport
    "HttpTransport", "RESERVED_HEADERS",
    # ks_sdk.version
    "__version__",
]
