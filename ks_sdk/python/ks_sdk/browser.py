"""A browser for plugin code: the line wire to a browser host, the host started
here or the desktop shell's own, one conversation with it, and a run's lazily
started browser that can put a page in front of a person.

Everything but `Browsing`, `Watched` and `Answered` is the native driver.
"""

import os
import threading
from dataclasses import dataclass
from typing import Any, Callable, Mapping, Optional, Protocol, Sequence

from _ks_sdk import browser as _native

MARK = _native.MARK
HOME_ENV = _native.HOME_ENV
SOCKET_ENV = _native.SOCKET_ENV
PROFILE_ENV = _native.PROFILE_ENV
PROFILE_HELD = _native.PROFILE_HELD
EXIT_GRACE = _native.EXIT_GRACE
START_TIMEOUT = _native.START_TIMEOUT
ASK_TIMEOUT = _native.ASK_TIMEOUT
WAIT_TIMEOUT = _native.WAIT_TIMEOUT
CLOSE_TIMEOUT = _native.CLOSE_TIMEOUT
READ_SIZE = _native.READ_SIZE
ELECTRON_AS_NODE = _native.ELECTRON_AS_NODE

BrowserError = _native.BrowserError
Home = _native.Home
host_environment = _native.host_environment
Link = _native.Link
Spawned = _native.Spawned
Connected = _native.Connected
Half = _native.Half
utf8_chunks = _native.utf8_chunks
Browser = _native.Browser
for _type in (BrowserError, Home, Link, Spawned, Connected, Half, Browser):
    _type.__module__ = __name__


class Watched(Protocol):
    """The run a page is shown from: what a page shown to a person asks of it."""

    def ask_person(self, question: Mapping[str, Any]) -> Mapping[str, Any]: ...

    def relay(self, payload: Mapping[str, Any]) -> None: ...

    def on_relay(self, handler: Optional[Callable[[Mapping[str, Any]], None]]) -> Optional[Callable]: ...


@dataclass(frozen=True)
class Answered:
    """What a person left behind: where the page ended up, whether they backed
    out, and the site's cookies for that address when they were asked for."""

    url: str
    cancelled: bool = False
    cookies: Sequence[Mapping[str, Any]] = ()


def _text(value) -> str:
    return "" if value is None else str(value)


class Browsing:
    """The browser of one run, started when something first needs it.

    Plugins may subclass it; `started` is the one operation a subclass builds
    on, and the callable a plugin hands the transfer pump as its browser.
    """

    def __init__(self, *, home: Optional[Home] = None, profile=None):
        self._home = home
        self._profile = profile if profile is not None else self._configured_profile()
        self._browser: Optional[Browser] = None
        self._starting = threading.Lock()
        self._viewer: Optional[Callable[[Mapping[str, Any]], None]] = None

    @staticmethod
    def _configured_profile():
        value = os.environ.get(PROFILE_ENV, "").strip()
        if not value:
            return None
        # "~" as the core and KS_BROWSER_HOST read it.
        return _native.expand_user(value)

    def started(self) -> Browser:
        # The wait for another thread's start happens without the interpreter's lock.
        self._starting.acquire()
        try:
            if self._browser is not None:
                return self._browser
            socket_at = os.environ.get(SOCKET_ENV, "").strip()
            browser = Browser(self._home, profile=self._profile, socket_at=socket_at)
            browser.on_event(self._frame_out)
            browser.start()
            self._browser = browser
            return browser
        finally:
            self._starting.release()

    def ask_person(self, run: Watched, url: str, *, kind: str, take_cookies: bool = False) -> Answered:
        browser = self.started()
        viewer = self._viewer
        self.shown_to(run.relay)
        before = run.on_relay(self.asked)
        try:
            with browser.page() as token:
                landed = _landed(browser.ask("go", token=token, url=url), "go")
                answer = run.ask_person({"kind": kind, "token": token, "url": landed})
                if answer and answer.get("cancelled"):
                    return Answered(url=landed, cancelled=True)
                landed = _landed(browser.ask("where", token=token), "where")
                if not take_cookies:
                    return Answered(url=landed)
                cookies = browser.ask("cookies", token=token, url=landed).get("cookies") or ()
                return Answered(url=landed, cookies=tuple(cookies))
        finally:
            run.on_relay(before)
            self.shown_to(viewer)

    def asked(self, payload: Mapping[str, Any]) -> None:
        browser = self._browser
        if browser is None:
            return
        kind = _text(payload.get("do"))
        token = _text(payload.get("token"))
        if not token or kind not in ("watch", "unwatch", "input"):
            return
        # Runs on the pipe reader's thread and carries what a person typed:
        # whatever goes wrong ends here, unreported, so that nothing of it
        # reaches a log and the reader goes on.
        try:
            browser._tell(kind, {key: value for key, value in payload.items() if key != "do"})
        except Exception:  # noqa: BLE001
            pass

    def shown_to(self, viewer: Optional[Callable[[Mapping[str, Any]], None]]) -> None:
        self._viewer = viewer
        browser = self._browser
        if browser is not None:
            browser.on_event(self._frame_out)

    def close(self) -> None:
        browser, self._browser = self._browser, None
        if browser is not None:
            browser.stop()

    def _frame_out(self, event: Mapping[str, Any]) -> None:
        viewer = self._viewer
        if viewer is not None:
            viewer(event)


def _landed(answer: Mapping[str, Any], verb: str) -> str:
    if "url" not in answer:
        raise BrowserError(verb + ": the browser did not say where the page is")
    return str(answer["url"])


__all__ = [
    "ASK_TIMEOUT", "Answered", "Browser", "BrowserError", "Browsing", "CLOSE_TIMEOUT", "Connected",
    "ELECTRON_AS_NODE", "EXIT_GRACE", "HOME_ENV", "Half", "Home", "Link", "MARK", "PROFILE_ENV", "PROFILE_HELD",
    "READ_SIZE", "SOCKET_ENV", "START_TIMEOUT", "Spawned", "WAIT_TIMEOUT", "Watched", "host_environment",
    "utf8_chunks",
]
