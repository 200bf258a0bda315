import os
import pathlib

import pytest

from ks_sdk.paths import (
    WINDOWS_DEVICE_NAMES,
    PathEscapeError,
    RelativePathError,
    ensure_relative,
    resolve_for_write,
    resolve_within,
)


def test_one_error_type_under_two_names():
    assert PathEscapeError is RelativePathError
    assert issubclass(PathEscapeError, Exception)
    assert len(WINDOWS_DEVICE_NAMES) == 23 and "CLOCK$" in WINDOWS_DEVICE_NAMES and "COM0" not in WINDOWS_DEVICE_NAMES


@pytest.mark.parametrize("value, message", [
    ("   ", "item.path must not be empty"),
    ("/a\0b", "item.path contains a NUL byte"),
    ("/etc/../x", "item.path must be relative, got '/etc/../x'"),
    ("C:x", "item.path must be relative, got 'C:x'"),
    ("1:x", "item.path must be relative, got '1:x'"),
    ("\\\\srv\\share", "item.path must be relative, got '\\\\\\\\srv\\\\share'"),
    ("..\\name", "item.path must not traverse upwards, got '..\\\\name'"),
    ("a/../b", "item.path must not traverse upwards, got 'a/../b'"),
])
def test_ensure_relative_refusals(value, message):
    with pytest.raises(RelativePathError) as caught:
        ensure_relative(value, field="item.path")
    assert str(caught.value) == message


@pytest.mark.parametrize("value", [" /x", "./a", ".../b", "..x/y", "ab:c", " padded "])
def test_ensure_relative_passes_unchanged(value):
    assert ensure_relative(value, field="f") == value


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "root"
    (root / "inside").mkdir(parents=True)
    (tmp_path / "outside").mkdir()
    (tmp_path / "root2").mkdir()
    os.symlink(tmp_path / "outside", root / "out")
    os.symlink(root, root / "self")
    os.symlink(tmp_path / "root2" / "x", root / "dangling")
    return tmp_path, root


def test_resolve_for_write(tree):
    base, root = tree
    assert resolve_for_write(root, "inside/a.jpg") == root / "inside" / "a.jpg"
    assert resolve_for_write(root, "new/dir/") == root / "new" / "dir"
    assert resolve_for_write(root, " /x") == root / " " / "x"
    assert resolve_for_write(root, "NUL.jpg") == root / "NUL.jpg"
    cases = [
        ("", "empty path"),
        ("/abs\0", "path contains a NUL byte"),
        ("/a/..", "path must be relative: '/a/..'"),
        ("..\\x", "path may not traverse upwards: '..\\\\x'"),
        (".", "path resolves to the project root itself"),
        ("self", "path resolves to the project root itself"),
        ("out/f", f"path escapes the project root: 'out/f' -> {base / 'outside' / 'f'}"),
        ("dangling", f"path escapes the project root: 'dangling' -> {base / 'root2' / 'x'}"),
    ]
    for candidate, message in cases:
        with pytest.raises(PathEscapeError) as caught:
            resolve_for_write(root, candidate)
        assert str(caught.value) == message, candidate


def test_resolve_within(tree):
    base, root = tree
    assert resolve_within(root, ".") == root
    assert resolve_within(root, "self") == root
    assert isinstance(resolve_within(root, "inside"), pathlib.Path)
    with pytest.raises(RelativePathError, match="path must not be empty"):
        resolve_within(root, "")
    with pytest.raises(RelativePathError) as caught:
        resolve_within(root, "out")
    assert str(caught.value) == f"path escapes {root}: 'out' -> {base / 'outside'}"


def test_root_through_a_link_and_missing_root(tree):
    base, root = tree
    os.symlink(root, base / "alias")
    assert resolve_for_write(base / "alias", "a") == root / "a"
    assert resolve_for_write(base / "nothing-yet", "a") == base / "nothing-yet" / "a"
    assert not (base / "nothing-yet").exists()


def test_semver_order_from_python():
    from ks_sdk.semver import is_newer
    assert is_newer("6.0.0", "6.0.0-rc.1") and not is_newer("6.0.0", "6.0.0")
