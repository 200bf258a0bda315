"""Changes of a project through the real core, each one commit applied on
what the one before left: restores of one trash record beside each other,
two changes of one project at once, a change beside its deletion, a change
refused, and a core killed in the middle of a change, a deletion or a
restore."""
import json
import shutil
import threading

import pytest

from conftest import FIXTURES
from http_host_helpers import Core, ask, at_one_moment, killed_at_stop
from run_helpers import ended

PLUGIN = "unruly"
WIDE = {f"k{n}": n for n in range(10_000)}


def install_with_plugin(tmp_path):
    """The misbehaving fixture plugin, declaring a user and a secret token."""
    install = tmp_path / "install"
    folder = install / "plugins" / PLUGIN
    shutil.copytree(FIXTURES / "plugins" / PLUGIN, folder)
    manifest = json.loads((folder / "plugin.json").read_text())
    manifest["settings_schema"] = [{"id": "login", "label": "Login", "fields": [
        {"id": "user", "type": "string", "label": "User"},
        {"id": "token", "type": "secret", "label": "Token"}]}]
    (folder / "plugin.json").write_text(json.dumps(manifest))
    return install


@pytest.fixture(scope="module")
def core(core_bin, tmp_path_factory):
    running = Core(core_bin, install_with_plugin(tmp_path_factory.mktemp("changes"))).wait_banner()
    try:
        yield running
    finally:
        running.terminate()


def made(core, tmp_path, name, **settings):
    answer = ask(core, "POST", "/api/projects", {"name": name, "sources": ["http://127.0.0.1/a"], "plugin_id": PLUGIN,
                                                  "destination": str(tmp_path / name), "settings": settings})
    assert answer.status == 201, answer.body
    return answer.json()["id"]


def named(core, name):
    return [p for p in ask(core, "GET", "/api/projects").json()["projects"] if p["name"] == name]


def records(core, name):
    return [r for r in ask(core, "GET", "/api/trash").json()["trash"] if r["name"] == name]


@pytest.mark.parametrize("settings, rounds", [({}, 8), (WIDE, 2)], ids=["plain", "wide"])
def test_a_record_restored_by_five_clients_at_once_makes_one_project(core, tmp_path, settings, rounds):
    for round_ in range(rounds):
        name = f"restored-{len(settings)}-{round_}"
        project_id = made(core, tmp_path, name, **settings)
        assert ask(core, "DELETE", f"/api/projects/{project_id}").status == 200
        [record] = records(core, name)
        path = f"/api/trash/{record['id']}/restore"
        answers = at_one_moment(core, *[("POST", path, None)] * 5)
        assert sorted(a.status for a in answers) == [201, 404, 404, 404, 404], [a.body for a in answers]
        assert [a.json()["detail"] for a in answers if a.status == 404] == [f"no trash record {record['id']}"] * 4
        [project] = named(core, name)
        assert project["settings"] == settings
        assert records(core, name) == []


def test_two_changes_at_once_lose_neither(core, tmp_path):
    # One gives a new secret, the other changes only the user and leaves the
    # secret out, which keeps the stored one: in either order, the new secret.
    for attempt in range(10):
        told = tmp_path / f"told-{attempt}.json"
        base = {"mode": "tell_settings", "answers": str(told), **(WIDE if attempt % 2 else {})}
        project_id = made(core, tmp_path, f"both-{attempt}", user="old", token="old-token", **base)
        path = f"/api/projects/{project_id}"
        token, user = at_one_moment(core, ("PATCH", path, {"settings": {**base, "user": "old", "token": "new"}}),
                                    ("PATCH", path, {"settings": {**base, "user": "new"}}))
        assert (token.status, user.status) == (200, 200), (token.body, user.body)
        started = ask(core, "POST", f"/api/projects/{project_id}/run", {})
        assert started.status == 200, started.body
        assert ended(core, started.json()["id"])["result"] == "completed"
        assert json.loads(told.read_text())["token"] == "new", attempt


def test_a_change_beside_a_deletion_is_in_the_trash_or_finds_no_project(core, tmp_path):
    # The change comes a little later each time, from before the deletion
    # to after its end.
    for attempt in range(12):
        name = f"beside-{attempt}"
        project_id = made(core, tmp_path, name, user="me", **WIDE)
        path = f"/api/projects/{project_id}"
        deleted, changed = at_one_moment(core, ("DELETE", path, None),
                                         ("PATCH", path, {"tags": ["changed"], "settings": {"user": "you", **WIDE}}),
                                         delays=(0, attempt * 0.004))
        assert deleted.status == 200, deleted.body
        [record] = records(core, name)
        if changed.status == 200:
            assert record["tags"] == ["changed"], attempt
        else:
            assert (changed.status, changed.json()) == (404, {"detail": f"no project {project_id}"})
            assert record["tags"] == [], attempt
        restored = ask(core, "POST", f"/api/trash/{record['id']}/restore")
        assert restored.status == 201, restored.body
        assert restored.json()["settings"] == {"user": "you" if changed.status == 200 else "me", **WIDE}


