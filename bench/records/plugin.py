"""Emits as many bare items as its first source's "count" says, under keys
unique to the run, so that each run adds new rows beside the old ones."""

import json
import sys

from ks_sdk.plugin import Plugin, serve
from ks_sdk.records import Item


class Records(Plugin):
    def discover(self, ctx):
        count = int(json.loads(ctx.sources[0])["count"])
        prefix = ctx.run_id
        for n in range(count):
            ctx.emit(Item(key=f"{prefix}-{n}", url=f"http://127.0.0.1:9/{prefix}/{n}"))


if __name__ == "__main__":
    sys.exit(serve(Records()))
