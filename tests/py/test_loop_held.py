"""Requests whose work grows with what they are given, through the real core:
the patterns of a tool's arguments and of settings fields, and a journal of
long lines. Each is bounded, is done beside the loop, and leaves every other
request answered meanwhile."""
import json
import shutil
import sqlite3
import time

import pytest

from conftest import FIXTURES
from http_host_helpers import Core, HealthWatch, ask
from run_helpers import ended, unruly

# Seconds a health check may take while the loop is not held: far above what
# it takes, far below what the work took on the loop.
NOT_HELD = 2.0
GAVE_UP = "gave up on the text at its match limit"
# Words of the tool's pattern: the first runs into the match limit, the
# second ends just short of it, after backtracking long for each.
AT_THE_LIMIT = "a" * 30 + "!"
SHORT_OF_IT = "a" * 18 + "!"
# A field's pattern, and a value it takes after backtracking long: many of
# them take longer than one form may.
SLOW_FIELD = "(?:(?:a+)+b|.*)"
SLOW_VALUE = "a" * 19 + "c"
FIELDS = 300


@pytest.fixture(scope="module")
def core(core_bin, tmp_path_factory):
    install = tmp_path_factory.mktemp("held") / "install"
    for plugin in ("patterned", "unruly"):
        shutil.copytree(FIXTURES / "plugins" / plugin, install / "plugins" / plugin)
    manifest = install / "plugins" / "patterned" / "plugin.json"
    declared = json.loads(manifest.read_text())
    declared["global_settings"] = [{"id": "slow", "label": "Slow", "fields": [
        {"id": f"f{n:03}", "type": "text", "label": f"Field {n}", "level": "basic", "apply": "live",
         "pattern": SLOW_FIELD} for n in range(FIELDS)]}]
    manifest.write_text(json.dumps(declared))
    running = Core(core_bin, install)
    try:
        yield running.wait_banner()
    finally:
        running.terminate()


def refusal_of(core, road, words):
    if road == "interface":
        answer = ask(core, "POST", "/api/plugins/patterned/tools/words", {"arguments": {"words": words}})
        assert answer.status == 200, answer.body
        return answer.json()["error"]
    answer = ask(core, "POST", "/api/mcp", {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                                            "params": {"name": "words", "arguments": {"words": words}}})
    result = answer.json()["result"]
    assert result["isError"] is True, result
    return result["structuredContent"]["error"]


@pytest.mark.parametrize("word", [AT_THE_LIMIT, SHORT_OF_IT], ids=["at-the-limit", "short-of-it"])
@pytest.mark.parametrize("road", ["mcp", "interface"])
def test_a_tool_call_whose_patterns_backtrack_is_refused_as_given_up_beside_the_loop(core, road, word):
    assert ask(core, "POST", "/api/plugins/patterned/tools/words", {"arguments": {"words": ["a b", "c"]}}).json() == {
        "count": 2}
    with HealthWatch(core) as watch:
        began = time.monotonic()
        error = refusal_of(core, road, [word] * 1000)
        took = time.monotonic() - began
    assert watch.slowest < NOT_HELD, (watch.slowest, took)
    assert error["code"] == "INVALID_ARGUMENTS"
    assert GAVE_UP in error["message"], error
    assert error["message"].startswith("words/"), error
    assert error["details"]["errors"] == [{"path": error["message"].split(":")[0], "rule": "pattern",
                                           "message": r"the pattern '^(\\w+\\s?)*$' " + GAVE_UP}]


def test_a_settings_value_its_pattern_gives_up_on_is_refused_as_given_up(core):
    taken = ask(core, "PATCH", "/api/settings/plugin:patterned", {"values": {"f000": SLOW_VALUE}})
    assert taken.status == 200, taken.body
    refused = ask(core, "PATCH", "/api/settings/plugin:patterned", {"values": {"f001": "a" * 40 + "c"}})
    assert (refused.status, refused.json()) == (400, {"detail": f"f001: the pattern '{SLOW_FIELD}' {GAVE_UP}"})


@pytest.mark.parametrize("after", [{}, {"undeclared": "x"}], ids=["declared", "then-undeclared"])
def test_a_form_of_many_slow_patterned_fields_is_checked_within_a_budget_beside_the_loop(core, after):
    values = {**{f"f{n:03}": SLOW_VALUE for n in range(FIELDS)}, **after}
    with HealthWatch(core) as watch:
        answer = ask(core, "PATCH", "/api/settings/plugin:patterned", {"values": values})
    assert watch.slowest < NOT_HELD, watch.slowest
    # Each value is taken, but not a hundred of them in the time one form has.
    assert answer.status == 400, answer.body
    assert answer.json()["detail"].endswith(f": the pattern '{SLOW_FIELD}' {GAVE_UP}"), answer.body
    stored = ask(core, "GET", "/api/settings").json()
    owner = next(owner for owner in stored["owners"] if owner["owner"] == "plugin:patterned")
    assert owner["values"].get(f"f{FIELDS - 1:03}") != SLOW_VALUE


def test_a_journal_of_long_lines_is_kept_cut_and_read_beside_the_loop(core, tmp_path):
    project_id = unruly(core, tmp_path, "journal", count=20, size=9_000_000)
    run = ask(core, "POST", f"/api/projects/{project_id}/run", {}).json()
    assert ended(core, run["id"], timeout=120)["result"] == "completed"
    with sqlite3.connect(core.install_dir / "projects" / project_id / "project.db") as db:
        kept = db.execute("SELECT MAX(length(params)), COUNT(*) FROM journal WHERE key = 'fixture.long'").fetchone()
        assert kept[1] == 20 and kept[0] < 20_000, kept
        # A line kept whole before lines were cut is read as it would be kept now.
        db.execute("INSERT INTO journal (at, category, key, params) VALUES (?, NULL, 'fixture.old', ?)",
                   ("2020-01-01T00:00:00.000+00:00", json.dumps({"text": "y" * 9_000_000})))
    with HealthWatch(core) as watch:
        answer = ask(core, "GET", f"/api/projects/{project_id}/journal?limit=20000")
    assert watch.slowest < NOT_HELD, watch.slowest
    assert answer.status == 200 and len(answer.body) < 16 * 1024 * 1024, len(answer.body)
    lines = answer.json()["entries"]
    long = [line for line in lines if line["key"] in ("fixture.long", "fixture.old")]
    assert len(long) == 21
    for line in long:
        text = line["params"]["text"]
        assert text.endswith("\u2026 [cut: 9000000 characters in all]") and len(text) < 1100, text[-60:]
