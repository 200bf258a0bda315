"""The browser benchmark's plugin: one measurement per run, named by its source.

The source is JSON: {"mode": "pump" | "events" | "tell", "url", "home"}.
"pump" moves one file through the pump (the plain client, or the browser rung
for a walled host); "events" fetches it through a Browser with a Python body
reader; "tell" times Browsing.asked, a person's input, to its written line.
Each logs "bench.result".
"""

import json
import resource
import threading
import time

from ks_sdk.browser import Browsing, Home
from ks_sdk.plugin import Plugin, serve
from ks_sdk.transfer.pump import Pump, Wanted


def peak_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


class BenchPlugin(Plugin):
    def discover(self, ctx):
        plan = json.loads(ctx.sources[0])
        idle = peak_kib()
        began, cpu = time.monotonic(), time.process_time()
        result = getattr(self, plan["mode"])(ctx, plan)
        result.update({"seconds": time.monotonic() - began, "cpu": time.process_time() - cpu,
                       "idle_kib": idle, "peak_kib": peak_kib()})
        ctx.log("bench.result", result)

    def pump(self, ctx, plan):
        with Pump(ctx) as pump:
            summary = pump.fetch([Wanted("f", plan["url"])])
        return {"landed": summary.landed}

    def events(self, ctx, plan):
        browsing = Browsing(home=Home.at(plan["home"]))
        browser = browsing.started()
        done = threading.Event()
        count = [0, 0]

        def on_body(event):
            count[0] += 1
            count[1] += len(event.get("data", ""))
            if "data" not in event:
                done.set()

        began = time.monotonic()
        browser.fetch(plan["url"], stream="b", on_body=on_body)
        done.wait(600)
        seconds = time.monotonic() - began
        browsing.close()
        return {"events": count[0], "events_per_second": count[0] / seconds, "base64_bytes": count[1]}

    def tell(self, ctx, plan):
        browsing = Browsing(home=Home.at(plan["home"]))
        browser = browsing.started()
        with browser.page() as token:
            rounds = 20000
            began = time.perf_counter()
            for i in range(rounds):
                browsing.asked({"do": "input", "token": token, "x": i})
            each = (time.perf_counter() - began) / rounds
        browsing.close()
        return {"tell_seconds": each}


if __name__ == "__main__":
    raise SystemExit(serve(BenchPlugin()))
