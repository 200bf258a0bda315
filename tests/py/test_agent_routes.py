"""The agent window's routes through the real core: the stop switch across a
restart, the activity page rendered in a locale, its emptying, and both heard
on the event channel."""
import json
import shutil
import signal
import sqlite3
import threading
import time

import pytest

from conftest import FIXTURES
from http_host_helpers import Core, Events
from http_host_helpers import ask as ask_with


def ask(core, method, path):
    return core.request(method, path, headers={"Authorization": "Bearer " + core.token()})


def state(core):
    answer = ask(core, "GET", "/api/agent/state")
    assert answer.status == 200
    return answer.json()


def add_rows(install, rows):
    # The journal's rows as the tool-call wrapper leaves them.
    with sqlite3.connect(install / "core.db") as db:
        for tool, plugin, key, params in rows:
            db.execute("INSERT INTO agent_activity (at, client, plugin, tool, outcome, line_key, line_params) "
                       "VALUES ('2026-01-01T00:00:00+00:00', 'Claude 1.0', ?, ?, 'ok', ?, ?)",
                       (plugin, tool, key, json.dumps(params)))


def test_the_stop_switch_holds_across_a_restart_until_resumed(core_bin, tmp_path):
    install = tmp_path / "install"
    core = Core(core_bin, install).wait_banner()
    try:
        assert state(core) == {"connected": False, "active": False, "stopped": False, "last_client": None,
                               "last_call_at": None}
        events = Events(core)
        events.wait_for(": open")
        for _ in range(2):
            stopped = ask(core, "POST", "/api/agent/stop")
            assert stopped.status == 200 and stopped.json()["stopped"] is True
        events.wait_for('data: {"connected": false, "active": false, "stopped": true, "last_client": null, '
                        '"last_call_at": null}')
        events.close()
    finally:
        core.terminate()
    core = Core(core_bin, install).wait_banner()
    try:
        assert state(core)["stopped"] is True
        # A new listener starts with the state in its snapshot.
        events = Events(core)
        events.wait_for("event: agent.state")
        events.close()
        resumed = ask(core, "POST", "/api/agent/resume")
        assert resumed.status == 200 and resumed.json()["stopped"] is False
    finally:
        core.terminate()


def test_the_activity_page_is_rendered_in_the_asked_locale_and_emptied(core_bin, tmp_path):
    install = tmp_path / "install"
    core = Core(core_bin, install).wait_banner()
    try:
        add_rows(install, [("find", None, "agent.tool", {"tool": "find"}),
                           ("gone", "removed-plugin", "agent.identify", {"url": "https://a.example/"}),
                           ("odd", None, "no.such.key", {"n": 1})])
        page = ask(core, "GET", "/api/agent/activity?locale=de").json()
        assert page["up_to"] == 3
        assert [row["line"] for row in page["rows"]][:2] == [
            "find aufgerufen", "Gefragt, wer https://a.example/ übernimmt"]
        # A key nobody words is still shown, never as nothing.
        assert page["rows"][2]["line"].startswith("no.such.key")
        assert list(page["rows"][1]) == ["seq", "at", "client", "plugin", "tool", "outcome", "code", "line",
                                         "line_key", "line_params", "site", "off_site", "page", "ask"]
        assert page["rows"][1]["plugin"] == "removed-plugin"
        later = ask(core, "GET", "/api/agent/activity?since=1&limit=1").json()
        assert [row["seq"] for row in later["rows"]] == [2] and later["up_to"] == 3
        assert ask(core, "GET", "/api/agent/activity?since=3").json() == {"rows": [], "up_to": 3}
        events = Events(core)
        events.wait_for(": open")
        cleared = ask(core, "DELETE", "/api/agent/activity")
        assert cleared.status == 200 and cleared.json() == {"cleared": 3, "up_to": 0}
        events.wait_for('data: {"up_to": 0, "cleared": true}')
        events.close()
        assert ask(core, "DELETE", "/api/agent/activity").json() == {"cleared": 0, "up_to": 0}
    finally:
        core.terminate()


