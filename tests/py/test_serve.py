"""A worker script served through `ks-core --run-worker`, with this test as the core."""

import os
import struct

import pytest

from serve_helpers import Worker, outcomes_of, records_of, start_command


def quiet(err):
    """Standard error without the clock's notice that waits are compressed."""
    return "".join(line for line in err.splitlines(keepends=True) if not line.startswith("clock scaled by "))


def logs_of(frames, key=None):
    return [f for f in frames if f.get("class") == "log" and (key is None or f["key"] == key)]


@pytest.fixture
def worker(core_bin):
    started = []

    def start(script="runner.py", *args, **kwargs):
        w = Worker(core_bin, script, *args, **kwargs)
        started.append(w)
        return w

    yield start
    for w in started:
        if w.process.poll() is None:
            w.process.kill()
            w.process.wait()


# ---- handshake and the end of a worker -------------------------------------------


def test_handshake_comes_first_and_closing_the_pipe_ends_the_worker(worker):
    w = worker()
    assert w.handshake == {"handshake": 1, "sdk_version": "6.1.0", "pid": w.process.pid}
    w.close_input()
    assert w.rest() == []
    code, _, err = w.finish()
    assert (code, quiet(err)) == (0, "")


def test_the_core_reads_the_handshake_and_refuses_another_protocol(worker):
    from ks_sdk.messages import HandshakeError, parse_handshake
    w = worker()
    seen = parse_handshake(w.handshake)
    assert (seen.protocol_version, seen.sdk_version, seen.pid) == (1, "6.1.0", w.process.pid)
    with pytest.raises(HandshakeError, match="protocol mismatch"):
        parse_handshake({**w.handshake, "handshake": 2})
    w.close_input()
    assert w.finish()[0] == 0


def test_a_worker_outside_the_core_fails_at_once(core_bin):
    w = Worker(core_bin, "bare.py", env={"KS_IPC_READ_FD": None, "KS_IPC_WRITE_FD": None}, handshake=False)
    code, _, err = w.finish()
    assert code != 0 and "KS_IPC_READ_FD" in err


def test_stop_while_idle_ends_the_worker_and_later_commands_get_no_answer(worker):
    w = worker()
    w.send("stop")
    w.send("probe", request_id="p1", urls=["http://a.example/"])
    assert w.rest() == []
    assert w.finish()[0] == 0


def test_unknown_actions_are_ignored_with_a_warning(worker):
    w = worker()
    w.send("settings_changed", owner="plugin:x", values={})
    w.send_frame({"class": "control", "action": ["not", "a", "name"]})
    w.send_frame({"class": "control"})
    w.send("probe", request_id="p1", urls=[])
    assert w.answer("probe.result")["params"] == {"verdicts": []}
    w.close_input()
    code, _, err = w.finish()
    assert code == 0
    assert "ignoring unknown control action 'settings_changed'" in err
    assert "ignoring unknown control action ['not', 'a', 'name']" in err
    assert "ignoring unknown control action None" in err


def test_frames_the_worker_cannot_use_are_skipped_or_end_the_reader(worker):
    w = worker()
    w.send_frame({"class": "state", "records": []})
    w.send_frame({"action": "probe"})
    w.send("probe", request_id="p1", urls=["u"])
    assert w.answer("probe.result")["params"]["verdicts"] == [{"url": "u", "verdict": "mine"}]
    w.send_raw(struct.pack("<I", 10485761))
    assert w.rest() == []
    code, _, err = w.finish()
    assert code == 0
    assert "ignoring a non-control frame from the core" in err
    assert "ignoring an unreadable frame from the core" in err
    assert "reader stopped: " in err and "message too large" in err
    assert "\n  while reading frame " in err, err


# ---- one-shot questions -------------------------------------------------------------


def test_default_answers_of_a_plugin_that_overrides_nothing(worker):
    w = worker("bare.py")
    w.send("probe", request_id="p1", urls=["a", 2, "c"])
    answer = w.answer("probe.result")
    assert answer == {"class": "rpc", "to": "core", "request_id": "p1", "method": "probe.result",
                      "params": {"verdicts": [{"url": u, "verdict": "mine"} for u in ("a", "2", "c")]}}
    w.send("searches", request_id="s1")
    assert w.answer("searches.result")["params"] == {"searches": [], "i18n": {}}
    w.send("ask_about", request_id="q1", url="http://a.example/", answers={"s": {"f": 1}, "t": 5}, wizard=1)
    assert w.answer("ask_about.result")["params"] == {"url": "http://a.example/", "settings_schema": [], "i18n": {}}
    w.close_input()
    assert w.finish()[0] == 0


