import collections.abc

import pytest

from ks_sdk.headers import Abort, Download, Headers, HeadersView


def make_view(**changes):
    fields = dict(key="k", url="http://h/f", relative_path="f.bin", status=200,
                  headers={"Content-Type": "video/mp4", "ETag": '"v1"'})
    fields.update(changes)
    return HeadersView(**fields)


def test_the_view_holds_what_it_was_built_with():
    view = make_view(content_length=10, known={"title": "t"})
    assert (view.key, view.url, view.relative_path, view.status) == ("k", "http://h/f", "f.bin", 200)
    assert view.content_length == 10
    assert view.content_type is None
    assert view.known == {"title": "t"}
    assert make_view().known == {}
    with pytest.raises(AttributeError):
        view.status = 404
    with pytest.raises(TypeError):
        HeadersView("k", "u", "p", 200, {})


@pytest.mark.parametrize("name", ["content-type", "Content-Type", "CONTENT-TYPE"])
def test_headers_ignore_letter_case(name):
    headers = make_view().headers
    assert headers[name] == "video/mp4"
    assert name in headers
    assert headers.get(name) == "video/mp4"


def test_headers_are_a_read_only_mapping():
    headers = Headers([("A", "1"), ("b", "2")])
    assert isinstance(headers, collections.abc.Mapping)
    assert list(headers) == ["a", "b"]
    assert dict(headers.items()) == {"a": "1", "b": "2"}
    assert headers == {"a": "1", "b": "2"}
    assert len(headers) == 2
    assert headers.get("missing") is None and headers.get("missing", "x") == "x"
    assert 5 not in headers
    with pytest.raises(KeyError):
        headers["missing"]
    with pytest.raises(TypeError):
        Headers({"a": 1})


def test_verdicts():
    assert Download() == Download(None) and Download().relative_path is None
    assert Download("a/b.bin").relative_path == "a/b.bin"
    assert Download(relative_path="x") != Download()
    assert Abort(reason_key="filter.size").reason_key == "filter.size"
    assert Abort() != Download()
    assert repr(Abort("r")) == "Abort(reason_key='r')"
    assert len({Download(), Download(), Abort()}) == 2
