"""A newcomer's first road through the real core: the plugin is listed, a
project is made from a page of links, its run is started while the event
stream is read, and the files land in the project's folder."""
import http.client
import json
import os
import shutil
import threading
import time

import pytest

from conftest import FIXTURES
from http_host_helpers import Core
from pump_helpers import Server, pattern

FILES = 20
SIZE = 4096


class EventReader(threading.Thread):
    """Reads `GET /api/events` as `curl -N` would, keeping every frame."""

    def __init__(self, core):
        super().__init__(daemon=True)
        self.connection = http.client.HTTPConnection("127.0.0.1", core.port, timeout=60)
        self.connection.request("GET", "/api/events", headers={"Authorization": "Bearer " + core.token()})
        self.answer = self.connection.getresponse()
        self.frames = []
        self.lock = threading.Lock()

    def run(self):
        pending = b""
        try:
            while True:
                chunk = self.answer.read1(65536)
                if not chunk:
                    return
                pending += chunk
                *done, pending = pending.split(b"\n\n")
                with self.lock:
                    self.frames.extend(frame.decode() for frame in done)
        except OSError:
            return

    def events(self):
        with self.lock:
            frames = list(self.frames)
        named = []
        for frame in frames:
            lines = dict(line.split(": ", 1) for line in frame.split("\n") if ": " in line and not line.startswith(":"))
            if "event" in lines:
                named.append((lines["event"], json.loads(lines.get("data", "null"))))
        return frames, named

    def wait_for(self, name, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            _, named = self.events()
            if any(event == name for event, _ in named):
                return named
            time.sleep(0.05)
        raise AssertionError(f"no {name!r} in the stream: {self.events()[0]}")

    def close(self):
        self.connection.close()


@pytest.fixture
def server():
    running = Server()
    try:
        yield running
    finally:
        running.close()


def test_from_a_typed_project_to_landed_files(core_bin, tmp_path, server, monkeypatch):
    install = tmp_path / "run" / "install"
    shutil.copytree(FIXTURES / "plugins" / "local-files", install / "plugins" / "local-files")
    downloads = tmp_path / "Downloads"
    downloads.mkdir()
    monkeypatch.setenv("KS_DOWNLOADS_DIR", str(downloads))
    core = Core(core_bin, install).wait_banner()
    try:
        bearer = {"Authorization": "Bearer " + core.token(), "Content-Type": "application/json"}

        listed = core.request("GET", "/api/plugins", headers=bearer)
        assert listed.status == 200
        assert "local-files" in [plugin["id"] for plugin in listed.json()["plugins"]]

        made = core.request("POST", "/api/projects", headers=bearer, body=json.dumps({
            "name": "demo", "sources": [server.url(f"/list/{FILES}")], "plugin_id": "local-files"}).encode())
        assert made.status == 201, made.body
        project = made.json()
        project_id = project["id"]

        stream = EventReader(core)
        stream.start()
        try:
            started = core.request("POST", f"/api/projects/{project_id}/run", headers=bearer, body=b"{}")
            assert started.status in (200, 201), started.body
            named = stream.wait_for("run.finished")
            frames, _ = stream.events()
        finally:
            stream.close()

        assert frames[0] == ": open"
        order = [event for event, _ in named]
        for name in ("run.started", "items.arrived", "run.finished"):
            assert name in order, order
        assert order.index("run.started") < order.index("items.arrived") < order.index("run.finished")
        finished = [payload for event, payload in named if event == "run.finished"][-1]
        assert finished["result"] == "completed", finished

        folder = downloads / "demo"
        landed = sorted(path.name for path in folder.iterdir() if path.is_file())
        assert landed == [f"file-{i:03}.bin" for i in range(1, FILES + 1)]
        for i in range(1, FILES + 1):
            assert (folder / f"file-{i:03}.bin").read_bytes() == pattern(0, SIZE, i)
        assert not [name for name in os.listdir(folder) if name.endswith(".part")]
    finally:
        core.terminate()
