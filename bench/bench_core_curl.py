"""Whole runs through the serving binary against curl, side by side.

    python3 bench/bench_core_curl.py [NAME=]build/ks-core ... [--rounds N]

Each core named runs as a person would run it: a fresh installation holding
the local-files fixture plugin, a project over the API whose page (served by
Debian's nginx from a tmpfs folder on 127.0.0.1) links the files,
`POST /api/projects/{id}/run`, timed to its "run.finished" on an
`/api/events` listener, the books kept in project.db. curl fetches the same
files from the same nginx (`-Z --parallel-max 6`: the core's own default of
six connections to a host; one curl per project for the case of ten at once). Everyone writes to the real disk (a fresh folder
under KS_BENCH_OUT, else /var/tmp). Several cores (say the tree before a
change and after it) take their turns with curl in one run: every round
alternates them, the order turned each round so that a warm or cold cache
favours none, and the medians are compared. Printed:
- per case and round each one's time; then each core's median rate as a
  share of curl's;
- with ten runs at once, how long a landed file (its inode's change time,
  set when it was linked into place) waits until a "run.progress" frame on
  the listener counts it, p50 and p99 over every file, and the longest gap
  between two progress frames of a run that was still landing files, and
  how long GET /api/health, asked every 20 ms meanwhile, waits for its
  answer (p50, p99, longest): the loop held by a run shows there;
- the CPU of core and worker together (the core's own and its reaped
  children's, from a control group of core and worker template where one
  can be made, else from /proc) per 1,000 files of 4 KiB at 1,000 and 50,000 files, the
  core process's own part of it (its threads', from /proc) and its workers', and the
  worker's peak memory (its VmHWM, sampled);
- spawn to handshake of `ks-core --run-worker` against `python3 -I -S -c
  pass` run to its end, alternating, medians.
KS_BENCH_CASES picks cases by number (say "12"); KS_BENCH_BIG_MIB sizes the
big file (1024).
"""

import http.client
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
import threading
import time

from bench_api import percentile, sse_frames
from bench_pump_curl import CURL, Site, read_exact, reaped
from bench_serving import Core

HERE = pathlib.Path(__file__).resolve().parent
# The transfer's default connections to one host (DEFAULT_HOST_CONNECTIONS):
# curl gets as many, so both pull through the same width.
CURL_PARALLEL = 6
FIXTURES = HERE.parent / "tests" / "fixtures"


def publish(site, count, size):
    """count files of size bytes and the page linking them."""
    site.files(count, size)
    links = "".join(f'<a href="f{n}.bin">f{n}.bin</a>\n' for n in range(count))
    (site.served / "index.html").write_text(f"<html><body>\n{links}</body></html>\n")


