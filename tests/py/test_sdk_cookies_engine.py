import json
import os
import signal
import stat
import subprocess
import sys
import textwrap
import time

import pytest

from ks_sdk.cookies import as_netscape, session_file

HEADER = (
    "# Netscape HTTP Cookie File\n"
    "# Written by Kestrin from a browser session the person opened themselves.\n"
    "# This is a secret: it is the account, not a preference.\n"
)


@pytest.mark.parametrize("cookie, line", [
    ({"name": "a", "value": "1"}, "\tFALSE\t/\tFALSE\t0\ta\t1\n"),
    ({"name": "a", "domain": ".ex.org", "path": "/p", "secure": True, "expires": 1.9}, ".ex.org\tTRUE\t/p\tTRUE\t1\ta\t\n"),
    ({"name": "a", "domain": "ex.org", "secure": None, "expires": -1}, "ex.org\tFALSE\t/\tFALSE\t-1\ta\t\n"),
    ({"name": "a", "expires": "42", "value": "d\u00e9j\u00e0"}, "\tFALSE\t/\tFALSE\t42\ta\td\u00e9j\u00e0\n"),
    ({"name": "", "value": "x"}, ""),
    ({"value": "x"}, ""),
    ({"name": "a", "value": "x\nevil.org\tTRUE\t/\tFALSE\t0\tsid\t1"}, ""),
    ({"name": "a", "domain": "ex.org\t"}, ""),
    ({"name": "a", "expires": float("inf")}, "\tFALSE\t/\tFALSE\t0\ta\t\n"),
    ({"name": "a", "expires": float("-inf")}, "\tFALSE\t/\tFALSE\t0\ta\t\n"),
    ({"name": "a", "expires": float("nan")}, "\tFALSE\t/\tFALSE\t0\ta\t\n"),
    ({"name": "a", "expires": 1e300}, "\tFALSE\t/\tFALSE\t0\ta\t\n"),
    ({"name": "a", "expires": 2**63}, "\tFALSE\t/\tFALSE\t0\ta\t\n"),
    ({"name": "a", "expires": 2**63 - 1}, f"\tFALSE\t/\tFALSE\t{2**63 - 1}\ta\t\n"),
    ({"name": "a", "domain": "#HttpOnly_ex.org"}, ""),
    ({"name": "a", "domain": "#"}, ""),
] + [({"name": "a", "value": f"x{mark}evil.org"}, "") for mark in
     ("\x0b", "\x0c", "\x1c", "\x1d", "\x1e", "\x85", "\u2028", "\u2029")] + [
    ({"name": f"a{mark}b"}, "") for mark in ("\x0b", "\u2028")
])
def test_lines(cookie, line):
    assert as_netscape([cookie]) == HEADER + line


def test_order_kept_and_bad_expiry_fails():
    jar = [{"name": "s", "path": "/a", "value": "1"}, {"name": "s", "path": "/b", "value": "2"}]
    assert as_netscape(iter(jar)).splitlines()[3:] == ["\tFALSE\t/a\tFALSE\t0\ts\t1", "\tFALSE\t/b\tFALSE\t0\ts\t2"]
    assert as_netscape([]) == HEADER
    with pytest.raises(ValueError):
        as_netscape([{"name": "a", "expires": "soon"}])


def test_session_file_lifecycle(tmp_path):
    inside = tmp_path / "deep" / "cookies"
    with session_file([], inside=inside) as path:
        assert path is None
    assert not inside.exists()

    with session_file([{"name": "a", "value": "1"}], inside=inside) as path:
        assert os.path.dirname(path) == str(inside)
        assert os.path.basename(path).startswith("cookies-") and path.endswith(".txt")
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
        with open(path, "rb") as handle:
            assert handle.read() == (HEADER + "\tFALSE\t/\tFALSE\t0\ta\t1\n").encode()
    assert not os.path.exists(path)

    with pytest.raises(RuntimeError):
        with session_file([{"name": "a"}], inside=inside) as path:
            raise RuntimeError("engine failed")
    assert os.listdir(inside) == []

    with session_file([{"name": "a"}], inside=inside) as path:
        os.remove(path)  # an engine that cleaned up after itself

    with pytest.raises(ValueError):
        with session_file([{"name": "a", "expires": "x"}], inside=inside):
            pass
    assert os.listdir(inside) == []

    for never in (float("inf"), float("nan"), 10**30):
        with session_file([{"name": "a", "expires": never}], inside=inside) as path:
            with open(path, encoding="utf-8") as handle:
                assert handle.read().splitlines()[3:] == ["\tFALSE\t/\tFALSE\t0\ta\t"]


