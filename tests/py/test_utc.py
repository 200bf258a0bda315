"""Publication times: every accepted shape gives the one canonical UTC text."""

import datetime as dt

import pytest

from ks_sdk.records import RecordError, utc

EPOCH_2013 = 1358451267  # 2013-01-17T19:34:27 UTC
NO_ZONE = ("carries no time zone, so the instant it names is unknown; pass the source's own epoch "
           "time, or say assume_utc=True if it documents bare times as UTC")
PLUS2 = dt.timezone(dt.timedelta(hours=2))


@pytest.mark.parametrize("value, assume_utc, expected", [
    (EPOCH_2013, False, "2013-01-17T19:34:27+00:00"),
    (EPOCH_2013 + 0.75, False, "2013-01-17T19:34:27+00:00"),
    (0, False, "1970-01-01T00:00:00+00:00"),
    (0.0, True, "1970-01-01T00:00:00+00:00"),
    (-1.5, False, "1969-12-31T23:59:58+00:00"),
    (1.9999996, False, "1970-01-01T00:00:02+00:00"),
    (1.9999994, False, "1970-01-01T00:00:01+00:00"),
    (-62135596800, False, "0001-01-01T00:00:00+00:00"),
    (253402300799, False, "9999-12-31T23:59:59+00:00"),
    ("20240115", False, "2024-01-15T00:00:00+00:00"),
    ("  20240115 ", True, "2024-01-15T00:00:00+00:00"),
    ("2024-01-15", True, "2024-01-15T00:00:00+00:00"),
    (dt.date(2024, 1, 15), False, "2024-01-15T00:00:00+00:00"),
    ("2013-01-17 19:34:27", True, "2013-01-17T19:34:27+00:00"),
    ("2013-01-17T19:34:27Z", False, "2013-01-17T19:34:27+00:00"),
    ("2013-01-17T19:34:27.999+02:00", False, "2013-01-17T17:34:27+00:00"),
    ("2013-01-17T19:34:27,1234567", True, "2013-01-17T19:34:27+00:00"),
    ("2024-01-15T10:00+0530", False, "2024-01-15T04:30:00+00:00"),
    ("2024-01-15T10:00-05", False, "2024-01-15T15:00:00+00:00"),
    ("2024-01-15T10:00:00+00:00:30", False, "2024-01-15T09:59:30+00:00"),
    ("2024-01-15T10:00:00+000030.5", False, "2024-01-15T09:59:29+00:00"),
    ("20240115T101500Z", False, "2024-01-15T10:15:00+00:00"),
    ("2024-01-15X1015Z", False, "2024-01-15T10:15:00+00:00"),
    ("2024-01-15\u00e410Z", False, "2024-01-15T10:00:00+00:00"),
    ("2024-W03-1T00:00Z", False, "2024-01-15T00:00:00+00:00"),
    ("2024-W03", True, "2024-01-15T00:00:00+00:00"),
    ("2024W037", True, "2024-01-21T00:00:00+00:00"),
    ("2020-W53-5", True, "2021-01-01T00:00:00+00:00"),
    ("2013-01-17T19:34:27+00:00", False, "2013-01-17T19:34:27+00:00"),
    ("0001-01-01T01:00+01:00", False, "0001-01-01T00:00:00+00:00"),
    (dt.datetime(2013, 1, 17, 21, 34, 27, 999999, tzinfo=PLUS2), False, "2013-01-17T19:34:27+00:00"),
    (dt.datetime(2013, 1, 17, 21, 34, 27, tzinfo=PLUS2), True, "2013-01-17T19:34:27+00:00"),
    (dt.datetime(2013, 1, 17, 19, 34, 27), True, "2013-01-17T19:34:27+00:00"),
    (dt.datetime(2013, 1, 17, 19, 34, 27, tzinfo=dt.timezone.utc), False, "2013-01-17T19:34:27+00:00"),
])
def test_accepted(value, assume_utc, expected):
    assert utc(value, assume_utc=assume_utc) == expected
    assert utc(expected) == expected


