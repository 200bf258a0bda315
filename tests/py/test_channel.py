import os
import threading
import time

import pytest

from ks_sdk import protocol
from ks_sdk.channel import ChannelError, OutboundBuffer, WorkerChannel
from ks_sdk.clock import VirtualClock
from ks_sdk.worker import WorkerConnection


def test_buffer_policies_on_a_virtual_clock():
    clock = VirtualClock()
    buffer = OutboundBuffer(clock=clock)
    assert buffer.take() == [] and buffer.due_in() is None and not buffer.closed
    buffer.add_state({"kind": "item", "n": 1})
    clock.set(0.375)
    assert buffer.take() == [] and buffer.due_in() == 0.125
    clock.set(0.5)
    assert buffer.take() == [{"class": "state", "to": "core", "records": [{"kind": "item", "n": 1}]}]
    buffer.set_progress({"class": "progress", "n": 1})
    buffer.set_progress({"class": "progress", "n": 2})
    for n in range(9):
        buffer.add_relay({"class": "relay", "n": n})
    buffer.add_durable({"class": "log", "key": "k"})
    frames = buffer.take()
    assert [f["class"] for f in frames] == ["log"] + ["relay"] * 8 + ["progress"]
    assert frames[1]["n"] == 1 and frames[-1]["n"] == 2
    assert buffer.progress_evicted == 1 and buffer.relay_evicted == 1


def test_python_clock_function_is_accepted():
    now = [0.0]
    buffer = OutboundBuffer(batch_interval=1.0, clock=lambda: now[0])
    buffer.add_state({"kind": "item"})
    assert buffer.due_in() == 1.0
    now[0] = 2.0
    assert len(buffer.take()) == 1


def test_durable_producer_blocks_without_the_gil_and_loses_nothing():
    buffer = OutboundBuffer(queue_limit=2)
    buffer.add_durable({"class": "log", "n": 0})
    buffer.add_durable({"class": "log", "n": 1})
    done = threading.Event()

    def produce():
        buffer.add_durable({"class": "log", "n": 2})
        buffer.add_state({"kind": "item", "n": 3})
        done.set()

    producer = threading.Thread(target=produce)
    producer.start()
    # The blocked producer holds no GIL: this thread keeps running meanwhile.
    assert not done.wait(0.05)
    got = buffer.take()
    assert done.wait(30)
    producer.join()
    buffer.close()
    got += buffer.take()
    assert [f.get("n", f.get("records", [{}])[0].get("n")) for f in got] == [0, 1, 2, 3]
    assert buffer.closed


def test_oversized_or_unwritable_records_are_refused_at_emit():
    buffer = OutboundBuffer()
    with pytest.raises(Exception, match="bytes; a frame carries at most") as caught:
        buffer.add_state({"kind": "item", "pad": "x" * protocol.MAX_MESSAGE_SIZE})
    try:
        from ks_sdk.records import RecordError
    except ImportError:
        pass
    else:
        assert isinstance(caught.value, RecordError)
    with pytest.raises(Exception, match="cannot be written as JSON"):
        buffer.add_state({"kind": "item", "n": float("nan")})
    with pytest.raises(protocol.ProtocolError, match="message too large to send"):
        buffer.add_durable({"class": "log", "pad": "x" * protocol.MAX_MESSAGE_SIZE})
    buffer.close()
    assert buffer.take() == []


def test_channel_drains_into_a_real_pipe_and_delivers_on_close():
    core_read, worker_write = os.pipe()
    worker_read, core_write = os.pipe()
    conn = WorkerConnection(worker_read, worker_write)
    channel = WorkerChannel(conn.send)
    channel.start()
    for n in range(250):
        channel.buffer.add_state({"kind": "item", "n": n})
    channel.buffer.add_durable({"class": "log", "key": "done"})
    channel.close()
    assert channel.send_failure is None
    conn.close()
    os.close(core_write)
    with os.fdopen(core_read, "rb") as core_in:
        frames = list(protocol.iter_messages(core_in))
    records = [r["n"] for f in frames if f["class"] == "state" for r in f["records"]]
    assert records == list(range(250))
    assert [len(f["records"]) for f in frames if f["class"] == "state"][:2] == [100, 100]


