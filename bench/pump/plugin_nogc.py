import gc; gc.disable()
"""Hands the pump as many files as its second source says, at the address its
first source names followed by "/f<n>.bin", with the pump's default limits."""

import sys

from ks_sdk.plugin import Plugin, serve
from ks_sdk.transfer.pump import Pump, Wanted


class PumpBench(Plugin):
    def discover(self, ctx):
        base, count = ctx.sources[0], int(ctx.sources[1])
        files = [Wanted(f"k{n}", f"{base}/f{n}.bin") for n in range(count)]
        with Pump(ctx) as pump:
            summary = pump.fetch(files)
        ctx.log("bench.summary", {"landed": summary.landed, "failed": summary.failed})


if __name__ == "__main__":
    sys.exit(serve(PumpBench()))
