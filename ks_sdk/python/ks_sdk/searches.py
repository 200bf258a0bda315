"""Search offers: the sites a plugin can start a project on from a phrase."""

from _ks_sdk import searches as _native

Phrase = _native.Phrase
SearchOffer = _native.SearchOffer
Searches = _native.Searches

__all__ = ["Phrase", "SearchOffer", "Searches"]