def test_failed_send_is_kept_and_releases_the_producer(caplog):
    def send(frame):
        raise BrokenPipeError(32, "Broken pipe")

    channel = WorkerChannel(send, OutboundBuffer(queue_limit=1), poll_interval=0.01)
    channel.start()
    with pytest.raises(ChannelError):
        for n in range(1000):
            channel.buffer.add_durable({"class": "log", "n": n})
    channel.close(timeout=5.0)
    assert isinstance(channel.send_failure, BrokenPipeError)
    assert "sending to the core failed" in caplog.text


def test_close_returns_after_its_timeout_when_a_send_hangs():
    release = threading.Event()
    channel = WorkerChannel(lambda frame: release.wait(30))
    channel.buffer.add_durable({"class": "log"})
    channel.start()
    started = time.monotonic()
    channel.close(timeout=0.1)
    assert time.monotonic() - started < 10
    release.set()
    channel.close(timeout=30)  # now the thread ends, and is waited for


# Scripts that end while the SDK's threads still work: channels whose drain
# threads send through Python (at once, slowly, into a file), and daemon
# threads of the script's own that add records as the main thread ends.
SENDING_AT_EXIT = """
from ks_sdk.channel import WorkerChannel
channels = [WorkerChannel(eval("lambda frame: None", {})) for _ in range(8)]
for channel in channels:
    channel.start()
for n in range(3000):
    for channel in channels:
        channel.buffer.add_state({"kind": "item", "n": n})
"""
SENDING_SLOWLY_AT_EXIT = """
import time
from ks_sdk.channel import WorkerChannel
channels = [WorkerChannel(lambda frame: time.sleep(0.001)) for _ in range(8)]
for channel in channels:
    channel.start()
for n in range(3000):
    for channel in channels:
        channel.buffer.add_state({"kind": "item", "n": n})
"""
SENDING_TO_A_FILE_AT_EXIT = """
import sys
from ks_sdk.channel import WorkerChannel
out = open(sys.argv[1], "a")
channels = [WorkerChannel(lambda frame: out.write(repr(frame))) for _ in range(8)]
for channel in channels:
    channel.start()
for n in range(3000):
    for channel in channels:
        channel.buffer.add_state({"kind": "item", "n": n})
"""
DAEMONS_ADDING_AT_EXIT = """
import threading
from ks_sdk.channel import WorkerChannel
channel = WorkerChannel(lambda frame: None)
channel.start()


def produce():
    n = 0
    while True:
        channel.buffer.add_state({"kind": "item", "n": n})
        n += 1


for _ in range(4):
    threading.Thread(target=produce, daemon=True).start()
for n in range(2000):
    channel.buffer.add_state({"kind": "item", "n": n})
"""


def test_the_interpreter_ends_cleanly_while_channels_still_send(tmp_path):
    import concurrent.futures
    import subprocess
    import sys
    # The sanitizers' runtime cannot follow the unwind the interpreter forces
    # on a thread it ends at exit (it reports its own stack as overflowed).
    if "libasan" in os.environ.get("LD_PRELOAD", "") or "libtsan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the sanitizer's runtime cannot follow a forced unwind")
    # A fault here shows in one exit of a hundred for some scripts, in most
    # for others, and only when many run side by side: their threads meet the
    # exit's teardown at every moment of it.
    runs = [("at once", SENDING_AT_EXIT)] * 120 + [("slowly", SENDING_SLOWLY_AT_EXIT)] * 30 + \
        [("to a file", SENDING_TO_A_FILE_AT_EXIT)] * 120 + [("daemons", DAEMONS_ADDING_AT_EXIT)] * 30

    def run(numbered):
        number, (name, script) = numbered
        done = subprocess.run([sys.executable, "-c", script, str(tmp_path / f"sent-{number}")],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)
        return name, done.returncode, done.stderr

    with concurrent.futures.ThreadPoolExecutor(15) as pool:
        ended = list(pool.map(run, enumerate(runs)))
    failed = [(name, code, err[-500:]) for name, code, err in ended if code != 0 or err]
    assert failed == [], f"{len(failed)} of {len(runs)} exits were not clean: {failed[:3]}"
