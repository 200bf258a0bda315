"""Netscape cookie files for engines that take cookies only as a file path.

Such a file is a key to somebody's account: it is owner-only from the moment it
exists and removed when the block that needed it ends.
"""

import contextlib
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
# The format has no quoting: one of these in a field would start a new line,
# or a new field, that the browser never sent.
_BREAKS = ("\t", "\n", "\r")


def _text(cookie: Mapping, key: str, default: str = "") -> str:
    value = cookie.get(key)
    return str(value) if value else default


def _line(cookie: Mapping) -> Optional[str]:
    name = _text(cookie, "name")
    if not name:
        return None
    domain = _text(cookie, "domain")
    expires = cookie.get("expires")
    fields = [
        domain,
        _SUBDOMAINS if domain.startswith(".") else "FALSE",
        _text(cookie, "path", "/"),
        "TRUE" if cookie.get("secure") else "FALSE",
        str(int(expires)) if expires else str(_NO_EXPIRY),
        name,
        _text(cookie, "value"),
    ]
    if any(mark in field for field in fields for mark in _BREAKS):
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


def _create(inside: str) -> str:
    while True:
        path = os.path.join(inside, f"cookies-{secrets.token_hex(12)}.txt")
        try:
            descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                                 _OWNER_ONLY)
        except FileExistsError:
            continue
        os.close(descriptor)
        return path


@contextlib.contextmanager
def session_file(cookies: Iterable[Mapping], *, inside) -> Iterator[Optional[str]]:
    """A cookie file for the length of the block: its path, or None without cookies."""
    jar = list(cookies)
    if not jar:
        yield None
        return
    folder = os.fspath(inside)
    os.makedirs(folder, exist_ok=True)
    path = _create(folder)
    try:
        text = as_netscape(jar)
        with open(path, "w", encoding="utf-8", newline="") as handle:
            handle.write(text)
        os.chmod(path, _OWNER_ONLY)
        yield path
    finally:
        with contextlib.suppress(FileNotFoundError):
            os.remove(path)
