"""The roads of wide projects and wide bodies through the real core, each
with the loop's health asked beside it from a process of its own: wide
section answers, the detection of a wide project's own address, marks and
discards of a million keys, wide projects made and deleted by several
clients at once, and many projects of wide answers shown in one answer."""
import json
import re
import shutil
import sqlite3
import threading

import pytest

from conftest import FIXTURES, SANITIZED
from http_host_helpers import Core, HealthWatch, ask
from run_helpers import ended

PLUGIN = "unruly"
# Nearly as many settings as a start frame carries, and a million keys; a
# tenth of them where a sanitizer slows every step, which still walks every
# road beside its checks.
MEMBERS = 70_000 if SANITIZED else 700_000
KEYS = 100_000 if SANITIZED else 1_000_000
# The loop answers its health within this while a wide road runs beside it
# (well under it on a quiet machine; a road held on the loop took 0.4-2 s).
HEALTH_BOUND = 1.0 if SANITIZED else 0.25
SOURCE = "http://127.0.0.1/wide"


def wide(members=MEMBERS, prefix="k"):
    return {f"{prefix}{n}": 0 for n in range(members)}


def install_with_plugin(tmp_path):
    install = tmp_path / "install"
    shutil.copytree(FIXTURES / "plugins" / PLUGIN, install / "plugins" / PLUGIN)
    return install


@pytest.fixture(scope="module")
def core(core_bin, tmp_path_factory):
    running = Core(core_bin, install_with_plugin(tmp_path_factory.mktemp("roads"))).wait_banner()
    try:
        yield running
    finally:
        running.terminate()


def made(core, tmp_path, name, settings, source=SOURCE):
    answer = ask(core, "POST", "/api/projects", {"name": name, "sources": [source], "plugin_id": PLUGIN,
                                                  "destination": str(tmp_path / name), "settings": settings})
    assert answer.status == 201, answer.body[:300]
    return answer.json()["id"]


def encoded(body):
    """A body's bytes, made before the watch begins."""
    return json.dumps(body).encode()


def watched(core, call):
    """What `call()` answered, and the longest the loop took to answer its
    health meanwhile, asked from a process of its own."""
    with HealthWatch(core) as watch:
        answered = call()
    return answered, watch.slowest


@pytest.mark.parametrize("road", ["changed", "created"])
def test_wide_section_answers_are_kept_beside_a_free_loop(core, tmp_path, road):
    section = f"extra-{road}"
    if road == "changed":
        project_id = made(core, tmp_path, "sections", {"mode": "complete"})
        answers = encoded({"section_settings": {section: wide(prefix="a")}})
        answer, slowest = watched(core, lambda: ask(core, "PATCH", f"/api/projects/{project_id}", answers))
        assert answer.status == 200, answer.body[:300]
    else:
        body = encoded({"name": "sections", "sources": [SOURCE], "plugin_id": PLUGIN,
                        "destination": str(tmp_path / "sections"), "settings": {"mode": "complete"},
                        "section_settings": {section: wide(prefix="a")}})
        answer, slowest = watched(core, lambda: ask(core, "POST", "/api/projects", body))
        assert answer.status == 201, answer.body[:300]
        project_id = re.search(rb'"id":"([^"]+)"', answer.body).group(1).decode()
    assert slowest < HEALTH_BOUND, slowest
    kept = ask(core, "GET", f"/api/projects/{project_id}").json()["section_settings"]
    assert len(kept[section]) == MEMBERS
    # The answers are remembered, wide as they are, for the next project of
    # the plugin that names the section.
    body = encoded({"name": "next", "sources": [SOURCE], "plugin_id": PLUGIN, "destination": str(tmp_path / "next"),
                    "settings": {"mode": "complete"}, "section_settings": {section: {"a1": 5}}})
    answer, slowest = watched(core, lambda: ask(core, "POST", "/api/projects", body))
    assert answer.status == 201, answer.body[:300]
    assert slowest < HEALTH_BOUND, slowest


def test_detecting_a_wide_projects_address_holds_up_nothing(core, tmp_path):
    source = "http://127.0.0.1/detected"
    project_id = made(core, tmp_path, "detected", {**wide(), "mode": "complete"}, source=source)
    answer, slowest = watched(core, lambda: ask(core, "POST", "/api/detect", {"source": source}))
    assert answer.status == 200, answer.body[:300]
    assert slowest < HEALTH_BOUND, slowest
    [existing] = answer.json()["existing_projects"]
    assert existing["id"] == project_id and len(existing["settings"]) == MEMBERS + 1


def test_restoring_a_wide_record_holds_up_nothing(core_bin, tmp_path):
    # A record as a core that deleted such a project keeps it.
    install = install_with_plugin(tmp_path)
    Core(core_bin, install).wait_banner().terminate()
    with sqlite3.connect(install / "core.db") as db:
        db.execute("INSERT INTO deleted_project (id, name, destination, plugin_id, sources, tags, settings, "
                   "section_settings, files_removed, deleted_at) VALUES ('00000000000000aa', 'restored', ?, ?, ?, "
                   "'[]', ?, '{}', 0, '2020-01-01T00:00:00+00:00')",
                   (str(tmp_path / "restored"), PLUGIN, json.dumps([SOURCE]), json.dumps({**wide(), "mode": "complete"})))
    core = Core(core_bin, install).wait_banner()
    try:
        answer, slowest = watched(core, lambda: ask(core, "POST", "/api/trash/00000000000000aa/restore"))
        assert answer.status == 201, answer.body[:300]
        assert slowest < HEALTH_BOUND, slowest
        assert re.search(rb'"name":"restored"', answer.body)
    finally:
        core.terminate()


