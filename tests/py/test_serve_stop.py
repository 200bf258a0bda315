"""Stopping the serving core while a request waits on a plugin that never
answers, or a run's cover on video tools that take their time: the core ends
within its drain grace and leaves no worker behind."""
import json
import pathlib
import shutil
import signal
import threading
import time

from conftest import FIXTURES
from http_host_helpers import Core, ask, children_of

HANGING_PLUGIN = '''
import sys
import time

from ks_sdk.plugin import Plugin, serve


class Hanging(Plugin):
    def discover(self, ctx):
        ctx.finish("completed")

    def probe(self, ctx, urls):
        time.sleep(600)
        return []


if __name__ == "__main__":
    sys.exit(serve(Hanging()))
'''


def alive(pid):
    try:
        state = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return state != "Z"


def test_sigterm_while_detect_waits_on_a_hanging_probe(core_bin, tmp_path):
    plugin = tmp_path / "install" / "plugins" / "hanging"
    plugin.mkdir(parents=True)
    (plugin / "plugin.json").write_text(json.dumps({
        "id": "hanging", "version": "1.0", "protocol": 1, "entry": "worker.py", "addresses": ["127.0.0.1"]}))
    (plugin / "worker.py").write_text(HANGING_PLUGIN)
    core = Core(core_bin, tmp_path / "install").wait_banner()
    answers = []

    def detect():
        try:
            answers.append(core.request("POST", "/api/detect", headers={
                "Authorization": "Bearer " + core.token(), "Content-Type": "application/json"},
                body=json.dumps({"source": "http://127.0.0.1/gallery"}).encode()))
        except OSError as error:
            answers.append(error)

    asking = threading.Thread(target=detect, daemon=True)
    asking.start()
    deadline = time.monotonic() + 20
    workers = []
    while not workers and time.monotonic() < deadline:
        workers = children_of(core.process.pid)
        time.sleep(0.05)
    assert workers, "the probe's worker never started"

    # Within the drain grace and the worker's kill grace, not the probe's ten minutes.
    core.process.send_signal(signal.SIGTERM)
    assert core.process.wait(30) == 0, core.stop_output()[1]
    assert not [pid for pid in workers if alive(pid)]
    asking.join(10)


def test_sigterm_cuts_a_cover_in_the_making(core_bin, server, tmp_path):
    # Video tools that take their time: the card's cover of a landed video
    # waits on them for its whole budget unless the shutdown cuts it.
    tools = tmp_path / "tools"
    tools.mkdir()
    for name in ("ffmpeg", "ffprobe"):
        (tools / name).write_text("#!/bin/sh\nsleep 60\n")
        (tools / name).chmod(0o755)
    source = tmp_path / "source"
    source.mkdir()
    (source / "clip.mp4").write_bytes(b"\0" * 1000)
    (source / "index.html").write_text(f'<a href="/tree{source}/clip.mp4">clip.mp4</a>')
    install = tmp_path / "install"
    shutil.copytree(FIXTURES / "plugins" / "local-files", install / "plugins" / "local-files")
    core = Core(core_bin, install).wait_banner()
    assert ask(core, "PATCH", "/api/settings/core", {"values": {"ffmpeg_path": str(tools / "ffmpeg")}}).status == 200
    made = ask(core, "POST", "/api/projects", {"name": "clip", "sources": [server.url(f"/tree{source}/index.html")],
                                                "plugin_id": "local-files", "destination": str(tmp_path / "got")})
    assert ask(core, "POST", f"/api/projects/{made.json()['id']}/run").status == 200
    deadline = time.monotonic() + 60
    while not (tmp_path / "got" / "clip.mp4").exists():
        assert time.monotonic() < deadline, "the video never landed"
        time.sleep(0.05)
    time.sleep(0.5)
    stopped_at = time.monotonic()
    core.process.send_signal(signal.SIGTERM)
    assert core.process.wait(30) == 0, core.stop_output()[1]
    # The thumbnail queue's own wait for what is in flight, not the cover's budget.
    assert time.monotonic() - stopped_at < 10
