import json
import os
import shutil

import ks_sdk
import pytest

from conftest import FIXTURES


def test_sdk_imports_outside_the_executable():
    assert ks_sdk.__version__ == "6.1.0"
    assert ks_sdk.PROTOCOL_VERSION == 1


@pytest.fixture
def worker_dir(tmp_path):
    for name in ("report.py", "sibling.py"):
        shutil.copy(FIXTURES / "workers" / name, tmp_path / name)
    return tmp_path


def test_script_runs_as_main_with_its_folder_first(run_core, worker_dir):
    result = run_core("--run-worker", "./report.py", "a", "--mcp", cwd=worker_dir)
    assert result.returncode == 0, result.stderr
    seen = json.loads(result.stdout)
    script = str(worker_dir / "report.py")
    assert seen["argv"] == [script, "a", "--mcp"]
    assert seen["path0"] == str(worker_dir)
    assert seen["name"] == "__main__"
    assert seen["file"] == script
    assert (seen["version"], seen["protocol"]) == ("6.1.0", 1)
    assert seen["sibling"] == "found by bare name"


def test_the_standard_librarys_extension_modules_load(run_core, tmp_path):
    # Each lives in its own shared object and finds the interpreter's C API in
    # the executable; one the executable did not offer would fail to import.
    script = tmp_path / "modules.py"
    script.write_text(
        "import ctypes, decimal, hashlib, json, sqlite3, ssl, _json, _asyncio, _ctypes\n"
        "print(decimal.Decimal('1.1') * 3, hashlib.sha256(b'x').hexdigest()[:8],\n"
        "      json.dumps({'a': [1]}), sqlite3.connect(':memory:').execute('select 2').fetchone()[0],\n"
        "      ctypes.CDLL(None).getpid() > 0, ssl.create_default_context().verify_mode == ssl.CERT_REQUIRED)\n")
    result = run_core("--run-worker", str(script))
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["3.3", "2d711642", '{"a":', "[1]}", "2", "True", "True"]


@pytest.mark.parametrize("arg, status", [("7", 7), ("0", 0), ("raise", 1)])
def test_exit_status_is_the_scripts(run_core, worker_dir, arg, status):
    result = run_core("--run-worker", str(worker_dir / "report.py"), arg)
    assert result.returncode == status
    if arg == "raise":
        assert "RuntimeError: boom from the worker" in result.stderr
        assert "Traceback" in result.stderr


def test_usage_errors(run_core, tmp_path):
    alone = run_core("--run-worker")
    assert (alone.returncode, alone.stderr) == (2, "--run-worker needs the path of a worker script\n")
    missing = run_core("--run-worker", "missing.py", cwd=tmp_path)
    assert missing.returncode == 2
    assert missing.stderr == f"--run-worker: no such worker script: {tmp_path / 'missing.py'}\n"
    folder = run_core("--run-worker", str(tmp_path))
    assert folder.returncode == 2 and "no such worker script" in folder.stderr
    # Named as resolved: through the link, and without the climb.
    (tmp_path / "real" / "deeper").mkdir(parents=True)
    (tmp_path / "via").symlink_to(tmp_path / "real" / "deeper")
    linked = run_core("--run-worker", "via/../missing.py", cwd=tmp_path)
    assert linked.returncode == 2
    assert linked.stderr == f"--run-worker: no such worker script: {os.path.realpath(tmp_path / 'real')}/missing.py\n"


@pytest.mark.parametrize("args", [
    [],
    ["--install-dir", "X", "--run-worker", "w.py"],
    ["--install-dir", "X", "--port", "8080x"],
    ["--mcp"],
])
def test_parser_refusals_exit_2(run_core, tmp_path, args):
    result = run_core(*args, cwd=tmp_path)
    assert result.returncode == 2
    assert result.stdout == ""
    assert not (tmp_path / "X").exists()


def test_help_goes_to_stdout(run_core):
    result = run_core("--help")
    assert result.returncode == 0
    assert "Kestrin core" in result.stdout and "--exit-with-parent" in result.stdout


def test_the_shim_is_taken_wherever_its_word_stands(run_core, tmp_path):
    # It ends with its input, having written nothing.
    shim = run_core("--install-dir", str(tmp_path), "--mcp", input="")
    assert shim.returncode == 0 and shim.stdout == ""


def run_script(run_core, folder, text):
    """`text` run as a worker script through the real binary, which must end well."""
    script = folder / "script.py"
    script.write_text(text)
    result = run_core("--run-worker", str(script))
    assert result.returncode == 0, result.stderr
    return result


def test_an_sdk_warning_is_printed_before_logging_is_imported_and_logged_after(run_core, tmp_path):
    result = run_script(run_core, tmp_path,
        "import sys\n"
        "from ks_sdk import clock\n"
        "clock.parse_scale('fast')\n"
        "print('logging' in sys.modules)\n"
        "import logging\n"
        "class Caught(logging.Handler):\n"
        "    def emit(self, record):\n"
        "        print('caught', record.name, record.getMessage())\n"
        "logging.getLogger('ks_sdk.clock').addHandler(Caught())\n"
        "clock.parse_scale('slow')\n")
    assert result.stdout.splitlines() == [
        "False", "caught ks_sdk.clock KS_TEST_CLOCK_SCALE='slow' is not a number; running at real speed"]
    assert "KS_TEST_CLOCK_SCALE='fast' is not a number; running at real speed\n" in result.stderr
    assert "slow" not in result.stderr


def test_a_worker_starts_without_what_its_plugin_never_touches(run_core, tmp_path):
    # What every worker start would otherwise pay for: standard modules the
    # SDK needs only now and then, and native parts bound when first asked for.
    dear = ["collections", "datetime", "enum", "importlib", "json", "logging", "pathlib", "typing", "ks_sdk.board",
            "ks_sdk.channel", "ks_sdk.transfer.attempt",
            "_ks_sdk.ask_about", "_ks_sdk.browser", "_ks_sdk.manifest", "_ks_sdk.probe", "_ks_sdk.searches",
            "_ks_sdk.tools"]
    result = run_script(run_core, tmp_path,
        "import sys\n"
        f"dear = {dear!r}\n"
        "from ks_sdk.plugin import Plugin, serve\n"
        "from ks_sdk.transfer.pump import Pump, Wanted\n"
        "from ks_sdk import Item\n"
        "print(' '.join(m for m in dear if m in sys.modules))\n"
        "from ks_sdk import ItemResult, Result, Verdict, load_manifest\n"
        "assert Result('completed') is Result.COMPLETED and ItemResult.FAILED == 'failed'\n"
        "import ks_sdk.tools, ks_sdk.ask_about, ks_sdk.searches, ks_sdk.browser\n"
        "print(' '.join(m for m in dear if m in sys.modules))\n"
        "import _ks_sdk\n"
        "try:\n"
        "    _ks_sdk.no_such_part\n"
        "except AttributeError as e:\n"
        "    print(e, hasattr(_ks_sdk, 'no_such_part'), hasattr(_ks_sdk, 'manifest'))\n")
    before, after, missing = result.stdout.split("\n")[:3]
    assert before == ""
    assert missing == "module '_ks_sdk' has no attribute 'no_such_part' False True"
    assert {"enum", "_ks_sdk.browser", "_ks_sdk.manifest", "_ks_sdk.probe", "_ks_sdk.tools", "_ks_sdk.ask_about",
            "_ks_sdk.searches"} <= set(after.split())
