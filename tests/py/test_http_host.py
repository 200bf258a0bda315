"""The serving core end to end: banner, token file, guard, interface files, lifecycle."""
import http.client
import json
import os
import pathlib
import pwd
import shutil
import signal
import socket
import stat
import subprocess
import time
import urllib.parse

import pytest

from conftest import FIXTURES
from http_host_helpers import Core, free_port

HINT = "the access token is in the 'access-token' file in the install directory"
SECRET = b"not for the browser"


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    root = tmp_path_factory.mktemp("site")
    shutil.copytree(FIXTURES / "spa", root / "spa")
    (root / "secret.txt").write_bytes(SECRET)
    os.symlink(root / "secret.txt", root / "spa" / "link.txt")
    return root


@pytest.fixture(scope="module")
def core(core_bin, site):
    running = Core(core_bin, site / "install", "--spa-dir", str(site / "spa"), "--health-tag", "probe-7")
    try:
        yield running.wait_banner()
    finally:
        running.terminate()


def test_banner_and_token_file(core_bin, tmp_path):
    install = tmp_path / "fresh" / "install"
    first = Core(core_bin, install).wait_banner()
    try:
        assert first.lines == [f"Kestrin core on http://127.0.0.1:{first.port}",
                               f"access token in {install / 'access-token'}"]
        token_file = install / "access-token"
        token = token_file.read_text()
        assert len(token) == 43 and set(token) <= set(
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")
        assert stat.S_IMODE(token_file.stat().st_mode) == 0o600
    finally:
        assert first.terminate() == 0
    token_file.chmod(0o644)
    second = Core(core_bin, install).wait_banner()
    try:
        assert token_file.read_text() == token
        assert stat.S_IMODE(token_file.stat().st_mode) == 0o600
    finally:
        second.terminate()
    assert token not in (install / "logs" / "core.log").read_text()


@pytest.mark.parametrize("home", [None, ""], ids=["HOME unset", "HOME empty"])
def test_one_home_and_the_port_taken_for_everything_the_core_keeps(core_bin, tmp_path, home):
    # The account's own home: with HOME unset or empty, "~" is that.
    name = f".ks-home-test-{os.getpid()}-{tmp_path.name}"
    expanded = pathlib.Path(pwd.getpwuid(os.getuid()).pw_dir) / name
    env = {key: value for key, value in os.environ.items() if key != "HOME"}
    if home is not None:
        env["HOME"] = home
    core = subprocess.Popen([core_bin, "--install-dir", f"~/{name}", "--port", "0"], cwd=tmp_path, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        banner = core.stdout.readline().strip()
        assert banner.startswith("Kestrin core on http://127.0.0.1:"), banner
        port = int(banner.rsplit(":", 1)[1])
        assert port != 0
        # The token file as the folder was given.
        assert core.stdout.readline().strip() == f"access token in ~/{name}/access-token"
        deadline = time.monotonic() + 30
        while not (expanded / "core-listen").exists():
            assert time.monotonic() < deadline, "no listen file"
            time.sleep(0.05)
        assert json.loads((expanded / "core-listen").read_text())["port"] == port
        for kept in ("core.lock", "core.db", "access-token", "logs/core.log"):
            assert (expanded / kept).exists(), kept
        # A project's destination takes the same home.
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        connection.request("POST", "/api/projects", body=json.dumps(
            {"name": "home", "sources": ["http://127.0.0.1:9/x"], "destination": f"~/{name}-dest"}),
            headers={"Authorization": "Bearer " + (expanded / "access-token").read_text(),
                     "Content-Type": "application/json"})
        made = connection.getresponse()
        shape = json.loads(made.read())
        connection.close()
        assert made.status == 201, shape
        assert shape["destination"] == os.path.realpath(pwd.getpwuid(os.getuid()).pw_dir) + f"/{name}-dest"
        assert not (tmp_path / "~").exists()
    finally:
        core.terminate()
        core.communicate(timeout=30)
        shutil.rmtree(expanded, ignore_errors=True)


def test_health_needs_no_token_and_carries_the_tag(core):
    answer = core.get("/api/health")
    assert answer.status == 200
    assert answer.json() == {"status": "ok", "tag": "probe-7"}


def test_health_without_a_tag(core_bin, tmp_path):
    plain = Core(core_bin, tmp_path / "install").wait_banner()
    try:
        assert plain.get("/api/health").json() == {"status": "ok"}
        assert plain.get("/").status == 404  # no interface folder, nothing at /
    finally:
        plain.terminate()


@pytest.mark.parametrize("origin, status", [
    ("http://127.0.0.1:{port}", 200),
    ("http://localhost:{port}", 200),
    ("http://LOCALHOST:{port}", 200),
    ("http://[::1]:{port}", 200),
    ("https://localhost:{port}", 403),
    ("http://localhost", 403),
    ("http://localhost:{other}", 403),
    ("http://127.0.0.2:{port}", 403),
    ("http://localhost:{port}.evil.example", 403),
    ("http://127.0.0.1:{port}:1", 403),
    ("http://localhost:{port}abc", 403),
    ("http://example.com:{port}", 403),
    ("null", 403),
    ("", 403),
])
def test_origin_check(core, origin, status):
    answer = core.get("/api/health", Origin=origin.format(port=core.port, other=core.port + 1))
    assert answer.status == status
    if status == 403:
        assert answer.json() == {"error": "origin_not_allowed"}


def test_foreign_origin_wins_over_a_valid_token(core):
    answer = core.get("/?token=" + core.token(), Origin="http://evil.example")
    assert answer.status == 403
    assert core.request("OPTIONS", "/api/projects", headers={"Origin": "http://evil.example"}).status == 403


@pytest.mark.parametrize("path", ["/api/projects", "/api", "/api/", "/api/health/", "/apiary"])
def test_token_needed(core, path):
    answer = core.get(path)
    assert answer.status == 401
    assert answer.json() == {"error": "missing_or_invalid_token", "hint": HINT}
    assert core.get(path, Authorization="Bearer wrong").status == 401


def test_token_in_header_or_cookie(core):
    token = core.token()
    for headers in ({"Authorization": "Bearer " + token}, {"Authorization": "bearer   " + token + "  "},
                    {"Cookie": "ks_access_token=" + token}):
        answer = core.request("GET", "/api/nothing-here", headers=headers)
        assert answer.status == 404, headers
        assert answer.header("content-type") == "application/json"
    # A bearer token is read first, and the valid cookie is then not consulted.
    answer = core.request("GET", "/api/nothing", headers={"Authorization": "Bearer wrong",
                                                          "Cookie": "ks_access_token=" + token})
    assert answer.status == 401


def test_guard_and_router_read_the_same_path(core):
    token = {"Authorization": "Bearer " + core.token()}
    # Not under /api for either of them: the interface's page, never an API answer.
    for path in ("/API/health", "/%61pi/health", "//api/health"):
        answer = core.get(path)
        assert answer.status == 200 and answer.body.startswith(b"<!doctype html>"), path
    # Under /api the unknown path is an API answer, never the page.
    answer = core.request("GET", "/api/%68ealth", headers=token)
    assert answer.status == 404 and answer.json() == {"detail": "Not Found"}
    assert core.request("POST", "/api/health", headers=token).status == 405


def test_token_query_is_exchanged_for_the_cookie(core):
    token = core.token()
    answer = core.get("/projects?tab=2&token=" + token + "&x=y")
    assert answer.status == 303
    assert answer.header("location") == f"http://127.0.0.1:{core.port}/projects?tab=2&x=y"
    assert answer.header("set-cookie") == f"ks_access_token={token}; Path=/; SameSite=strict"
    answer = core.request("POST", "/api/projects?token=" + token)
    assert answer.status == 303
    assert answer.header("location") == f"http://127.0.0.1:{core.port}/api/projects"
    wrong = core.get("/?token=nope")
    assert wrong.status == 200 and wrong.header("set-cookie") is None
    assert core.get("/api/projects?token=nope").status == 401
    log = (core.install_dir / "logs" / "core.log").read_text()
    assert token not in log and "token=" not in log


def test_a_hand_written_token_survives_the_cookie(core_bin, tmp_path):
    install = tmp_path / "install"
    install.mkdir()
    token = "a hand; written=token,%20 \"\\\u00e9"
    (install / "access-token").write_text(token + "\n")
    core = Core(core_bin, install).wait_banner()
    try:
        answer = core.get("/?token=" + urllib.parse.quote(token, safe=""))
        assert answer.status == 303
        cookie = answer.header("set-cookie")
        assert cookie.endswith("; Path=/; SameSite=strict")
        # What a browser sends back: the value up to the first ";".
        sent = cookie.split(";", 1)[0]
        assert core.request("GET", "/api/projects", headers={"Cookie": sent}).status == 200
        assert core.request("GET", "/api/projects", headers={"Cookie": sent + "x"}).status == 401
    finally:
        core.terminate()


@pytest.mark.parametrize("path, cache", [
    ("/", "no-cache"),
    ("/projects/1/files", "no-cache"),
    ("/assets/index-abc.js", "public, max-age=31536000, immutable"),
    ("/favicon.ico", "no-cache"),
    ("/.well-known", "no-cache"),
    ("/assets/nothing", "public, max-age=31536000, immutable"),
])
def test_interface_files_and_their_cache_rule(core, path, cache):
    answer = core.get(path)
    assert answer.status == 200
    assert answer.header("cache-control") == cache
    expected = (FIXTURES / "spa" / path.lstrip("/")).read_bytes() if "." in path[1:] and not path.startswith(
        "/.") else (FIXTURES / "spa" / "index.html").read_bytes()
    assert answer.body == expected


@pytest.mark.parametrize("path", ["/assets/index-old.js", "/tags/1.5", "/missing.png"])
def test_missing_file_with_an_extension_is_404(core, path):
    answer = core.get(path)
    assert answer.status == 404
    assert answer.header("cache-control") is None
    assert b"<!doctype html>" not in answer.body


def test_range_head_and_revalidation(core):
    script = (FIXTURES / "spa" / "assets" / "index-abc.js").read_bytes()
    part = core.get("/assets/index-abc.js", Range="bytes=2-5")
    assert part.status == 206
    assert part.body == script[2:6]
    assert part.header("content-range") == f"bytes 2-5/{len(script)}"
    assert part.header("cache-control") is None
    assert core.get("/assets/index-abc.js", Range="bytes=-3").body == script[-3:]
    assert core.get("/assets/index-abc.js", Range=f"bytes={len(script)}-").status == 416

    full = core.get("/")
    etag = full.header("etag")
    assert etag and full.header("last-modified")
    again = core.get("/", If_None_Match=etag)
    assert again.status == 304 and again.body == b"" and again.header("cache-control") is None
    assert core.get("/", If_Modified_Since=full.header("last-modified")).status == 304

    head = core.request("HEAD", "/assets/index-abc.js")
    assert head.status == 200 and head.body == b""
    assert head.header("content-length") == str(len(script))
    assert core.request("POST", "/").status == 405


@pytest.mark.parametrize("path", [
    "/../secret.txt", "/%2e%2e/secret.txt", "/assets/..%2f..%2fsecret.txt", "/..%5csecret.txt",
    "/assets/%2E%2E/%2E%2E/secret.txt", "/link.txt", "/secret.txt%00.js",
])
def test_nothing_outside_the_interface_folder(core, path):
    answer = core.get(path)
    assert SECRET not in answer.body
    assert answer.status == 404


def test_non_loopback_host_is_refused_before_anything(run_core, tmp_path):
    install = tmp_path / "install"
    result = run_core("--install-dir", str(install), "--host", "0.0.0.0", "--port", str(free_port()))
    assert result.returncode == 1
    assert "Kestrin core on" not in result.stdout
    assert ("refusing to bind to 0.0.0.0: only loopback is allowed until authentication exists. "
            "A network bind needs the deferred authentication first") in result.stderr
    assert not (install / "access-token").exists()


def test_missing_interface_folder_stops_the_start(run_core, tmp_path):
    result = run_core("--install-dir", str(tmp_path / "i"), "--spa-dir", str(tmp_path / "nope"),
                      "--port", str(free_port()))
    assert result.returncode == 1
    assert "SPA directory not found: " + str(tmp_path / "nope") in result.stderr
    assert "Kestrin core on" not in result.stdout


def test_an_empty_interface_folder_is_one_that_is_not_there(run_core, tmp_path):
    result = run_core("--install-dir", str(tmp_path / "i"), "--spa-dir", "", "--port", str(free_port()),
                      cwd=tmp_path)
    assert result.returncode == 1
    assert "SPA directory not found" in result.stderr
    assert "Kestrin core on" not in result.stdout


@pytest.mark.parametrize("level", ["warning", "ERROR", "debug"])
def test_the_servers_own_lines_are_written_at_any_log_level(core_bin, tmp_path, level):
    install = tmp_path / "install"
    running = Core(core_bin, install, "--log-level", level).wait_banner()
    try:
        assert running.get("/api/health").status == 200
    finally:
        assert running.terminate() == 0
    lines = (install / "logs" / "core.log").read_text().splitlines()
    server = [line for line in lines if " ks_core.api." in line]
    assert any(f"INFO ks_core.api.server [-] listening on 127.0.0.1 port {running.port}" in line
               for line in server), lines
    assert any('INFO ks_core.api.access [-] 127.0.0.1' in line and '"GET /api/health HTTP/1.1" 200' in line
               for line in server), lines
    assert not any(" DEBUG " in line for line in server)
    if level != "debug":
        assert not any(" INFO ks_core.__main__ " in line for line in lines)


def test_the_updaters_start_in_order(core_bin, tmp_path):
    install = tmp_path / "install"
    running = Core(core_bin, install, "--log-level", "debug").wait_banner()
    assert running.terminate() == 0
    log = (install / "logs" / "core.log").read_text()
    # The catalogue's updater starts no task in a build without its key, and says so.
    catalogue = "task catalog-update started"
    if catalogue not in log:
        catalogue = "this build carries no catalogue key"
    marks = ["task update-check started", "task engine-update started", catalogue]
    assert all(mark in log for mark in marks), log
    assert sorted(marks, key=log.index) == marks


def closing(*descriptors):
    return lambda: [os.close(fd) for fd in descriptors]


def test_standard_descriptors_left_closed_hold_none_of_the_cores_files(core_bin, tmp_path):
    running = Core(core_bin, tmp_path / "install", preexec_fn=closing(0, 2)).wait_banner()
    try:
        held = {fd: os.readlink(f"/proc/{running.process.pid}/fd/{fd}") for fd in (0, 2)}
        assert held == {0: "/dev/null", 2: "/dev/null"}
        assert running.get("/api/health").status == 200
    finally:
        assert running.terminate() == 0


def test_exit_with_parent_without_stdin_says_there_is_none(run_core, tmp_path):
    result = run_core("--install-dir", str(tmp_path / "install"), "--exit-with-parent", "--port", str(free_port()),
                      preexec_fn=closing(0))
    assert result.returncode == 1
    assert ("--exit-with-parent needs a pipe on stdin, and there is none: [Errno 9] Bad file descriptor"
            in result.stderr), result.stderr
    assert "Kestrin core on" not in result.stdout


def test_taken_port_is_a_failed_start(core_bin, core, tmp_path):
    second = Core(core_bin, tmp_path / "install", port=core.port)
    _, err = second.stop_output(wait=True)
    assert second.process.returncode == 1
    assert "cannot listen" in err


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT])
def test_signal_ends_cleanly_and_withdraws_the_listen_file(core_bin, tmp_path, signum):
    install = tmp_path / "install"
    running = Core(core_bin, install).wait_banner()
    listen = install / "core-listen"
    assert json.loads(listen.read_text()) == {"port": running.port, "pid": running.process.pid, "host": "127.0.0.1"}
    # A keep-alive connection left open must not hold the shutdown up.
    idle = socket.create_connection(("127.0.0.1", running.port))
    try:
        running.process.send_signal(signum)
        assert running.process.wait(20) == 0
    finally:
        idle.close()
    assert not listen.exists()


