"""The browser's bookmarks through the real serving core: the tree, each
route's statuses, the icon's bytes and headers, and "bookmarks.changed" on the
event channel after every change and after no refusal."""
import base64
import sqlite3

import pytest

from http_host_helpers import Core, Events, ask

CHANGED = "event: bookmarks.changed"
PNG = b"\x89PNG\r\n\x1a\n" + b"\0" * 8


@pytest.fixture(scope="module")
def core(core_bin, tmp_path_factory):
    running = Core(core_bin, tmp_path_factory.mktemp("bookmarks") / "install")
    try:
        yield running.wait_banner()
    finally:
        running.terminate()


@pytest.fixture()
def events(core):
    stream = Events(core)
    stream.wait_for(": open")
    try:
        yield stream
    finally:
        stream.close()


def shortcuts(core):
    answer = ask(core, "GET", "/api/bookmarks")
    assert answer.status == 200
    return answer.json()["roots"][0]


def plant_folder(core, parent, title):
    """A folder, as no route makes one: written beside the running core."""
    with sqlite3.connect(core.install_dir / "core.db") as db:
        db.execute("INSERT INTO bookmark (parent, title, position, added) "
                   "VALUES (?, ?, (SELECT count(*) FROM bookmark WHERE parent = ?), 'x')", (parent, title, parent))
        return db.execute("SELECT last_insert_rowid()").fetchone()[0]


def test_changes_and_refusals_with_their_statuses_and_events(core, events):
    root = shortcuts(core)
    assert root["role"] == "shortcuts" and len(root["children"]) == 14
    folder = plant_folder(core, root["id"], "Folder")
    link, other = root["children"][0]["id"], root["children"][1]["id"]
    changes = [
        ("POST", "/api/bookmarks", {"parent": folder, "url": "https://Cats.test/a"}, 201),
        ("PATCH", f"/api/bookmarks/{link}", {"title": "Pictures"}, 200),
        ("POST", f"/api/bookmarks/{link}/move", {"position": 0, "parent": folder}, 200),
        ("DELETE", f"/api/bookmarks/{link}", None, 200),
        ("POST", "/api/bookmarks/icon", {"site": "https://a.test", "data": base64.b64encode(PNG).decode()}, 200),
    ]
    refusals = [
        ("POST", "/api/bookmarks", {"parent": 999, "url": "https://a.test/"}, 404, "no bookmark 999"),
        ("PATCH", f"/api/bookmarks/{root['id']}", {"title": "x"}, 400, "a root is not edited"),
        ("POST", f"/api/bookmarks/{folder}/move", {"position": 0, "parent": folder}, 409,
         "a folder cannot go into itself"),
        ("POST", "/api/bookmarks/icon", {"site": "https://a.test",
                                         "data": base64.b64encode(PNG + b"x" * (262145 - len(PNG))).decode()},
         413, "an icon is at most 262144 bytes"),
        ("POST", "/api/bookmarks", {"parent": folder, "url": "javascript:alert(1)"}, 422,
         "not a web address: 'javascript:alert(1)'"),
        ("POST", "/api/bookmarks", {"parent": True, "url": "https://a.test/"}, 422, "parent must be a whole number"),
        ("POST", "/api/bookmarks", {"url": "https://a.test/"}, 422, "parent and url are required"),
        ("POST", "/api/bookmarks/icon", {"site": "https://a.test", "data": "iVBO\nRw=="}, 422,
         "data must be base64 text"),
        ("POST", "/api/bookmarks/icon", {"site": "https://a.test", "data": ""}, 422,
         "an icon must be a PNG, ICO, JPEG, GIF or WebP picture"),
        ("DELETE", f"/api/bookmarks/{root['id']}", None, 400, "a root is not removed"),
        # A move names its place: null is no place, not the end.
        ("POST", f"/api/bookmarks/{other}/move", {"position": None}, 422, "position must be a whole number"),
        ("PATCH", f"/api/bookmarks/{other}", {"title": 5, "url": "javascript:alert(1)"}, 422,
         "a bookmark's title must be text"),
        ("DELETE", "/api/bookmarks/999", None, 404, "no bookmark 999"),
    ]
    made = ask(core, *changes[0][:3])
    assert made.status == 201
    assert made.json() == {"id": made.json()["id"], "title": "", "url": "https://Cats.test/a",
                           "site": "https://cats.test", "icon": None}
    assert events.wait_count(CHANGED, 1) == 1
    for heard, (method, path, body, status) in enumerate(changes[1:], start=2):
        for refused in refusals:
            answer = ask(core, *refused[:3])
            assert (answer.status, answer.json()) == (refused[3], {"detail": refused[4]}), refused
        answer = ask(core, method, path, body)
        assert answer.status == status, answer.body
        # Published before the answer, and in order: a refusal's event would
        # be heard before this change's.
        assert events.wait_count(CHANGED, heard) == heard

    moved = [child["title"] for child in shortcuts(core)["children"]]
    assert "Pictures" not in moved and moved[-1] == "Folder"


def test_an_icon_goes_in_as_base64_and_comes_back_as_bytes(core):
    kept = ask(core, "POST", "/api/bookmarks/icon",
               {"site": "https://WWW.YouTube.com/watch", "data": base64.b64encode(PNG).decode(), "type": "text/html"})
    assert kept.status == 200
    assert kept.json() == {"site": "https://www.youtube.com", "type": "image/png"}
    link = next(child for child in shortcuts(core)["children"] if child["title"] == "YouTube")
    assert link["icon"] and link["icon"].endswith("+00:00")

    answer = ask(core, "GET", f"/api/bookmarks/icon?site=https://www.youtube.com&v={link['icon']}")
    assert answer.status == 200
    assert answer.body == PNG
    assert answer.header("content-type") == "image/png"
    assert answer.header("x-content-type-options") == "nosniff"
    assert answer.header("cache-control") == "private, max-age=604800"

    missing = ask(core, "GET", "/api/bookmarks/icon?site=https://none.test")
    assert (missing.status, missing.json()) == (404, {"detail": "no icon for https://none.test"})
