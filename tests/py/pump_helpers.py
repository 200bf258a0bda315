"""The core's side of a run that hands files to the pump, and the local server."""

import json
import queue
import subprocess
import sys
import time
import urllib.request

from conftest import FIXTURES
from serve_helpers import Worker, start_command

PLUGINS = FIXTURES
PLUGIN = str(FIXTURES / "pump" / "plugin.py")


def pattern(start, end, seed=0):
    return bytes((i * 31 + 7 + seed) % 251 for i in range(start, end))


class Server:
    def __init__(self):
        self.process = subprocess.Popen([sys.executable, str(FIXTURES / "http" / "server.py")],
                                        stdout=subprocess.PIPE)
        self.port = int(self.process.stdout.readline().decode().split()[1])

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def requests(self):
        with urllib.request.urlopen(self.url("/_requests"), timeout=10) as answer:
            return json.loads(answer.read())

    def close(self):
        self.process.kill()
        self.process.wait()


class Run:
    """One run of the fixture plugin, with this side answering as the core."""

    def __init__(self, core_bin, tmp_path, plan, *, skip=(), resume=False, settings=None, transfer=None,
                 scale="0.01", env=None, plugin=PLUGIN):
        self.worker = Worker(core_bin, str(plugin), scale=scale, env=env)
        self.skip = list(skip)
        self.frames = []
        command = start_command(tmp_path, json.dumps(plan), resume=resume, settings=settings or {})
        if transfer is not None:
            command["transfer"] = transfer
        self.worker.send("start", **command)

    def pump(self, until=None, timeout=60):
        """Answers questions and gathers frames until `until` holds or the worker closes its end."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                frame = self.worker.next(timeout=min(0.2, max(0.01, deadline - time.monotonic())))
            except queue.Empty:
                self.idle()
                continue
            if frame is None:
                return True
            self.frames.append(frame)
            if frame.get("class") == "rpc" and frame.get("to") == "core":
                self.answer(frame)
            if until is not None and until(frame):
                return False
        raise AssertionError("the run did not end in time")

    def idle(self):
        """Called whenever the worker has been silent for a moment."""

    def answer(self, frame):
        method = frame["method"]
        if method == "items.skip":
            result = {"keys": self.skip, "cursor": None}
        elif method == "items.query":
            paths = set(frame["params"].get("paths", ()))
            rows = [{"key": r["key"], "state": "done", "path": r["path"], "size": None}
                    for r in self.records("item") if r.get("path") in paths]
            result = {"items": rows[:1], "cursor": None}
        else:
            self.worker.send("rpc_result", request_id=frame["request_id"], error=f"unknown rpc method {method!r}")
            return
        self.worker.send("rpc_result", request_id=frame["request_id"], result=result)

    def records(self, kind=None):
        return [r for f in self.frames if f.get("class") == "state" for r in f["records"]
                if kind is None or r.get("kind") == kind]

    def logs(self, key):
        return [f["params"] for f in self.frames if f.get("class") == "log" and f.get("key") == key]

    def progress(self):
        return [f for f in self.frames if f.get("class") == "progress"]

    def finish(self):
        code, _, err = self.worker.finish()
        return code, err
