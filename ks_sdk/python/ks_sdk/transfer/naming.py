"""Partial files and collision-free names."""

from _ks_sdk.transfer import naming as _native

PART_SUFFIX = _native.PART_SUFFIX
MAX_NAME = _native.MAX_NAME
MAX_EXTENSION = _native.MAX_EXTENSION
COLLISION_MARK = _native.COLLISION_MARK
COLLISION_WIDTHS = _native.COLLISION_WIDTHS

part_path_for = _native.part_path_for
is_taken = _native.is_taken
collision_free_path = _native.collision_free_path
capped_name = _native.capped_name
name_in_address = _native.name_in_address
safe_file_name = _native.safe_file_name
announced_path = _native.announced_path
_suffixed = _native._suffixed
_stem_of = _native._stem_of
