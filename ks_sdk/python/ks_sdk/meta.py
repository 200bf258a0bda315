"""The few lines of a source's metadata worth showing beside a file.

Values are judged by their shape alone (empty, a structure, too long to be a
property), never by their key's name, so the rule holds for any vocabulary.
"""

from collections.abc import Mapping
from typing import Any, Dict, Optional, Set

__all__ = ["JOIN", "MAX_VALUE_LENGTH", "sift"]

JOIN = ", "
MAX_VALUE_LENGTH = 200
_SCALARS = (str, int, bool, float)


def _is_empty(value: Any) -> bool:
    if value is None:
        return True
    if isinstance(value, (str, list, tuple, Mapping)):
        return len(value) == 0
    return False


def _flatten(value: Any) -> Optional[str]:
    if _is_empty(value) or isinstance(value, Mapping):
        return None
    if isinstance(value, (list, tuple)):
        if not all(isinstance(element, _SCALARS) for element in value):
            return None
        line = JOIN.join(str(element) for element in value)
    else:
        line = str(value)
    if len(line) > MAX_VALUE_LENGTH:
        return None
    return line


def _label(key: str) -> str:
    text = key.replace("_", " ").strip()
    return text[:1].title() + text[1:].lower()


def sift(meta: Mapping, already_ours: Set[str] = frozenset()) -> Dict[str, str]:
    """Label -> line for the entries worth showing, in the source's order."""
    result: Dict[str, str] = {}
    for key, value in meta.items():
        if key in already_ours or key.startswith("_"):
            continue
        line = _flatten(value)
        if line is None:
            continue
        result[_label(key)] = line
    return result
