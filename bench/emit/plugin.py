"""Emits as many items as its first source says, each with a description of
the size its second source says."""

import sys

from ks_sdk.plugin import Plugin, serve
from ks_sdk.records import Item


class Emitter(Plugin):
    def discover(self, ctx):
        count, size = int(ctx.sources[0]), int(ctx.sources[1])
        text = "x" * size
        for n in range(count):
            ctx.emit(Item(key=f"k{n}", url=f"http://bench.example/{n}", description=text))


if __name__ == "__main__":
    sys.exit(serve(Emitter()))