# Answers of many small parts, far more than a start frame carries: opening
# or freeing them on the loop would hold it for about half a second. Where a
# sanitizer slows every step and doubles the memory, a tenth of them, each
# longer, still more than a start frame carries.
REFUSED_PARTS = 800_000 if SANITIZED else 8_000_000
REFUSED_PART = '"' + "p" * 14 + '"' if SANITIZED else "{}"


@pytest.mark.parametrize("sources, status", [([SOURCE], 413), ([], 400)])
def test_a_wide_record_refused_at_its_restore_is_freed_beside_the_loop(core_bin, tmp_path, sources, status):
    install = install_with_plugin(tmp_path)
    Core(core_bin, install).wait_banner().terminate()
    answers = '{"extra": {"parts": [' + ",".join([REFUSED_PART] * REFUSED_PARTS) + "]}}"
    with sqlite3.connect(install / "core.db") as db:
        db.execute("INSERT INTO deleted_project (id, name, destination, plugin_id, sources, tags, settings, "
                   "section_settings, files_removed, deleted_at) VALUES ('00000000000000aa', 'refused', ?, ?, ?, "
                   "'[]', '{}', ?, 0, '2020-01-01T00:00:00+00:00')",
                   (str(tmp_path / "refused"), PLUGIN, json.dumps(sources), answers))
    del answers
    core = Core(core_bin, install).wait_banner()
    try:
        answer, slowest = watched(core, lambda: ask(core, "POST", "/api/trash/00000000000000aa/restore"))
        assert answer.status == status, answer.body[:300]
        assert slowest < HEALTH_BOUND, slowest
        # The record is kept, as it was.
        assert [record["id"] for record in ask(core, "GET", "/api/trash").json()["trash"]] == ["00000000000000aa"]
    finally:
        core.terminate()


@pytest.fixture(scope="module")
def ran(core, tmp_path_factory):
    """A narrow project that ran once and holds one item."""
    tmp_path = tmp_path_factory.mktemp("ran")
    project_id = made(core, tmp_path, "ran", {"mode": "complete"}, source="http://127.0.0.1/ran")
    run = ask(core, "POST", f"/api/projects/{project_id}/run").json()["id"]
    assert ended(core, run)["result"] == "completed"
    return project_id


@pytest.mark.parametrize("method, road, extra, counted", [
    ("PATCH", "items", {"seen": True}, "marked"),
    ("POST", "items/discard", {}, "discarded"),
], ids=["mark", "discard"])
def test_many_keys_are_marked_or_discarded_beside_a_free_loop(core, ran, method, road, extra, counted):
    body = encoded({"keys": [f"m{n}" for n in range(KEYS)] + ["one.bin"], **extra})
    answer, slowest = watched(core, lambda: ask(core, method, f"/api/projects/{ran}/{road}", body))
    assert answer.status == 200, answer.body[:300]
    assert answer.json()[counted] == 1
    assert slowest < HEALTH_BOUND, slowest


def test_wide_projects_made_and_deleted_by_several_clients_at_once_hold_up_nothing(core, tmp_path):
    clients = 4
    bodies = [encoded({"name": f"client-{n}", "sources": [SOURCE], "plugin_id": PLUGIN,
                       "destination": str(tmp_path / f"client-{n}"), "settings": {**wide(), "mode": "complete"}})
              for n in range(clients)]
    outcomes = []

    def client(body):
        created = ask(core, "POST", "/api/projects", body)
        # The id, read without decoding the wide answer here.
        project_id = re.search(rb'"id":"([^"]+)"', created.body).group(1).decode()
        outcomes.append((created.status, ask(core, "DELETE", f"/api/projects/{project_id}").status))

    def all_at_once():
        threads = [threading.Thread(target=client, args=(body,)) for body in bodies]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

    _, slowest = watched(core, all_at_once)
    assert outcomes == [(201, 200)] * clients
    assert slowest < HEALTH_BOUND, slowest


def test_projects_of_wide_answers_shown_together_hold_up_nothing(core_bin, tmp_path):
    # Each project's answers are as wide as one start frame carries: only
    # many of them in one answer would hold the loop long, were any copied on it.
    projects, source = 10, "http://127.0.0.1/together"
    body = encoded({"name": "together", "sources": [source], "plugin_id": PLUGIN, "settings": {"mode": "complete"},
                    "section_settings": {"extra": wide(prefix="a")}})
    core = Core(core_bin, install_with_plugin(tmp_path)).wait_banner()
    try:
        made = []

        def client():
            for _ in range(projects // 2):
                made.append(ask(core, "POST", "/api/projects", body).status)

        threads = [threading.Thread(target=client) for _ in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert made == [201] * projects
        for method, path, asked in [("GET", "/api/projects", None), ("POST", "/api/detect", {"source": source})]:
            answer, slowest = watched(core, lambda: ask(core, method, path, asked))
            assert answer.status == 200, answer.body[:300]
            # Every project's answers whole (the detection adds the host's memory).
            assert answer.body.count(b'"a1":0') >= projects
            assert slowest < HEALTH_BOUND, (path, slowest)
    finally:
        core.terminate()