def test_a_probe_that_raises_answers_unreachable_for_every_address(worker):
    w = worker()
    w.send("probe", request_id="p1", urls=["crash", "b"])
    verdicts = w.answer("probe.result")["params"]["verdicts"]
    assert verdicts == [{"url": u, "verdict": "unreachable", "error_key": "probe.failed",
                         "params": {"detail": "probe broke"}} for u in ("crash", "b")]
    w.close_input()
    code, _, err = w.finish()
    assert code == 0 and "RuntimeError: probe broke" in err and "Traceback" in err


def test_ask_about_hands_cleaned_answers_and_checks_the_sections(worker):
    w = worker()
    w.send("ask_about", request_id="q1", url="good", answers={"s": {"f": 1}, "t": 5, "u": [1]}, wizard=1)
    answer = w.answer("ask_about.result")["params"]
    assert answer["settings_schema"][0]["fields"] == [{"id": "f", "type": "text", "label": "f.label"}]
    assert answer["i18n"] == {"en": {"seen": "({'s': {'f': 1}}, True)"}}
    w.send("ask_about", request_id="q2", url="refused")
    assert w.answer("ask_about.result")["params"] == {"url": "refused", "settings_schema": [], "i18n": {}}
    w.send("ask_about", request_id="q3")
    assert w.answer("ask_about.result")["params"]["i18n"] == {"en": {"seen": "({}, False)"}}
    w.send("searches", request_id="s1")
    assert w.answer("searches.result")["params"] == {"searches": [], "i18n": {}}
    w.close_input()
    code, _, err = w.finish()
    assert code == 0
    assert "ask_about(refused): settings_schema section 's' needs a non-empty fields list" in err
    assert "KeyError: 'no searches here'" in err


def test_a_stop_during_a_probe_stops_that_probe_only(worker):
    w = worker()
    w.send("probe", request_id="p1", urls=["slow"])
    question = w.until(lambda f: f.get("class") == "rpc")[-1]
    assert question == {"class": "rpc", "to": "core", "request_id": "r-1", "method": "settings.get",
                        "params": {"owner": "plugin:runner", "keys": ["token"]}}
    w.send("rpc_result", request_id="r-1", result={"token": "t"})
    w.send("stop")
    assert w.answer("probe.result")["params"]["verdicts"] == [{"url": "slow", "verdict": "mine", "item_count": 1}]
    w.send("searches", request_id="s1")
    assert w.answer("searches.result")["request_id"] == "s1"
    w.close_input()
    assert w.finish()[0] == 0


@pytest.mark.parametrize("home_dir", [None, "", 5])
def test_a_tool_call_without_home_dir_is_refused_and_the_worker_stays(worker, home_dir):
    w = worker()
    fields = {} if home_dir is None else {"home_dir": home_dir}
    w.send("tool_call", request_id="t1", name="x", **fields)
    assert w.answer("tool_call.result") == {
        "class": "rpc", "to": "core", "request_id": "t1", "method": "tool_call.result",
        "params": {"error": {"code": "INTERNAL", "message": "the call came without home_dir"}}}
    w.send("probe", request_id="p1", urls=[])
    assert w.answer("probe.result")["request_id"] == "p1"
    w.close_input()
    assert w.finish()[0] == 0


# ---- runs -----------------------------------------------------------------------------


