import io
import math
import os
import struct
import threading

import pytest

from ks_sdk import messages, protocol
from ks_sdk.protocol import EndOfStream, ProtocolError
from ks_sdk.worker import WorkerConnection


def frame(payload: bytes) -> bytes:
    return struct.pack("<I", len(payload)) + payload


class Chunky(io.RawIOBase):
    """A writable stream that accepts `chunk` bytes per write."""

    def __init__(self, chunk):
        self.chunk, self.data = chunk, bytearray()

    def writable(self):
        return True

    def write(self, b):
        take = bytes(b[: self.chunk])
        self.data += take
        return len(take)


def test_errors_are_plain_exceptions_of_the_protocol_module():
    assert issubclass(ProtocolError, Exception) and issubclass(EndOfStream, Exception)
    assert not issubclass(ProtocolError, EndOfStream) and not issubclass(EndOfStream, ProtocolError)
    assert protocol.MAX_MESSAGE_SIZE == 10485760 and protocol.PROTOCOL_VERSION == 1
    assert protocol.HEADER.size == 4


@pytest.mark.parametrize("data, error", [
    (b"", EndOfStream),
    (struct.pack("<I", 10), EndOfStream),
    (struct.pack("<I", 10)[:2], "stream ended mid-frame: got 2 of 4 bytes"),
    (struct.pack("<I", 10) + b"abc", "stream ended mid-frame: got 3 of 10 bytes"),
    (struct.pack("<I", 10485761), "message too large: 10485761 bytes (max 10485760)"),
    (frame(b""), "frame is not valid UTF-8 JSON: "),
    (frame(b'{"a": "\xff"}'), "frame is not valid UTF-8 JSON: "),
    (frame(b"[" * 100 + b"]" * 100), "frame is not valid UTF-8 JSON: "),
    (frame(b'{"a": NaN}'), "frame is not valid UTF-8 JSON: "),
    (frame(b"[1, 2]"), "frame must be a JSON object, got list"),
    (frame(b"null"), "frame must be a JSON object, got NoneType"),
])
def test_read_message_refuses_what_is_no_frame(data, error):
    stream = io.BytesIO(data)
    if isinstance(error, str):
        with pytest.raises(ProtocolError) as caught:
            protocol.read_message(stream)
        assert str(caught.value).startswith(error)
    else:
        with pytest.raises(error):
            protocol.read_message(stream)


def test_round_trip_text_and_partial_writes():
    message = {"b": 1, "a": ["é", 2.5, 100.0, 1e16, None, True], "c": "\x01\n"}
    assert protocol.encode_payload(message) == \
        '{"b": 1, "a": ["é", 2.5, 100.0, 1e+16, null, true], "c": "\\u0001\\n"}'.encode()
    out = Chunky(3)
    protocol.send_message(out, message)
    assert protocol.read_message(io.BytesIO(bytes(out.data))) == message
    with pytest.raises(ProtocolError, match=r"^stream accepted no bytes, 6 left of 6$"):
        protocol.send_message(Chunky(0), {})


