"""Runs of the misbehaving fixture plugin through a real core."""
import time

from http_host_helpers import ask


def unruly(core, tmp_path, mode, destination=None, **settings):
    """A project of the misbehaving fixture plugin; answers its id."""
    made = ask(core, "POST", "/api/projects", {"name": mode, "sources": ["http://127.0.0.1/x"], "plugin_id": "unruly",
                                                "destination": str(destination or tmp_path / mode),
                                                "settings": {"mode": mode, **settings}})
    assert made.status == 201, made.body
    return made.json()["id"]


def ended(core, run_id, timeout=60):
    deadline = time.monotonic() + timeout
    while True:
        run = ask(core, "GET", f"/api/runs/{run_id}").json()
        if run["state"] == "finished":
            return run
        assert time.monotonic() < deadline, f"run {run_id} never ended: {run}"
        time.sleep(0.05)
