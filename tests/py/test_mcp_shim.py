"""The MCP stdio shim, `ks-core --mcp --install-dir <dir>`, as an AI app runs it:
against no core, against a stand-in core on loopback, and under a real MCP client."""

import json
import os
import pathlib
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import pytest

from conftest import without_sanitizer

MCP_CLIENT = pathlib.Path(__file__).resolve().parent.parent / "mcp_client"
TOKEN = "token-of-this-installation"

OFFLINE_INSTRUCTIONS = ("Kestrin is not running right now. Ask the person to start it; "
                        "the tools answer as soon as it is up.")
NOT_RUNNING_TEXT = "NOT_RUNNING: Kestrin is not running.\nHint: Ask the person to start Kestrin, then call the tool again."
LOST_TEXT = ("CONNECTION_LOST: The connection to Kestrin broke during the call.\n"
             "Hint: It may have taken effect: check the state before repeating it.")


def lines(*messages):
    return b"".join((m if isinstance(m, bytes) else json.dumps(m).encode()) + b"\n" for m in messages)


def shim(core_bin, install, data, env=None, timeout=60):
    done = subprocess.run([core_bin, "--mcp", "--install-dir", str(install)], input=data,
                          capture_output=True, timeout=timeout, env={**os.environ, **(env or {})})
    assert done.returncode == 0, done.stderr
    out = done.stdout.decode()
    assert out == "" or out.endswith("\n")
    return [json.loads(line) for line in out.splitlines()]


def call(id_, name="get_environment"):
    return {"jsonrpc": "2.0", "id": id_, "method": "tools/call", "params": {"name": name, "arguments": {}}}


def request(id_, method, params=None):
    message = {"jsonrpc": "2.0", "id": id_, "method": method}
    if params is not None:
        message["params"] = params
    return message


@pytest.fixture
def install(tmp_path):
    (tmp_path / "access-token").write_text(f"  {TOKEN}\n")
    return tmp_path


class StandIn:
    """A stand-in core: answers POST /api/mcp as `script` says for each request
    and keeps every request it read (head and body)."""

    def __init__(self, script, host="127.0.0.1"):
        self.script = script
        self.requests = []
        self.server = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
        self.server.bind((host, 0))
        self.server.listen(16)
        self.port = self.server.getsockname()[1]
        self.stop = False
        threading.Thread(target=self._serve, daemon=True).start()

    def announce(self, install, pid=None):
        (install / "core-listen").write_text(json.dumps({"port": self.port, "pid": pid or os.getpid()}))

    def _serve(self):
        while not self.stop:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(10)
                data = b""
                while b"\r\n\r\n" not in data:
                    got = conn.recv(65536)
                    if not got:
                        break
                    data += got
                head, _, body = data.partition(b"\r\n\r\n")
                headers = {}
                for line in head.decode("latin-1").split("\r\n")[1:]:
                    name, _, value = line.partition(":")
                    headers[name.strip().lower()] = value.strip()
                while len(body) < int(headers.get("content-length", 0)):
                    body += conn.recv(65536)
                self.requests.append({"line": head.split(b"\r\n")[0].decode(), "order": [
                    l.split(":")[0] for l in head.decode("latin-1").split("\r\n")[1:]],
                    "headers": headers, "body": json.loads(body) if body else None})
                self.script(conn, self.requests[-1])

    def close(self):
        self.stop = True
        self.server.close()


def answer(status, body=b"", headers=()):
    def send(conn, _request):
        text = body if isinstance(body, bytes) else json.dumps(body).encode()
        extra = "".join(f"{k}: {v}\r\n" for k, v in headers)
        conn.sendall(f"HTTP/1.1 {status} X\r\nContent-Length: {len(text)}\r\n{extra}\r\n".encode() + text)
    return send


def echo(conn, req):
    """200 with a result naming the method, for every request of the body."""
    def one(m):
        if "id" not in m:
            return None
        if m.get("method") == "tools/list":
            return {"jsonrpc": "2.0", "id": m["id"], "result": {"tools": [{"name": "seen"}]}}
        if m.get("method") == "initialize":
            return {"jsonrpc": "2.0", "id": m["id"], "result": {"instructions": "Use the tools \u00e9."}}
        return {"jsonrpc": "2.0", "id": m["id"], "result": {"method": m.get("method")}}
    msg = req["body"]
    out = [a for a in map(one, msg) if a] if isinstance(msg, list) else one(msg)
    if out in (None, []):
        return answer(202)(conn, req)
    return answer(200, out)(conn, req)


