"""The MCP stdio shim's start, through the real binary, with hyperfine.

    python3 bench/bench_shim.py build/ks-core [runs]

Alternating in one hyperfine run:
1. `ks-core --mcp --install-dir <dir>` with empty input: start and exit, what
   the shim costs an app that never speaks.
2. The same with one `initialize` line and no core running: start to the
   first offline answer and exit.
Goal: (2) within 5 ms of (1).
"""

import json
import pathlib
import subprocess
import sys
import tempfile


def main():
    program = pathlib.Path(sys.argv[1]).resolve()
    runs = sys.argv[2] if len(sys.argv) > 2 else "200"
    with tempfile.TemporaryDirectory() as scratch:
        folder = pathlib.Path(scratch)
        install = folder / "install"
        install.mkdir()
        (install / "access-token").write_text("token")
        (install / "mcp-tools.json").write_text(json.dumps({"tools": [{"name": "t"}], "instructions": "x"}))
        first = folder / "initialize.jsonl"
        first.write_text(json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                                     "params": {"protocolVersion": "2025-06-18",
                                                "clientInfo": {"name": "bench", "version": "1"}}}) + "\n")
        check = subprocess.run([program, "--mcp", "--install-dir", install], stdin=first.open("rb"),
                               capture_output=True, check=True)
        assert json.loads(check.stdout)["result"]["serverInfo"]["name"] == "kestrin", check.stdout
        report = folder / "report.json"
        base = f"{program} --mcp --install-dir {install}"
        subprocess.run(["hyperfine", "--warmup", "20", "--runs", runs, "--export-json", str(report),
                        "-n", "start and exit", f"{base} < /dev/null",
                        "-n", "first offline answer", f"{base} < {first}"], check=True)
        results = {r["command"]: r for r in json.loads(report.read_text())["results"]}
        idle = results["start and exit"]["mean"] * 1000
        answer = results["first offline answer"]["mean"] * 1000
        print(f"start and exit: {idle:.2f} ms; first offline answer: {answer:.2f} ms; "
              f"difference: {answer - idle:.2f} ms (goal: under 5 ms)")


if __name__ == "__main__":
    main()
