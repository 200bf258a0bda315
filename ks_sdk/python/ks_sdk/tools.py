"""The tools a plugin offers an AI agent: declarations, the answers to a call, and the call's context.

Plugins that offer tools import this module by name; the package root does not
re-export it.
"""

from _ks_sdk import tools as _native

from ks_sdk.context import DEFAULT_RPC_TIMEOUT, ProbeContext

NAME_PATTERN = _native.NAME_PATTERN
DEFAULT_TIMEOUT_S = _native.DEFAULT_TIMEOUT_S
MAX_TIMEOUT_S = _native.MAX_TIMEOUT_S
AUDIENCES = _native.AUDIENCES
REQUIREMENTS = _native.REQUIREMENTS
HINT_NAMES = _native.HINT_NAMES
_DECLARATION_FIELDS = _native._DECLARATION_FIELDS
CODE_PATTERN = _native.CODE_PATTERN
STOPPED_CODE = _native.STOPPED_CODE
INTERNAL_CODE = _native.INTERNAL_CODE

ToolDeclarationError = _native.ToolDeclarationError
PointerError = _native.PointerError
Hints = _native.Hints
ToolDeclaration = _native.ToolDeclaration
Tools = _native.Tools
Image = _native.Image
Activity = _native.Activity
ToolResult = _native.ToolResult
parse_tool = _native.parse_tool
parse_tools = _native.parse_tools
resolve_pointer = _native.resolve_pointer
_words = _native._words
_check_schema = _native._check_schema

__all__ = [
    "AUDIENCES", "Activity", "CODE_PATTERN", "DEFAULT_TIMEOUT_S", "HINT_NAMES", "INTERNAL_CODE", "Image",
    "MAX_TIMEOUT_S", "NAME_PATTERN", "PointerError", "REQUIREMENTS", "STOPPED_CODE", "Hints", "ToolContext",
    "ToolDeclaration", "ToolDeclarationError", "ToolError", "ToolResult", "Tools", "parse_tool", "parse_tools",
    "resolve_pointer",
]


class ToolError(Exception):
    """A tool's refusal of a call: raise it, and the agent reads the code, message and hint."""

    def __init__(self, code, message, hint=None, details=None, *, activity=None, untrusted=()):
        refusal = _native._Refusal(code, message, hint, details, activity=activity, untrusted=untrusted)
        super().__init__(str(refusal))
        object.__setattr__(self, "_refusal", refusal)

    def __setattr__(self, name, value):
        # The refusal is checked once, when built; nothing may change it after.
        if name in ("__traceback__", "__cause__", "__context__", "__suppress_context__", "__notes__"):
            super().__setattr__(name, value)
            return
        raise AttributeError("a ToolError is not changed after it is built")

    code = property(lambda self: self._refusal.code)
    message = property(lambda self: self._refusal.message)
    hint = property(lambda self: self._refusal.hint)
    details = property(lambda self: self._refusal.details)
    activity = property(lambda self: self._refusal.activity)
    untrusted = property(lambda self: self._refusal.untrusted)

    def to_dict(self):
        return self._refusal.to_dict()

    def to_answer(self):
        return self._refusal.to_answer()


class ToolContext(ProbeContext):
    """The context of one tool call: the probe's line to the core, with the person's locale and the client."""

    def __init__(self, buffer, *, home_dir, catalog_dir=None, locale="en", client="",
                 rpc_timeout=DEFAULT_RPC_TIMEOUT):
        super().__init__(buffer, rpc_timeout=rpc_timeout, home_dir=home_dir, catalog_dir=catalog_dir)
        self.locale = locale
        self.client = client
