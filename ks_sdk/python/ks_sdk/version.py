"""The one version of the distribution, its release date and the pattern of a version."""

import re

from _ks_sdk import version as _native

__version__ = _native.__version__
__release_date__ = _native.__release_date__

# The whole text, ASCII only: \Z and not $, which would also match before a
# final line break.
SEMVER = re.compile(r"\A" + _native.SEMVER_BODY + r"\Z", re.ASCII)

__all__ = ["__version__", "__release_date__", "SEMVER"]
