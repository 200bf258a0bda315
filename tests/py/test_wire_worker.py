import os
import subprocess

from conftest import FIXTURES
from ks_sdk import messages, protocol


def test_a_worker_in_the_executable_speaks_the_wire(core_bin):
    to_worker_r, to_worker_w = os.pipe()
    to_core_r, to_core_w = os.pipe()
    env = dict(os.environ, KS_IPC_READ_FD=str(to_worker_r), KS_IPC_WRITE_FD=str(to_core_w))
    process = subprocess.Popen([core_bin, "--run-worker", str(FIXTURES / "wire" / "echo.py")], env=env,
                               pass_fds=(to_worker_r, to_core_w), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
    os.close(to_worker_r)
    os.close(to_core_w)
    with os.fdopen(to_core_r, "rb") as from_worker, os.fdopen(to_worker_w, "wb") as to_worker:
        first = protocol.read_message(from_worker)
        shake = messages.parse_handshake(first)
        assert (shake.protocol_version, shake.sdk_version, shake.pid) == (1, "6.1.0", process.pid)
        for n in range(3):
            protocol.send_message(to_worker, messages.control("probe", to="probe:t", n=n))
        got = [protocol.read_message(from_worker) for _ in range(6)]
        to_worker.close()
        assert list(protocol.iter_messages(from_worker)) == []
    out, err = process.communicate(timeout=60)
    assert process.returncode == 0, err
    assert out.strip() == "failure: None"
    assert [g["class"] for g in got] == ["log", "state"] * 3
    assert [g["records"][0]["n"] for g in got if g["class"] == "state"] == [0, 1, 2]
