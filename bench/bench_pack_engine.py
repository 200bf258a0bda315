"""Packing and checking a big pure wheel through the real check child.

    python3 bench/bench_pack_engine.py build/ks-core

A generated wheel of about 5 MB holding 2,000 modules (random text in each,
so it deflates little) is packed and imported by `ks-core --pack-engine`,
three rounds; then a wheel of the same inflated size in 200 modules, so the
peak memory of the two can be set side by side: it follows what the wheel
inflates to, not how many members it has. Goal: well under 30 s a check.
"""

import base64
import json
import os
import pathlib
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

PACKAGE, MODULE, VERSION = "bulk-engine", "bulkengine", "3.0.0"


def make_wheel(path, modules, module_bytes, seed=7):
    rng = random.Random(seed)
    info = f"bulk_engine-{VERSION}.dist-info"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as wheel:
        wheel.writestr(f"{MODULE}/__init__.py", f"__version__ = {VERSION!r}\n")
        for index in range(modules):
            noise = base64.b64encode(rng.randbytes(module_bytes * 3 // 4)).decode()
            lines = [f"BLOB_{index} = (\n"]
            lines += [f"    {noise[at:at + 76]!r}\n" for at in range(0, len(noise), 76)]
            lines.append(")\n\ndef size():\n    return len(BLOB_%d)\n" % index)
            wheel.writestr(f"{MODULE}/part_{index:04d}.py", "".join(lines))
        wheel.writestr(f"{info}/METADATA", f"Metadata-Version: 2.1\nName: {PACKAGE}\nVersion: {VERSION}\n")
        wheel.writestr(f"{info}/WHEEL", "Wheel-Version: 1.0\nRoot-Is-Purelib: true\nTag: py3-none-any\n")
        wheel.writestr(f"{info}/top_level.txt", f"{MODULE}\n")
        wheel.writestr(f"{info}/RECORD", "")


def check_once(core, root, wheel):
    engines = root / "engines"
    shutil.rmtree(engines, ignore_errors=True)
    (root / "plugin" / "libs").mkdir(parents=True, exist_ok=True)
    engines.mkdir()
    shutil.copy(wheel, engines / ".download-0a1b2c3d.whl")
    request = engines / ".request-0a1b2c3d.json"
    request.write_text(json.dumps({"wheel": str(engines / ".download-0a1b2c3d.whl"),
                                   "out": str(engines / "0a1b2c3d"), "plugin_dir": str(root / "plugin"),
                                   "package": PACKAGE, "version": VERSION, "extras": []}))
    started = time.perf_counter()
    child = subprocess.Popen([core, "--pack-engine", str(request)], cwd=engines,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = child.communicate()
    seconds = time.perf_counter() - started
    if child.returncode != 0:
        raise SystemExit(f"the check failed ({child.returncode}): {out.decode()} {err.decode()[-500:]}")
    return seconds, (engines / "0a1b2c3d" / "engine.zip").stat().st_size


def peak_kib(core, root, wheel):
    """The peak resident size of one more check of the same request."""
    engines = root / "engines"
    shutil.rmtree(engines / "0a1b2c3d", ignore_errors=True)
    request = engines / ".request-0a1b2c3d.json"
    pid = os.fork()
    if pid == 0:
        os.chdir(engines)
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.dup2(devnull, 2)
        os.execv(core, [core, "--pack-engine", str(request)])
    _, status, usage = os.wait4(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit("the check failed while measuring memory")
    return usage.ru_maxrss


def main():
    core = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/ks-core")
    with tempfile.TemporaryDirectory(prefix="ks-bench-pack-") as folder:
        root = pathlib.Path(folder)
        many, few = root / "many.whl", root / "few.whl"
        make_wheel(many, 2000, 3300)
        make_wheel(few, 200, 33000)
        print(f"wheel of 2,000 modules: {many.stat().st_size / 1e6:.1f} MB;"
              f" of 200 modules: {few.stat().st_size / 1e6:.1f} MB")
        rounds = [check_once(core, root, many) for _ in range(3)]
        seconds = [s for s, _ in rounds]
        print(f"2,000 modules: median {statistics.median(seconds):.2f} s, slowest {max(seconds):.2f} s,"
              f" engine.zip {rounds[0][1] / 1e6:.1f} MB")
        many_peak = peak_kib(core, root, many)
        check_once(core, root, few)
        few_peak = peak_kib(core, root, few)
        print(f"peak memory: {many_peak / 1024:.0f} MiB with 2,000 modules,"
              f" {few_peak / 1024:.0f} MiB with 200 of the same total size")


if __name__ == "__main__":
    main()
