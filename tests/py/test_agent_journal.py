"""The development journal of agents' tool calls: a core run from its build
tree writes one line per call; an installed core writes none and offers no
report_issue, so an agent's arguments never reach a person's disk."""

import json
import os
import pathlib
import shutil

import pytest

from http_host_helpers import Core, ask


def installed_form(core_bin, folder):
    """ks-core outside its build tree, with its SDK beside it."""
    folder.mkdir()
    shutil.copy2(core_bin, folder / "ks-core")
    os.symlink(pathlib.Path(core_bin).resolve().parent / "python", folder / "python")
    return str(folder / "ks-core")


def rpc(id_, method, params):
    return {"jsonrpc": "2.0", "id": id_, "method": method, "params": params}


@pytest.mark.parametrize("where", ["build tree", "installed"])
def test_only_a_core_run_from_its_build_tree_keeps_the_journal(core_bin, tmp_path, where):
    program = core_bin if where == "build tree" else installed_form(core_bin, tmp_path / "bin")
    install = tmp_path / "install"
    core = Core(program, install).wait_banner()
    try:
        answer = ask(core, "POST", "/api/mcp", [
            rpc(1, "tools/list", {}),
            rpc(2, "tools/call", {"name": "get_environment", "arguments": {}}),
            rpc(3, "tools/call", {"name": "no_such_tool", "arguments": {"x": "é"}}),
        ])
        assert answer.status == 200
        listed, called, refused = answer.json()
        assert called["result"]["isError"] is False
        assert refused["result"]["structuredContent"]["error"]["code"] == "UNKNOWN_TOOL"
        names = [tool["name"] for tool in listed["result"]["tools"]]
    finally:
        core.terminate()
    journal = install / "agent-journal"
    if where == "installed":
        assert "report_issue" not in names
        assert not journal.exists()
        return
    assert "report_issue" in names
    lines = [json.loads(line) for day in sorted(journal.glob("*.jsonl")) for line in day.read_text().splitlines()]
    assert [(line["tool"], line["outcome"], line["code"]) for line in lines] == [
        ("get_environment", "ok", None), ("no_such_tool", "error", "UNKNOWN_TOOL")]
    assert list(lines[1]) == ["at", "client", "audience", "tool", "arguments", "outcome", "code", "duration_ms"]
    assert lines[1]["audience"] == "agent" and lines[1]["arguments"] == {"x": "é"}
    assert isinstance(lines[1]["duration_ms"], int)
