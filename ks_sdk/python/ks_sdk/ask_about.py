"""What a person must be asked about one address, and its wire form."""

from _ks_sdk import ask_about as _native

Offer = _native.Offer
Menu = _native.Menu
AskAbout = _native.AskAbout
dump_section = _native.dump_section
dump_field = _native.dump_field
dump_subject = _native.dump_subject
read_menu = _native.read_menu
_without_empty = _native._without_empty

__all__ = ["AskAbout", "Menu", "Offer", "dump_field", "dump_section", "dump_subject", "read_menu"]