@pytest.mark.parametrize("behaviour, expected", [
    ("complete", [{"kind": "outcome", "result": "completed"}]),
    ("finish_failed", [{"kind": "outcome", "result": "failed", "error_key": "site.gone",
                        "params": {"url": "http://example.invalid/"}}]),
    ("emit_failed", [{"kind": "outcome", "result": "failed", "error_key": "site.gone"}]),
    ("raise_stopped", [{"kind": "outcome", "result": "stopped"}]),
    # The plugin's own failure was refused and swallowed: still a failure, in the refusal's words.
    ("finish_refused", [{"kind": "outcome", "result": "failed", "error_key": "plugin.crashed",
                         "params": {"error": "RecordError",
                                    "detail": "a failed outcome must name what went wrong (error_key)"}}]),
    ("finish_then_crash", [{"kind": "outcome", "result": "completed"},
                           {"kind": "outcome", "result": "failed", "error_key": "plugin.crashed",
                            "params": {"error": "LookupError", "detail": ""}}]),
])
def test_how_a_run_ends(worker, tmp_path, behaviour, expected):
    w = worker()
    w.send("start", **start_command(tmp_path, behaviour))
    frames = w.rest()
    assert outcomes_of(frames) == expected
    code, _, err = w.finish()
    assert code == 0
    assert ("Traceback" in err) == (behaviour == "finish_then_crash")


def test_a_run_reads_its_command_and_creates_its_state_folder(worker, tmp_path):
    w = worker()
    w.send("start", **start_command(tmp_path, "complete", 7))
    w.send("start", **start_command(tmp_path, "crash"))
    frames = w.rest()
    (seen,) = logs_of(frames, "run.seen")
    assert seen["params"] == {"sources": ["complete", "7"], "state_dir": str(tmp_path / "project" / "plugins"),
                              "stopping": False}
    assert (tmp_path / "project" / "plugins").is_dir()
    assert len(outcomes_of(frames)) == 1, "a second start is never served"
    assert w.finish()[0] == 0


@pytest.mark.parametrize("in_the_way, error", [
    ("plugins", "FileExistsError: [Errno 17] File exists"),
    ("", "NotADirectoryError: [Errno 20] Not a directory"),
])
def test_a_file_where_the_state_folder_goes_fails_the_start(worker, tmp_path, in_the_way, error):
    (tmp_path / "project").mkdir()
    command = start_command(tmp_path, "complete")
    if in_the_way:
        (tmp_path / "project" / in_the_way).write_text("not a folder")
    else:
        (tmp_path / "project" / "file").write_text("not a folder")
        command["state_dir"] = str(tmp_path / "project" / "file" / "state")
    w = worker()
    w.send("start", **command)
    frames = w.rest()
    assert logs_of(frames, "run.seen") == [] and outcomes_of(frames) == [], "discover ran"
    code, _, err = w.finish()
    assert code != 0 and error in err


def test_a_plugin_that_raises_fails_under_the_crash_key(worker, tmp_path):
    w = worker()
    w.send("start", **start_command(tmp_path, "crash"))
    frames = w.rest()
    crash = {"error": "RuntimeError", "detail": "boom"}
    assert [f["params"] for f in logs_of(frames, "plugin.crashed")] == [crash]
    journal_at = frames.index(logs_of(frames, "plugin.crashed")[0])
    outcome_at = max(i for i, f in enumerate(frames) if f.get("class") == "state")
    assert journal_at < outcome_at
    assert outcomes_of(frames) == [{"kind": "outcome", "result": "failed", "error_key": "plugin.crashed",
                                    "params": crash}]
    code, out, err = w.finish()
    assert code == 0
    assert out == "plugin says bye\n"
    assert "RuntimeError: boom" in err


def test_a_plugin_without_discover_fails_under_the_crash_key(worker, tmp_path):
    w = worker("bare.py")
    w.send("start", **start_command(tmp_path))
    assert outcomes_of(w.rest())[0]["params"] == {"error": "NotImplementedError",
                                                  "detail": "a plugin must implement discover()"}
    assert w.finish()[0] == 0


def test_a_run_that_never_returns_until_stopped(worker, tmp_path):
    w = worker()
    w.send("start", **start_command(tmp_path, "until_stopped"))
    w.until(lambda f: f.get("key") == "run.waiting")
    w.send("stop")
    assert outcomes_of(w.rest()) == [{"kind": "outcome", "result": "stopped"}]
    assert w.finish()[0] == 0


def test_a_stop_before_the_run_starts_is_seen_from_the_start(worker, tmp_path):
    w = worker()
    w.send("start", **start_command(tmp_path, "complete"))
    w.send("stop")
    frames = w.rest()
    assert outcomes_of(frames)[0]["result"] in ("completed", "stopped")
    seen = logs_of(frames, "run.seen")[0]["params"]["stopping"]
    # A stop the plugin already saw must end the run as stopped; one that lands
    # after its look may still arrive before the run returns, so either is right.
    if seen:
        assert outcomes_of(frames)[0]["result"] == "stopped"
    assert w.finish()[0] == 0


