"""A path that holds NUL, or a name longer than the disk holds, names nothing
the system can reach: wherever one comes in it is refused, before anything
is stored or made."""

import json
import shutil

import pytest

from conftest import FIXTURES
from http_host_helpers import Core, ask
from run_helpers import ended, unruly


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


@pytest.mark.parametrize("name", [
    "n" * 256, "n" * 100_000, "not-there/" + "n" * 300, "not-there/deeper/" + "n" * 256, "n" * 256 + "/below",
    "not-there/" + "/".join(["n" * 200] * 25),
], ids=["one name past 255 bytes", "100,000 bytes", "below a folder not there", "two folders down",
        "a folder's name", "a whole path past the limit"])
def test_a_destination_the_disk_cannot_name_creates_no_project(core, tmp_path, name):
    answer = ask(core, "POST", "/api/projects", {"name": "n", "sources": ["http://127.0.0.1/x"],
                                                 "destination": str(tmp_path / name)})
    assert (answer.status, answer.json()) == (400, {"detail": "the destination folder's name is too long"})
    assert ask(core, "GET", "/api/projects").json()["projects"] == []
    assert not (tmp_path / "not-there").exists()


# A project without a destination gets a folder named after it in the
# downloads folder: a name of four-byte characters can pass the disk's
# limit in bytes long before its length in characters is cut.
def test_a_project_named_past_what_its_own_folder_can_be_called(core_bin, tmp_path, monkeypatch):
    downloads = tmp_path / "downloads"
    downloads.mkdir()
    monkeypatch.setenv("KS_DOWNLOADS_DIR", str(downloads))
    own = Core(core_bin, tmp_path / "install").wait_banner()
    try:
        for count, status in [(63, 201), (64, 400), (80, 400)]:
            answer = ask(own, "POST", "/api/projects", {"name": "\U0001F600" * count,
                                                        "sources": ["http://127.0.0.1/x"]})
            assert answer.status == status, (count, answer.body)
            if status == 201:
                assert ask(own, "DELETE", f"/api/projects/{answer.json()['id']}").status == 200
            else:
                assert answer.json() == {"detail": "the destination folder's name is too long"}
            assert ask(own, "GET", "/api/projects").json()["projects"] == []
    finally:
        own.terminate()


def test_a_destination_of_names_the_disk_holds_is_taken_before_its_folders_are_there(core, tmp_path):
    answer = ask(core, "POST", "/api/projects", {"name": "n", "sources": ["http://127.0.0.1/x"],
                                                 "destination": str(tmp_path / "not-there" / ("n" * 255))})
    assert answer.status == 201, answer.body
    assert ask(core, "DELETE", f"/api/projects/{answer.json()['id']}").status == 200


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


# A key may hold NUL, and then names its own item and no other.
NUL_KEY = "n\u0000b"
# Cut at its NUL, each of these would name the item "n".
ASKED = [[NUL_KEY], ["n\u0000x"], [NUL_KEY, "n\u0000x", NUL_KEY]]


@pytest.fixture
def landed(core_bin, tmp_path):
    """A core whose project holds the items "n" and "n\\0b", landed by a run
    that asked for the keys of ASKED; the run's answers beside."""
    install = tmp_path / "install"
    shutil.copytree(FIXTURES / "plugins" / "unruly", install / "plugins" / "unruly")
    running = Core(core_bin, install).wait_banner()
    try:
        answers = tmp_path / "answers.jsonl"
        records = [{"kind": "item", "key": key, "url": "http://127.0.0.1/" + name, "path": name}
                   for key, name in (("n", "n.bin"), (NUL_KEY, "nb.bin"))]
        script = [{"class": "state", "records": records},
                  *({"ask": "items.query", "params": {"keys": keys}} for keys in ASKED),
                  {"class": "state", "records": [{"kind": "outcome", "result": "completed"}]}]
        project_id = unruly(running, tmp_path, "script", script=script, answers=str(answers))
        run = ended(running, ask(running, "POST", f"/api/projects/{project_id}/run").json()["id"])
        assert run["result"] == "completed", run
        yield running, project_id, [json.loads(line) for line in answers.read_text().splitlines()]
    finally:
        running.terminate()


def test_a_worker_asking_for_a_key_holding_nul_gets_that_item_alone(landed):
    _, _, answers = landed
    assert [[row["key"] for row in answer["result"]["items"]] for answer in answers] == [[NUL_KEY], [], [NUL_KEY]]


@pytest.mark.parametrize("path, body, favorites", [
    ("items", {"keys": [NUL_KEY], "favorite": True}, {"n": False, NUL_KEY: True}),
    ("items", {"keys": ["n\u0000x"], "favorite": True}, {"n": False, NUL_KEY: False}),
    ("items/discard", {"keys": [NUL_KEY]}, {"n": False}),
    ("items/discard", {"keys": ["n\u0000x"]}, {"n": False, NUL_KEY: False}),
])
def test_a_key_holding_nul_names_no_other_item(landed, path, body, favorites):
    core, project_id, _ = landed
    answer = ask(core, "PATCH" if path == "items" else "POST", f"/api/projects/{project_id}/{path}", body)
    assert answer.status == 200, answer.body
    items = ask(core, "GET", f"/api/projects/{project_id}/items").json()["items"]
    assert {item["key"]: item["favorite"] for item in items} == favorites