def _mount_in_child(tmp_path, env_value, libs):
    script = textwrap.dedent(f"""
        import sys
        sys.path[:] = ["/keep/a", {str(libs)!r}, "/keep/b"]
        from ks_sdk.engine import mount, engine_paths
        mount({str(libs)!r})
        first = list(sys.path)
        mount({str(libs)!r})
        assert sys.path == first
        print("\\n".join(sys.path))
    """)
    env = dict(os.environ)
    env.pop("KS_ENGINE_PATHS", None)
    if env_value is not None:
        env["KS_ENGINE_PATHS"] = env_value
    # ks_sdk must stay importable after the child replaced sys.path.
    env["PYTHONPATH"] = os.environ["PYTHONPATH"]
    done = subprocess.run([sys.executable, "-c", "import ks_sdk.engine, runpy, sys;" + "exec(sys.stdin.read())"],
                          input=script, capture_output=True, text=True, env=env)
    assert done.returncode == 0, done.stderr
    return done.stdout.split(), done.stderr


def test_mount_order(tmp_path):
    libs = tmp_path / "libs"
    libs.mkdir()
    for name in ("b.zip", "a.zip", "C.zip", "note.ZIP"):
        (libs / name).write_bytes(b"")
    fresh = tmp_path / "fresh.zip"
    fresh.write_bytes(b"")
    (tmp_path / "folder.zip").mkdir()

    path, err = _mount_in_child(tmp_path, f"{fresh}::{tmp_path / 'missing.zip'}:{tmp_path / 'folder.zip'}:{fresh}", libs)
    assert path == [str(fresh), str(fresh), str(libs), str(libs / "C.zip"), str(libs / "a.zip"), str(libs / "b.zip"),
                    "/keep/a", "/keep/b"]
    assert err.count("which is not there; the shipped engine runs") == 4  # two reports per mount call
    assert f"KS_ENGINE_PATHS names {tmp_path / 'missing.zip'}, which is not there" in err

    path, err = _mount_in_child(tmp_path, ":", tmp_path / "no-libs")
    assert path == ["/keep/a", str(tmp_path / "no-libs"), "/keep/b"] and err == ""


def test_engine_paths(monkeypatch):
    from ks_sdk.engine import engine_paths
    for value in ("", ":", "::"):
        monkeypatch.setenv("KS_ENGINE_PATHS", value)
        assert engine_paths() == []
    monkeypatch.setenv("KS_ENGINE_PATHS", "/a::/b")
    assert [str(p) for p in engine_paths()] == ["/a", "/b"]


SESSION_WORKER = '''import os, sys, time
from pathlib import Path
from ks_sdk.cookies import session_file
from ks_sdk.plugin import Plugin, serve

class Sessions(Plugin):
    def discover(self, ctx):
        with session_file([{"name": "sid", "value": "the account"}], inside=ctx.state_dir) as path:
            (Path(__file__).parent / "session.txt").write_text(f"{os.getpid()} {path}")
            time.sleep(600)

if __name__ == "__main__":
    sys.exit(serve(Sessions()))
'''


def test_the_cookie_file_of_a_killed_worker_is_swept(core_bin, tmp_path):
    from http_host_helpers import Core, ask
    from run_helpers import ended
    install = tmp_path / "install"
    plugin = install / "plugins" / "sessions"
    plugin.mkdir(parents=True)
    (plugin / "plugin.json").write_text(json.dumps({"id": "sessions", "version": "1.0", "protocol": 1,
                                                    "entry": "worker.py", "addresses": ["s.test"]}))
    (plugin / "worker.py").write_text(SESSION_WORKER)
    marker = plugin / "session.txt"

    def killed_inside_a_session(core, project_id):
        run = ask(core, "POST", f"/api/projects/{project_id}/run").json()
        deadline = time.monotonic() + 60
        while not marker.exists() or " " not in marker.read_text():
            assert time.monotonic() < deadline, "the worker never opened its session"
            time.sleep(0.05)
        pid, path = marker.read_text().split(" ", 1)
        marker.unlink()
        os.kill(int(pid), signal.SIGKILL)
        ended(core, run["id"])
        assert os.path.exists(path)
        return path

    core = Core(core_bin, install).wait_banner()
    try:
        made = ask(core, "POST", "/api/projects", {"name": "s", "sources": ["https://s.test/a"],
                                                    "plugin_id": "sessions", "destination": str(tmp_path / "out")})
        project_id = made.json()["id"]
        first = killed_inside_a_session(core, project_id)
        # The project's next worker starts: the first one's file goes.
        second = killed_inside_a_session(core, project_id)
        assert not os.path.exists(first)
    finally:
        core.terminate()
    # And so does one left at the core's start.
    Core(core_bin, install).wait_banner().terminate()
    assert not os.path.exists(second)
    assert os.listdir(install / "projects" / project_id / "plugins" / "sessions") == []