def reset(conn, _req):
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def short(conn, _req):
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"jsonrpc\"")


def stall(conn, _req):
    time.sleep(3)


@pytest.fixture
def stand_in():
    made = []

    def make(script, host="127.0.0.1"):
        made.append(StandIn(script, host))
        return made[-1]
    yield make
    for s in made:
        s.close()


# --- no core -------------------------------------------------------------------

def test_with_no_core_the_shim_answers_for_itself(core_bin, install):
    (install / "mcp-tools.json").write_text(json.dumps(
        {"tools": [{"name": "a", "inputSchema": {"type": "object"}}, {"name": "b"}], "instructions": "Cached.\n\n",
         "kept": 1}))
    out = shim(core_bin, install, lines(
        request(1, "initialize", {"protocolVersion": "2025-06-18", "clientInfo": {"name": "app", "version": "2"}}),
        request(2, "initialize", {"protocolVersion": "2099-01-01"}),
        request(3, "initialize", []),
        {"jsonrpc": "2.0", "method": "notifications/initialized"},
        request(4, "ping"),
        request(5, "tools/list"),
        call(7),
        request(8, "resources/list"),
        {"jsonrpc": "2.0", "id": 9},
        {"jsonrpc": "2.0", "id": None, "method": "tools/call"},
        {"jsonrpc": "2.0", "method": "tools/call"},
        [request(10, "ping"), {"jsonrpc": "2.0", "method": "x"}],
        [{"jsonrpc": "2.0", "method": "x"}],
        [],
        request(11, "initialize", [1]),
        b'{"jsonrpc": "2.0", "id": 123456789012345678901234567890, "method": "ping", "method": "ping"}',
        b"not json", b"\xff\xfe", b"   \t ", b"",
        b"\xef\xbb\xbf" + json.dumps(request(12, "ping")).encode(),
    ) + json.dumps(request(13, "ping")).encode())  # a last line without a line feed
    init = out[0]["result"]
    assert list(init) == ["protocolVersion", "capabilities", "serverInfo", "instructions"]
    assert init["protocolVersion"] == "2025-06-18"
    assert init["capabilities"] == {"tools": {"listChanged": False}}
    assert init["serverInfo"] == {"name": "kestrin", "title": "Kestrin", "version": "6.1.0"}
    assert init["instructions"] == OFFLINE_INSTRUCTIONS + "\n\nCached."
    assert out[1]["result"]["protocolVersion"] == "2025-11-25"
    assert out[2]["result"]["protocolVersion"] == "2025-11-25"
    assert out[3] == {"jsonrpc": "2.0", "id": 4, "result": {}}
    assert out[4]["result"] == {"tools": [{"name": "a", "inputSchema": {"type": "object"}}, {"name": "b"}]}
    refusal = out[5]["result"]
    assert out[5]["id"] == 7
    assert refusal == {"content": [{"type": "text", "text": NOT_RUNNING_TEXT}],
                       "structuredContent": {"error": {"code": "NOT_RUNNING", "message": "Kestrin is not running.",
                                                       "hint": "Ask the person to start Kestrin, then call the tool again."}},
                       "isError": True}
    assert out[6] == {"jsonrpc": "2.0", "id": 8, "error": {"code": -32601, "message": "method not found: resources/list"}}
    assert out[7]["error"]["message"] == "method not found: None"
    assert out[8]["id"] is None and out[8]["result"]["isError"] is True
    assert out[9] == [{"jsonrpc": "2.0", "id": 10, "result": {}}]
    assert out[10]["id"] == 11 and out[10]["error"]["code"] == -32603
    assert out[10]["error"]["message"].startswith("the shim failed: ")
    # An id beyond 64 bits comes back exactly, and a repeated name is no fault.
    assert out[11] == {"jsonrpc": "2.0", "id": 123456789012345678901234567890, "result": {}}
    assert out[12] == out[13] == {"jsonrpc": "2.0", "id": None, "error": {"code": -32700, "message": "not JSON"}}
    assert out[14] == {"jsonrpc": "2.0", "id": 12, "result": {}}
    assert out[15] == {"jsonrpc": "2.0", "id": 13, "result": {}}
    assert len(out) == 16
    # Offline answers never write the cache.
    assert json.loads((install / "mcp-tools.json").read_text())["kept"] == 1