def test_exit_with_parent_ends_when_the_pipe_closes(core_bin, tmp_path):
    install = tmp_path / "install"
    read_end, write_end = os.pipe()
    try:
        running = Core(core_bin, install, "--exit-with-parent", stdin=read_end)
    finally:
        os.close(read_end)
    running.wait_banner()
    os.write(write_end, b"still here")
    assert running.get("/api/health").status == 200
    os.close(write_end)
    assert running.process.wait(20) == 0
    assert not (install / "core-listen").exists()
    log = (install / "logs" / "core.log").read_text()
    assert "the process that started the core is gone \u2014 shutting down" in log


def test_exit_with_parent_accepts_a_socket(core_bin, tmp_path):
    mine, theirs = socket.socketpair()
    running = Core(core_bin, tmp_path / "install", "--exit-with-parent", stdin=theirs.fileno())
    theirs.close()
    running.wait_banner()
    mine.close()
    assert running.process.wait(20) == 0


@pytest.mark.parametrize("kind", ["null", "file"])
def test_exit_with_parent_refuses_what_is_not_a_pipe(run_core, tmp_path, kind):
    plain = tmp_path / "plain"
    plain.write_text("")
    expected = {
        "null": "--exit-with-parent needs a pipe or a socket on stdin; this process has crw-rw-rw- there, "
                "which would read as a parent already gone",
        "file": "this process has -rw-",
    }[kind]
    with open(plain) as handle:
        stdin = {"null": subprocess.DEVNULL, "file": handle}[kind]
        result = run_core("--install-dir", str(tmp_path / "install"), "--exit-with-parent",
                          "--port", str(free_port()), stdin=stdin)
    assert result.returncode == 1
    assert expected in result.stderr
    assert "Kestrin core on" not in result.stdout