class Listener:
    """One `/api/events` reader on a thread: every frame's name, data and arrival (wall clock)."""

    def __init__(self, core):
        self.sock = socket.create_connection(("127.0.0.1", core.port))
        self.sock.sendall(f"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          f"Authorization: Bearer {core.token}\r\n\r\n".encode())
        self.frames = []
        self.opened = threading.Event()
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()
        if not self.opened.wait(30):
            raise RuntimeError("the event stream did not open")

    def _read(self):
        pending = b""
        while True:
            try:
                chunk = self.sock.recv(1 << 20)
            except OSError:
                return
            stamp = time.time()
            if not chunk:
                return
            done, pending = sse_frames(pending + chunk)
            for lines, event, data in done:
                if ": open" in lines:
                    self.opened.set()
                if event in ("run.progress", "run.finished"):
                    with self.lock:
                        self.frames.append((event, json.loads(data) if data else None, stamp))

    def finished(self, project_ids):
        with self.lock:
            return {p["project_id"]: stamp for event, p, stamp in self.frames
                    if event == "run.finished" and p and p.get("project_id") in project_ids}

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join(10)


def ticks(pid, fields):
    """The sum of the clock ticks in `fields` of the process's /proc stat line, counted from its state."""
    stat = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return sum(int(f) for f in stat[fields])


def cpu_of(pid):
    """The process's CPU seconds and those of its children it has reaped, and the worker
    template's so far: the template's copies are the core's own children, and its share of
    each worker's start (the fork) is its own time."""
    total = ticks(pid, slice(11, 15))
    for child in children(pid, templates=True):
        try:
            total += ticks(child, slice(11, 13))
        except OSError:
            pass
    return total / os.sysconf("SC_CLK_TCK")


class CpuGroup:
    """A control group of the core and its worker template, so that everything the
    core runs is counted to the nanosecond, its threads and workers that have
    ended included: `/proc`'s figures step by 10 ms, some 20 steps a round of
    1,000 files. None where no group can be made (no cpuacct hierarchy or
    cgroup v2 tree that we may write)."""

    ROOTS = (("/sys/fs/cgroup/cpuacct", "cpuacct.usage", 1e-9),
             ("/sys/fs/cgroup/unified", "cpu.stat", 1e-6),
             ("/sys/fs/cgroup", "cpu.stat", 1e-6))

    @classmethod
    def around(cls, pids):
        for root, counter, unit in cls.ROOTS:
            folder = pathlib.Path(root) / f"ks-bench-{os.getpid()}-{pids[0]}"
            try:
                if not (pathlib.Path(root) / "cgroup.procs").exists():
                    continue
                folder.mkdir()
                for pid in pids:
                    (folder / "cgroup.procs").write_text(str(pid))
                group = cls(folder, counter, unit)
                group.used()
                return group
            except OSError:
                try:
                    folder.rmdir()
                except OSError:
                    pass
        return None

    def __init__(self, folder, counter, unit):
        self.folder, self.counter, self.unit = folder, counter, unit

    def used(self):
        """CPU seconds of everything in the group since it was made."""
        text = (self.folder / self.counter).read_text()
        if self.counter == "cpu.stat":
            text = next(line.split()[1] for line in text.splitlines() if line.startswith("usage_usec"))
        return int(text) * self.unit

    def close(self):
        # The template leaves a moment after the core: until then the group
        # is not empty and cannot go.
        deadline = time.monotonic() + 5
        while True:
            try:
                self.folder.rmdir()
                return
            except OSError:
                if time.monotonic() > deadline:
                    return
                time.sleep(0.02)


def is_template(pid):
    try:
        return b"--worker-template" in pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
    except OSError:
        return False


def settle_cpu(pid, deadline, quiet=0.15):
    """Until the process has spent no CPU for `quiet` seconds, or the deadline passed."""
    def used():
        try:
            return ticks(pid, slice(11, 13))
        except OSError:
            return None
    last, since = used(), time.monotonic()
    while last is not None and time.monotonic() < deadline:
        time.sleep(0.03)
        now = used()
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            return


def children(pid, templates=False):
    """The process's running children: its workers, or only its worker template."""
    found = []
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            found += [int(c) for c in (task / "children").read_text().split()]
        except OSError:
            pass
    return [child for child in found if is_template(child) == templates]


def high_water_mib(pid):
    try:
        for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return 0.0


class Sampler:
    """The largest high-water mark of any worker of the core while it runs."""

    def __init__(self, core_pid):
        self.core_pid, self.peak, self.stop = core_pid, 0.0, threading.Event()
        self.thread = threading.Thread(target=self._sample, daemon=True)
        self.thread.start()

    def _sample(self):
        while not self.stop.wait(0.02):
            for child in children(self.core_pid):
                self.peak = max(self.peak, high_water_mib(child))

    def close(self):
        self.stop.set()
        self.thread.join(5)
        return self.peak


class Pinger:
    """How long the core takes to answer GET /api/health on a kept-alive
    connection, asked every 20 ms: an answer late by more than a request's
    own cost is the loop held by something else."""

    def __init__(self, core):
        self.waits, self.stop = [], threading.Event()
        self.connection = http.client.HTTPConnection("127.0.0.1", core.port, timeout=30)
        self.headers = {"Authorization": "Bearer " + core.token}
        self.thread = threading.Thread(target=self._ask, daemon=True)
        self.thread.start()

    def _ask(self):
        while not self.stop.wait(0.02):
            started = time.perf_counter()
            self.connection.request("GET", "/api/health", headers=self.headers)
            self.connection.getresponse().read()
            self.waits.append(time.perf_counter() - started)

    def close(self):
        self.stop.set()
        self.thread.join(35)
        self.connection.close()
        return self.waits


class CoreRound:
    """One round of one core: `runs` projects of the served page at once."""

    def __init__(self, program, work, runs):
        self.install = work / "install"
        shutil.copytree(FIXTURES / "plugins" / "local-files", self.install / "plugins" / "local-files")
        self.core = Core(program, self.install)
        self.runs = runs
        # The template makes the workers, which join its group.
        deadline = time.monotonic() + 10
        while not children(self.core.process.pid, templates=True) and time.monotonic() < deadline:
            time.sleep(0.01)
        templates = children(self.core.process.pid, templates=True)
        self.group = CpuGroup.around([self.core.process.pid, *templates])
        # The template's start (the interpreter and the modules every worker
        # imports) is the core's start, paid once, as the core's own start is:
        # the rounds begin once it has settled, not while it still runs.
        for template in templates:
            settle_cpu(template, deadline)

    def cpu(self):
        return self.group.used() if self.group else cpu_of(self.core.process.pid)

    def own_cpu(self):
        """The core process's own CPU seconds, all its threads, not its workers': what
        is left of `cpu` is the workers' and the template's. In steps of 10 ms."""
        return ticks(self.core.process.pid, slice(11, 13)) / os.sysconf("SC_CLK_TCK")

    def go(self, site, outs):
        core = self.core
        core.ask("PATCH", "/api/settings/core", {"values": {"max_runs": max(self.runs, 1)}})
        ids = [core.ask("POST", "/api/projects", {"name": f"bench {n}", "plugin_id": "local-files",
                                                  "sources": [f"{site.base()}/index.html"],
                                                  "destination": str(out)})["id"]
               for n, out in enumerate(outs)]
        listener = Listener(core)
        sampler = Sampler(core.process.pid)
        pinger = Pinger(core)
        cpu_before = self.cpu()
        own_before = self.own_cpu()
        started = time.time()
        for project_id in ids:
            core.ask("POST", f"/api/projects/{project_id}/run", {})
        deadline = time.monotonic() + 900
        while len(listener.finished(ids)) < len(ids):
            if time.monotonic() > deadline or core.process.poll() is not None:
                raise RuntimeError("the runs never finished")
            time.sleep(0.01)
        ended = max(listener.finished(ids).values())
        # The last worker is reaped just after its run ends.
        settle = time.monotonic() + 5
        while children(core.process.pid) and time.monotonic() < settle:
            time.sleep(0.01)
        cpu = self.cpu() - cpu_before
        own = self.own_cpu() - own_before
        peak = sampler.close()
        answers = pinger.close()
        listener.close()
        return ended - started, (cpu, own), peak, listener.frames, ids, answers

    def close(self):
        self.core.stop()
        if self.group:
            self.group.close()


def delays(frames, ids, outs):
    """Each landed file's wait until a progress frame of its run counts it; the longest gap between frames."""
    waits, gaps = [], []
    for project_id, out in zip(ids, outs):
        landed_at = sorted(entry.stat().st_ctime for entry in os.scandir(out) if entry.name.endswith(".bin"))
        heard = [(p.get("landed") or 0, stamp) for event, p, stamp in frames
                 if event == "run.progress" and p.get("project_id") == project_id]
        at = 0
        for n, when in enumerate(landed_at, start=1):
            while at < len(heard) and heard[at][0] < n:
                at += 1
            if at == len(heard):
                break
            waits.append(max(0.0, heard[at][1] - when))
        moving = [stamp for (count, stamp), (before, _) in zip(heard[1:], heard) if count != before]
        gaps += [b - a for a, b in zip(moving, moving[1:])]
    return waits, gaps


def curl_round(site, count, outs):
    processes, configs = [], []
    started = time.perf_counter()
    for out in outs:
        config = out.parent / (out.name + ".curl")
        with open(config, "w") as lines:
            for n in range(count):
                lines.write(f'url = "{site.base()}/f{n}.bin"\noutput = "{out}/f{n}.bin"\n')
        configs.append(config)
    for config in configs:
        processes.append(subprocess.Popen([CURL, "-s", "--no-progress-meter", "-Z", "--parallel-max", str(CURL_PARALLEL),
                                           "-K", str(config)]))
    cpu = 0.0
    for process in processes:
        code, used = reaped(process.pid)
        process.returncode = code
        cpu += used
        if code != 0:
            raise RuntimeError(f"curl failed: exit {code}")
    took = time.perf_counter() - started
    for config in configs:
        config.unlink()
    return took, cpu


def turned(names, r):
    """The order of round `r`: a rotation every other round and a reversal in between,
    so that each name goes first as often as the others. Rotating and reversing in the
    same round would undo each other for two names, and the first would always lead."""
    turn = (r // 2) % len(names)
    order = names[turn:] + names[:turn]
    return order[::-1] if r % 2 else order


def case(cores, site, scratch, title, count, size, runs, rounds, goal=None):
    print(title + (f" (goal: at least {goal:.2f} of curl's rate)" if goal else ""), flush=True)
    publish(site, count, size)
    took = {name: [] for name in ["curl", *cores]}
    cpu = {name: [] for name in ["curl", *cores]}
    own = {name: [] for name in cores}
    peak = {name: [] for name in cores}
    waits = {name: [] for name in cores}
    gaps = {name: [] for name in cores}
    health = {name: [] for name in cores}
    names = ["curl", *cores]
    for r in range(rounds):
        for who in turned(names, r):
            work = scratch / who
            shutil.rmtree(work, ignore_errors=True)
            work.mkdir()
            outs = [work / f"out-{n}" for n in range(runs)]
            for out in outs:
                out.mkdir()
            os.sync()
            if who == "curl":
                seconds, used = curl_round(site, count, outs)
                cpu[who].append(used)
                print(f"  round {r + 1} {who:>8}: {seconds:7.3f} s  {runs * count / seconds:9.0f} files/s  "
                      f"cpu {used:6.2f} s", flush=True)
            else:
                one = CoreRound(cores[who], work, runs)
                try:
                    seconds, (used, core_used), high, frames, ids, answers = one.go(site, outs)
                finally:
                    one.close()
                for out in outs:
                    landed = sum(1 for e in os.scandir(out) if e.name.endswith(".bin"))
                    if landed != count:
                        raise RuntimeError(f"{who} landed {landed} of {count} files in {out}")
                cpu[who].append(used)
                own[who].append(core_used)
                peak[who].append(high)
                w, g = delays(frames, ids, outs)
                waits[who] += w
                gaps[who] += g
                health[who] += answers
                print(f"  round {r + 1} {who:>8}: {seconds:7.3f} s  {runs * count / seconds:9.0f} files/s  "
                      f"cpu {used:6.2f} s ({used / (runs * count) * 1000:.3f} s per 1000 files)  "
                      f"worker peak {high:6.1f} MiB", flush=True)
            took[who].append(seconds)
            shutil.rmtree(work, ignore_errors=True)
    curl = statistics.median(took["curl"])
    for who in cores:
        line = (f"  {who}: share of curl's rate {curl / statistics.median(took[who]):.2f}  "
                f"(rounds {', '.join(f'{curl_t / t:.2f}' for curl_t, t in zip(took['curl'], took[who]))})  "
                f"cpu per 1000 files {statistics.median(cpu[who]) / (runs * count) * 1000:.3f} s, "
                f"{statistics.median(cpu[who]) / max(statistics.median(cpu['curl']), 1e-9):.2f} times curl's  "
                f"worker peak {statistics.median(peak[who]):.1f} MiB")
        # Which side a change of the figure comes from: the core's own
        # threads, or its workers.
        core_share = statistics.median(own[who]) / (runs * count) * 1000
        line += (f"\n    of the cpu per 1000 files, the core process's own {core_share:.3f} s, "
                 f"its workers' {statistics.median(cpu[who]) / (runs * count) * 1000 - core_share:.3f} s")
        if runs > 1 and waits[who]:
            line += (f"\n    landed to counted on the listener: p50 {statistics.median(waits[who]):.3f} s, "
                     f"p99 {percentile(waits[who], 0.99):.3f} s; longest gap between progress frames "
                     f"{max(gaps[who], default=0.0):.3f} s")
        if health[who]:
            line += (f"\n    GET /api/health while the runs land: p50 {statistics.median(health[who]) * 1000:.1f} ms, "
                     f"p99 {percentile(health[who], 0.99) * 1000:.1f} ms, longest {max(health[who]) * 1000:.1f} ms "
                     f"over {len(health[who])} answers (the loop held past 50 ms shows here)")
        print(line, flush=True)
    return {who: statistics.median(cpu[who]) / (runs * count) * 1000 for who in ["curl", *cores]}


def handshake(program):
    """Seconds from spawning a worker to its handshake frame."""
    to_r, to_w = os.pipe()
    from_r, from_w = os.pipe()
    env = dict(os.environ, KS_IPC_READ_FD=str(to_r), KS_IPC_WRITE_FD=str(from_w))
    started = time.perf_counter()
    process = subprocess.Popen([program, "--run-worker", str(HERE / "pump" / "plugin.py")],
                               pass_fds=(to_r, from_w), env=env, stderr=subprocess.DEVNULL)
    os.close(to_r)
    os.close(from_w)
    read_exact(from_r, struct.unpack("<I", read_exact(from_r, 4))[0])
    took = time.perf_counter() - started
    os.close(to_w)
    os.close(from_r)
    process.wait()
    return took


def bare_python():
    started = time.perf_counter()
    subprocess.run(["/usr/bin/python3", "-I", "-S", "-c", "pass"], check=True)
    return time.perf_counter() - started


def spawn_times(cores, times=20):
    """Each core's spawn-to-handshake seconds and python3 -I -S's, `times` of each, alternating."""
    took = {name: [] for name in ["python3 -I -S", *cores]}
    for _ in range(times):
        took["python3 -I -S"].append(bare_python())
        for name, program in cores.items():
            took[name].append(handshake(program))
    return took


def spawn(cores, times=20):
    print("spawn to handshake", flush=True)
    took = spawn_times(cores, times)
    bare = statistics.median(took["python3 -I -S"])
    print(f"  python3 -I -S -c pass: median {bare * 1000:.1f} ms", flush=True)
    for name in cores:
        mid = statistics.median(took[name])
        print(f"  {name}: median {mid * 1000:.1f} ms, {mid / bare:.1f} times python3 -I -S", flush=True)


def cores_and_rounds(args):
    """The cores named on the command line ([NAME=]PATH ...) and --rounds N."""
    args = list(args)
    rounds = 3
    if "--rounds" in args:
        at = args.index("--rounds")
        rounds = int(args[at + 1])
        del args[at:at + 2]
    cores = {}
    for n, arg in enumerate(args or ["build/ks-core"]):
        name, _, path = arg.rpartition("=")
        cores[name or f"core{n + 1}"] = os.path.abspath(path)
    return cores, rounds


def main():
    cores, rounds = cores_and_rounds(sys.argv[1:])
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="ks-bench-core-", dir=os.environ.get("KS_BENCH_OUT", "/var/tmp")))
    site = Site()
    big = int(os.environ.get("KS_BENCH_BIG_MIB", "1024")) << 20
    # Each case with the share of curl's rate it is held to.
    cases = [("one run, 2,000 files of 32 KiB", 2000, 32 << 10, 1, 0.9),
             ("one run, 10,000 files of 4 KiB", 10000, 4 << 10, 1, 0.9),
             ("one run, 1,000 files of 4 KiB", 1000, 4 << 10, 1, 0.8),
             ("one run, 50,000 files of 4 KiB", 50000, 4 << 10, 1, 0.85),
             ("ten projects at once (max_runs 10), 2,000 files of 32 KiB each", 2000, 32 << 10, 10, 0.7),
             (f"one run of {big >> 20} MiB", 1, big, 1, 1.0)]
    only = os.environ.get("KS_BENCH_CASES")
    try:
        print(f"load before: {os.getloadavg()[0]:.1f}; served from tmpfs, written to {scratch}", flush=True)
        per_thousand = {}
        for n, (title, count, size, runs, goal) in enumerate(cases, start=1):
            if only and str(n) not in only:
                continue
            per_thousand[count if runs == 1 and size == 4 << 10 else None] = case(
                cores, site, scratch, title, count, size, runs, rounds, goal)
        for files in (1000, 10000, 50000):
            if files in per_thousand:
                print(f"cpu per 1000 files of 4 KiB at {files:,}, core and worker together against curl's "
                      f"(goal: at most 2.0 times): " + ", ".join(
                          f"{who} {per_thousand[files][who] / max(per_thousand[files]['curl'], 1e-9):.2f}"
                          for who in cores), flush=True)
        if 1000 in per_thousand and 50000 in per_thousand:
            for who in cores:
                print(f"{who}: cpu per 1000 files at 50,000 / at 1,000: "
                      f"{per_thousand[50000][who] / per_thousand[1000][who]:.2f}", flush=True)
        if not only or "7" in only:
            spawn(cores)
        print(f"load after: {os.getloadavg()[0]:.1f}", flush=True)
    finally:
        site.close()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
