"""The API's route table through the real core: conversion refusals, body
limits, the MCP endpoint's own answers, and the information routes."""
import json
import os
import shutil
import socket

import pytest

from http_host_helpers import Core

MCP_LIMIT = 4194304


@pytest.fixture(scope="module")
def core(core_bin, tmp_path_factory):
    running = Core(core_bin, tmp_path_factory.mktemp("routes") / "install")
    try:
        yield running.wait_banner()
    finally:
        running.terminate()


def ask(core, method, path, body=None, headers=None):
    sent = {"Authorization": "Bearer " + core.token()}
    sent.update(headers or {})
    if body is not None and not isinstance(body, bytes):
        body = json.dumps(body).encode()
    return core.request(method, path, headers=sent, body=body)


def deep(levels):
    return ("[" * (levels - 1) + "{}" + "]" * (levels - 1)).encode()


def too_deep_object(levels):
    return ('{"a": ' * levels + "1" + "}" * levels).encode()


@pytest.mark.parametrize("method, path, body, status, detail", [
    ("GET", "/api/projcts", None, 404, "Not Found"),
    ("PATCH", "/api/bookmarks/abc", {}, 422, "path parameter 'key' must be an integer"),
    ("DELETE", "/api/bookmarks/icon", None, 422, "path parameter 'key' must be an integer"),
    ("GET", "/api/bookmarks/icon", None, 422, "query parameter 'site' is required"),
    ("GET", "/api/agent/activity?limit=x", None, 422, "query parameter 'limit' must be an integer"),
    ("GET", "/api/agent/activity?since=1.5", None, 422, "query parameter 'since' must be an integer"),
    ("GET", "/api/agent/activity?limit=", None, 422, "query parameter 'limit' must be an integer"),
    ("GET", "/api/projects/p/items?unseen=maybe", None, 422, "query parameter 'unseen' must be a boolean"),
    ("DELETE", "/api/projects/p?files=2", None, 422, "query parameter 'files' must be a boolean"),
    ("GET", "/api/projects/p/items/locate", None, 422, "query parameter 'key' is required"),
    ("GET", "/api/projects/p/thumb", None, 422, "query parameter 'item' is required"),
    ("POST", "/api/detect", [], 422, "body must be a JSON object"),
    ("POST", "/api/detect", "text", 422, "body must be a JSON object"),
    ("POST", "/api/detect", None, 422, "body must be a JSON object"),
    ("POST", "/api/bookmarks", b"null", 422, "body must be a JSON object"),
    ("PATCH", "/api/projects/p", b"[1, 2]", 422, "body must be a JSON object"),
    ("POST", "/api/plugins/a/tools/b", b"[]", 422, "body must be a JSON object"),
    # Conversion comes before the handler: an edit without a body never
    # reaches the store.
    ("PATCH", "/api/bookmarks/7", None, 422, "body must be a JSON object"),
])
def test_refusals(core, method, path, body, status, detail):
    answer = ask(core, method, path, body)
    assert answer.status == status
    assert answer.json() == {"detail": detail}


@pytest.mark.parametrize("body", [b"{", b"{\"a\": 1,}", b"\xff", too_deep_object(65), deep(65), b"{} {}"])
def test_bodies_that_are_not_json(core, body):
    answer = ask(core, "POST", "/api/detect", body)
    assert answer.status == 422
    assert answer.json()["detail"].startswith("body is not JSON: ")


def test_wrong_method_names_what_is_allowed(core):
    answer = ask(core, "PUT", "/api/projects")
    assert answer.status == 405
    assert answer.header("allow") == "GET, POST"
    assert answer.json() == {"detail": "Method Not Allowed"}
    assert ask(core, "PATCH", "/api/trash").header("allow") == "GET, DELETE"


@pytest.mark.parametrize("method", ["GET", "DELETE"])
def test_mcp_takes_only_post(core, method):
    answer = ask(core, method, "/api/mcp")
    assert answer.status == 405
    assert answer.header("allow") == "POST"
    assert answer.body == b""


