"""What reaches the serving core before a request is whole: the guard on the
head alone, and connections that cannot crowd out the others."""
import resource
import socket

import pytest

from http_host_helpers import Core

BIG = 16 * 1024 * 1024


@pytest.fixture(scope="module")
def core(core_bin, tmp_path_factory):
    running = Core(core_bin, tmp_path_factory.mktemp("door") / "install")
    try:
        yield running.wait_banner()
    finally:
        running.terminate()


def read_answer(sock):
    """The whole answer, read until the core closes the connection."""
    sock.settimeout(10)
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


def send_head(core, method, target, headers):
    sock = socket.create_connection(("127.0.0.1", core.port))
    lines = [f"{method} {target} HTTP/1.1", f"Host: 127.0.0.1:{core.port}", *headers]
    sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
    return sock


@pytest.mark.parametrize("target, headers, status", [
    ("/api/projects", [], 401),
    ("/api/projects", ["Authorization: Bearer wrong"], 401),
    ("/api/projects", ["Authorization: Bearer {token}", "Origin: http://evil.example"], 403),
    ("/api/projects?token={token}", [], 303),
    ("/api/projects", ["Expect: 100-continue"], 401),
])
def test_a_refused_request_is_answered_before_its_body(core, target, headers, status):
    token = core.token()
    sock = send_head(core, "POST", target.format(token=token),
                     [h.format(token=token) for h in headers] + [f"Content-Length: {BIG}"])
    try:
        answer = read_answer(sock)
    finally:
        sock.close()
    head = answer.split(b"\r\n\r\n", 1)[0].decode()
    # No "100 Continue" first: the body is never asked for.
    assert head.startswith(f"HTTP/1.1 {status} "), head
    assert "connection: close" in head.lower()


def test_a_request_the_guard_lets_through_has_its_body_read(core):
    body = b'{"name": ""}'
    sock = send_head(core, "POST", "/api/projects", [f"Authorization: Bearer {core.token()}",
                                                     "Content-Type: application/json", "Connection: close",
                                                     f"Content-Length: {len(body)}"])
    try:
        sock.sendall(body)
        answer = read_answer(sock)
    finally:
        sock.close()
    assert answer.startswith(b"HTTP/1.1 400 ")
    assert b"a project needs a name" in answer


def closed_by_the_core(sock):
    sock.setblocking(False)
    try:
        return sock.recv(1) == b""
    except BlockingIOError:
        return False
    except ConnectionResetError:
        return True


def limited(soft, hard):
    def apply():
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    return apply


def descriptor_limits(pid):
    with open(f"/proc/{pid}/limits") as limits:
        for line in limits:
            if line.startswith("Max open files"):
                return tuple(int(x) for x in line.split()[3:5])
    raise AssertionError("no descriptor limit for the core")


@pytest.mark.parametrize("hard", ["above", "same"])
def test_idle_connections_cannot_starve_the_core(core_bin, tmp_path, hard):
    soft = 256
    own_hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    top = soft if hard == "same" else min(own_hard, 4096)
    if top <= soft and hard == "above":
        pytest.skip("this process may not raise its descriptor limit above 256")
    install = tmp_path / "install"
    running = Core(core_bin, install, preexec_fn=limited(soft, top)).wait_banner()
    idle = []
    try:
        # The soft limit is raised to the hard one at start.
        assert descriptor_limits(running.process.pid) == (top, top)
        for _ in range(320):
            idle.append(socket.create_connection(("127.0.0.1", running.port)))
        answer = running.get("/api/health")
        assert answer.status == 200 and answer.json() == {"status": "ok"}
        if hard == "same":
            # At the cap the connection that waited longest for a head went first.
            assert closed_by_the_core(idle[0])
            assert not closed_by_the_core(idle[-1])
    finally:
        for sock in idle:
            sock.close()
        running.terminate()
    log = (install / "logs" / "core.log").read_text()
    assert "accepting a connection failed" not in log


def test_a_connection_without_a_whole_head_is_closed(core):
    sock = socket.create_connection(("127.0.0.1", core.port))
    try:
        sock.sendall(b"GET /api/health HTTP/1.1\r\nHost: x\r\n")
        sock.settimeout(30)
        assert sock.recv(1024) == b""
    finally:
        sock.close()
    assert core.get("/api/health").status == 200
