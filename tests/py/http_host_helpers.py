"""Starting the real ks-core as a serving process and talking to it over HTTP."""
import http.client
import json
import os
import pathlib
import selectors
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

from conftest import without_sanitizer

BANNER_TIMEOUT = 20.0


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Core:
    """One serving core; `lines` holds what it printed on standard output."""

    def __init__(self, core_bin, install_dir, *args, port=None, stdin=subprocess.DEVNULL, pass_fds=(),
                 preexec_fn=None, env=None):
        self.install_dir = pathlib.Path(install_dir)
        self.port = port if port is not None else free_port()
        self._port_picked = port is None
        self._command = lambda: [core_bin, "--install-dir", str(install_dir), "--port", str(self.port), *args]
        # What the core starts (ffmpeg, say) is not ours.
        self._popen = dict(stdin=stdin, stdout=subprocess.PIPE, pass_fds=pass_fds, preexec_fn=preexec_fn,
                           env=without_sanitizer(**(env or {})))
        self._start()

    def _start(self):
        # Standard error takes the log's console copy: a file, so a long run
        # never blocks on a full pipe.
        self.stderr = tempfile.TemporaryFile()
        self.process = subprocess.Popen(self._command(), stderr=self.stderr, **self._popen)
        self.lines = []

    def wait_banner(self):
        """Reads the two banner lines, then waits for the listen file. A port
        picked here that another test's socket took before the core bound it
        is picked again."""
        for attempt in range(3):
            try:
                return self._wait_banner()
            except BaseException as failure:
                if self.process.poll() is None:
                    self.process.kill()
                    self.process.wait()
                if not (self._port_picked and attempt < 2 and "Address already in use" in str(failure)):
                    raise
            self.port = free_port()
            self._start()

    def _wait_banner(self):
        selector = selectors.DefaultSelector()
        selector.register(self.process.stdout, selectors.EVENT_READ)
        deadline = time.monotonic() + BANNER_TIMEOUT
        pending = b""
        while len(self.lines) < 2:
            remaining = deadline - time.monotonic()
            assert remaining > 0, "no banner from ks-core"
            if not selector.select(remaining):
                continue
            chunk = os.read(self.process.stdout.fileno(), 4096)
            if not chunk:
                raise AssertionError("ks-core ended before its banner: " + self.stop_output()[1])
            pending += chunk
            *done, pending = pending.split(b"\n")
            self.lines.extend(line.decode() for line in done)
        selector.close()
        # The banner comes before the bind; the listen file right after it.
        while not (self.install_dir / "core-listen").exists():
            assert time.monotonic() < deadline, "ks-core never listened"
            assert self.process.poll() is None, "ks-core ended: " + self.stop_output()[1]
            time.sleep(0.02)
        return self

    def request(self, method, path, headers=None, body=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            answer = connection.getresponse()
            return Answer(answer.status, answer.getheaders(), answer.read())
        finally:
            connection.close()

    def get(self, path, **headers):
        return self.request("GET", path, headers={k.replace("_", "-"): v for k, v in headers.items()})

    def token(self):
        return (self.install_dir / "access-token").read_text()

    def terminate(self, timeout=20):
        self.process.terminate()
        return self.process.wait(timeout)

    def stop_output(self, wait=False):
        """Its output once it has ended; killed first unless `wait` (then given 20 s)."""
        if wait:
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                pass
        if self.process.poll() is None:
            self.process.kill()
        out, _ = self.process.communicate(timeout=20)
        self.stderr.seek(0)
        return out.decode(errors="replace"), self.stderr.read().decode(errors="replace")


def stopped(pid):
    """Whether the process `pid` is stopped (a stop point it reached)."""
    with open(f"/proc/{pid}/stat") as stat:
        return stat.read().rsplit(")", 1)[1].split()[0] == "T"


def killed_at_stop(core, timeout=60):
    """Waits until the core stops itself at the point its environment names,
    then kills it outright; a killed core leaves its listen file behind, so
    the file goes too, for the next one to write its own."""
    deadline = time.monotonic() + timeout
    while not stopped(core.process.pid):
        assert core.process.poll() is None, "the core ended before its stop point: " + core.stop_output()[1]
        assert time.monotonic() < deadline, "the core never reached its stop point"
        time.sleep(0.02)
    core.process.kill()
    core.process.wait(20)
    core.stop_output()
    (core.install_dir / "core-listen").unlink(missing_ok=True)


def children_of(pid):
    """Every live process below `pid` but the core's worker template (which lives as long as
    the core), found through /proc."""
    parents = {}
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
            template = b"--worker-template" in (entry / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if fields[0] != "Z" and not template:
            parents.setdefault(int(fields[1]), []).append(int(entry.name))
    found, pending = [], [pid]
    while pending:
        for child in parents.get(pending.pop(), []):
            found.append(child)
            pending.append(child)
    return found


def ask(core, method, path, body=None):
    """A request that carries the access token; a body that is not bytes goes as JSON."""
    headers = {"Authorization": "Bearer " + core.token()}
    if body is not None:
        body = body if isinstance(body, bytes) else json.dumps(body).encode()
        headers["Content-Type"] = "application/json"
    return core.request(method, path, headers=headers, body=body)


def at_one_moment(core, *requests, delays=()):
    """(method, path, body) requests carrying the token, each on a connection
    of its own opened first, all sent at one moment (or so many seconds after
    it as `delays` says for each); their answers, in order."""
    from concurrent.futures import ThreadPoolExecutor
    token = core.token()
    connections = [http.client.HTTPConnection("127.0.0.1", core.port, timeout=60) for _ in requests]
    for connection in connections:
        connection.connect()
    ready = threading.Barrier(len(requests))

    def send(connection, request, delay):
        method, path, body = request
        headers = {"Authorization": "Bearer " + token}
        if body is not None:
            body = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        try:
            ready.wait()
            time.sleep(delay)
            connection.request(method, path, body=body, headers=headers)
            answer = connection.getresponse()
            return Answer(answer.status, answer.getheaders(), answer.read())
        finally:
            connection.close()

    with ThreadPoolExecutor(len(requests)) as pool:
        return list(pool.map(send, connections, requests, [*delays, *[0] * len(requests)][:len(requests)]))


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = {name.lower(): value for name, value in headers}
        self.body = body

    def header(self, name):
        return self.headers.get(name.lower())

    def json(self):
        assert self.header("content-type") == "application/json"
        return json.loads(self.body)


_WATCHER = r"""
import http.client, select, sys, time
port, timeout, slowest = int(sys.argv[1]), float(sys.argv[2]), 0.0
began_watching = True
while not select.select([sys.stdin], [], [], 0.02)[0]:
    began = time.monotonic()
    try:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        try:
            connection.request("GET", "/api/health")
            connection.getresponse().read()
        finally:
            connection.close()
    except OSError:
        pass
    slowest = max(slowest, time.monotonic() - began)
    if began_watching:
        began_watching = False
        print("watching", flush=True)
print(slowest)
"""


class HealthWatch:
    """GET /api/health asked over and over while the block runs: `slowest`
    is the longest an answer took, an ask that failed counting as all the
    time it waited. Shows whether the core's loop was held meanwhile. Asked
    from a process of its own: what this process does meanwhile (encoding or
    reading bodies of megabytes, which holds its interpreter's lock) never
    counts against the core."""

    def __init__(self, core, timeout=30):
        self.core = core
        self.timeout = timeout
        self.slowest = 0.0

    def __enter__(self):
        self._process = subprocess.Popen([sys.executable, "-c", _WATCHER, str(self.core.port), str(self.timeout)],
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                         env=without_sanitizer())
        # The block begins once the watcher has asked once: a short one
        # would otherwise be over before the first question.
        self._process.stdout.readline()
        return self

    def __exit__(self, *failure):
        out, _ = self._process.communicate("stop\n", timeout=self.timeout + 10)
        told = out.split()
        self.slowest = float(told[-1]) if told else float("inf")


class Events:
    """A server-sent stream read on a thread of its own: its lines, in order."""

    def __init__(self, core, path="/api/events"):
        self.connection = http.client.HTTPConnection("127.0.0.1", core.port, timeout=60)
        self.connection.request("GET", path, headers={"Authorization": "Bearer " + core.token()})
        self.answer = self.connection.getresponse()
        assert self.answer.status == 200
        self.lines = []
        self.heard = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        try:
            while True:
                line = self.answer.readline()
                if not line:
                    return
                with self.heard:
                    self.lines.append(line.decode().rstrip("\n"))
                    self.heard.notify_all()
        except (OSError, ValueError):
            return

    def count(self, line):
        with self.heard:
            return self.lines.count(line)

    def wait_count(self, line, count, timeout=60):
        """Waits until `line` was heard `count` times; answers how often it was heard."""
        deadline = time.monotonic() + timeout
        with self.heard:
            while self.lines.count(line) < count:
                remaining = deadline - time.monotonic()
                assert remaining > 0, f"heard {line!r} {self.lines.count(line)} times: {self.lines[-20:]}"
                self.heard.wait(remaining)
            return self.lines.count(line)

    def has(self, line):
        with self.heard:
            return line in self.lines

    def wait_for(self, line, timeout=60):
        deadline = time.monotonic() + timeout
        with self.heard:
            while line not in self.lines:
                remaining = deadline - time.monotonic()
                assert remaining > 0, f"never heard {line!r}: {self.lines[-20:]}"
                self.heard.wait(remaining)
        return self.lines.index(line)

    def close(self):
        self.connection.close()

    def of_run(self, run_id):
        """The names of the events whose payload is this run, in the order heard."""
        with self.heard:
            lines = list(self.lines)
        return [name[len("event: "):] for name, data in zip(lines, lines[1:])
                if name.startswith("event: run.") and data.startswith("data: ")
                and json.loads(data[len("data: "):]).get("id") == run_id]


def png(width=32, height=24):
    """A small true-colour PNG, written by hand so the test needs no library."""
    rows = b"".join(b"\x00" + b"".join(bytes((x * 8 % 256, y * 10 % 256, 128)) for x in range(width))
                    for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")
