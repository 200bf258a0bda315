"""`scripts/library-order` on the libraries the real executable loads: the
order it gives never lets a library that defines a symbol pass one that
defined it first (glibc's libm and libc both define frexp, ldexp...), and
the executable names what it gives first."""
import importlib.machinery
import importlib.util
import pathlib
import re
import subprocess

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "library-order"
# The libraries the build hands the script, in its order.
ROOTS = ("libcurl.so.4", "libcrypto.so.3", "libstdc++.so.6", "libm.so.6", "libc.so.6")


def load_script():
    loader = importlib.machinery.SourceFileLoader("library_order", str(SCRIPT))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("library_order", loader))
    loader.exec_module(module)
    return module


def loaded_by(binary):
    out = subprocess.run(["ldd", binary], check=True, capture_output=True, text=True).stdout
    return dict(re.findall(r"^\s*(\S+) => (/\S+)", out, re.MULTILINE))


def named(binary):
    out = subprocess.run(["readelf", "-W", "-d", binary], check=True, capture_output=True, text=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def soname(path):
    out = subprocess.run(["readelf", "-W", "-d", path], check=True, capture_output=True, text=True).stdout
    return re.search(r"\(SONAME\)\s+Library soname: \[([^\]]+)\]", out).group(1)


def test_no_symbol_changes_library_and_the_executable_names_the_order_first(core_bin):
    script = load_script()
    libraries = loaded_by(core_bin)
    scope = script.scope([libraries[name] for name in ROOTS])
    order = script.ranked(scope)
    assert order, "nothing to name first"

    searched = order + [lib for lib in scope if lib not in order]
    defined = {lib: script.defined_symbols(lib) for lib in scope}
    for at, first in enumerate(scope):
        for later in scope[at + 1:]:
            shared = defined[first] & defined[later]
            if shared:
                assert searched.index(first) < searched.index(later), (first, later, sorted(shared)[:5])

    first = named(core_bin)
    if first[0].startswith(("libasan", "libtsan")):
        pytest.skip("a sanitizer build names its runtime first")
    assert first[:len(order)] == [soname(lib) for lib in order]