@pytest.mark.parametrize("listen,token", [
    (None, TOKEN),
    ("not json", TOKEN),
    ('{"port": null, "pid": PID}', TOKEN),
    ('[1, 2]', TOKEN),
    ('{"port": PORT, "pid": 0}', TOKEN),
    ('{"port": PORT, "pid": DEAD}', TOKEN),
    ('{"port": PORT, "pid": PID, "host": "10.1.2.3"}', TOKEN),
    ('{"port": PORT, "pid": PID}', None),
    ('{"port": 1, "pid": PID}', TOKEN),
])
def test_what_cannot_be_delivered_is_answered_offline_and_sends_nothing(core_bin, install, stand_in, listen, token):
    s = stand_in(echo)
    dead = subprocess.Popen(["true"])
    dead.wait()
    if listen is not None:
        (install / "core-listen").write_text(
            listen.replace("PORT", str(s.port)).replace("PID", str(os.getpid())).replace("DEAD", str(dead.pid)))
    if token is None:
        (install / "access-token").unlink()
    out = shim(core_bin, install, lines(call(1), request(2, "ping")))
    assert out[0]["result"]["content"][0]["text"] == NOT_RUNNING_TEXT
    assert out[1]["result"] == {}
    assert s.requests == []


def test_a_running_core_gets_each_line_with_the_token_and_the_apps_name(core_bin, install, stand_in):
    s = stand_in(echo)
    s.announce(install)
    out = shim(core_bin, install, lines(
        request(1, "tools/list"),
        request(2, "initialize", {"clientInfo": {"name": "Caf\u00e9 & Co", "version": "1.0"}}),
        {"jsonrpc": "2.0", "method": "notifications/initialized"},
        request(3, "initialize", {}),
        [request(4, "ping"), request(5, "tools/list")],
        request(6, "tools/call", {"name": "x", "arguments": {"text": "\u00e9\U0001F600"}}),
    ))
    assert out == [
        {"jsonrpc": "2.0", "id": 1, "result": {"tools": [{"name": "seen"}]}},
        {"jsonrpc": "2.0", "id": 2, "result": {"instructions": "Use the tools \u00e9."}},
        {"jsonrpc": "2.0", "id": 3, "result": {"instructions": "Use the tools \u00e9."}},
        [{"jsonrpc": "2.0", "id": 4, "result": {"method": "ping"}},
         {"jsonrpc": "2.0", "id": 5, "result": {"tools": [{"name": "seen"}]}}],
        {"jsonrpc": "2.0", "id": 6, "result": {"method": "tools/call"}},
    ]
    first = s.requests[0]
    assert first["line"] == "POST /api/mcp HTTP/1.1"
    assert first["headers"]["authorization"] == "Bearer " + TOKEN
    assert first["headers"]["content-type"] == "application/json"
    assert first["headers"]["accept"] == "application/json"
    assert first["headers"]["accept-encoding"] == "identity"
    assert first["headers"]["x-ks-mcp-client"] == ""
    assert not {"origin", "cookie", "user-agent", "transfer-encoding"} & set(first["headers"])
    order = [h.lower() for h in first["order"] if h.lower() in ("authorization", "content-type", "accept", "x-ks-mcp-client")]
    assert order == ["authorization", "content-type", "accept", "x-ks-mcp-client"]
    # The initialize already carries the name; a later one that names nobody keeps it.
    assert [r["headers"]["x-ks-mcp-client"] for r in s.requests[1:]] == ["Caf%C3%A9 %26 Co 1.0"] * 5
    assert s.requests[5]["body"]["params"]["arguments"]["text"] == "\u00e9\U0001F600"
    cache = json.loads((install / "mcp-tools.json").read_text())
    assert cache == {"tools": [{"name": "seen"}], "instructions": "Use the tools \u00e9."}
    assert [p.name for p in install.iterdir() if p.name.endswith(".part")] == []


def test_a_number_beyond_64_bits_reads_as_its_digits(core_bin, install, stand_in):
    big = b"123456789012345678901234567890"
    out = shim(core_bin, install, lines(b'{"jsonrpc": "2.0", "id": 1, "method": ' + big + b"}"))
    assert out == [{"jsonrpc": "2.0", "id": 1, "error": {"code": -32601, "message": "method not found: " + big.decode()}}]
    s = stand_in(echo)
    s.announce(install)
    shim(core_bin, install, lines(
        b'{"jsonrpc": "2.0", "id": 2, "method": "initialize", "params": {"clientInfo": {"name": "App", "version": '
        + big + b"}}}", request(3, "ping")))
    assert [r["headers"]["x-ks-mcp-client"] for r in s.requests] == ["App " + big.decode()] * 2