@pytest.mark.parametrize("value, assume_utc, message", [
    (True, False, "published_at needs a date, not a boolean"),
    (False, True, "published_at needs a date, not a boolean"),
    ("2024-01-15", False, f"published_at '2024-01-15' {NO_ZONE}"),
    ("2013-01-17 19:34:27", False, f"published_at '2013-01-17 19:34:27' {NO_ZONE}"),
    (dt.datetime(2013, 1, 17, 19, 34, 27), False, f"published_at datetime.datetime(2013, 1, 17, 19, 34, 27) {NO_ZONE}"),
    ("20240230", True, "published_at '20240230' looks like YYYYMMDD but is not a date"),
    ("00000101", False, "published_at '00000101' looks like YYYYMMDD but is not a date"),
    ("", False, "published_at '' is not a date this can read"),
    ("   ", True, "published_at '   ' is not a date this can read"),
    ("2024-01-15T24:00Z", False, "published_at '2024-01-15T24:00Z' is not a date this can read"),
    ("2024011", True, "published_at '2024011' is not a date this can read"),
    ("2024", True, "published_at '2024' is not a date this can read"),
    ("2024-01", True, "published_at '2024-01' is not a date this can read"),
    ("2024-015", True, "published_at '2024-015' is not a date this can read"),
    ("+2024-01-15", True, "published_at '+2024-01-15' is not a date this can read"),
    ("2024-0115", True, "published_at '2024-0115' is not a date this can read"),
    ("2024-01-15T10:00Zjunk", True, "published_at '2024-01-15T10:00Zjunk' is not a date this can read"),
    ("2024-01-15T10:60Z", True, "published_at '2024-01-15T10:60Z' is not a date this can read"),
    ("2024-01-15T10:00+24:00", True, "published_at '2024-01-15T10:00+24:00' is not a date this can read"),
    ("2024-01-15T10:00+1", True, "published_at '2024-01-15T10:00+1' is not a date this can read"),
    ("2024-W54-1", True, "published_at '2024-W54-1' is not a date this can read"),
    ("2021-W53", True, "published_at '2021-W53' is not a date this can read"),
    ("2024-W03-8", True, "published_at '2024-W03-8' is not a date this can read"),
    ("2024-02-30T00:00Z", True, "published_at '2024-02-30T00:00Z' is not a date this can read"),
    ("2024-01-15T", True, "published_at '2024-01-15T' is not a date this can read"),
    # Beyond what the conversion can name: refused as records are, not with another error type.
    (float("inf"), False, "published_at inf is not a finite number of seconds"),
    (float("nan"), True, "published_at nan is not a finite number of seconds"),
    (253402300800, False, "published_at 253402300800 lies outside the years 1 to 9999"),
    (-62135596801.0, False, "published_at -62135596801.0 lies outside the years 1 to 9999"),
    ("0001-01-01T00:00+01:00", False, "published_at '0001-01-01T00:00+01:00' lies outside the years 1 to 9999"),
    ("9999-12-31T23:59-01:00", False, "published_at '9999-12-31T23:59-01:00' lies outside the years 1 to 9999"),
    (None, False, "published_at needs a date, a date-time, a number or a text, not NoneType"),
    (b"20240115", False, "published_at needs a date, a date-time, a number or a text, not bytes"),
])
def test_refused(value, assume_utc, message):
    with pytest.raises(RecordError) as caught:
        utc(value, assume_utc=assume_utc)
    assert str(caught.value) == message


@pytest.mark.parametrize("text", ["20240230", "not a date"])
def test_text_refusals_carry_the_parse_failure(text):
    with pytest.raises(RecordError) as caught:
        utc(text)
    assert isinstance(caught.value.__cause__, ValueError)


def test_assume_utc_is_named_only():
    with pytest.raises(TypeError):
        utc("2024-01-15", True)