def test_the_core_closing_the_pipe_stops_the_run(worker, tmp_path):
    w = worker()
    w.send("start", **start_command(tmp_path, "until_stopped"))
    w.until(lambda f: f.get("key") == "run.waiting")
    w.close_input()
    assert outcomes_of(w.rest()) == [{"kind": "outcome", "result": "stopped"}]
    code, _, err = w.finish()
    assert (code, quiet(err)) == (0, "")


def test_a_worker_whose_frames_cannot_be_delivered_ends_with_a_failure(worker, tmp_path):
    w = worker()
    w.drop_output()
    w.send("start", **start_command(tmp_path, "complete"))
    code, _, err = w.finish()
    assert code == 1
    assert "sending to the core failed" in err


def test_a_start_without_destination_sends_no_outcome(worker, tmp_path):
    w = worker()
    w.send("start", project_dir=str(tmp_path / "p"))
    frames = w.rest()
    assert outcomes_of(frames) == [] and not [f for f in frames if f.get("class") == "progress"]
    code, _, err = w.finish()
    assert code != 0 and "destination_root" in err
    assert (tmp_path / "p" / "plugins").is_dir()


# ---- calls to the core ------------------------------------------------------------------


def test_an_rpc_answered_and_one_refused(worker, tmp_path):
    w = worker()
    w.send("start", **start_command(tmp_path, "rpc"))
    (query,) = w.until(lambda f: f.get("class") == "rpc")[-1:]
    assert query == {"class": "rpc", "to": "core", "request_id": "r-1", "method": "items.query",
                     "params": {"state": "done"}}
    w.send("rpc_result", request_id="r-9", result="never asked")
    w.send("rpc_result", request_id="r-1", result={"items": [], "cursor": None})
    delete = w.until(lambda f: f.get("class") == "rpc")[-1]
    assert (delete["request_id"], delete["method"]) == ("r-2", "items.delete")
    w.send("rpc_result", request_id="r-2", error="items.delete is not available in this version")
    frames = w.rest()
    (answered,) = logs_of(frames, "rpc.answered")
    assert answered["params"] == {"answer": {"items": [], "cursor": None},
                                  "refused": "items.delete: items.delete is not available in this version"}
    assert w.finish()[0] == 0


def test_calls_from_many_threads_each_get_their_own_answer(worker, tmp_path):
    w = worker()
    w.send("start", **start_command(tmp_path, "concurrent"))
    questions = []
    while len(questions) < 8:
        questions.append(w.until(lambda f: f.get("class") == "rpc")[-1])
    assert sorted(q["request_id"] for q in questions) == sorted(f"r-{n}" for n in range(1, 9))
    for question in reversed(questions):
        w.send("rpc_result", request_id=question["request_id"], result=question["params"]["thread"] * 10)
    frames = w.rest()
    assert logs_of(frames, "calls.answered")[0]["params"]["answers"] == [n * 10 for n in range(8)]
    w.finish()


def test_an_rpc_that_is_never_answered_times_out(worker, tmp_path):
    w = worker()
    w.send("start", **start_command(tmp_path, "rpc_timeout"))
    frames = w.rest()
    (timed_out,) = logs_of(frames, "rpc.timed_out")
    assert timed_out["params"]["message"] == "the core did not answer project.describe within 30.0s"
    w.finish()


def test_values_json_cannot_carry_are_refused_at_the_plugins_call(worker, tmp_path):
    w = worker()
    w.send("start", **start_command(tmp_path, "bad_param"))
    frames = w.rest()
    assert logs_of(frames, "journal.refused")[0]["params"]["message"] == \
        "log(journal.nan): cannot be carried as JSON: a number that is not finite"
    assert logs_of(frames, "relay.refused")[0]["params"]["message"] == \
        "relay: cannot be carried as JSON: a value of type object"
    assert outcomes_of(frames) == [{"kind": "outcome", "result": "completed"}]
    w.finish()


# ---- relay, viewers, a person -------------------------------------------------------------


