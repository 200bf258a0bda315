"""Precedence of Semantic Versioning 2.0.0: is one version newer than another."""

from _ks_sdk.semver import CORE_PARTS, is_newer

__all__ = ["CORE_PARTS", "is_newer"]