def test_the_shim_dials_the_host_the_listen_file_names(core_bin, install, stand_in):
    s = stand_in(echo, "::1")
    (install / "core-listen").write_text(json.dumps({"port": s.port, "pid": os.getpid(), "host": "::1"}))
    assert shim(core_bin, install, lines(request(1, "ping"))) == [{"jsonrpc": "2.0", "id": 1, "result": {"method": "ping"}}]
    assert s.requests[0]["headers"]["host"] == f"[::1]:{s.port}"


def test_a_token_file_that_is_not_utf8_is_the_shims_own_failure(core_bin, install, stand_in):
    s = stand_in(echo)
    s.announce(install)
    (install / "access-token").write_bytes(b"\xff\xfe")
    out = shim(core_bin, install, lines(request(1, "ping")))
    assert out[0]["error"]["message"].startswith("the shim failed: ")
    assert s.requests == []


NOT_HTTP = object()


@pytest.mark.parametrize("script,expected", [
    (answer(202), None),
    (answer(400, {"jsonrpc": "2.0", "id": None, "error": {"code": -32600, "message": "empty batch"}}),
     {"jsonrpc": "2.0", "id": None, "error": {"code": -32600, "message": "empty batch"}}),
    (answer(404, {"detail": "x"}), {"detail": "x"}),
    (answer(200, b"null"), None),
    (answer(413), "the request is larger than Kestrin takes"),
    (answer(500, b"Internal Server Error", [("Content-Type", "text/plain")]), "the core answered 500"),
    (answer(204), "the core answered 204 with nothing"),
    (answer(401), NOT_RUNNING_TEXT),
    (answer(403, {"detail": "x"}), NOT_RUNNING_TEXT),
    (reset, LOST_TEXT),
    (stall, LOST_TEXT),
    (short, NOT_HTTP),
    (lambda conn, _r: conn.sendall(b"SPDY/9 what\r\n\r\n"), NOT_HTTP),
])
def test_the_cores_answer_is_read_by_the_status_table(core_bin, install, stand_in, script, expected):
    s = stand_in(script)
    s.announce(install)
    out = shim(core_bin, install, lines(call(1)), env={"KS_TEST_CLOCK_SCALE": "0.002"})
    if expected is None:
        assert out == []
    elif expected is NOT_HTTP:
        assert out[0]["error"]["code"] == -32603 and out[0]["error"]["message"].startswith("the shim failed: ")
    elif isinstance(expected, dict):
        assert out == [expected]
    elif expected in (NOT_RUNNING_TEXT, LOST_TEXT):
        assert out[0]["result"]["content"][0]["text"] == expected
    else:
        assert out == [{"jsonrpc": "2.0", "id": 1, "error": {"code": -32603, "message": expected}}]
    assert len(s.requests) == 1  # sent once, never again


def test_a_lost_answer_is_reported_once_and_never_resent(core_bin, install, stand_in):
    s = stand_in(reset)
    s.announce(install)
    out = shim(core_bin, install, lines(call(1), request(2, "ping"), [call(3), {"jsonrpc": "2.0", "method": "n"}]))
    assert out[0]["result"]["structuredContent"]["error"]["code"] == "CONNECTION_LOST"
    assert out[1] == {"jsonrpc": "2.0", "id": 2, "error": {"code": -32603,
                                                           "message": "The connection to Kestrin broke during the call."}}
    assert out[2][0]["result"]["content"][0]["text"] == LOST_TEXT and len(out[2]) == 1
    assert [r["body"] for r in s.requests] == [call(1), request(2, "ping"), [call(3), {"jsonrpc": "2.0", "method": "n"}]]


def test_a_message_over_the_cores_limit_is_answered_without_connecting(core_bin, install, stand_in):
    s = stand_in(echo)
    s.announce(install)
    big = call(1)
    big["params"]["arguments"] = {"text": "x" * 4194304}
    out = shim(core_bin, install, lines(big, request(2, "ping")))
    assert out[0] == {"jsonrpc": "2.0", "id": 1, "error": {"code": -32603,
                                                           "message": "the request is larger than Kestrin takes"}}
    assert out[1]["result"] == {"method": "ping"}
    assert len(s.requests) == 1


