"""A file through the browser rung against the same file through the plain client.

    python3 bench/bench_browser.py build/ks-core [rounds] [megabytes]

Debian's nginx serves one file (100 MB unless told) from tmpfs: plainly,
and under /wall/ behind a bot wall (403 with a challenge page) that only
the stand-in browser gets through. Each round runs the pump in a plugin through
`ks-core --run-worker` once per client, the order swapped every round; the
walled file moves to the browser rung and comes through the stand-in shell
(tests/fixtures/browser/shell.js) at KS_BROWSER_SOCKET. Printed per client:
MB/s, the worker's CPU seconds per MB, and its peak memory above its size
before the pump. Then events per second into a Python body reader (one
fetch through a spawned stand-in host), and the time from a person's input
(`Browsing.asked`) to its written line.
"""

import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(ROOT / "tests" / "py"))
sys.path.insert(0, str(HERE))

# The stand-in browser marks its requests with this header; anyone else meets
# the wall the way a bot-walled host answers.
WALL = (r'location /wall/ { alias {served}/; default_type text/html; '
        r'if ($http_x_ks_wire != "browser") { add_header cf-mitigated challenge always; '
        r'return 403 "<html>checking your browser</html>"; } }')

from pump_helpers import Run  # noqa: E402
from bench_pump_curl import Site  # noqa: E402

BROWSER = ROOT / "tests" / "fixtures" / "browser"
PLUGIN = str(HERE / "browser" / "plugin.py")


def one(core_bin, plan, env):
    folder = pathlib.Path(tempfile.mkdtemp(prefix="ks-bench-browser-", dir=os.environ.get("KS_BENCH_OUT", "/var/tmp")))
    try:
        run = Run(core_bin, folder, plan, plugin=PLUGIN, env=env, scale=None)
        run.pump(timeout=1200)
        code, err = run.finish()
        if code != 0:
            raise SystemExit(err)
        (result,) = run.logs("bench.result")
        return result
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    core_bin = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    megabytes = int(sys.argv[3]) if len(sys.argv) > 3 else 100
    shm = pathlib.Path(tempfile.mkdtemp(prefix="ks-bench-browser-", dir="/dev/shm"))
    site = Site(WALL.replace("{", "{{").replace("}", "}}").replace("{{served}}", "{served}"))
    body = site.served / "body.bin"
    with open(body, "wb") as out:
        block = os.urandom(1 << 20)
        for _ in range(megabytes):
            out.write(block)
    socket_at = str(shm / "shell.sock")
    ready = shm / "ready"
    shell = subprocess.Popen(["node", str(BROWSER / "shell.js"), socket_at],
                             env=dict(os.environ, KS_TEST_SHELL_READY=str(ready)))
    while not ready.exists():
        time.sleep(0.05)
    try:
        urls = {"plain": site.base() + "/body.bin", "browser": site.base() + "/wall/body.bin"}
        results = {"plain": [], "browser": []}
        for n in range(rounds):
            order = ["plain", "browser"] if n % 2 == 0 else ["browser", "plain"]
            for client in order:
                got = one(core_bin, {"mode": "pump", "url": urls[client]}, {"KS_BROWSER_SOCKET": socket_at})
                assert got["landed"] == 1, got
                results[client].append(got)
                print(f"round {n + 1} {client:7}: {megabytes / got['seconds']:7.1f} MB/s, "
                      f"{got['cpu'] / megabytes * 1000:6.2f} ms CPU per MB, "
                      f"peak {(got['peak_kib'] - got['idle_kib']) / 1024:6.1f} MiB above idle", flush=True)
        for client, got in results.items():
            rate = statistics.median(megabytes / g["seconds"] for g in got)
            cpu = statistics.median(g["cpu"] / megabytes for g in got)
            peak = max(g["peak_kib"] - g["idle_kib"] for g in got) / 1024
            print(f"median {client:7}: {rate:7.1f} MB/s, {cpu * 1000:6.2f} ms CPU per MB, max peak {peak:.1f} MiB")
        events = one(core_bin, {"mode": "events", "url": urls["browser"], "home": str(BROWSER)}, {})
        print(f"python body reader: {events['events_per_second']:.0f} events/s ({events['events']} events)")
        tell = one(core_bin, {"mode": "tell", "home": str(BROWSER)}, {})
        print(f"asked to written line: {tell['tell_seconds'] * 1e6:.1f} µs")
    finally:
        shell.kill()
        site.close()
        shutil.rmtree(shm, ignore_errors=True)


if __name__ == "__main__":
    main()
