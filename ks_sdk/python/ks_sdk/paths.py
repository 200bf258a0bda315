"""Rules for paths that must stay inside a root."""

from _ks_sdk import paths as _native

RelativePathError = _native.RelativePathError
PathEscapeError = _native.PathEscapeError
ensure_relative = _native.ensure_relative
