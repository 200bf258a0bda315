"""The plugin-side page reader: polite, gated, one User-Agent."""

from _ks_sdk.net import PAGE_LIMIT, Page, PageError, PageReader

__all__ = ["PAGE_LIMIT", "Page", "PageError", "PageReader"]
