"""Records per second from a Python producer's add_state (what RunContext.emit
calls) through the drain thread and the codec to the reading end of a pipe.

Run with PYTHONPATH=build/python: python3 bench/bench_channel.py
"""

import os
import threading
import time

from ks_sdk import protocol
from ks_sdk.channel import WorkerChannel
from ks_sdk.worker import WorkerConnection


def run(total, pad):
    core_read, worker_write = os.pipe()
    spare_read, spare_write = os.pipe()
    conn = WorkerConnection(spare_read, worker_write)
    channel = WorkerChannel(conn.send)
    seen = [0]

    def read():
        with os.fdopen(core_read, "rb") as stream:
            while seen[0] < total:
                seen[0] += len(protocol.read_message(stream)["records"])

    reader = threading.Thread(target=read)
    reader.start()
    channel.start()
    record = {"kind": "item", "key": "https://example.com/a/1", "url": "https://example.com/f/1.jpg",
              "path": "album/1.jpg", "size": 123456, "title": "Ein Bild – été", "pad": "p" * pad}
    started = time.perf_counter()
    for _ in range(total):
        channel.buffer.add_state(record)
    channel.close(60.0)
    reader.join()
    elapsed = time.perf_counter() - started
    conn.close()
    os.close(spare_write)
    return total / elapsed


if __name__ == "__main__":
    for total, pad, name in ((200000, 0, "small records"), (1000, 100000, "100 kB records (batches near the frame limit)")):
        print(f"{name}: {run(total, pad):,.0f} records/s")
