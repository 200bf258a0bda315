"""The engine check child: a wheel made here is packed into engine.zip with
byte code of this interpreter and imported the way a worker would, or
refused with one JSON line; a wrong call ends with status 2."""

import importlib.util
import json
import os
import stat
import struct
import subprocess
import zipfile

import pytest

PACKAGE = "tiny-engine"
MODULE = "tinyengine"
OLD, NEW = "1.0.0", "1.2.0"
FOLDER = "0a1b2c3d"


def wheel_members(version=NEW, name="tiny_engine", metadata_version=None, requires=(), purelib="true",
                  init=None, top_level=(MODULE,)):
    """The members of a small pure wheel, by name."""
    info = f"{name}-{version}.dist-info"
    metadata = [f"Metadata-Version: 2.1", f"Name: {name.replace('_', '-')}",
                f"Version: {metadata_version or version}"]
    metadata += [f"Requires-Dist: {line}" for line in requires]
    members = {
        f"{MODULE}/__init__.py": init if init is not None else f"__version__ = {version!r}\n",
        f"{MODULE}/helpers.py": "def twice(x):\n    return 2 * x\n",
        f"{info}/METADATA": "\n".join(metadata) + "\n\nA tiny engine.\n",
        f"{info}/WHEEL": f"Wheel-Version: 1.0\nGenerator: hand\nRoot-Is-Purelib: {purelib}\nTag: py3-none-any\n",
        f"{info}/RECORD": "",
    }
    if top_level is not None:
        members[f"{info}/top_level.txt"] = "".join(f"{line}\n" for line in top_level)
    return members


