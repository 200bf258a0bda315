"""An AI app's road to the core's tools, through the real serving core with two
tool plugins and the real MCP client: over HTTP and through the stdio shim,
on IPv4 and IPv6 loopback, with the core gone, and with the agent stopped
across a restart; what the agent window hears and reads meanwhile."""

import json
import pathlib
import shutil
import signal
import subprocess

import pytest

from conftest import without_sanitizer
from http_host_helpers import Core, Events, children_of

FIXTURES = pathlib.Path(__file__).resolve().parent.parent / "fixtures"
MCP_CLIENT = pathlib.Path(__file__).resolve().parent.parent / "mcp_client"

pytestmark = pytest.mark.skipif(
    not (MCP_CLIENT / "node_modules" / "@modelcontextprotocol" / "sdk").is_dir() or not shutil.which("node"),
    reason="scripts/install-deps installs the MCP client")

OFFLINE_INSTRUCTIONS = ("Kestrin is not running right now. Ask the person to start it; "
                        "the tools answer as soon as it is up.")
# A plugin's tool answered, the same tool refused for what it was given, and
# one of the core's own.
CALLS = [["alpha", {}], ["alpha", {"unexpected": 1}], ["get_environment", {}]]


def installed(tmp_path):
    install = tmp_path / "install"
    plugins = install / "plugins"
    plugins.mkdir(parents=True)
    shutil.copy(FIXTURES / "tool_plugins" / "lister.py", plugins)
    for plugin_id in ("alpha", "beta"):
        shutil.copytree(FIXTURES / "tool_plugins" / plugin_id, plugins / plugin_id)
    return install


def client(plan):
    done = subprocess.run(["node", str(MCP_CLIENT / "client.mjs"), "--plan", json.dumps(plan)],
                          capture_output=True, text=True, timeout=120, env=without_sanitizer())
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def over_http(core, calls, token=True):
    plan = {"http": f"http://127.0.0.1:{core.port}/api/mcp", "calls": calls}
    if token:
        plan["token"] = core.token()
    return client(plan)


def through_shim(core_bin, install, calls):
    return client({"stdio": [core_bin, "--mcp", "--install-dir", str(install)], "calls": calls})


def error_code(result):
    return result["structuredContent"]["error"]["code"] if result.get("isError") else None


def assert_the_tools_answer(seen):
    names = [tool["name"] for tool in seen["tools"]]
    assert {"identify", "get_environment", "fetch", "alpha", "beta"} <= set(names)
    # Both plugins offer "fetch": the first installed holds the name.
    assert names.count("fetch") == 1
    called, refused, own = seen["calls"]
    assert called["isError"] is False and called["structuredContent"] == {"by": "alpha", "name": "alpha"}
    assert error_code(refused) == "INVALID_ARGUMENTS"
    assert own["isError"] is False and "version" in own["structuredContent"]


def ask(core, method, path):
    return core.request(method, path, headers={"Authorization": "Bearer " + core.token()})


def test_the_interface_reaches_each_plugins_own_tool_whoever_holds_its_name(core_bin, tmp_path):
    core = Core(core_bin, installed(tmp_path)).wait_banner()
    try:
        for plugin_id in ("alpha", "beta"):
            answer = core.request("POST", f"/api/plugins/{plugin_id}/tools/panel", body=b"{}",
                                  headers={"Authorization": "Bearer " + core.token(),
                                           "Content-Type": "application/json"})
            assert (answer.status, answer.json()) == (200, {"by": plugin_id, "name": "panel"})
    finally:
        core.terminate()


def test_an_ai_app_over_http_and_through_the_shim(core_bin, tmp_path):
    install = installed(tmp_path)
    core = Core(core_bin, install).wait_banner()
    try:
        events = Events(core)
        events.wait_for(": open")
        assert_the_tools_answer(over_http(core, CALLS))
        events.wait_for("event: agent.state")
        events.wait_for("event: agent.activity")
        assert_the_tools_answer(through_shim(core_bin, install, CALLS))
        assert over_http(core, [], token=False)["connect"]["code"] == 401
        events.close()

        state = ask(core, "GET", "/api/agent/state").json()
        assert state["connected"] is True and state["active"] is True
        # The shim names the app by its own introduction.
        assert state["last_client"] == "kestrin-tests 1.0"
        rows = ask(core, "GET", "/api/agent/activity?locale=de").json()["rows"]
        assert [(row["tool"], row["outcome"], row["code"]) for row in rows] == [
            ("alpha", "ok", None), ("alpha", "error", "INVALID_ARGUMENTS"), ("get_environment", "ok", None)] * 2
        # Straight over HTTP every message names its sender by the User-Agent.
        assert [row["client"] for row in rows] == ["node"] * 3 + ["kestrin-tests 1.0"] * 3
        assert [row["line"] for row in rows] == ["alpha aufgerufen"] * 2 + [
            "Nachgesehen, was diese Installation kann"] + ["alpha aufgerufen"] * 2 + [
            "Nachgesehen, was diese Installation kann"]
    finally:
        core.process.send_signal(signal.SIGKILL)
        core.process.wait()

    # The core is gone without a word: its listen file still names it.
    offline = through_shim(core_bin, install, [["alpha", {}]])
    assert offline["instructions"].startswith(OFFLINE_INSTRUCTIONS)
    assert {"alpha", "beta", "get_environment"} <= {tool["name"] for tool in offline["tools"]}
    assert error_code(offline["calls"][0]) == "NOT_RUNNING"


def test_the_shim_reaches_a_core_on_ipv6_loopback(core_bin, tmp_path):
    install = installed(tmp_path)
    core = Core(core_bin, install, "--host", "::1").wait_banner()
    try:
        assert json.loads((install / "core-listen").read_text())["host"] == "::1"
        assert_the_tools_answer(through_shim(core_bin, install, CALLS))
    finally:
        core.terminate()


def test_a_stopped_agent_stays_stopped_across_a_restart_until_resumed(core_bin, tmp_path):
    install = installed(tmp_path)
    core = Core(core_bin, install).wait_banner()
    try:
        assert over_http(core, [["alpha", {}]])["calls"][0]["isError"] is False
        assert children_of(core.process.pid), "the plugin's tool worker serves on"
        assert ask(core, "POST", "/api/agent/stop").json()["stopped"] is True
        assert children_of(core.process.pid) == []
        assert error_code(over_http(core, [["alpha", {}]])["calls"][0]) == "AGENT_STOPPED"
    finally:
        core.terminate()
    core = Core(core_bin, install).wait_banner()
    try:
        assert error_code(over_http(core, [["get_environment", {}]])["calls"][0]) == "AGENT_STOPPED"
        assert ask(core, "POST", "/api/agent/resume").json()["stopped"] is False
        assert over_http(core, [["alpha", {}]])["calls"][0]["isError"] is False
        # A refused call never reached its tool: the journal holds the two that did.
        rows = ask(core, "GET", "/api/agent/activity").json()["rows"]
        assert [(row["tool"], row["outcome"]) for row in rows] == [("alpha", "ok"), ("alpha", "ok")]
    finally:
        core.terminate()
