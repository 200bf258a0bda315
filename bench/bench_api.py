"""The API's answers and its event delivery, through the real binary.

    python3 bench/bench_api.py build/ks-core

1. GET /api/projects with 100 and with 1,000 projects: the median of
   sequential requests (one connection each), and the ratio of the two
   (linear would be 10).
2. Events under 10 live runs (each project's files slow on a local server)
   read by 10 `GET /api/events` listeners, each its own process stamping
   every frame with the machine-wide monotonic clock as its bytes arrive.
   The payloads carry no time of their own, so these figures are taken:
   - publish to a listener's socket, bounded on both sides: a PATCH of an
     idle project's items publishes "items.marked" while it is handled,
     before its reply is written, so for each probe and listener the time
     from sending the PATCH to the receipt is no less than the true delivery
     time (the upper bound, with the request's own handling in it), and the
     receipt's lateness after the reply no more (the lower bound);
   - the spread of one "run.progress" frame over the 10 listeners (last
     receipt minus first): what a slow reader lags behind a fast one.
"""

import multiprocessing
import os
import pathlib
import shutil
import socket
import statistics
import subprocess
import sys
import time

from bench_serving import Core, make_projects, run_steps

ROOT = pathlib.Path(__file__).resolve().parent.parent
FIXTURES = ROOT / "tests" / "fixtures"
RUNS = 10
LISTENERS = 10
PROBES = int(os.environ.get("KS_BENCH_PROBES", "200"))


def median_get(core, path, times):
    took = []
    for _ in range(times):
        began = time.perf_counter()
        core.ask("GET", path)
        took.append(time.perf_counter() - began)
    return statistics.median(took)


def project_listing(program, work):
    medians = {}
    for count in (100, 1000):
        core = Core(program, work / f"list-{count}")
        try:
            make_projects(core, count)
            assert len(core.ask("GET", "/api/projects")["projects"]) == count
            medians[count] = median_get(core, "/api/projects", 200 if count == 100 else 50)
        finally:
            core.stop()
        print(f"GET /api/projects with {count:>5} projects: median {medians[count] * 1000:.2f} ms")
    print(f"ratio 1,000 / 100: {medians[1000] / medians[100]:.1f} (linear: 10)")


def sse_frames(pending):
    """The whole frames at the head of `pending`, each as (lines, event, data), and the rest."""
    *done, rest = pending.split(b"\n\n")
    frames = []
    for frame in done:
        lines = frame.decode(errors="replace").split("\n")
        event = next((line[7:] for line in lines if line.startswith("event: ")), None)
        data = next((line[6:] for line in lines if line.startswith("data: ")), None)
        frames.append((lines, event, data))
    return frames, rest


def listen(port, token, ready, stop, out):
    """One listener: every frame's event name, data and arrival stamp."""
    with socket.create_connection(("127.0.0.1", port)) as sock:
        sock.sendall(f"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {token}\r\n\r\n".encode())
        sock.settimeout(0.2)
        pending, frames, opened = b"", [], False
        while not stop.is_set():
            try:
                chunk = sock.recv(65536)
            except socket.timeout:
                continue
            stamp = time.monotonic()
            if not chunk:
                break
            done, pending = sse_frames(pending + chunk)
            for lines, event, data in done:
                if not opened and ": open" in lines:
                    opened = True
                    ready.release()
                if event:
                    frames.append((event, data, stamp))
    out.put(frames)


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def start_site():
    process = subprocess.Popen([sys.executable, str(FIXTURES / "http" / "server.py")], stdout=subprocess.PIPE)
    return process, int(process.stdout.readline().decode().split()[1])


def wait_idle(core, timeout=120):
    deadline = time.monotonic() + timeout
    while core.ask("GET", "/api/runs")["runs"]:
        if time.monotonic() > deadline:
            raise SystemExit("the runs never ended")
        time.sleep(0.05)