def write_wheel(path, members, infos=None):
    """Writes members ({name: text}) and raw ZipInfo members into a ZIP."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, text in members.items():
            archive.writestr(name, text)
        for info, text in infos or ():
            archive.writestr(info, text)


@pytest.fixture
def place(tmp_path):
    """A plugin that ships the old engine and a helper library, and its
    engines folder with a request for the new version."""
    plugin = tmp_path / "plugins" / "tiny"
    libs = plugin / "libs"
    (libs / MODULE).mkdir(parents=True)
    (libs / MODULE / "__init__.py").write_text(f"__version__ = {OLD!r}\n")
    (libs / f"tiny_engine-{OLD}.dist-info").mkdir()
    (libs / f"tiny_engine-{OLD}.dist-info" / "METADATA").write_text(f"Name: tiny-engine\nVersion: {OLD}\n")
    (libs / "helperlib-2.0.dist-info").mkdir()
    (libs / "helperlib-2.0.dist-info" / "METADATA").write_text("Name: helperlib\nVersion: 2.0\n")
    engines = tmp_path / "engines"
    engines.mkdir()

    class Place:
        root = tmp_path
        wheel = engines / f".download-{FOLDER}.whl"
        out = engines / FOLDER
        request = engines / f".request-{FOLDER}.json"

        def __init__(self):
            self.plugin, self.engines = plugin, engines

        def write_request(self, **changes):
            request = {"wheel": str(self.wheel), "out": str(self.out), "plugin_dir": str(plugin),
                       "package": PACKAGE, "version": NEW, "extras": []}
            request.update(changes)
            self.request.write_text(json.dumps(request))
            return self.request

    return Place()


@pytest.fixture
def check(core_bin, place):
    def run(*args, timeout=60):
        env = {k: v for k, v in os.environ.items() if k != "KS_ENGINE_PATHS"}
        if not args:
            args = (str(place.write_request()),)
        return subprocess.run([core_bin, "--pack-engine", *args], cwd=place.engines, env=env,
                              capture_output=True, text=True, timeout=timeout)
    return run


def listing(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*"))


def test_a_pure_wheel_is_packed_with_this_interpreters_byte_code(check, place):
    members = wheel_members(requires=["helperlib>=2", "missinglib; extra == 'never'"])
    members[f"{MODULE}/broken.py"] = "def (:\n"
    members[f"tiny_engine-{NEW}.data/purelib/tinyextra.py"] = "EXTRA = 1\n"
    members[f"tiny_engine-{NEW}.data/scripts/tiny"] = "#!/bin/sh\n"
    members[f"{MODULE}/__pycache__/helpers.cpython-39.pyc"] = "stale"
    write_wheel(place.wheel, members)
    result = check()
    assert (result.returncode, result.stdout) == (0, ""), result.stderr
    assert "broken.py does not compile" in result.stderr
    assert sorted(os.listdir(place.out)) == ["engine.zip"]
    with zipfile.ZipFile(place.out / "engine.zip") as archive:
        names = set(archive.namelist())
        assert names == {f"{MODULE}/__init__.py", f"{MODULE}/__init__.pyc", f"{MODULE}/helpers.py",
                         f"{MODULE}/helpers.pyc", f"{MODULE}/broken.py", "tinyextra.py", "tinyextra.pyc",
                         f"tiny_engine-{NEW}.dist-info/METADATA", f"tiny_engine-{NEW}.dist-info/WHEEL",
                         f"tiny_engine-{NEW}.dist-info/RECORD", f"tiny_engine-{NEW}.dist-info/top_level.txt"}
        assert all(info.compress_type == zipfile.ZIP_DEFLATED for info in archive.infolist())
        header = archive.read(f"{MODULE}/helpers.pyc")[:16]
    # This interpreter's magic, hash-based and unchecked: zipimport compares no times.
    assert header[:4] == importlib.util.MAGIC_NUMBER
    assert struct.unpack("<I", header[4:8])[0] == 0b01
    assert header[8:16] == importlib.util.source_hash(b"def twice(x):\n    return 2 * x\n")


def link_info(name):
    info = zipfile.ZipInfo(name)
    info.create_system = 3
    info.external_attr = (stat.S_IFLNK | 0o777) << 16
    return info


def understating(path, members):
    """A wheel whose headers say helpers.py inflates to 10 bytes."""
    members = dict(members)
    members[f"{MODULE}/helpers.py"] = "#" * 100_000 + "\n"
    write_wheel(path, members)
    data = bytearray(path.read_bytes())
    target = f"{MODULE}/helpers.py".encode()
    end = data.rfind(b"PK\x05\x06")
    at = struct.unpack_from("<I", data, end + 16)[0]
    while data[at:at + 4] == b"PK\x01\x02":
        size_name, size_extra, size_comment = struct.unpack_from("<HHH", data, at + 28)
        if data[at + 46:at + 46 + size_name] == target:
            struct.pack_into("<I", data, at + 24, 10)
            local = struct.unpack_from("<I", data, at + 42)[0]
            struct.pack_into("<I", data, local + 22, 10)
        at += 46 + size_name + size_extra + size_comment
    path.write_bytes(bytes(data))


def impossible(path, members, field):
    """A wheel whose central directory gives its first member an offset or a
    size that only a ZIP64 record could hold, and holds none."""
    write_wheel(path, members)
    data = bytearray(path.read_bytes())
    at = struct.unpack_from("<I", data, data.rfind(b"PK\x05\x06") + 16)[0]
    struct.pack_into("<I", data, at + {"offset": 42, "size": 24}[field], 0xFFFFFFFF)
    path.write_bytes(bytes(data))


REPLACED = ("import sys, types\n"
            "other = types.ModuleType(__name__)\n"
            "other.__file__ = '/elsewhere/tinyengine/__init__.py'\n"
            "sys.modules[__name__] = other\n")

REFUSALS = {
    "not a zip": ("wheel", lambda p: p.write_bytes(b"PK but not really a ZIP archive")),
    "another name": ("wheel", lambda p: write_wheel(p, wheel_members(name="other_engine"))),
    "another version in its name": ("wheel", lambda p: write_wheel(p, wheel_members(version="1.3.0"))),
    "two dist-info": ("wheel", lambda p: write_wheel(
        p, {**wheel_members(), "helperlib-2.0.dist-info/METADATA": "Name: helperlib\nVersion: 2.0\n"})),
    "not purelib": ("wheel", lambda p: write_wheel(p, wheel_members(purelib="false"))),
    "a member that climbs": ("wheel", lambda p: write_wheel(p, {**wheel_members(), "../escape.py": "x = 1\n"})),
    "an absolute member": ("wheel", lambda p: write_wheel(p, {**wheel_members(), "/tmp/escape.py": "x = 1\n"})),
    "a link member": ("wheel", lambda p: write_wheel(p, wheel_members(), [(link_info(f"{MODULE}/link"), "/etc")])),
    "a repeated member": ("wheel", lambda p: write_wheel(
        p, wheel_members(), [(zipfile.ZipInfo(f"{MODULE}/helpers.py"), "again = 1\n")])),
    "an understating header": ("wheel", lambda p: understating(p, wheel_members())),
    "a native module": ("wheel", lambda p: write_wheel(
        p, {**wheel_members(), f"{MODULE}/_speed.cpython-311-x86_64-linux-gnu.so": "\x7fELF"})),
    "METADATA of another version": ("version", lambda p: write_wheel(p, wheel_members(metadata_version="1.2.1"))),
    "an unmet requirement": ("deps", lambda p: write_wheel(p, wheel_members(requires=["helperlib>=3"]))),
    "a missing requirement": ("deps", lambda p: write_wheel(p, wheel_members(requires=["absentlib"]))),
    "a requirement of an asked extra": ("deps", lambda p: write_wheel(
        p, wheel_members(requires=["helperlib>=2", "absentlib>=1; extra == 'fast'"]))),
    "an offset past the end": ("wheel", lambda p: impossible(p, wheel_members(), "offset")),
    "a size past the end": ("wheel", lambda p: impossible(p, wheel_members(), "size")),
    "an import that raises": ("import", lambda p: write_wheel(p, wheel_members(init="raise RuntimeError('no')\n"))),
    # Hatchling, flit and poetry write no top_level.txt: the names are read
    # off the archive.
    "an import that raises, no top_level.txt": ("import", lambda p: write_wheel(
        p, wheel_members(init="raise RuntimeError('no')\n", top_level=None))),
    "a module that raises, no top_level.txt": ("import", lambda p: write_wheel(
        p, {**wheel_members(top_level=None), "zzlast.py": "raise ImportError('zzlast needs more')\n"})),
    # One that names nothing is read past the same way.
    "an import that raises, an empty top_level.txt": ("import", lambda p: write_wheel(
        p, wheel_members(init="raise RuntimeError('no')\n", top_level=()))),
    "an import that raises, a blank top_level.txt": ("import", lambda p: write_wheel(
        p, wheel_members(init="raise RuntimeError('no')\n", top_level=(" ", "\t")))),
    "another copy imported": ("version", lambda p: write_wheel(p, wheel_members(init=REPLACED))),
}


@pytest.mark.parametrize("case", sorted(REFUSALS))
def test_refusals(check, place, case):
    kind, make = REFUSALS[case]
    make(place.wheel)
    request = place.write_request(extras=["fast"])
    before = listing(place.root)
    result = check(str(request))
    assert result.returncode == 3, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == 1 and result.stdout.endswith("\n"), result.stdout
    verdict = json.loads(lines[0])
    assert list(verdict) == ["kind", "reason"] and verdict["kind"] == kind, verdict
    assert lines[0].isascii() and ", " in lines[0] and verdict["reason"]
    # Nothing left behind, `out` included, so the same request can be made
    # again; and never the escaping members.
    assert listing(place.root) == before
    assert not os.path.exists("/tmp/escape.py")
    assert check(str(request)).returncode == 3


MISBEHAVIOURS = {
    "print": "print('engine says hello')\n",
    "os.write": "import os\nos.write(1, b'engine writes raw\\n')\n",
    "a child process": "import subprocess\nsubprocess.run(['/bin/sh', '-c', 'echo engine child'])\n",
    "a thread that never ends": ("import threading, time\n"
                                 "def spin():\n"
                                 "    while True:\n"
                                 "        print('tick', flush=True)\n"
                                 "        time.sleep(0.01)\n"
                                 "threading.Thread(target=spin).start()\n"),
    "an exit hook that prints": "import atexit\natexit.register(lambda: print('engine at exit'))\n",
    "an exit with status 0 at import": "import os\nos._exit(0)\n",
}


def test_an_engine_without_top_level_that_ends_the_check_is_never_packed(check, place):
    write_wheel(place.wheel, wheel_members(init="import os\nos._exit(3)\n", top_level=None))
    result = check(timeout=30)
    assert (result.returncode, result.stdout) == (3, "")
    assert not (place.out / "engine.zip").exists()


@pytest.mark.parametrize("refused", [False, True], ids=["taken", "refused"])
@pytest.mark.parametrize("case", sorted(MISBEHAVIOURS))
def test_misbehaving_engines_never_reach_stdout(check, place, case, refused):
    init = MISBEHAVIOURS[case] + f"__version__ = {NEW!r}\n"
    members = wheel_members(init=init, top_level=(MODULE, "zzlast") if refused else (MODULE,))
    if refused:
        members["zzlast.py"] = "raise ImportError('zzlast needs what is not there')\n"
    write_wheel(place.wheel, members)
    result = check(timeout=30)
    if case.startswith("an exit with status 0"):
        # The child's status says nothing then: no archive under its final
        # name, so the core cannot take the copy as checked.
        assert result.stdout == ""
        assert not (place.out / "engine.zip").exists()
    elif refused:
        assert result.returncode == 3, result.stderr
        assert result.stdout.count("\n") == 1
        assert json.loads(result.stdout)["kind"] == "import"
        assert "zzlast" in json.loads(result.stdout)["reason"]
    else:
        assert (result.returncode, result.stdout) == (0, ""), result.stderr
        assert (place.out / "engine.zip").is_file()
    assert "at exit" not in result.stderr


@pytest.mark.parametrize("args, request_text, says", [
    ((), None, "--pack-engine needs the path of one request file"),
    (("a.json", "b.json"), None, "--pack-engine needs the path of one request file"),
    (("{request}", "--mcp"), None, "--pack-engine needs the path of one request file"),
    (("{request}",), None, "--pack-engine: {request}: no such file"),
    (("{request}",), "{not json", "--pack-engine: {request}: not JSON ("),
    (("{request}",), "[1, 2]", "--pack-engine: {request}: not a JSON object"),
    (("{request}",), {"wheel": "w.whl", "out": "o", "plugin_dir": "p", "package": "x", "version": "1"},
     "--pack-engine: {request}: no \"extras\""),
    (("{request}",), {"wheel": "w.whl", "out": "o", "plugin_dir": "p", "package": "x", "version": "1",
                      "extras": ["fast", 1]},
     "--pack-engine: {request}: \"extras\" is not a list of texts"),
    (("{request}",), {"wheel": "w.whl", "out": 7, "plugin_dir": "p", "package": "x", "version": "1",
                      "extras": []},
     "--pack-engine: {request}: \"out\" is not a text"),
], ids=["none", "two", "then --mcp", "missing", "not json", "not an object", "a key missing",
        "extras of a number", "out a number"])
def test_called_wrongly(core_bin, tmp_path, args, request_text, says):
    request = tmp_path / "request.json"
    if isinstance(request_text, dict):
        request.write_text(json.dumps(request_text))
    elif request_text is not None:
        request.write_text(request_text)
    before = listing(tmp_path)
    args = [arg.format(request=request) for arg in args]
    result = subprocess.run([core_bin, "--pack-engine", *args], cwd=tmp_path, capture_output=True, text=True,
                            timeout=60)
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr.startswith(says.format(request=request)) and result.stderr.endswith("\n")
    assert result.stderr.count("\n") == 1
    assert listing(tmp_path) == before


def test_an_existing_out_is_a_wrong_call(check, place):
    write_wheel(place.wheel, wheel_members())
    place.out.mkdir()
    (place.out / "kept").write_text("left as it was")
    result = check()
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr == f"--pack-engine: {place.out} already exists\n"
    assert os.listdir(place.out) == ["kept"]
