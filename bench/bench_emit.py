"""Records per second from `emit` in a Python plugin to the reading end of the pipe.

    python3 bench/bench_emit.py build/ks-core

Runs the plugin in bench/emit through `ks-core --run-worker`, reads its frames
as the core would, and prints records per second and payload megabytes per
second for small records and for records that fill batches near the frame limit.
"""

import json
import os
import pathlib
import struct
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent


def read_exact(fd, size):
    data = bytearray()
    while len(data) < size:
        chunk = os.read(fd, size - len(data))
        if not chunk:
            return None
        data += chunk
    return bytes(data)


def run(core, count, size):
    to_worker_r, to_worker_w = os.pipe()
    from_worker_r, from_worker_w = os.pipe()
    env = dict(os.environ, KS_IPC_READ_FD=str(to_worker_r), KS_IPC_WRITE_FD=str(from_worker_w))
    process = subprocess.Popen([core, "--run-worker", str(HERE / "emit" / "plugin.py")],
                               pass_fds=(to_worker_r, from_worker_w), env=env)
    os.close(to_worker_r)
    os.close(from_worker_w)
    with tempfile.TemporaryDirectory() as folder:
        read_exact(from_worker_r, struct.unpack("<I", read_exact(from_worker_r, 4))[0])  # handshake
        command = {"class": "control", "action": "start", "project_dir": folder, "destination_root": folder,
                   "sources": [str(count), str(size)]}
        body = json.dumps(command).encode()
        started = time.perf_counter()
        os.write(to_worker_w, struct.pack("<I", len(body)) + body)
        records = payload = 0
        while True:
            header = read_exact(from_worker_r, 4)
            if header is None:
                break
            frame = read_exact(from_worker_r, struct.unpack("<I", header)[0])
            payload += len(frame) + 4
            message = json.loads(frame)
            if message.get("class") == "state":
                records += sum(1 for r in message["records"] if r.get("kind") == "item")
        elapsed = time.perf_counter() - started
    os.close(to_worker_w)
    os.close(from_worker_r)
    process.wait()
    return records, elapsed, payload


def main():
    core = sys.argv[1] if len(sys.argv) > 1 else "build/ks-core"
    for label, count, size in (("small records", 200000, 16), ("near the frame limit", 2000, 100000)):
        records, elapsed, payload = run(core, count, size)
        print(f"{label:22} {records:7d} records  {records / elapsed:10.0f} records/s  "
              f"{payload / elapsed / 1e6:8.1f} MB/s")


if __name__ == "__main__":
    main()
