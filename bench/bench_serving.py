"""The serving core under load, through the real binary.

    python3 bench/bench_serving.py build/ks-core [seconds]

1. GET /api/defaults from 64 keep-alive clients (wrk, 4 threads) for
   `seconds` (default 10): requests per second and the 99th percentile.
2. The core's resident memory idle with 100 projects, and again after the
   load (well over 100,000 requests).
3. Start-up with 100 and with 1,000 never-counted projects, each with a
   project.db: seconds from launch until the core listens, and per project.
4. A 16 MiB body of a million small members sent to a JSON route: the
   slowest GET /api/health answered while it is read (goal: under 50 ms),
   and how long the body took to be answered.
"""

import json
import os
import pathlib
import re
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Core:
    def __init__(self, program, install):
        self.install = pathlib.Path(install)
        self.port = free_port()
        listen = self.install / "core-listen"
        if listen.exists():
            listen.unlink()
        self.started = time.monotonic()
        self.process = subprocess.Popen([program, "--install-dir", str(install), "--port", str(self.port)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while not listen.exists():
            if self.process.poll() is not None:
                raise SystemExit("ks-core ended before it listened")
            time.sleep(0.005)
        self.ready_after = time.monotonic() - self.started
        self.token = (self.install / "access-token").read_text().strip()

    def ask(self, method, path, body=None):
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", method=method,
                                         data=None if body is None else json.dumps(body).encode(),
                                         headers={"Authorization": "Bearer " + self.token,
                                                  "Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=30) as answer:
            return json.loads(answer.read() or b"null")

    def rss_kib(self):
        status = pathlib.Path(f"/proc/{self.process.pid}/status").read_text()
        return int(re.search(r"VmRSS:\s+(\d+)", status).group(1))

    def cpu_seconds(self):
        """User and system time the core has used so far, threads included."""
        fields = pathlib.Path(f"/proc/{self.process.pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        self.process.terminate()
        self.process.wait(60)


def make_projects(core, count):
    return [core.ask("POST", "/api/projects", {"name": f"project {i}", "sources": [f"https://a.example/{i}"]})["id"]
            for i in range(count)]


def uncount(install, ids):
    """Every project without counts, each with a project.db to count from."""
    with sqlite3.connect(install / "core.db") as db:
        db.execute("UPDATE project SET files_count = NULL, files_size = NULL, plugin_id = 'bench'")
    for project_id in ids:
        folder = install / "projects" / project_id
        folder.mkdir(parents=True, exist_ok=True)
        if not (folder / "project.db").exists():
            sqlite3.connect(folder / "project.db").close()


def wrk(core, seconds):
    out = subprocess.run(["wrk", "-t4", "-c64", f"-d{seconds}s", "--latency",
                          "-H", "Authorization: Bearer " + core.token,
                          f"http://127.0.0.1:{core.port}/api/defaults"],
                         check=True, capture_output=True, text=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    total = int(re.search(r"(\d+) requests in", out).group(1))
    p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)", out)
    scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[p99.group(2)]
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return rate, float(p99.group(1)) * scale, total, int(errors.group(1)) if errors else 0


def wide_body(limit):
    """An object of as many members "kN": 0 as `limit` bytes hold."""
    members, size = [], 2
    while size + len(member := f'"k{len(members)}":0'.encode()) + 1 <= limit:
        members.append(member)
        size += len(member) + 1
    return b"{" + b",".join(members) + b"}"


def health_beside_a_wide_body(core):
    """Seconds of the slowest health answer while the body is read, and of the body's own answer."""
    body = wide_body(16 * 1024 * 1024)
    head = (f"POST /api/detect HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {core.token}\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
    answered = threading.Event()

    def send():
        with socket.create_connection(("127.0.0.1", core.port), timeout=600) as connection:
            connection.sendall(head + body)
            while connection.recv(65536):
                pass
        answered.set()

    started = time.monotonic()
    sender = threading.Thread(target=send)
    sender.start()
    slowest = 0.0
    while not answered.is_set():
        asked = time.monotonic()
        with urllib.request.urlopen(f"http://127.0.0.1:{core.port}/api/health", timeout=600) as answer:
            answer.read()
        slowest = max(slowest, time.monotonic() - asked)
        time.sleep(0.005)
    sender.join()
    return slowest, time.monotonic() - started


def run_steps(prefix, *steps):
    """Runs each step(program, scratch folder) for the binary the command line names."""
    program = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/ks-core")
    work = pathlib.Path(tempfile.mkdtemp(prefix=prefix))
    try:
        for step in steps:
            step(program, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    program = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/ks-core")
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    work = pathlib.Path(tempfile.mkdtemp(prefix="ks-bench-serving-"))
    try:
        install = work / "install"
        core = Core(program, install)
        make_projects(core, 100)
        time.sleep(1.0)
        idle = core.rss_kib()
        rate, p99, total, errors = wrk(core, seconds)
        after = core.rss_kib()
        print(f"GET /api/defaults, 64 clients: {rate:,.0f} requests/s, p99 {p99:.2f} ms, "
              f"{total:,} requests, {errors} not 2xx")
        print(f"resident memory with 100 projects: idle {idle / 1024:.1f} MiB, "
              f"after the load {after / 1024:.1f} MiB ({(after - idle) / 1024:+.1f} MiB)")
        slowest, took = health_beside_a_wide_body(core)
        print(f"GET /api/health beside a 16 MiB body of small members: slowest {slowest * 1000:.1f} ms "
              f"(goal: under 50 ms); the body answered after {took:.2f} s")
        core.stop()

        for count in (100, 1000):
            install = work / f"install-{count}"
            core = Core(program, install)
            ids = make_projects(core, count)
            core.stop()
            # The first start brings the empty databases to the current
            # schema; the second counts databases as a run leaves them.
            uncount(install, ids)
            Core(program, install).stop()
            uncount(install, ids)
            core = Core(program, install)
            took = core.ready_after
            core.stop()
            print(f"start-up with {count} never-counted projects: {took * 1000:.0f} ms "
                  f"({took / count * 1e6:.0f} us per project)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
