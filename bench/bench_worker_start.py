"""The worker's own costs through the serving binary: its peak memory in a
run of many files, and its start.

    python3 bench/bench_worker_start.py [NAME=]build/ks-core ... [--rounds N]

1. Peak memory: a run of 50,000 files of 4 KiB (KS_BENCH_FILES), as a
   person runs it: a fresh installation with the local-files fixture plugin,
   a project over the API whose page (Debian's nginx, a tmpfs folder)
   links the files, `POST /api/projects/{id}/run` until "run.finished".
   The worker's high-water mark (VmHWM) is sampled while it runs. Several
   cores (the tree before a change and after it) take turns in every round,
   the order turned each round; per core, each round's peak and the median.
2. Spawn to handshake: `ks-core --run-worker` of the pump bench plugin until
   its handshake frame, against `python3 -I -S -c pass` run to its end,
   alternating one by one, 20 of each per round; per round the medians and
   their ratio, then the median ratio over the rounds.
"""

import os
import pathlib
import shutil
import statistics
import sys
import tempfile

from bench_core_curl import CoreRound, cores_and_rounds, publish, spawn_times, turned
from bench_pump_curl import Site


def peaks(cores, rounds, count):
    print(f"worker peak memory, one run of {count:,} files of 4 KiB", flush=True)
    site = Site()
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="ks-bench-worker-",
                                            dir=os.environ.get("KS_BENCH_OUT", "/var/tmp")))
    high = {name: [] for name in cores}
    try:
        publish(site, count, 4 << 10)
        names = list(cores)
        for r in range(rounds):
            for who in turned(names, r):
                work = scratch / who
                shutil.rmtree(work, ignore_errors=True)
                work.mkdir()
                out = work / "out-0"
                out.mkdir()
                one = CoreRound(cores[who], work, 1)
                try:
                    seconds, _, peak, *_ = one.go(site, [out])
                finally:
                    one.close()
                landed = sum(1 for e in os.scandir(out) if e.name.endswith(".bin"))
                if landed != count:
                    raise RuntimeError(f"{who} landed {landed} of {count} files")
                high[who].append(peak)
                print(f"  round {r + 1} {who:>8}: {seconds:7.3f} s  worker peak {peak:6.1f} MiB", flush=True)
                shutil.rmtree(work, ignore_errors=True)
    finally:
        site.close()
        shutil.rmtree(scratch, ignore_errors=True)
    for who in cores:
        print(f"  {who}: median worker peak {statistics.median(high[who]):.1f} MiB "
              f"(rounds {', '.join(f'{p:.1f}' for p in high[who])})", flush=True)


def spawns(cores, rounds, times=20):
    print("spawn to handshake against python3 -I -S -c pass", flush=True)
    ratios = {name: [] for name in cores}
    for r in range(rounds):
        took = spawn_times(cores, times)
        bare = statistics.median(took["python3 -I -S"])
        line = f"  round {r + 1}: python3 -I -S {bare * 1000:5.1f} ms"
        for name in cores:
            mid = statistics.median(took[name])
            ratios[name].append(mid / bare)
            line += f"; {name} {mid * 1000:5.1f} ms ({mid / bare:.2f} times)"
        print(line, flush=True)
    for name in cores:
        print(f"  {name}: median {statistics.median(ratios[name]):.2f} times python3 -I -S "
              f"(rounds {', '.join(f'{x:.2f}' for x in ratios[name])})", flush=True)


def main():
    cores, rounds = cores_and_rounds(sys.argv[1:])
    print(f"load before: {os.getloadavg()[0]:.1f}", flush=True)
    peaks(cores, rounds, int(os.environ.get("KS_BENCH_FILES", "50000")))
    spawns(cores, rounds)
    print(f"load after: {os.getloadavg()[0]:.1f}", flush=True)


if __name__ == "__main__":
    main()
