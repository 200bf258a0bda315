import pytest

from _ks_sdk import version as native
from ks_sdk.version import SEMVER, __release_date__, __version__


def test_values():
    assert __version__ == "6.1.0" and __release_date__ == "2026-11-02"


@pytest.mark.parametrize("text", ["6.1.0", "0.0.0", "6.0.0-beta.1", "6.0.0-rc.1+build.5", "1.2.3+001"])
def test_semver_matches(text):
    assert SEMVER.match(text)
    native.check_version(text, "2026-11-02")


@pytest.mark.parametrize("text", ["06.1.0", "6.1", "6.1.0.1", "6.0.0-01", "6.0.0-", "6.1.0+", "6.1.0\n", "６.1.0"])
def test_semver_refuses(text):
    assert not SEMVER.match(text)
    with pytest.raises(ValueError, match=r"^__version__ must be SemVer \(https://semver.org\), got "):
        native.check_version(text, "2026-11-02")


def test_semver_groups():
    m = SEMVER.match("6.0.0-beta.1")
    assert m.groupdict() == {"major": "6", "minor": "0", "patch": "0", "prerelease": "beta.1", "build": None}


@pytest.mark.parametrize("date, message", [
    ("20261102", "__release_date__ must be canonical ISO YYYY-MM-DD, got '20261102'"),
    ("2026-11-2", "Invalid isoformat string: '2026-11-2'"),
    ("2026-02-30", "day is out of range for month"),
])
def test_release_date_must_be_canonical(date, message):
    with pytest.raises(ValueError) as caught:
        native.check_version("6.1.0", date)
    assert str(caught.value) == message


def test_version_error_comes_first():
    with pytest.raises(ValueError, match="__version__"):
        native.check_version("6.1", "2026-11-2")