@pytest.mark.parametrize("body", [None, b"{}"])
def test_a_tool_no_plugin_offers_is_not_found(core, body):
    # An optional body may be left out, and may be any object.
    answer = ask(core, "POST", "/api/plugins/a/tools/b", body)
    assert answer.status == 404
    assert answer.json() == {"detail": "plugin 'a' has no tool 'b' for the interface"}


def rpc(id_, method, params=None):
    message = {"jsonrpc": "2.0", "method": method}
    if id_ is not None:
        message["id"] = id_
    if params is not None:
        message["params"] = params
    return message


NOT_JSON = {"jsonrpc": "2.0", "id": None, "error": {"code": -32700, "message": "not JSON"}}
EMPTY_BATCH = {"jsonrpc": "2.0", "id": None, "error": {"code": -32600, "message": "empty batch"}}
NOT_RPC = {"jsonrpc": "2.0", "id": None, "error": {"code": -32600, "message": "not a JSON-RPC 2.0 message"}}
PONG = {"jsonrpc": "2.0", "id": 1, "result": {}}


def to_bytes(body):
    return body if isinstance(body, bytes) else json.dumps(body).encode()


@pytest.mark.parametrize("body, status, answer", [
    (b"", 400, NOT_JSON),
    (b'{"jsonrpc": "2.0", "id": 1, "meth', 400, NOT_JSON),
    (b'{"jsonrpc": "2.0", "id": "\xff", "method": "ping"}', 400, NOT_JSON),
    # A lone surrogate's three bytes, raw, are not UTF-8 either; escaped it is kept.
    (b'{"jsonrpc": "2.0", "id": "\xed\xa0\x80", "method": "ping"}', 400, NOT_JSON),
    (deep(10001), 400, NOT_JSON),
    (b"[]", 400, EMPTY_BATCH),
    (b" [ \n\t ] ", 400, EMPTY_BATCH),
    (rpc(1, "ping"), 200, PONG),
    (rpc(None, "notifications/initialized"), 202, None),
    ([rpc(None, "notifications/initialized"), rpc(None, "notifications/cancelled")], 202, None),
    ([rpc(None, "notifications/initialized"), rpc(1, "ping"), rpc("two", "ping")], 200,
     [PONG, {"jsonrpc": "2.0", "id": "two", "result": {}}]),
    # A nested array is one message, never a second batch.
    ([5, [rpc(1, "ping")]], 200, [NOT_RPC, NOT_RPC]),
    (None, 200, NOT_RPC),
    (3, 200, NOT_RPC),
    ("text", 200, NOT_RPC),
    ({}, 200, NOT_RPC),
    (rpc(7, "resources/list"), 200,
     {"jsonrpc": "2.0", "id": 7, "error": {"code": -32601, "message": "method not found: resources/list"}}),
    # Read as the apps' own readers read JSON: a later duplicate wins, and an
    # id beyond 64 bits comes back exactly; such a number in a tool's
    # arguments is refused.
    (b'{"jsonrpc": "2.0", "id": 1, "id": 2, "method": "ping"}', 200, dict(PONG, id=2)),
    (b'{"jsonrpc": "2.0", "id": 123456789012345678901234567890, "method": "ping"}', 200,
     dict(PONG, id=123456789012345678901234567890)),
    (b'{"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {"name": "get_environment", '
     b'"arguments": {"n": 123456789012345678901234567890}}}', 200,
     {"jsonrpc": "2.0", "id": 3, "error": {"code": -32602, "message": "a number in the params is beyond 64 bits"}}),
    # Members nobody reads may hold one; where a text is read, it is none.
    (b'{"jsonrpc": "2.0", "id": 1, "method": "ping", "seen": 123456789012345678901234567890}', 200, PONG),
    (b'{"jsonrpc": "2.0", "id": 1, "method": "ping", "params": {"cursor": -123456789012345678901234567890}}', 200,
     PONG),
    (b'{"jsonrpc": "2.0", "id": 4, "method": 123456789012345678901234567890}', 200,
     {"jsonrpc": "2.0", "id": 4, "error": {"code": -32600, "message": "a request needs a method"}}),
    (b'{"jsonrpc": "2.0", "id": 5, "method": "tools/call", "params": {"name": 123456789012345678901234567890}}', 200,
     {"jsonrpc": "2.0", "id": 5, "error": {"code": -32602, "message": "tools/call needs the tool's name"}}),
])
def test_mcp_answers(core, body, status, answer):
    got = ask(core, "POST", "/api/mcp", to_bytes(body))
    assert got.status == status
    if answer is None:
        assert got.body == b"" and got.header("content-type") is None
    else:
        assert got.json() == answer