def test_relay_and_viewers_reach_the_run(worker, tmp_path):
    w = worker()
    w.send("viewers", count=3)
    w.send("start", **start_command(tmp_path, "relay"))
    w.until(lambda f: f.get("key") == "relay.ready")
    w.send("relay", payload={"click": 1})
    w.send("relay")
    echoes = [f for f in w.until(lambda f: f.get("class") == "relay" and f["payload"]["echo"] == {})
              if f.get("class") == "relay"]
    assert [e["payload"] for e in echoes] == [{"echo": {"click": 1}}, {"echo": {}}]
    w.send("viewers", count="2")
    w.send("stop")
    frames = w.rest()
    assert logs_of(frames, "relay.seen")[0]["params"] == {"payloads": [{"click": 1}, {}], "viewers": 2}
    w.finish()


def test_a_question_to_a_person_answered(worker, tmp_path):
    w = worker()
    w.send("viewers", count=1)
    w.send("start", **start_command(tmp_path, "ask"))
    ask = w.until(lambda f: f.get("class") == "relay")[-1]["payload"]
    assert ask == {"event": "ask", "ask_id": "q-1", "question": "pick"}
    w.send("relay", payload={"do": "answer", "ask_id": "q-1", "value": "b"})
    frames = w.rest()
    assert logs_of(frames, "ask.answered")[0]["params"]["answer"] == {"do": "answer", "ask_id": "q-1", "value": "b"}
    closing = [f["payload"] for f in frames if f.get("class") == "relay" and f["payload"].get("event") == "asked"]
    assert closing == [{"event": "asked", "ask_id": "q-1"}]
    w.finish()


def test_a_stop_ends_a_question_to_a_person_with_stopped(worker, tmp_path):
    w = worker()
    w.send("viewers", count=1)
    w.send("start", **start_command(tmp_path, "ask"))
    w.until(lambda f: f.get("class") == "relay")
    w.send("stop")
    frames = w.rest()
    assert outcomes_of(frames) == [{"kind": "outcome", "result": "stopped"}]
    assert {"event": "asked", "ask_id": "q-1"} in [f["payload"] for f in frames if f.get("class") == "relay"]
    w.finish()


@pytest.mark.parametrize("viewers, settings, reason, message", [
    (0, {"patience": 1}, "nobody", "nothing is watching run run1; nobody to ask"),
    (1, {"ceiling": 7}, "timeout", "nobody answered within 7s"),
])
def test_a_question_to_a_person_unanswered(worker, tmp_path, viewers, settings, reason, message):
    w = worker()
    w.send("viewers", count=viewers)
    w.send("start", **start_command(tmp_path, "ask", settings=settings))
    frames = w.rest()
    assert logs_of(frames, "ask.unanswered")[0]["params"] == {"reason": reason, "message": message}
    asks = [f for f in frames if f.get("class") == "relay" and f["payload"].get("event") == "ask"]
    assert len(asks) == (0 if reason == "nobody" else 3)
    w.finish()


def test_reader_and_ticker_work_while_plugin_code_holds_the_interpreter(worker, tmp_path):
    w = worker()
    w.send("start", **start_command(tmp_path, "hold_gil"))
    w.until(lambda f: f.get("key") == "busy.start")
    w.send("stop")
    frames = w.until(lambda f: f.get("key") == "busy.done", timeout=30)
    assert [f for f in frames if f.get("class") == "progress"], "the board went out while the plugin was busy"
    assert frames[-1]["params"] == {"stopping": True}
    assert outcomes_of(w.rest()) == [{"kind": "outcome", "result": "stopped"}]
    w.finish()


# ---- progress ------------------------------------------------------------------------------


def test_progress_goes_out_only_when_the_frame_changed(worker, tmp_path):
    w = worker()
    w.send("start", **start_command(tmp_path, "progress"))
    frames = w.rest()
    progress = [f for f in frames if f.get("class") == "progress"]
    first = [{"id": "pages", "label": "board.pages", "value": 1.0, "unit": "count"}]
    later = [{"id": "pages", "label": "board.pages", "value": 2.0, "unit": "count", "max": 5.0}]
    assert progress == [
        {"class": "progress", "to": "core", "rows": first, "transfers": [{"key": "a", "downloaded": 1}]},
        {"class": "progress", "to": "core", "rows": later,
         "transfers": [{"key": "a", "downloaded": 2, "total": 10}]},
        {"class": "progress", "to": "core", "rows": later,
         "transfers": [{"key": "a", "downloaded": 2, "total": 10}], "finding": True},
    ]
    w.finish()


