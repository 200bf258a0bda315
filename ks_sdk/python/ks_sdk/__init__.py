"""Kestrin plugin SDK: everything an author meets while writing an ordinary plugin.

Each name here is the very object its own module defines. Namespaces an
ordinary plugin never needs stay out of the root and are imported by their
own paths: ks_sdk.headers, ks_sdk.work, ks_sdk.tools, ks_sdk.browser,
ks_sdk.patterns, ks_sdk.categories, ks_sdk.body and ks_sdk.addresses.
"""

from ks_sdk.ask_about import AskAbout, Menu, Offer
from ks_sdk.board import Board, BoardError, Row
from ks_sdk.manifest import Manifest, ManifestError, SettingField, SettingSection, load_manifest
from ks_sdk.context import NoAnswer, ProbeContext, RpcError, RunContext, Stopped
from ks_sdk.meta import sift
from ks_sdk.plugin import Plugin, serve
from ks_sdk.probe import Probe, Verdict
from ks_sdk.protocol import PROTOCOL_VERSION
from ks_sdk.records import (
    Checkpoint, Group, Item, ItemResult, Outcome, RecordError, Resolution, Result, Transport, utc,
)
from ks_sdk.searches import Phrase, SearchOffer, Searches
from ks_sdk.transport import RESERVED_HEADERS, HttpTransport
from ks_sdk.version import __version__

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