def test_values_json_cannot_hold_are_refused_before_writing():
    out = io.BytesIO()
    for bad in ({"a": math.nan}, {"a": object()}, {1: "x"}):
        with pytest.raises((TypeError, ValueError)):
            protocol.send_message(out, bad)
    assert out.getvalue() == b""
    with pytest.raises(ProtocolError, match="message too large to send"):
        protocol.send_message(out, {"a": "é" * (protocol.MAX_MESSAGE_SIZE // 2)})
    assert out.getvalue() == b""


def test_iter_messages_yields_then_raises_on_a_torn_frame():
    assert list(protocol.iter_messages(io.BytesIO(b""))) == []
    data = frame(b'{"n": 1}') + frame(b'{"n": 2}') + struct.pack("<I", 10) + b"{"
    got = []
    with pytest.raises(ProtocolError):
        for message in protocol.iter_messages(io.BytesIO(data)):
            got.append(message)
    assert got == [{"n": 1}, {"n": 2}]


def test_read_ipc_fds_from_env(monkeypatch):
    monkeypatch.delenv("KS_IPC_READ_FD", raising=False)
    monkeypatch.delenv("KS_IPC_WRITE_FD", raising=False)
    with pytest.raises(KeyError, match="KS_IPC_READ_FD"):
        protocol.read_ipc_fds_from_env()
    with pytest.raises(KeyError, match="KS_IPC_READ_FD"):
        WorkerConnection.from_env()
    monkeypatch.setenv("KS_IPC_READ_FD", "5")
    monkeypatch.setenv("KS_IPC_WRITE_FD", "seven")
    with pytest.raises(ValueError):
        protocol.read_ipc_fds_from_env()
    monkeypatch.setenv("KS_IPC_WRITE_FD", "7")
    assert protocol.read_ipc_fds_from_env() == (5, 7)


def test_worker_connection_over_real_pipes():
    core_read, worker_write = os.pipe()
    worker_read, core_write = os.pipe()
    conn = WorkerConnection(worker_read, worker_write)
    assert conn.reader == worker_read and conn.writer == worker_write

    def send(tag):
        for i in range(100):
            conn.send({"t": tag, "i": i})

    threads = [threading.Thread(target=send, args=(t,)) for t in "ab"]
    for t in threads:
        t.start()
    with os.fdopen(core_read, "rb") as core_in:
        seen = {"a": [], "b": []}
        for _ in range(200):
            m = protocol.read_message(core_in)
            seen[m["t"]].append(m["i"])
        for t in threads:
            t.join()
        assert seen == {"a": list(range(100)), "b": list(range(100))}

        with os.fdopen(core_write, "wb") as core_out:
            for n in range(3):
                protocol.send_message(core_out, messages.control("probe", to="probe:x", n=n))
        assert [m["n"] for m in conn.messages()] == [0, 1, 2]
        with pytest.raises(EndOfStream):
            conn.receive()
        conn.close()
        conn.close()
        assert core_in.read() == b""


def test_close_survives_a_broken_pipe():
    core_read, worker_write = os.pipe()
    worker_read, core_write = os.pipe()
    writer = os.fdopen(worker_write, "wb")
    writer.write(b"pending")  # held in the stream's buffer until close flushes it
    os.close(core_read)
    conn = WorkerConnection(os.fdopen(worker_read, "rb"), writer)
    with pytest.raises(BrokenPipeError):
        conn.send({"a": 1})
    conn.close()
    assert writer.closed
    os.close(core_write)


def test_message_builders_and_readers():
    assert list(messages.progress([], [], [], finding=True)) == ["class", "to", "rows", "finding"]
    assert messages.log("k") == {"class": "log", "to": "core", "key": "k", "params": {},
                                 "category": None, "request_id": None}
    assert messages.control("stop", to="run:1") == {"class": "control", "from": "core", "to": "run:1",
                                                    "action": "stop"}
    assert list(messages.handshake(sdk_version="6.1.0", pid=3)) == ["handshake", "sdk_version", "pid"]
    assert messages.class_of({"class": "state"}) is messages.STATE
    with pytest.raises(messages.UnknownMessageClass, match=r"^unknown message class: 'STATE'$"):
        messages.class_of({"class": "STATE"})
    with pytest.raises(messages.UnknownMessageClass, match=r"^unknown message class: None$"):
        messages.class_of({})
    h = messages.parse_handshake({"handshake": 1.0, "pid": "12"})
    assert (h.protocol_version, h.sdk_version, h.pid) == (1, "unknown", 12)
    with pytest.raises(messages.HandshakeError, match=r"^protocol mismatch: worker speaks 2, core speaks 1$"):
        messages.parse_handshake({"handshake": 2})
    with pytest.raises(messages.HandshakeError, match=r"^first frame is not a handshake: \['class', 'to'\]$"):
        messages.parse_handshake({"to": "core", "class": "state"})
    with pytest.raises(ValueError):
        messages.parse_handshake({"handshake": 1, "pid": None})
    assert messages.role_of(messages.plugin_address("a:b")) == "plugin"
    assert "viewers" in messages.CONTROL_ACTIONS and len(messages.CONTROL_ACTIONS) == 10
