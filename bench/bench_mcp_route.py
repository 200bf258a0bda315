"""The MCP endpoint through the real binary.

    /usr/bin/python3 bench/bench_mcp_route.py build/ks-core [calls]

1. One `tools/call` of the core's own tool "get_environment" through
   POST /api/mcp on a warm keep-alive connection, beside a "ping" through
   the same route and the peer: a keep-alive GET of a small file from
   Debian's nginx on tmpfs, the floor of one loopback HTTP exchange from the
   same client. The core runs as installed (outside its build tree, so
   without the development journal of tool calls), its core.db on the disk,
   where each call's activity row is committed. Three rounds of `calls`
   (default 2000) each, the three alternating, the order reversed every
   round; the median of each round, then the median of the three. Goal: the
   call's median under 1 ms. With TMPDIR=/dev/shm core.db is on tmpfs, and
   the commit's fdatasync costs nothing: what is left is the call's own path.
2. The first `tools/list` with 5 tool plugins, cold (no tool worker started
   yet), beside each of the 5 plugins alone in a core of its own (its
   worker's start and listing), and warm (the median of 200 listings after
   the first). Three rounds. Goals: cold within 1.5 times the slowest single
   plugin; warm under 5 ms.
"""

import http.client
import json
import os
import pathlib
import shutil
import statistics
import sys
import time

from bench_pump_curl import Site
from bench_serving import Core, run_steps

ROOT = pathlib.Path(__file__).resolve().parent.parent
LISTER = ROOT / "tests" / "fixtures" / "tool_plugins" / "lister.py"
ROUNDS = 3
PLUGINS = [f"bench{n}" for n in range(5)]


class Connection:
    """One keep-alive connection; every exchange is timed by the caller."""

    def __init__(self, port, token=None):
        self.connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        self.headers = {"Authorization": "Bearer " + token} if token else {}

    def exchange(self, method, path, body=None):
        headers = dict(self.headers)
        if body is not None:
            headers["Content-Type"] = "application/json"
        self.connection.request(method, path, body=body, headers=headers)
        answer = self.connection.getresponse()
        data = answer.read()
        assert answer.status == 200, (answer.status, data[:200])
        return data

    def close(self):
        self.connection.close()


def rpc(method, params=None, id_=1):
    message = {"jsonrpc": "2.0", "id": id_, "method": method}
    if params is not None:
        message["params"] = params
    return json.dumps(message).encode()


def timed(exchange, count):
    took = []
    for _ in range(count):
        began = time.perf_counter()
        exchange()
        took.append(time.perf_counter() - began)
    return statistics.median(took)


def installed_form(program, folder):
    """ks-core as a file of `folder`, outside the build tree, with its SDK beside it."""
    folder.mkdir()
    try:
        os.link(program, folder / "ks-core")
    except OSError:
        shutil.copy2(program, folder / "ks-core")
    os.symlink(pathlib.Path(program).resolve().parent / "python", folder / "python")
    return str(folder / "ks-core")


def call_beside_the_peer(program, work):
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    core = Core(installed_form(program, work / "bin"), work / "install-call")
    site = Site()
    try:
        (site.served / "small.json").write_text('{"status": "ok"}')
        mcp = Connection(core.port, core.token)
        peer = Connection(site.port)
        call = rpc("tools/call", {"name": "get_environment", "arguments": {}})
        ping = rpc("ping")
        answer = json.loads(mcp.exchange("POST", "/api/mcp", call))
        assert answer["result"]["isError"] is False, answer
        ways = {"tools/call": lambda: mcp.exchange("POST", "/api/mcp", call),
                "ping": lambda: mcp.exchange("POST", "/api/mcp", ping),
                "nginx GET": lambda: peer.exchange("GET", "/small.json")}
        for exchange in ways.values():
            timed(exchange, 200)  # warm both connections and caches
        medians = {name: [] for name in ways}
        for round_ in range(ROUNDS):
            order = list(ways) if round_ % 2 == 0 else list(reversed(ways))
            for name in order:
                medians[name].append(timed(ways[name], count))
            print(f"round {round_ + 1}: " + ", ".join(f"{name} {medians[name][-1] * 1e6:.0f} us" for name in ways))
        ms = {name: statistics.median(values) * 1000 for name, values in medians.items()}
        print(f"tools/call get_environment through /api/mcp, warm keep-alive: median {ms['tools/call']:.3f} ms "
              f"(goal < 1 ms); ping through the route {ms['ping']:.3f} ms; nginx keep-alive GET "
              f"{ms['nginx GET']:.3f} ms")
        mcp.close()
        peer.close()
    finally:
        site.close()
        core.stop()


def plugins_folder(install, ids):
    folder = install / "plugins"
    folder.mkdir(parents=True)
    shutil.copy(LISTER, folder / "lister.py")
    for plugin_id in ids:
        (folder / plugin_id).mkdir()
        (folder / plugin_id / "plugin.json").write_text(json.dumps(
            {"id": plugin_id, "name": plugin_id, "version": "1.0", "protocol": 1, "entry": "worker.py",
             "addresses": [plugin_id + ".example"], "offers_tools": True}))
        (folder / plugin_id / "worker.py").write_text(
            "import os, sys\n"
            "sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))\n"
            "from lister import main\n"
            f"main({plugin_id!r})\n")


def first_listing(program, install, ids):
    """The first tools/list of a fresh core with these plugins, then the core."""
    plugins_folder(install, ids)
    core = Core(program, install)
    connection = Connection(core.port, core.token)
    listing = rpc("tools/list")
    began = time.perf_counter()
    answer = json.loads(connection.exchange("POST", "/api/mcp", listing))
    took = time.perf_counter() - began
    names = {tool["name"] for tool in answer["result"]["tools"]}
    assert set(ids) <= names, names
    return took, core, connection, listing


def listing_cold_and_warm(program, work):
    singles, colds, warms = [], [], []
    for round_ in range(ROUNDS):
        alone = []
        for plugin_id in PLUGINS:
            took, core, connection, _ = first_listing(program, work / f"single-{round_}-{plugin_id}", [plugin_id])
            connection.close()
            core.stop()
            alone.append(took)
        took, core, connection, listing = first_listing(program, work / f"five-{round_}", PLUGINS)
        warm = timed(lambda: connection.exchange("POST", "/api/mcp", listing), 200)
        connection.close()
        core.stop()
        singles.append(max(alone))
        colds.append(took)
        warms.append(warm)
        print(f"round {round_ + 1}: single plugins {', '.join(f'{t * 1000:.0f}' for t in alone)} ms; "
              f"five cold {took * 1000:.0f} ms; warm {warm * 1000:.2f} ms")
    single = statistics.median(singles)
    cold = statistics.median(colds)
    print(f"first tools/list with 5 plugins: cold {cold * 1000:.0f} ms, the slowest single plugin "
          f"{single * 1000:.0f} ms, ratio {cold / single:.2f} (goal <= 1.5); "
          f"warm median {statistics.median(warms) * 1000:.2f} ms (goal < 5 ms)")


def main():
    run_steps("ks-bench-mcp-", call_beside_the_peer, listing_cold_and_warm)


if __name__ == "__main__":
    main()
