"""Address patterns: one typed address that stands for many.

`photo[1-24].jpg` stands for photo1.jpg to photo24.jpg, `{red,green}` for two
words, and `[#1]` repeats the value of the first span. Sources reach a worker
unexpanded; a plugin that wants patterns calls these.
"""

from typing import Iterator, List, Tuple

from _ks_sdk.patterns import MAX_ADDRESSES, PatternError, expand, first, size

__all__ = ["MAX_ADDRESSES", "PatternError", "addresses_of", "expand", "expanded", "first", "size"]


def expanded(ctx, *, category: str = "discovery") -> Iterator[Tuple[str, List[str]]]:
    """Each of the run's sources with the addresses it stands for, one pair per
    source; an unusable source is journalled and gives an empty list."""
    for source in ctx.sources:
        try:
            addresses = expand(source)
        except PatternError as error:
            ctx.log("pattern.unusable", {"source": source, "detail": str(error)}, category=category)
            yield source, []
            continue
        if len(addresses) > 1:
            ctx.log("pattern.expanded", {"source": source, "count": len(addresses)}, category=category)
        yield source, addresses


def addresses_of(ctx, *, category: str = "discovery") -> Iterator[str]:
    """Every address of the run's sources, in order."""
    for _source, addresses in expanded(ctx, category=category):
        yield from addresses