def test_port_zero_names_the_port_taken_in_the_banner_and_the_listen_file(core_bin, tmp_path):
    install = tmp_path / "install"
    running = Core(core_bin, install, port=0).wait_banner()
    try:
        running.port = json.loads((install / "core-listen").read_text())["port"]
        assert running.port != 0
        # The address to open, not the port asked for.
        assert running.lines[0] == f"Kestrin core on http://127.0.0.1:{running.port}"
        # The core's own page on the port it got passes the Origin check.
        assert running.get("/api/health", Origin=f"http://localhost:{running.port}").status == 200
    finally:
        assert running.terminate() == 0


def test_localhost_listens_on_the_loopback_address(core_bin, tmp_path):
    running = Core(core_bin, tmp_path / "install", "--host", "localhost").wait_banner()
    try:
        assert running.lines[0] == f"Kestrin core on http://localhost:{running.port}"
        assert running.get("/api/health").status == 200
    finally:
        running.terminate()


def test_unwritable_listen_file_leaves_the_core_serving(core_bin, tmp_path):
    install = tmp_path / "install"
    (install / "core-listen").mkdir(parents=True)
    running = Core(core_bin, install)
    try:
        deadline = time.monotonic() + 20
        while True:
            try:
                if running.get("/api/health").status == 200:
                    break
            except OSError:
                assert time.monotonic() < deadline and running.process.poll() is None
                time.sleep(0.02)
    finally:
        assert running.terminate() == 0
    log = (install / "logs" / "core.log").read_text()
    assert log.count("core-listen not written; AI apps will see the program as not running") == 1
    assert (install / "core-listen").is_dir()
    assert [p.name for p in install.iterdir() if p.name.endswith(".part")] == []
