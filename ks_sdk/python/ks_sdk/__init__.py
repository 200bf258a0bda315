"""Kestrin plugin SDK: everything an author meets while writing an ordinary plugin.

Each name here is the very object its own module defines. Namespaces an
ordinary plugin never needs stay out of the root and are imported by their
own paths: ks_sdk.headers, ks_sdk.work, ks_sdk.tools, ks_sdk.browser,
ks_sdk.patterns, ks_sdk.categories, ks_sdk.body and ks_sdk.addresses.
"""

import sys


def _module(name):
    # Not importlib.import_module: the importlib package (and warnings with
    # it) costs a worker's start more than this one call needs.
    __import__(name)
    return sys.modules[name]


def _names_from(namespace, homes):
    """A module's __getattr__ and __dir__ for names each taken from its home
    when first asked for, then kept in `namespace`. `homes` maps a dotted
    module name, or a module itself, to the names it gives: a worker starts
    without the modules (and the native classes) its plugin never touches."""
    home_of = {name: home for home, names in homes.items() for name in names}

    def __getattr__(name):
        home = home_of.get(name)
        if home is None:
            raise AttributeError(f"module {namespace['__name__']!r} has no attribute {name!r}")
        if isinstance(home, str):
            home = _module(home)
        value = namespace[name] = getattr(home, name)
        return value

    def __dir__():
        return sorted(set(namespace) | set(home_of))

    return __getattr__, __dir__


# Each name comes from its module when it is first asked for.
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
_root_name, __dir__ = _names_from(globals(), _HOMES)


def __getattr__(name):
    if f"{__name__}.{name}" in _HOMES:
        # A module the root used to import for its names.
        return _module(f"{__name__}.{name}")
    return _root_name(name)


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
