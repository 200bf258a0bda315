"""A path that holds NUL, or a name longer than the disk holds, names nothing
the system can reach: wherever one comes in it is refused, before anything
is stored or made."""

import pytest

from http_host_helpers import Core, ask


@pytest.fixture(scope="module")
def core(core_bin, tmp_path_factory):
    running = Core(core_bin, tmp_path_factory.mktemp("nul") / "install")
    try:
        yield running.wait_banner()
    finally:
        running.terminate()


def test_a_destination_holding_nul_creates_no_project(core, tmp_path):
    cut = tmp_path / "kept"
    answer = ask(core, "POST", "/api/projects", {"name": "n", "sources": ["http://127.0.0.1/x"],
                                                 "destination": str(cut) + "\u0000/elsewhere"})
    assert (answer.status, answer.json()) == (400, {"detail": "a destination cannot hold a NUL character"})
    assert ask(core, "GET", "/api/projects").json()["projects"] == []
    assert not cut.exists()


@pytest.mark.parametrize("name", ["n" * 256, "n" * 100_000], ids=["one name past 255 bytes", "100,000 bytes"])
def test_a_destination_the_disk_cannot_name_creates_no_project(core, tmp_path, name):
    answer = ask(core, "POST", "/api/projects", {"name": "n", "sources": ["http://127.0.0.1/x"],
                                                 "destination": str(tmp_path / name)})
    assert (answer.status, answer.json()) == (400, {"detail": "the destination folder's name is too long"})
    assert ask(core, "GET", "/api/projects").json()["projects"] == []


@pytest.mark.parametrize("key, value, detail", [
    # The cut paths name a file and a full path that are there.
    ("ffmpeg_path", "/bin/sh\u0000.exe", "ffmpeg_path: there is no file at '/bin/sh\\x00.exe'"),
    ("downloads_dir", "/tmp\u0000/x", "downloads_dir: a folder has to be a full path, got '/tmp\\x00/x'"),
])
def test_a_path_setting_holding_nul_is_refused(core, key, value, detail):
    before = ask(core, "GET", "/api/settings").json()
    answer = ask(core, "PATCH", "/api/settings/core", {"values": {key: value}})
    assert (answer.status, answer.json()) == (400, {"detail": detail})
    assert ask(core, "GET", "/api/settings").json() == before