def event_delivery(program, work):
    install = work / "events"
    shutil.copytree(FIXTURES / "plugins" / "local-files", install / "plugins" / "local-files")
    site, site_port = start_site()
    core = Core(program, install)
    try:
        core.ask("PATCH", "/api/settings/core", {"values": {"max_runs": RUNS}})
        (work / "files").mkdir()

        def project(name, listing):
            return core.ask("POST", "/api/projects", {"name": name, "plugin_id": "local-files",
                                                      "sources": [f"http://127.0.0.1:{site_port}{listing}"],
                                                      "destination": str(work / "files" / name)})["id"]

        # The probes mark the items of a project whose own run is over.
        idle = project("idle", "/list/2?size=100")
        core.ask("POST", f"/api/projects/{idle}/run", {})
        wait_idle(core)
        keys = [item["key"] for item in core.ask("GET", f"/api/projects/{idle}/items")["items"]]
        assert keys, "the idle project's run landed nothing"

        # Each file takes about a second: 60 files a run keep all 10 busy while the probes go.
        busy = [project(f"busy-{i}", "/list/60?size=65536&piece=4096&delay=0.06") for i in range(RUNS)]

        context = multiprocessing.get_context("fork")
        ready, stop, out = context.Semaphore(0), context.Event(), context.Queue()
        readers = [context.Process(target=listen, args=(core.port, core.token, ready, stop, out))
                   for _ in range(LISTENERS)]
        for reader in readers:
            reader.start()
        for _ in readers:
            ready.acquire(timeout=30)

        for project_id in busy:
            core.ask("POST", f"/api/projects/{project_id}/run", {})
        live = len(core.ask("GET", "/api/runs")["runs"])
        time.sleep(1.0)

        sent, replied = [], []
        for n in range(PROBES):
            sent.append(time.monotonic())
            marked = core.ask("PATCH", f"/api/projects/{idle}/items", {"keys": keys, "seen": n % 2 == 0})
            replied.append(time.monotonic() - sent[-1])
            assert marked["marked"] == len(keys), marked
            time.sleep(0.02)
        live_after = len(core.ask("GET", "/api/runs")["runs"])
        time.sleep(0.5)
        stop.set()
        heard = [out.get(timeout=60) for _ in readers]
        for reader in readers:
            reader.join(30)
    finally:
        core.stop()
        site.kill()
        site.wait()

    delays, floors = [], []
    for frames in heard:
        marked = [stamp for event, _, stamp in frames if event == "items.marked"]
        assert len(marked) == PROBES, f"a listener heard {len(marked)} of {PROBES} probes"
        delays.extend(got - went for got, went in zip(marked, sent))
        floors.extend(max(0.0, got - went - took) for got, went, took in zip(marked, sent, replied))
    # A progress payload is published only when it changed: its text names one frame.
    receipts = {}
    for frames in heard:
        for event, data, stamp in frames:
            if event == "run.progress":
                receipts.setdefault(data, []).append(stamp)
    spreads = [max(stamps) - min(stamps) for stamps in receipts.values() if len(stamps) == LISTENERS]
    print(f"{live} runs live at the first probe, {live_after} at the last; {LISTENERS} listeners")
    print(f"PATCH sent to 'items.marked' received ({len(delays)} receipts): "
          f"median {statistics.median(delays) * 1000:.2f} ms, p99 {percentile(delays, 0.99) * 1000:.2f} ms, "
          f"max {max(delays) * 1000:.2f} ms (goal p99 < 50 ms)")
    print(f"  the PATCH's own round trip, inside that bound: median {statistics.median(replied) * 1000:.2f} ms, "
          f"p99 {percentile(replied, 0.99) * 1000:.2f} ms")
    print(f"  receipt after the PATCH's reply (a lower bound, 0 when before it): median "
          f"{statistics.median(floors) * 1000:.2f} ms, p99 {percentile(floors, 0.99) * 1000:.2f} ms")
    print(f"one 'run.progress' frame over {LISTENERS} listeners ({len(spreads)} frames), last minus first: "
          f"median {statistics.median(spreads) * 1000:.2f} ms, p99 {percentile(spreads, 0.99) * 1000:.2f} ms")


def main():
    run_steps("ks-bench-api-", project_listing, event_delivery)


if __name__ == "__main__":
    main()
