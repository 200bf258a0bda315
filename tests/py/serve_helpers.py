"""The core's end of a worker's pipes, written independently of the SDK.

Frames are encoded by hand (a 4-byte little-endian length and UTF-8 JSON), so
the tests check the wire itself rather than the SDK's own codec.
"""

import json
import os
import queue
import select
import struct
import subprocess
import threading
import time

from conftest import FIXTURES, without_sanitizer

SERVE_FIXTURES = FIXTURES / "serve"


def encode(frame):
    body = json.dumps(frame, ensure_ascii=False).encode("utf-8")
    return struct.pack("<I", len(body)) + body


class Worker:
    """A worker started through `ks-core --run-worker`, with both pipe ends held here."""

    def __init__(self, core_bin, script, *args, scale="0.01", env=None, handshake=True):
        to_worker_r, self._to_worker = os.pipe()
        self._from_worker, from_worker_w = os.pipe()
        # What the worker starts (a browser host, say) is not ours.
        environment = without_sanitizer()
        environment.update({"KS_IPC_READ_FD": str(to_worker_r), "KS_IPC_WRITE_FD": str(from_worker_w),
                            "PYTHONDONTWRITEBYTECODE": "1"})
        if scale is not None:
            environment["KS_TEST_CLOCK_SCALE"] = scale
        for name, value in (env or {}).items():
            if value is None:
                environment.pop(name, None)
            else:
                environment[name] = value
        self.process = subprocess.Popen(
            [core_bin, "--run-worker", str(SERVE_FIXTURES / script), *args],
            pass_fds=(to_worker_r, from_worker_w), env=environment,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        os.close(to_worker_r)
        os.close(from_worker_w)
        # Wakes the reader out of its wait, so that it lets go of the pipe
        # before `drop_output` closes it.
        self._wake_r, self._wake_w = os.pipe()
        self.frames = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.handshake = self.next(timeout=20) if handshake else None

    def _read_exact(self, size):
        data = b""
        while len(data) < size:
            ready, _, _ = select.select([self._from_worker, self._wake_r], [], [])
            if self._wake_r in ready:
                return None
            chunk = os.read(self._from_worker, size - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def _read(self):
        try:
            while True:
                header = self._read_exact(4)
                if header is None:
                    break
                (length,) = struct.unpack("<I", header)
                body = self._read_exact(length)
                if body is None:
                    break
                self.frames.put(json.loads(body.decode("utf-8")))
        finally:
            self.frames.put(None)

    def send(self, action, **fields):
        self.send_frame({"class": "control", "action": action, **fields})

    def send_frame(self, frame):
        os.write(self._to_worker, encode(frame))

    def send_raw(self, data):
        os.write(self._to_worker, data)

    def drop_output(self):
        """Closes the end the worker writes to, as a core that went away would.
        The reader is stopped first: a read still blocked on the pipe would
        hold it open, and the worker's frames would be read after all."""
        os.write(self._wake_w, b"x")
        self._reader.join(timeout=10)
        assert not self._reader.is_alive(), "the reader did not let go of the pipe"
        fd, self._from_worker = self._from_worker, None
        os.close(fd)

    def close_input(self):
        if self._to_worker is not None:
            os.close(self._to_worker)
            self._to_worker = None

    def next(self, timeout=10):
        """The next frame; None once the worker's end is closed."""
        return self.frames.get(timeout=timeout)

    def until(self, predicate, timeout=10):
        """Frames up to and including the first that satisfies `predicate`."""
        seen = []
        deadline = time.monotonic() + timeout
        while True:
            frame = self.frames.get(timeout=max(0.01, deadline - time.monotonic()))
            if frame is None:
                raise AssertionError(f"the worker closed its end first; saw {seen}")
            seen.append(frame)
            if predicate(frame):
                return seen

    def answer(self, method, timeout=10):
        """The rpc answer frame of a one-shot command."""
        return self.until(lambda f: f.get("class") == "rpc" and f.get("method") == method, timeout)[-1]

    def rest(self, timeout=20):
        """Every frame until the worker closes its end."""
        seen = []
        while True:
            frame = self.next(timeout)
            if frame is None:
                return seen
            seen.append(frame)

    def finish(self, timeout=20):
        """Waits for the process; returns (exit code, stdout, stderr)."""
        try:
            out, err = self.process.communicate(timeout=timeout)
        finally:
            self.close_input()
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
            self._reader.join(timeout=5)
            if self._from_worker is not None:
                os.close(self._from_worker)
                self._from_worker = None
            if self._wake_w is not None:
                os.close(self._wake_r)
                os.close(self._wake_w)
                self._wake_r = self._wake_w = None
        return self.process.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")


def records_of(frames):
    return [record for frame in frames if frame.get("class") == "state" for record in frame["records"]]


def outcomes_of(frames):
    return [record for record in records_of(frames) if record.get("kind") == "outcome"]


def start_command(tmp_path, *sources, **extra):
    return {"project_dir": str(tmp_path / "project"), "destination_root": str(tmp_path / "downloads"),
            "run_id": "run1", "sources": list(sources), **extra}
