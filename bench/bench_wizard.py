"""The wizard's and the settings dialog's routes under size, through the real binary.

    python3 bench/bench_wizard.py build/ks-core

1. POST /api/detect with 1, 5 and 10 plugins claiming the address, each
   probe in its own worker sleeping 0.5 s: the median of 3 detections each,
   and 10 against 1 (probes side by side: well under 2).
2. GET /api/settings with 50 plugin owners of 5 fields each: median of 200,
   and the core's own CPU time per answer.
3. GET /api/browse of a folder of 100,000 sub-folders while another client
   asks GET /api/health back to back: the listing's time, and the longest
   health answer meanwhile (how long the loop was held at once), beside the
   longest health answer of the same wait without a listing.
"""

import http.client
import json
import multiprocessing
import os
import pathlib
import shutil
import statistics
import tempfile
import time

from bench_serving import Core, run_steps

PROBE_WORKER = """
import sys, time
from ks_sdk.plugin import Plugin, serve

class Answer:
    def __init__(self, wire):
        self.wire = wire
    def to_dict(self):
        return self.wire

class Slow(Plugin):
    def discover(self, ctx):
        ctx.finish("completed")
    def probe(self, ctx, urls):
        time.sleep(0.5)
        return [Answer({"url": u, "verdict": "mine"}) for u in urls]

if __name__ == "__main__":
    sys.exit(serve(Slow()))
"""


def plugin(folder, plugin_id, manifest):
    (folder / plugin_id).mkdir(parents=True)
    (folder / plugin_id / "plugin.json").write_text(json.dumps(
        {"id": plugin_id, "version": "1.0", "protocol": 1, "entry": "worker.py", **manifest}))
    (folder / plugin_id / "worker.py").write_text(PROBE_WORKER)


def timed(call):
    started = time.perf_counter()
    call()
    return time.perf_counter() - started


def detection(program, work):
    medians = {}
    for count in (1, 5, 10):
        install = work / f"detect-{count}"
        for i in range(count):
            plugin(install / "plugins", f"claimant-{i:02}", {"addresses": ["bench.test"]})
        core = Core(program, install)
        try:
            # A different address each time, so no verdict comes from memory.
            times = [timed(lambda n=n: core.ask("POST", "/api/detect", {"source": f"https://bench.test/{n}"}))
                     for n in range(3)]
        finally:
            core.stop()
        medians[count] = statistics.median(times)
        print(f"detect with {count:2} claimants: {medians[count] * 1000:.0f} ms", flush=True)
    print(f"  10 claimants take {medians[10] / medians[1]:.2f} times as long as 1", flush=True)


def settings(program, work):
    install = work / "settings"
    fields = [{"id": f"f{i}", "type": "string", "label": f"f{i}", "default": "x", "level": "basic", "apply": "live"} for i in range(5)]
    for i in range(50):
        plugin(install / "plugins", f"owner-{i:02}", {"addresses": ["*"],
               "global_settings": [{"id": "main", "label": "main", "fields": fields}]})
    core = Core(program, install)
    try:
        owners = len(core.ask("GET", "/api/settings")["owners"])
        cpu = core.cpu_seconds()
        times = [timed(lambda: core.ask("GET", "/api/settings")) for _ in range(200)]
        cpu = (core.cpu_seconds() - cpu) / len(times)
    finally:
        core.stop()
    print(f"GET /api/settings with 50 plugin owners: median {statistics.median(times) * 1000:.2f} ms,"
          f" the core's CPU {cpu * 1000:.2f} ms of it"
          f" ({owners} owners answered, the core's and the handler's among them)", flush=True)


def ping(port, token, stop, worst):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    while not stop.is_set():
        started = time.perf_counter()
        connection.request("GET", "/api/health", headers={"Authorization": "Bearer " + token})
        connection.getresponse().read()
        worst.value = max(worst.value, time.perf_counter() - started)


def longest_health(core, during):
    """The longest /api/health answer of a client asking back to back while during() runs."""
    stop = multiprocessing.Event()
    worst = multiprocessing.Value("d", 0.0)
    # The asking client lives in a process of its own, so that reading a
    # large answer here does not hold it up.
    pinger = multiprocessing.Process(target=ping, args=(core.port, core.token, stop, worst))
    pinger.start()
    time.sleep(0.5)
    with worst.get_lock():
        worst.value = 0.0
    took = timed(during)
    time.sleep(0.2)
    stop.set()
    pinger.join()
    return took, worst.value


def browse(program, work):
    big = pathlib.Path(tempfile.mkdtemp(prefix="ks-bench-folders-", dir="/dev/shm"))
    try:
        for i in range(100_000):
            os.mkdir(big / f"folder-{i:06}")
        core = Core(program, work / "browse")
        try:
            # The same wait without a listing: how long an answer takes on
            # this machine with nothing else to do.
            _, idle = longest_health(core, lambda: time.sleep(0.6))
            listing, worst = longest_health(core, lambda: core.ask("GET", f"/api/browse?path={big}"))
        finally:
            core.stop()
        print(f"GET /api/browse of 100,000 folders: {listing * 1000:.0f} ms; "
              f"longest /api/health meanwhile {worst * 1000:.1f} ms (without a listing {idle * 1000:.1f} ms)",
              flush=True)
    finally:
        shutil.rmtree(big, ignore_errors=True)


def main():
    run_steps("ks-bench-wizard-", detection, settings, browse)


if __name__ == "__main__":
    main()