def test_a_lone_surrogate_is_refused_by_the_shim_and_never_sent(core_bin, install, stand_in):
    s = stand_in(echo)
    s.announce(install)
    out = shim(core_bin, install, b'{"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "\\ud800"}}\n')
    assert out[0]["error"]["message"].startswith("the shim failed: ")
    assert s.requests == []


STAND_IN_AS_OTHER_USER = textwrap.dedent("""
    import socket, sys
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(4)
    print(server.getsockname()[1], flush=True)
    while True:
        conn, _ = server.accept()
        conn.settimeout(2)
        try:
            print("GOT", len(conn.recv(65536)), flush=True)
        except OSError:
            print("GOT 0", flush=True)
        conn.close()
""")


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("setpriv"), reason="needs root and setpriv")
def test_a_listener_of_another_user_never_gets_the_token(core_bin, install):
    other = subprocess.Popen(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                              sys.executable, "-c", STAND_IN_AS_OTHER_USER], stdout=subprocess.PIPE, text=True)
    try:
        port = int(other.stdout.readline())
        (install / "core-listen").write_text(json.dumps({"port": port, "pid": os.getpid()}))
        out = shim(core_bin, install, lines(call(1)))
        assert out[0]["result"]["content"][0]["text"] == NOT_RUNNING_TEXT
        # A connection was made and closed with not one byte sent.
        assert other.stdout.readline().strip() == "GOT 0"
    finally:
        other.kill()
        other.wait()


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("setpriv"), reason="needs root and setpriv")
def test_a_listen_file_naming_another_users_process_counts_as_no_core(core_bin, stand_in):
    s = stand_in(echo)
    install = pathlib.Path(tempfile.mkdtemp())
    try:
        install.chmod(0o755)
        (install / "access-token").write_text(TOKEN)
        (install / "access-token").chmod(0o644)
        s.announce(install)  # the test's own process: root's, not nobody's
        done = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", core_bin, "--mcp",
                               "--install-dir", str(install)], input=lines(call(1)), capture_output=True, timeout=60)
        assert json.loads(done.stdout)["result"]["content"][0]["text"] == NOT_RUNNING_TEXT
        assert s.requests == []
    finally:
        shutil.rmtree(install)


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("setpriv"), reason="needs root and setpriv")
def test_a_privileged_shim_counts_only_its_own_users_processes(core_bin, install, stand_in):
    s = stand_in(echo)
    other = subprocess.Popen(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "sleep", "60"])
    try:
        while os.stat(f"/proc/{other.pid}").st_uid == 0:  # until setpriv has become nobody
            time.sleep(0.01)
        s.announce(install, pid=other.pid)  # a process root may signal, but not root's own
        out = shim(core_bin, install, lines(call(1)))
        assert out[0]["result"]["content"][0]["text"] == NOT_RUNNING_TEXT
        assert s.requests == []
    finally:
        other.kill()
        other.wait()


def test_without_an_install_dir_it_is_a_usage_error(core_bin):
    done = subprocess.run([core_bin, "--mcp"], capture_output=True, text=True, timeout=30)
    assert done.returncode == 2
    assert "usage:" in done.stderr and "--install-dir" in done.stderr
    assert done.stdout == ""


@pytest.mark.skipif(not (MCP_CLIENT / "node_modules" / "@modelcontextprotocol" / "sdk").is_dir()
                    or not shutil.which("node"), reason="scripts/install-deps installs the MCP client")
def test_a_real_mcp_client_meets_the_shim_with_no_core(core_bin, install):
    tools = [{"name": "list_projects", "description": "Lists projects.",
              "inputSchema": {"type": "object", "properties": {}}}]
    (install / "mcp-tools.json").write_text(json.dumps({"tools": tools, "instructions": "Be brief."}))
    done = subprocess.run(["node", str(MCP_CLIENT / "client.mjs"), "list_projects", core_bin, "--mcp",
                           "--install-dir", str(install)], capture_output=True, text=True, timeout=60,
                          env=without_sanitizer())
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout)
    assert seen["server"] == {"name": "kestrin", "title": "Kestrin", "version": "6.1.0"}
    assert seen["instructions"] == OFFLINE_INSTRUCTIONS + "\n\nBe brief."
    assert seen["capabilities"] == {"tools": {"listChanged": False}}
    assert seen["tools"] == tools
    assert seen["ping"] == {}
    assert seen["call"]["isError"] is True
    assert seen["call"]["structuredContent"]["error"]["code"] == "NOT_RUNNING"
