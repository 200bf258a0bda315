"""Stopping the serving core while a request waits on a plugin that never
answers: the core ends within its drain grace and leaves no worker behind."""
import json
import pathlib
import signal
import threading
import time

from http_host_helpers import Core, children_of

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
