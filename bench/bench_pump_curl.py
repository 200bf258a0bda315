"""The pump against `curl -Z --parallel-max 10`, side by side on one machine.

    python3 bench/bench_pump_curl.py build/ks-core [rounds]

Debian's nginx (nginx-light) serves a folder on tmpfs (/dev/shm) from a free
port of 127.0.0.1; both clients write to the real disk (a fresh folder under
KS_BENCH_OUT, else /var/tmp). The pump runs in a plugin through
`ks-core --run-worker`, with this script as a small stand-in core that
answers "items.skip" and "items.query" with nothing. Each case alternates
the two clients for 3 rounds (the order swapped every round, so that a warm
or cold cache favours neither) and prints each round, then the ratios of the
medians. A last part runs the pump alone from 1,000 to 50,000 files, for its
CPU seconds per thousand files and its peak memory (the worker's own
high-water mark at the run's end; curl's is not shown, since a child's
ru_maxrss starts from its parent's).
"""

import json
import os
import pathlib
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
NGINX = "/usr/sbin/nginx"
CURL = "/usr/bin/curl"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Site:
    """nginx serving `root`/served, all of it on tmpfs."""

    def __init__(self, locations=""):
        """`locations`: more of the server block, given the served folder."""
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="ks-bench-site-", dir="/dev/shm"))
        self.served = self.root / "served"
        self.served.mkdir()
        self.port = free_port()
        r = self.root
        (r / "nginx.conf").write_text(
            "daemon off; master_process off; worker_processes 1;\n"
            f"pid {r}/nginx.pid; error_log {r}/error.log;\n"
            "events { worker_connections 1024; }\n"
            "http { access_log off; sendfile on; tcp_nopush on; keepalive_requests 1000000;\n"
            "  default_type application/octet-stream;\n"
            f"  client_body_temp_path {r}/t1; proxy_temp_path {r}/t2; fastcgi_temp_path {r}/t3;\n"
            f"  uwsgi_temp_path {r}/t4; scgi_temp_path {r}/t5;\n"
            f"  server {{ listen 127.0.0.1:{self.port}; root {self.served};\n"
            f"    {locations.format(served=self.served)} }} }}\n")
        self.process = subprocess.Popen([NGINX, "-e", str(r / "error.log"), "-p", str(r), "-c", str(r / "nginx.conf")])
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("nginx did not start")

    def base(self):
        return f"http://127.0.0.1:{self.port}"

    def files(self, count, size):
        for old in self.served.iterdir():
            old.unlink()
        piece = os.urandom(min(size, 1 << 20))
        for n in range(count):
            with open(self.served / f"f{n}.bin", "wb") as out:
                for _ in range(size // len(piece)):
                    out.write(piece)
                out.write(piece[:size % len(piece)])

    def close(self):
        self.process.terminate()
        self.process.wait()
        shutil.rmtree(self.root, ignore_errors=True)


def read_exact(fd, size):
    data = bytearray()
    while len(data) < size:
        chunk = os.read(fd, size - len(data))
        if not chunk:
            return None
        data += chunk
    return bytes(data)


def send(fd, frame):
    body = json.dumps(frame).encode()
    os.write(fd, struct.pack("<I", len(body)) + body)


def reaped(pid):
    _, status, usage = os.wait4(pid, 0)
    return os.waitstatus_to_exitcode(status), usage.ru_utime + usage.ru_stime


def peak_mib(pid):
    """The process's own high-water mark so far (a child's ru_maxrss starts from its parent's at the fork);
    nothing once it has ended."""
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return float("nan")


def run_pump(core, site, count, out):
    """Seconds from the start command to the run's outcome, CPU seconds and peak MiB of the worker."""
    to_worker_r, to_worker_w = os.pipe()
    from_worker_r, from_worker_w = os.pipe()
    env = dict(os.environ, KS_IPC_READ_FD=str(to_worker_r), KS_IPC_WRITE_FD=str(from_worker_w))
    env.pop("KS_TEST_CLOCK_SCALE", None)
    process = subprocess.Popen([core, "--run-worker", str(HERE / "pump" / "plugin.py")],
                               pass_fds=(to_worker_r, from_worker_w), env=env,
                               stderr=None if os.environ.get("KS_BENCH_VERBOSE") else subprocess.DEVNULL)
    os.close(to_worker_r)
    os.close(from_worker_w)
    project = out.parent / (out.name + "-project")
    read_exact(from_worker_r, struct.unpack("<I", read_exact(from_worker_r, 4))[0])  # handshake
    started = time.perf_counter()
    send(to_worker_w, {"class": "control", "action": "start", "project_dir": str(project),
                       "destination_root": str(out), "run_id": "bench", "sources": [site.base(), str(count)]})
    ended = None
    summary = None
    peak = 0.0
    looked = 0.0
    while True:
        header = read_exact(from_worker_r, 4)
        if header is None:
            break
        frame = json.loads(read_exact(from_worker_r, struct.unpack("<I", header)[0]))
        kind = frame.get("class")
        if time.perf_counter() - looked > 0.02:
            looked = time.perf_counter()
            peak = max(peak, peak_mib(process.pid))
        if kind == "rpc" and frame.get("to") == "core":
            result = {"keys": [], "cursor": None} if frame["method"] == "items.skip" else {"items": [], "cursor": None}
            send(to_worker_w, {"class": "control", "action": "rpc_result", "request_id": frame["request_id"], "result": result})
        elif kind == "log" and frame.get("key") == "bench.summary":
            summary = frame["params"]
        elif kind == "state" and any(r.get("kind") == "outcome" for r in frame["records"]):
            ended = time.perf_counter()
            peak = max(peak, peak_mib(process.pid))
    os.close(from_worker_r)
    os.close(to_worker_w)
    code, cpu = reaped(process.pid)
    process.returncode = code
    if code != 0 or ended is None or not summary or summary["landed"] != count:
        raise RuntimeError(f"the pump run failed: exit {code}, {summary}")
    shutil.rmtree(project, ignore_errors=True)
    return ended - started, cpu, peak


def run_curl(site, count, out):
    config = out.parent / (out.name + ".curl")
    with open(config, "w") as lines:
        for n in range(count):
            lines.write(f'url = "{site.base()}/f{n}.bin"\noutput = "{out}/f{n}.bin"\n')
    started = time.perf_counter()
    process = subprocess.Popen([CURL, "-s", "--no-progress-meter", "-Z", "--parallel-max", "10", "-K", str(config)])
    code, cpu = reaped(process.pid)
    process.returncode = code
    took = time.perf_counter() - started
    config.unlink()
    if code != 0:
        raise RuntimeError(f"curl failed: exit {code}")
    return took, cpu, float("nan")


def fresh(scratch, name):
    out = scratch / name
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir()
    return out


def settle():
    """Both clients start with the last one's writes on the disk."""
    os.sync()


def side_by_side(core, site, scratch, count, size, rounds):
    site.files(count, size)
    figures = {"pump": [], "curl": []}
    for r in range(rounds):
        order = ("curl", "pump") if r % 2 == 0 else ("pump", "curl")
        for who in order:
            out = fresh(scratch, who)
            settle()
            took, cpu, peak = run_pump(core, site, count, out) if who == "pump" else run_curl(site, count, out)
            figures[who].append((took, cpu, peak))
            print(f"  round {r + 1} {who:4}: {took:7.3f} s  {count / took:9.0f} files/s  "
                  f"{count * size / took / 2**20:8.1f} MiB/s  cpu {cpu:6.3f} s  peak {peak:6.1f} MiB", flush=True)
    median = {who: statistics.median(t for t, _, _ in rows) for who, rows in figures.items()}
    cpu = {who: statistics.median(c for _, c, _ in rows) for who, rows in figures.items()}
    gib = count * size / 2**30
    print(f"  pump/curl speed {median['curl'] / median['pump']:.2f}   "
          f"cpu per GiB pump {cpu['pump'] / gib:.2f} s, curl {cpu['curl'] / gib:.2f} s", flush=True)
    return median["curl"] / median["pump"]


def scaling(core, site, scratch, counts, size):
    first = None
    for count in counts:
        site.files(count, size)
        out = fresh(scratch, "pump")
        settle()
        took, cpu, peak = run_pump(core, site, count, out)
        growth = ""
        if first is None:
            first = (count, peak)
        else:
            growth = f", {(peak - first[1]) / (count - first[0]) * 1000:.2f} MiB per 1000 beyond the first"
        print(f"  {count:6} files: {count / took:7.0f} files/s  cpu {cpu / count * 1000:.3f} s per 1000  "
              f"peak {peak:6.1f} MiB{growth}", flush=True)


def main():
    core = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="ks-bench-out-", dir=os.environ.get("KS_BENCH_OUT", "/var/tmp")))
    site = Site()
    try:
        print(f"load before: {os.getloadavg()[0]:.1f}; served from tmpfs, written to {scratch}", flush=True)
        cases = [("2,000 files of 32 KiB", 2000, 32 * 1024), ("10,000 files of 4 KiB", 10000, 4 * 1024),
                 ("one file of 1 GiB", 1, 2**30)]
        only = os.environ.get("KS_BENCH_CASES")
        for n, (title, count, size) in enumerate(cases):
            if only and str(n + 1) not in only:
                continue
            print(title, flush=True)
            side_by_side(core, site, scratch, count, size, rounds)
        if not only or "4" in only:
            print("the pump alone, 4 KiB files", flush=True)
            scaling(core, site, scratch, (1000, 10000, 50000), 4 * 1024)
        print(f"load after: {os.getloadavg()[0]:.1f}", flush=True)
    finally:
        site.close()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
