"""Netscape cookie files for engines that take cookies only as a file path.

Such a file is a key to somebody's account: it is owner-only from the moment it
exists, locked while the block that needed it runs and removed when it ends.
"""

import contextlib
import fcntl
import math
import os
import secrets
from typing import Iterable, Iterator, Mapping, Optional

__all__ = ["as_netscape", "session_file"]

_HEADER = (
    "# Netscape HTTP Cookie File\n"
    "# Written by Kestrin from a browser session the person opened themselves.\n"
    "# This is a secret: it is the account, not a preference.\n"
)
_SUBDOMAINS = "TRUE"
_NO_EXPIRY = 0
_OWNER_ONLY = 0o600
# What a 64-bit reader of the file can hold; an expiry outside it, or one that
# is no number at all (inf, nan), is written as a session cookie's.
_EXPIRY_RANGE = range(-(2**63), 2**63)
# The format has no quoting: one of these in a field would start a new field,
# or a new line that the browser never sent, for readers that split lines as
# Python's str.splitlines does.
_BREAKS = ("\t", "\n", "\r", "\x0b", "\x0c", "\x1c", "\x1d", "\x1e", "\x85", "\u2028", "\u2029")
# A line whose first field begins with this is a comment to every reader.
_COMMENT = "#"


def _text(cookie: Mapping, key: str, default: str = "") -> str:
    value = cookie.get(key)
    return str(value) if value else default


def _expiry(expires) -> str:
    if not expires:
        return str(_NO_EXPIRY)
    if isinstance(expires, float) and math.isnan(expires):
        return str(_NO_EXPIRY)
    try:
        whole = int(expires)
    except OverflowError:
        return str(_NO_EXPIRY)
    return str(whole) if whole in _EXPIRY_RANGE else str(_NO_EXPIRY)


def _line(cookie: Mapping) -> Optional[str]:
    name = _text(cookie, "name")
    if not name:
        return None
    domain = _text(cookie, "domain")
    fields = [
        domain,
        _SUBDOMAINS if domain.startswith(".") else "FALSE",
        _text(cookie, "path", "/"),
        "TRUE" if cookie.get("secure") else "FALSE",
        _expiry(cookie.get("expires")),
        name,
        _text(cookie, "value"),
    ]
    if any(mark in field for field in fields for mark in _BREAKS) or domain.startswith(_COMMENT):
        return None
    return "\t".join(fields) + "\n"


def as_netscape(cookies: Iterable[Mapping]) -> str:
    """The whole file text: the header, then one line per named cookie, in order."""
    lines = [_HEADER]
    for cookie in cookies:
        line = _line(cookie)
        if line is not None:
            lines.append(line)
    return "".join(lines)


def _create(inside: str):
    while True:
        path = os.path.join(inside, f"cookies-{secrets.token_hex(12)}.txt")
        try:
            descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                                 _OWNER_ONLY)
        except FileExistsError:
            continue
        return path, descriptor


@contextlib.contextmanager
def session_file(cookies: Iterable[Mapping], *, inside) -> Iterator[Optional[str]]:
    """A cookie file for the length of the block: its path, or None without cookies."""
    jar = list(cookies)
    if not jar:
        yield None
        return
    folder = os.fspath(inside)
    os.makedirs(folder, exist_ok=True)
    path, descriptor = _create(folder)
    try:
        # Held for the whole block: the core removes the files of sessions
        # whose worker was killed, and only those nobody holds.
        fcntl.flock(descriptor, fcntl.LOCK_EX)
        text = as_netscape(jar)
        with open(path, "w", encoding="utf-8", newline="") as handle:
            handle.write(text)
        os.chmod(path, _OWNER_ONLY)
        yield path
    finally:
        with contextlib.suppress(FileNotFoundError):
            os.remove(path)
        os.close(descriptor)