# ---- agent tools ------------------------------------------------------------------------------


def _line(key):
    return {"key": key, "params": {}, "site": None, "off_site": False, "page": None, "ask": None}


def test_tool_listings(worker):
    w = worker("tooler.py")
    w.send("tools", request_id="t1", home_dir="/plugins/good")
    assert w.answer("tools.result")["params"] == {
        "tools": [{"name": "echo", "description": "Echoes.",
                   "input_schema": {"type": "object", "additionalProperties": False, "properties": {}},
                   "hints": {"read_only": True, "destructive": False, "idempotent": False, "open_world": False},
                   "audience": ["agent"], "timeout_s": 50.0, "requires": []}],
        "instructions": "Use echo."}
    for request_id, home in (("t2", "/plugins/bad"), ("t3", "/plugins/raises")):
        w.send("tools", request_id=request_id, home_dir=home)
        assert w.answer("tools.result")["params"] == {"tools": [], "instructions": ""}
    w.close_input()
    code, _, err = w.finish()
    assert code == 0
    assert "Tooler.tools()[1] 'broken': hints are required and must be an object" in err and "RuntimeError: no listing" in err


@pytest.mark.parametrize("name, arguments, answer", [
    ("echo", [1], {"result": {"arguments": {}, "locale": "en", "client": "", "home": "h"}}),
    ("refuse", None, {"error": {"code": "NOPE", "message": "not today"}, "activity": _line("tooler.refused")}),
    ("plain", None, {"error": {"code": "INTERNAL",
                               "message": "TypeError: call_tool('plain') returned dict, not a ToolResult"}}),
    ("missing", None, {"error": {"code": "UNKNOWN_TOOL", "message": "this plugin has no tool named 'missing'",
                                 "hint": "See tools/list."}}),
])
def test_tool_calls_end_in_one_answer_each(worker, name, arguments, answer):
    w = worker("tooler.py")
    fields = {} if arguments is None else {"arguments": arguments}
    w.send("tool_call", request_id="c1", home_dir="/plugins/h", name=name, **fields)
    assert w.answer("tool_call.result")["params"] == answer
    w.send("tool_call", request_id="c2", home_dir="/plugins/h", name="echo", arguments={"a": 1},
           locale="uk", client="Claude")
    assert w.answer("tool_call.result")["params"]["result"] == {"arguments": {"a": 1}, "locale": "uk",
                                                                "client": "Claude", "home": "h"}
    w.close_input()
    assert w.finish()[0] == 0


def test_tool_answers_that_cannot_travel_are_refused(worker):
    w = worker("tooler.py")
    w.send("tool_call", request_id="c1", home_dir="/h", name="nan")
    # A value JSON cannot carry is refused where the result is built.
    assert w.answer("tool_call.result")["params"]["error"] == {
        "code": "INTERNAL", "message": "ValueError: a tool's result cannot travel as JSON: a number that is not finite"}
    w.send("tool_call", request_id="c2", home_dir="/h", name="big", arguments={"extra": 0})
    exact = w.answer("tool_call.result", timeout=30)["params"]
    assert len(exact["result"]["t"].encode()) == 10420224 - 123 and exact["activity"] == _line("big")
    w.send("tool_call", request_id="c3", home_dir="/h", name="big", arguments={"extra": 1})
    assert w.answer("tool_call.result", timeout=30)["params"] == {
        "error": {"code": "RESULT_TOO_LARGE",
                  "message": "the answer is 10420225 bytes, more than the 10420224 one message carries",
                  "hint": "Ask for less: a narrower selector, a lower limit, no screenshot."},
        "activity": _line("big")}
    w.close_input()
    assert w.finish()[0] == 0


def test_a_stop_during_a_tool_call_is_answered_and_ends_the_worker(worker):
    w = worker("tooler.py")
    w.send("tool_call", request_id="c1", home_dir="/h", name="wait")
    w.send("stop")
    w.send("tools", request_id="t1", home_dir="/h")
    frames = w.rest()
    assert [f["params"] for f in frames] == [
        {"error": {"code": "AGENT_STOPPED", "message": "The person stopped the agent in Kestrin."}}]
    assert w.finish()[0] == 0