def test_the_connection_command_is_shown_and_written_into_an_apps_settings_file(core_bin, tmp_path, monkeypatch):
    install = tmp_path / "install"
    home = tmp_path / "home"
    monkeypatch.setenv("KS_CLIENT_HOME", str(home))
    core = Core(core_bin, install).wait_banner()
    try:
        shown = ask(core, "GET", "/api/agent/connect")
        assert shown.status == 200
        command = {"command": str(core_bin), "args": ["--mcp", "--install-dir", str(core.install_dir)]}
        assert shown.json() == dict(command, platform="linux")
        assert "token" not in shown.body.decode()

        unknown = ask(core, "POST", "/api/agent/connect/Claude-Desktop")
        assert (unknown.status, unknown.json()) == (404, {"detail": "no settings file is known for 'Claude-Desktop'"})
        # No app folder on this machine: the file is not made.
        missing = ask(core, "POST", "/api/agent/connect/claude-desktop")
        assert missing.status == 409
        assert missing.json()["detail"]["code"] == "APP_NOT_FOUND"

        folder = home / ".config" / "Claude"
        folder.mkdir(parents=True)
        (folder / "claude_desktop_config.json").write_text('{"mcpServers": {"other": {"command": "x"}}}')
        added = ask(core, "POST", "/api/agent/connect/claude-desktop")
        assert added.status == 200, added.body
        answer = added.json()
        assert answer["file"] == str(folder / "claude_desktop_config.json") and answer["changed"] is True
        assert answer["backup"] and json.loads(open(answer["backup"]).read()) == {"mcpServers": {"other": {"command": "x"}}}
        written = json.loads((folder / "claude_desktop_config.json").read_text())
        assert written["mcpServers"]["kestrin"] == command
        assert written["mcpServers"]["other"] == {"command": "x"}
        again = ask(core, "POST", "/api/agent/connect/claude-desktop")
        assert again.status == 200 and again.json()["changed"] is False
    finally:
        core.terminate()



@pytest.mark.parametrize("language, locale", [(None, "en"), ("de", "de")])
def test_a_plugins_tool_is_told_the_language_setting_or_english(core_bin, tmp_path, language, locale):
    install = tmp_path / "install"
    shutil.copytree(FIXTURES / "plugins" / "wire-tools", install / "plugins" / "wire-tools")
    core = Core(core_bin, install).wait_banner()
    try:
        if language is not None:
            assert ask_with(core, "PATCH", "/api/settings/core", {"values": {"language": language}}).status == 200
        called = ask_with(core, "POST", "/api/mcp", {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                                                    "params": {"name": "said", "arguments": {}}}).json()["result"]
        assert called["structuredContent"] == {"locale": locale}, called
    finally:
        core.terminate()


def test_a_broken_frame_ends_the_tool_worker_and_fails_its_call_at_once(core_bin, tmp_path):
    install = tmp_path / "install"
    shutil.copytree(FIXTURES / "plugins" / "wire-tools", install / "plugins" / "wire-tools")
    core = Core(core_bin, install).wait_banner()

    def call(name):
        # Within the answer's ten seconds, far short of the tool's fifty.
        answer = ask_with(core, "POST", "/api/mcp", {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                                                    "params": {"name": name, "arguments": {}}})
        return answer.json()["result"]

    try:
        garbled = call("garbles")
        assert garbled["structuredContent"]["error"]["code"] == "INTERNAL", garbled
        # A fresh worker answers the next call, and the one after.
        for _ in range(2):
            assert call("said")["structuredContent"] == {"locale": "en"}
    finally:
        core.terminate()
    log = (install / "logs" / "core.log").read_text()
    assert "tool 'garbles': wire-tools: the tool worker sent a malformed frame and was ended: " in log


def test_a_tool_call_cut_by_the_shutdown_is_no_failure(core_bin, tmp_path, monkeypatch):
    install = tmp_path / "install"
    shutil.copytree(FIXTURES / "plugins" / "wire-tools", install / "plugins" / "wire-tools")
    called = tmp_path / "called"
    monkeypatch.setenv("KS_TEST_CALLED", str(called))
    core = Core(core_bin, install).wait_banner()
    ended = {}

    def call():
        try:
            ended["answer"] = ask_with(core, "POST", "/api/mcp", {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                                                                 "params": {"name": "waits", "arguments": {}}})
        except OSError as error:
            ended["error"] = error

    calling = threading.Thread(target=call)
    calling.start()
    try:
        deadline = time.monotonic() + 30
        while not called.exists():
            assert time.monotonic() < deadline and calling.is_alive(), ended
            time.sleep(0.02)
        core.process.send_signal(signal.SIGTERM)
        assert core.process.wait(30) == 0
    finally:
        calling.join(30)
        core.stop_output()
    assert "answer" not in ended, ended["answer"].body
    lines = (install / "logs" / "core.log").read_text().splitlines()
    assert [line for line in lines if "INFO ks_core.api.server [-] the answer to POST /api/mcp was cut by the shutdown"
            in line], lines
    assert not [line for line in lines if " ERROR " in line], lines
    assert not [line for line in lines if "ks_core.api.access" in line and "/api/mcp" in line], lines