def test_mcp_writes_text_as_itself_and_keeps_a_lone_surrogate(core):
    got = ask(core, "POST", "/api/mcp", b'{"jsonrpc": "2.0", "id": "\\u00e9\\ud800", "method": "ping"}')
    assert got.status == 200
    assert got.body == '{"jsonrpc": "2.0", "id": "é\\ud800", "result": {}}'.encode()


def test_mcp_introduces_the_core_and_lists_its_own_tools(core):
    hello = rpc(1, "initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                  "clientInfo": {"name": "routes-test", "version": "1"}})
    got = ask(core, "POST", "/api/mcp", to_bytes([hello, rpc(None, "notifications/initialized"),
                                                 rpc(2, "tools/list")]))
    assert got.status == 200
    introduced, listed = got.json()
    assert introduced["id"] == 1
    assert introduced["result"]["protocolVersion"] == "2025-06-18"
    assert introduced["result"]["serverInfo"]["name"] == "kestrin"
    assert listed["id"] == 2
    names = [tool["name"] for tool in listed["result"]["tools"]]
    assert {"identify", "get_environment"} <= set(names)
    assert all(set(tool) == {"name", "description", "inputSchema", "annotations"} for tool in listed["result"]["tools"])
    assert ask(core, "GET", "/api/agent/state").json()["connected"] is True


@pytest.mark.parametrize("headers, named", [
    ({"X-KS-MCP-Client": "Claude%20Desktop 0.10", "User-Agent": "ua"}, "Claude Desktop 0.10"),
    ({"X-KS-MCP-Client": "a+b"}, "a+b"),
    ({"X-KS-MCP-Client": "%FF %zz"}, "\ufffd %zz"),
    # White space alone names nobody: the User-Agent does, cut to 200 characters.
    ({"X-KS-MCP-Client": " \t ", "User-Agent": "é" * 300}, "é" * 200),
    ({"User-Agent": b"\xffagent"}, "\ufffdagent"),
])
def test_mcp_names_the_calling_app(core, headers, named):
    sent = {name: value.encode() if isinstance(value, str) else value for name, value in headers.items()}
    called = ask(core, "POST", "/api/mcp", to_bytes(rpc(1, "tools/call", {"name": "get_environment"})), sent)
    assert called.status == 200 and called.json()["result"]["isError"] is False
    assert ask(core, "GET", "/api/agent/state").json()["last_client"] == named


def test_mcp_wants_the_token(core):
    got = core.request("POST", "/api/mcp", body=to_bytes(rpc(1, "ping")))
    assert got.status == 401


@pytest.mark.parametrize("method, path, body, status", [
    # "On" is a boolean; the handler then looks the project up.
    ("DELETE", "/api/projects/p?files=On", None, 404),
    ("POST", "/api/projects/p/run", {"asked_by": "me"}, 404),
    # 63 levels of arrays inside the object: as deep as a body may go, so
    # the handler itself answers that the address is missing.
    ("POST", "/api/detect", b'{"a": ' + deep(63) + b"}", 400),
    ("GET", "/api/projects/p/items?unseen=YES&favorite=off&offset=0&dir=DESC", None, 404),
    # The settings writers read their own body: no conversion refuses it.
    ("PATCH", "/api/settings/core", b"[not json", 400),
    ("GET", "/api/agent/activity?since=-3&limit=%2B5&locale=uk", None, 200),
])
def test_handlers_get_converted_bodies_and_parameters(core, method, path, body, status):
    answer = ask(core, method, path, body)
    assert answer.status == status


def raw_exchange(core, head, body=b"", read_first=False):
    """Sends `head` (then `body`); answers the status line, headers and body read."""
    with socket.create_connection(("127.0.0.1", core.port), timeout=10) as connection:
        connection.sendall(head)
        if body:
            try:
                connection.sendall(body)
            except (BrokenPipeError, ConnectionResetError):
                pass  # refused before the body: the core closed its end
        received = b""
        while True:
            try:
                chunk = connection.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            received += chunk
    head_text, _, rest = received.partition(b"\r\n\r\n")
    lines = head_text.decode().split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return int(lines[0].split()[1]), headers, rest


def request_head(core, path, extra):
    return (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {core.token()}\r\n"
            f"Connection: close\r\n{extra}\r\n").encode()


def test_mcp_length_over_the_limit_is_refused_unread(core):
    head = request_head(core, "/api/mcp", f"Content-Length: {MCP_LIMIT + 1}\r\n")
    # Nothing of the body is sent: the answer must come without it.
    status, headers, body = raw_exchange(core, head)
    assert status == 413
    assert headers.get("content-length") == "0" and body == b""


def test_a_length_too_long_for_any_number_is_a_body_too_large(core):
    for path in ("/api/mcp", "/api/detect"):
        status, _, body = raw_exchange(core, request_head(core, path, "Content-Length: " + "9" * 30 + "\r\n"))
        assert (status, body) == (413, b"")
    # A length that is no number at all stays a bad request.
    status, _, _ = raw_exchange(core, request_head(core, "/api/mcp", "Content-Length: 12ab\r\n"))
    assert status == 400


def test_a_client_still_sending_after_the_413_reads_it_and_sees_the_end(core):
    head = (f"POST /api/mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {core.token()}\r\n"
            f"Content-Length: {MCP_LIMIT + 1}\r\n\r\n").encode()
    with socket.create_connection(("127.0.0.1", core.port), timeout=10) as connection:
        # A keep-alive client that sends its whole body before it reads.
        connection.sendall(head + b"x" * (MCP_LIMIT + 1))
        received = b""
        while chunk := connection.recv(65536):
            received += chunk
    assert received.startswith(b"HTTP/1.1 413 ")
    assert b"\r\nconnection: close\r\n" in received.lower()


def test_mcp_length_at_the_limit_is_parsed(core):
    # One message of exactly the limit: read whole and answered.
    head = b'{"jsonrpc": "2.0", "id": 1, "method": "ping", "params": {"pad": "'
    payload = head + b"x" * (MCP_LIMIT - len(head) - 3) + b'"}}'
    assert len(payload) == MCP_LIMIT
    status, _, body = raw_exchange(core, request_head(core, "/api/mcp", f"Content-Length: {len(payload)}\r\n"),
                                   payload)
    assert status == 200 and json.loads(body) == PONG


def chunked(payload, size=65536):
    out = b""
    for start in range(0, len(payload), size):
        piece = payload[start:start + size]
        out += f"{len(piece):x}\r\n".encode() + piece + b"\r\n"
    return out + b"0\r\n\r\n"


@pytest.mark.parametrize("length, status", [(MCP_LIMIT, 400), (MCP_LIMIT + 1, 413)])
def test_mcp_chunked_body_is_bounded(core, length, status):
    payload = b"x" * length
    got, _, body = raw_exchange(core, request_head(core, "/api/mcp", "Transfer-Encoding: chunked\r\n"),
                                chunked(payload))
    assert got == status
    if status == 413:
        assert body == b""


def test_seventeen_mebibytes_anywhere_is_refused(core):
    length = 17 * 1024 * 1024
    status, _, body = raw_exchange(core, request_head(core, "/api/detect", f"Content-Length: {length}\r\n"))
    assert status == 413 and body == b""
    status, _, _ = raw_exchange(core, request_head(core, "/api/detect", "Transfer-Encoding: chunked\r\n"),
                                chunked(b"x" * length, 1024 * 1024))
    assert status == 413


def wide_object(limit):
    """An object of as many small members as `limit` bytes hold."""
    members, size, count = [], 2, 0
    while True:
        member = f'"k{count}":0'.encode()
        if size + len(member) + 1 > limit:
            return b"{" + b",".join(members) + b"}"
        members.append(member)
        size += len(member) + 1
        count += 1


@pytest.mark.parametrize("path, limit", [("/api/detect", 16 * 1024 * 1024), ("/api/mcp", MCP_LIMIT)])
def test_a_body_of_many_members_holds_up_no_one(core, path, limit):
    # Members read one by one against those before them would take this
    # body hours; while it is read, every other request is answered.
    payload = wide_object(limit)
    with socket.create_connection(("127.0.0.1", core.port), timeout=300) as connection:
        connection.sendall(request_head(core, path, f"Content-Length: {len(payload)}\r\n") + payload)
        health = core.get("/api/health")
        assert (health.status, health.body) == (200, b'{"status":"ok"}')
        received = b""
        while chunk := connection.recv(65536):
            received += chunk
    # Read whole: the handler answers what the body lacks.
    if path == "/api/detect":
        assert received.startswith(b"HTTP/1.1 400 ") and received.endswith(b'{"detail":"source is required"}')
    else:
        assert received.startswith(b"HTTP/1.1 200 ")
        assert json.loads(received.partition(b"\r\n\r\n")[2])["error"]["message"] == "not a JSON-RPC 2.0 message"


def test_health_is_byte_identical(core):
    answer = core.get("/api/health")
    assert answer.status == 200
    assert answer.body == b'{"status":"ok"}'
    assert answer.header("content-type") == "application/json"


def test_about_a_fresh_installation(core):
    answer = ask(core, "GET", "/api/about")
    assert answer.status == 200
    about = answer.json()
    assert list(about) == ["product", "version", "version_display", "release_date", "company", "website",
                           "installed_at", "projects", "downloaded"]
    assert about["product"] == "Kestrin" and about["company"] == "Veradin Software"
    assert about["projects"] == 0 and about["downloaded"] == {"files": 0, "bytes": 0}
    assert about["installed_at"]
    assert core.get("/api/about").status == 401


def test_about_reads_no_query(core):
    # The information routes take no parameters: a query is simply not read.
    assert ask(core, "GET", "/api/about?locale=uk").status == 200


def linked_core(core_bin, folder):
    """ks-core as a file of `folder`, so the folder is the executable's own."""
    folder.mkdir(parents=True)
    target = folder / "ks-core"
    try:
        os.link(core_bin, target)
    except OSError:
        shutil.copy2(core_bin, target)
    os.symlink(os.path.join(os.path.dirname(os.path.realpath(core_bin)), "python"), folder / "python")
    return str(target)


# Video thumbnails need both of ffmpeg's tools, found on the search path here.
VIDEO_TOOLS = bool(shutil.which("ffmpeg") and shutil.which("ffprobe"))


@pytest.mark.parametrize("present", [True, False])
def test_capabilities_with_and_without_the_second_client(core_bin, tmp_path, present, monkeypatch):
    program = linked_core(core_bin, tmp_path / "bin")
    if present:
        shutil.copy(os.environ["KS_FAKE_SECOND_WIRE"], tmp_path / "bin" / "libks_second_wire.so")
    monkeypatch.delenv("KS_BROWSER_SOCKET", raising=False)
    monkeypatch.setenv("KS_BROWSER_HOST", "   ")
    running = Core(program, tmp_path / "install").wait_banner()
    try:
        for _ in range(2):
            answer = ask(running, "GET", "/api/capabilities")
            assert answer.status == 200
            assert answer.json() == {"video_thumbnails": VIDEO_TOOLS, "walled_hosts": present, "browser_wire": False}
    finally:
        running.terminate()
    log = (tmp_path / "install" / "logs" / "core.log").read_text()
    assert log.count("the second HTTP client does not import; walled hosts stay unreachable") == (0 if present else 1)


def test_video_thumbnails_follow_the_configured_ffmpeg(core_bin, tmp_path):
    not_ffmpeg = tmp_path / "not-ffmpeg"
    not_ffmpeg.write_text("a text, not a program\n")
    running = Core(core_bin, tmp_path / "install").wait_banner()
    try:
        for configured, video in ((str(not_ffmpeg), False), ("", VIDEO_TOOLS), (str(not_ffmpeg), False)):
            assert ask(running, "PATCH", "/api/settings/core", {"values": {"ffmpeg_path": configured}}).status == 200
            assert ask(running, "GET", "/api/capabilities").json()["video_thumbnails"] is video, configured
    finally:
        running.terminate()


def test_browser_wire_follows_the_environment(core_bin, tmp_path, monkeypatch):
    monkeypatch.delenv("KS_BROWSER_SOCKET", raising=False)
    monkeypatch.setenv("KS_BROWSER_HOST", str(tmp_path))
    running = Core(core_bin, tmp_path / "install").wait_banner()
    try:
        assert ask(running, "GET", "/api/capabilities").json()["browser_wire"] is True
    finally:
        running.terminate()


def stored(install, owner, key, value):
    import sqlite3
    with sqlite3.connect(install / "core.db") as db:
        db.execute("INSERT INTO setting (owner, key, value) VALUES (?, ?, ?) "
                   "ON CONFLICT (owner, key) DO UPDATE SET value = excluded.value", (owner, key, json.dumps(value)))


def test_defaults_follow_the_settings(core_bin, tmp_path, monkeypatch):
    monkeypatch.delenv("KS_DOWNLOADS_DIR", raising=False)
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    install = tmp_path / "install"
    first = Core(core_bin, install).wait_banner()
    try:
        fresh = ask(first, "GET", "/api/defaults").json()
    finally:
        first.terminate()
    assert list(fresh) == ["downloads_dir", "project_subfolders", "projects_dir", "max_runs"]
    assert fresh["project_subfolders"] is True and fresh["max_runs"] == 2
    assert fresh["projects_dir"] == str(install / "projects")

    picked = tmp_path / "picked"
    stored(install, "core", "downloads_dir", str(picked))
    stored(install, "core", "max_runs", 4)
    stored(install, "core", "project_subfolders", False)
    second = Core(core_bin, install).wait_banner()
    try:
        assert ask(second, "GET", "/api/defaults").json() == {
            "downloads_dir": str(picked), "project_subfolders": False, "projects_dir": str(install / "projects"),
            "max_runs": 4}
    finally:
        second.terminate()

    # A folder the environment names wins over the pick.
    forced = tmp_path / "forced"
    monkeypatch.setenv("KS_DOWNLOADS_DIR", str(forced))
    third = Core(core_bin, install).wait_banner()
    try:
        assert ask(third, "GET", "/api/defaults").json()["downloads_dir"] == str(forced)
    finally:
        third.terminate()


def test_core_numbers_stored_out_of_bounds_give_way_to_their_defaults(core_bin, tmp_path):
    install = tmp_path / "install"
    Core(core_bin, install).wait_banner().terminate()
    for key, value in [("retry_attempts", 0), ("max_runs", 0), ("port", 0)]:
        stored(install, "core", key, value)
    running = Core(core_bin, install).wait_banner()
    try:
        saved = ask(running, "PATCH", "/api/settings/core", {"values": {"journal_limit": 500}})
        assert saved.status == 200, saved.body
        assert ask(running, "GET", "/api/defaults").json()["max_runs"] == 2
        core = next(owner for owner in ask(running, "GET", "/api/settings").json()["owners"] if owner["owner"] == "core")
        assert core["values"]["retry_attempts"] == 5 and core["values"]["max_runs"] == 2
        fields = {field["id"]: field for section in core["sections"] for field in section["fields"]}
        # Whole bounds of whole fields travel as whole numbers; a number's as it is.
        assert [(type(fields["port"][end]), fields["port"][end]) for end in ("min", "max")] == [(int, 1), (int, 65535)]
        assert [(type(fields["retry_jitter"][end]), fields["retry_jitter"][end]) for end in ("min", "max")] == [
            (float, 0.0), (float, 1.0)]
    finally:
        running.terminate()
    _, log = running.stop_output()
    assert "stored setting 'retry_attempts' of core is 0, outside its bounds; using its default" in log