@pytest.mark.parametrize("body", [
    {"name": "changed", "sources": []},
    {"name": "changed", "tags": ["t" * 65]},
    {"name": "changed", "section_settings": []},
    {"name": "changed", "settings": {"user": "changed"}, "plugin_id": 5},
    {"name": "changed", "tags": ["changed"], "description": 5},
], ids=["sources", "tag", "sections", "plugin", "description"])
def test_a_refused_change_changes_nothing(core, tmp_path, body):
    project_id = made(core, tmp_path, "kept", user="me")
    refused = ask(core, "PATCH", f"/api/projects/{project_id}", body)
    assert refused.status == 400, refused.body
    project = ask(core, "GET", f"/api/projects/{project_id}").json()
    assert (project["name"], project["sources"], project["tags"], project["settings"]) == (
        "kept", ["http://127.0.0.1/a"], [], {"user": "me"})
    assert ask(core, "DELETE", f"/api/projects/{project_id}").status == 200


def in_thread(call):
    thread = threading.Thread(target=call, daemon=True)
    thread.start()
    return thread


def quietly(call):
    """`call`, whose connection a killed core cuts."""
    def run():
        try:
            call()
        except OSError:
            pass
    return run


def test_a_change_killed_between_its_writes_keeps_none_of_them(core_bin, tmp_path):
    install = install_with_plugin(tmp_path)
    first = Core(core_bin, install, env={"KS_TEST_STOP_AT": "project-change:renamed"}).wait_banner()
    project_id = made(first, tmp_path, "before", user="me")
    change = in_thread(quietly(lambda: ask(first, "PATCH", f"/api/projects/{project_id}",
                                           {"name": "after", "settings": {"user": "you"}})))
    killed_at_stop(first)
    change.join(20)
    again = Core(core_bin, install).wait_banner()
    try:
        project = ask(again, "GET", f"/api/projects/{project_id}").json()
        assert (project["name"], project["settings"]) == ("before", {"user": "me"})
    finally:
        again.terminate()


@pytest.mark.parametrize("point, projects, kept", [("deletion:committed", 0, 1), ("restore:committed", 1, 0)])
def test_a_deletion_or_a_restore_killed_after_its_commit_leaves_one_of_the_two(core_bin, tmp_path, point, projects,
                                                                                 kept):
    install = install_with_plugin(tmp_path)
    first = Core(core_bin, install, env={"KS_TEST_STOP_AT": point}).wait_banner()
    project_id = made(first, tmp_path, "once", user="me")
    if point == "deletion:committed":
        step = in_thread(quietly(lambda: ask(first, "DELETE", f"/api/projects/{project_id}")))
    else:
        assert ask(first, "DELETE", f"/api/projects/{project_id}").status == 200
        [record] = records(first, "once")
        step = in_thread(quietly(lambda: ask(first, "POST", f"/api/trash/{record['id']}/restore")))
    killed_at_stop(first)
    step.join(20)
    again = Core(core_bin, install).wait_banner()
    try:
        assert (len(named(again, "once")), len(records(again, "once"))) == (projects, kept)
    finally:
        again.terminate()


def test_settings_no_start_frame_could_carry_are_refused_and_those_it_can_are_run(core, tmp_path):
    refused = ask(core, "POST", "/api/projects", {"name": "too-big", "sources": ["http://127.0.0.1/a"],
                                                   "plugin_id": PLUGIN, "destination": str(tmp_path / "too-big"),
                                                   "settings": {"big": "x" * (10 << 20)}})
    assert refused.status == 413, refused.body
    assert "more than a run can be handed" in refused.json()["detail"]
    assert named(core, "too-big") == []
    told = tmp_path / "told-big.json"
    fits = {"mode": "tell_settings", "answers": str(told), "big": "x" * (9 << 20)}
    project_id = made(core, tmp_path, "fits", **fits)
    grown = ask(core, "PATCH", f"/api/projects/{project_id}",
                {"name": "grown", "settings": {**fits, "more": "y" * (1 << 20)}})
    assert grown.status == 413, grown.body
    assert ask(core, "GET", f"/api/projects/{project_id}").json()["name"] == "fits"
    started = ask(core, "POST", f"/api/projects/{project_id}/run", {})
    assert started.status == 200, started.body
    assert ended(core, started.json()["id"])["result"] == "completed"
    assert json.loads(told.read_text())["big"] == fits["big"]
