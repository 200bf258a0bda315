"""The one taxonomy of files, decided from a file's name and never from a declared type."""

from _ks_sdk import categories as _native

FileCategory = _native.FileCategory
CATEGORIES = _native.CATEGORIES
GROUPS = _native.GROUPS
category_of_name = _native.category_of_name
category_of_address = _native.category_of_address
category_of_type = _native.category_of_type
group_holds = _native.group_holds

__all__ = [
    "CATEGORIES", "GROUPS", "FileCategory", "category_of_address", "category_of_name",
    "category_of_type", "group_holds",
]
