"""The plugin base class and the worker's serve loop.

A worker script makes one instance of its `Plugin` subclass and ends with
``raise SystemExit(serve(MyPlugin()))``. The loop serves the core's commands one
at a time on the main thread; the control reader (`ks-reader`) and the board
ticker (`ks-board`) are native threads that never wait for the interpreter.
"""

import os
import sys

from _ks_sdk import plugin as _native
# The native constant, not ks_sdk.channel's copy: a module fewer at every start.
from _ks_sdk.channel import DEFAULT_PROGRESS_INTERVAL

from ks_sdk.context import DEFAULT_RPC_TIMEOUT, ProbeContext, RunContext, Stopped

CONTROL_ACTIONS = _native.CONTROL_ACTIONS
CRASH_KEY = _native.CRASH_KEY
TOOL_ANSWER_CEILING = _native.TOOL_ANSWER_CEILING

_ReaderState = _native._ReaderState
_BoardTicker = _native._BoardTicker
_CommandQueue = _native._CommandQueue


# json, logging, pathlib and traceback are imported where first needed: a
# worker's start, which every probe and run waits for, pays for none of them.
def _log():
    import logging
    return logging.getLogger("ks_sdk.plugin")


def _path(value):
    import pathlib
    return pathlib.Path(value)


def _dumps(value, **options):
    import json
    return json.dumps(value, **options)


__all__ = ["CONTROL_ACTIONS", "CRASH_KEY", "TOOL_ANSWER_CEILING", "Plugin", "serve"]

_STOP_MESSAGE = "The person stopped the agent in Kestrin."
_TOO_LARGE_HINT = "Ask for less: a narrower selector, a lower limit, no screenshot."


class Plugin:
    """What a plugin author derives from; only `discover` must be written."""

    def discover(self, ctx):
        raise NotImplementedError("a plugin must implement discover()")

    def probe(self, ctx, urls):
        from ks_sdk.probe import Probe, Verdict
        return [Probe(url, Verdict.MINE) for url in urls]

    def searches(self, ctx):
        from ks_sdk.searches import Searches
        return Searches()

    def ask_about(self, ctx, url, answers=None, *, wizard=False):
        from ks_sdk.ask_about import AskAbout
        return AskAbout(url)

    def tools(self, ctx):
        from ks_sdk.tools import Tools
        return Tools()

    def call_tool(self, ctx, name, arguments):
        from ks_sdk.tools import ToolError
        raise ToolError("UNKNOWN_TOOL", "this plugin has no tool named " + repr(name), "See tools/list.")


# ---- the loop -------------------------------------------------------------------


def serve(plugin, *, connection=None):
    """Serves the core's commands until it is done with this worker.

    Without a connection it opens the pipe ends the core named in the
    environment and, once done, ends the process with the exit code; with one
    it returns the code and leaves the connection open.
    """
    owns_process = connection is None
    worker = _native._Worker.from_env() if connection is None else _native._Worker(connection)
    try:
        code = _serve(plugin, worker.commands, worker, worker.state)
    finally:
        delivered = worker.close()
        if owns_process and delivered:
            # The core may tidy up while this process is torn down.
            worker.end_output()
        _flush_streams()
    if not delivered:
        # What the plugin said did not all reach the core: a failure, never silence.
        code = 1
    if owns_process:
        os._exit(code)
    return code


def _flush_streams():
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (OSError, ValueError, AttributeError):
            pass


def _serve(plugin, commands, channel, state):
    handlers = {"probe": _probe, "ask_about": _ask_about, "searches": _searches, "tools": _tools}
    while True:
        command = commands.take()
        if command is None:
            return 0
        action = command.get("action")
        if not isinstance(action, str):
            _log().warning("ignoring unknown control action %r", action)
            continue
        if action == "start":
            _run(plugin, command, channel, state)
            return 0
        if action in handlers:
            context = ProbeContext(channel.buffer, rpc_timeout=DEFAULT_RPC_TIMEOUT,
                                   home_dir=_home_of(command), catalog_dir=_catalog_of(command))
            state.set(context)
            try:
                handlers[action](plugin, command, channel, context)
            finally:
                state.set(None)
            continue
        if action == "tool_call":
            if _tool_call(plugin, command, channel, state):
                return 0
            continue
        if action == "stop":
            return 0
        _log().warning("ignoring unknown control action %r", action)


def _report():
    import traceback
    traceback.print_exc(file=sys.stderr)
    _flush_streams()


def _text(value):
    return value if isinstance(value, str) else str(value)


def _listed(value, *, strict=False):
    """A list as it came; one text as a list of one; an object's keys.

    Anything else is no list: nothing, or with `strict` a TypeError.
    """
    if isinstance(value, list):
        return value
    if isinstance(value, str):
        return [value]
    if isinstance(value, dict):
        return list(value)
    if strict:
        raise TypeError("expected a list of addresses, got " + type(value).__name__)
    return []


def _home_of(command):
    value = command.get("home_dir")
    return _path(value) if isinstance(value, str) and value else None


def _catalog_of(command):
    value = command.get("catalog_dir")
    return _path(value) if isinstance(value, str) and value else None


def _core_folders_of(command):
    """The core's own folders, where nothing of the run goes though the destination holds them."""
    return tuple(_path(value) for value in _listed(command.get("core_folders")) if isinstance(value, str) and value)


def _rpc(request_id, method, params):
    return {"class": "rpc", "to": "core", "request_id": request_id, "method": method,
            "params": params if params else {}}


def _answer(channel, request_id, method, params):
    channel.buffer.add_durable(_rpc(request_id, method, params))
    channel.buffer.flush_records()


# ---- the run --------------------------------------------------------------------


def _private_folders(folder):
    """Makes the folder and the missing ones above it owner-only: a plugin's
    state may hold sessions and cookies (makedirs gives only the last its mode)."""
    missing = []
    while not folder.exists() and folder != folder.parent:
        missing.append(folder)
        folder = folder.parent
    if not missing and not folder.is_dir():
        # Something else stands where the folder goes: the start fails with
        # the operating system's own refusal, before any plugin code runs.
        folder.mkdir(mode=0o700)
    for each in reversed(missing):
        each.mkdir(mode=0o700, exist_ok=True)


def _context_from(command, buffer):
    project_dir = _path(_text(command["project_dir"]))
    state_dir = (_path(_text(command["state_dir"])) if "state_dir" in command
                 else project_dir / "plugins")
    _private_folders(state_dir)
    settings = command.get("settings")
    sections = command.get("section_settings")
    transfer = command.get("transfer")
    hosts = command.get("hosts")
    return RunContext(
        buffer=buffer,
        run_id=_text(command.get("run_id", "")),
        project_dir=project_dir,
        state_dir=state_dir,
        destination_root=_path(_text(command["destination_root"])),
        sources=tuple(_text(source) for source in _listed(command.get("sources"))),
        settings=dict(settings) if isinstance(settings, dict) else {},
        section_settings=({str(key): dict(value) for key, value in sections.items() if isinstance(value, dict)}
                          if isinstance(sections, dict) else {}),
        transfer_settings=dict(transfer) if isinstance(transfer, dict) else {},
        host_rules=tuple(rule for rule in hosts if isinstance(rule, dict)) if isinstance(hosts, list) else (),
        resume=bool(command.get("resume", False)),
        locale=_text(command.get("locale", "en")),
        home_dir=_home_of(command),
        catalog_dir=_catalog_of(command),
        core_folders=_core_folders_of(command),
    )


def _run(plugin, command, channel, state):
    ctx = _context_from(command, channel.buffer)
    state.set(ctx)
    ticker = _BoardTicker(ctx, channel.buffer, DEFAULT_PROGRESS_INTERVAL)
    try:
        ticker.start()
        try:
            plugin.discover(ctx)
            refused = ctx._refused_outcome()
            if refused is not None:
                # The plugin's last word was refused, whatever road it took,
                # and swallowed: the run ends failed, in the refusal's words.
                name, detail = refused
                ctx.finish("failed", error_key=CRASH_KEY, error=name, detail=detail)
            elif not ctx.finished:
                ctx.finish("stopped" if ctx.stopping else "completed")
        except Stopped:
            if not ctx.finished:
                ctx.finish("stopped")
        except Exception as error:
            _report()
            name, detail = type(error).__name__, str(error)
            ctx.log(CRASH_KEY, {"error": name, "detail": detail})
            ctx.finish("failed", error_key=CRASH_KEY, error=name, detail=detail)
    finally:
        # What waits for the relay handler now never reaches it: counted in
        # the last progress frame, which the ticker's stop sends.
        ctx._end_relay()
        ticker.stop()
        state.set(None)
        ctx._flush_records()


# ---- one-shot questions ---------------------------------------------------------


def _answers(raw):
    if not isinstance(raw, dict):
        return {}
    return {str(key): dict(value) for key, value in raw.items() if isinstance(value, dict)}


def _probe(plugin, command, channel, context):
    request_id = _text(command.get("request_id"))
    urls = [_text(url) for url in (_listed(command["urls"], strict=True) if "urls" in command else [])]
    try:
        answered = plugin.probe(context, urls)
        if not isinstance(answered, (list, tuple)):
            raise TypeError("probe() returned " + type(answered).__name__ + ", not a list of Probe")
        verdicts = [probe.to_dict() for probe in answered]
        _dumps(verdicts, allow_nan=False)
    except Exception as error:
        _report()
        verdicts = [{"url": url, "verdict": "unreachable", "error_key": "probe.failed",
                     "params": {"detail": str(error)}} for url in urls]
    _answer(channel, request_id, "probe.result", {"verdicts": verdicts})


def _ask_about(plugin, command, channel, context):
    request_id = _text(command.get("request_id"))
    url = _text(command.get("url", ""))
    answer = {"url": url, "settings_schema": [], "i18n": {}}
    try:
        from ks_sdk.manifest import parse_sections
        offered = plugin.ask_about(context, url, _answers(command.get("answers")),
                                   wizard=bool(command.get("wizard", False)))
        wire = offered.to_dict()
        parse_sections(wire.get("settings_schema"), "ask_about(" + url + ")", basket="settings_schema")
        _dumps(wire, allow_nan=False)
        answer = wire
    except Exception:
        _report()
    _answer(channel, request_id, "ask_about.result", answer)


def _searches(plugin, command, channel, context):
    request_id = _text(command.get("request_id"))
    answer = {"searches": [], "i18n": {}}
    try:
        wire = plugin.searches(context).to_dict()
        _dumps(wire, allow_nan=False)
        answer = wire
    except Exception:
        _report()
    _answer(channel, request_id, "searches.result", answer)


# ---- tools ----------------------------------------------------------------------


def _wire_text(answer):
    return _dumps(answer, ensure_ascii=False, allow_nan=False, check_circular=True)


def _tools(plugin, command, channel, context):
    request_id = command.get("request_id")
    answer = {"tools": [], "instructions": ""}
    try:
        from ks_sdk.tools import parse_tools
        wire = plugin.tools(context).to_dict()
        parse_tools(wire, type(plugin).__name__ + ".tools()")
        size = len(_wire_text(wire).encode("utf-8"))
        if size > TOOL_ANSWER_CEILING:
            raise ValueError("the listing is " + str(size) + " bytes, more than one message carries")
        answer = wire
    except Exception:
        _report()
    _reply(channel, request_id, answer, method="tools.result")


def _tool_call(plugin, command, channel, state):
    request_id = command.get("request_id")
    home_dir = command.get("home_dir")
    if not isinstance(home_dir, str) or not home_dir:
        from ks_sdk.tools import INTERNAL_CODE
        _reply(channel, request_id, {"error": {"code": INTERNAL_CODE, "message": "the call came without home_dir"}})
        return False
    from ks_sdk.tools import ToolContext
    locale = command.get("locale")
    client = command.get("client")
    context = ToolContext(channel.buffer, home_dir=_path(home_dir), catalog_dir=_catalog_of(command),
                          locale=_text(locale) if locale else "en", client=_text(client) if client else "")
    state.set(context)
    try:
        answer = _call(plugin, context, _text(command.get("name", "")), command.get("arguments"))
    finally:
        state.set(None)
    _reply(channel, request_id, answer)
    return context.stopping


def _call(plugin, context, name, arguments):
    from ks_sdk.tools import INTERNAL_CODE, STOPPED_CODE, ToolError, ToolResult
    stop_answer = ToolError(STOPPED_CODE, _STOP_MESSAGE).to_answer()
    if context.stopping:
        return stop_answer
    try:
        result = plugin.call_tool(context, name, dict(arguments) if isinstance(arguments, dict) else {})
        if not isinstance(result, ToolResult):
            raise TypeError("call_tool(" + repr(name) + ") returned " + type(result).__name__ + ", not a ToolResult")
        answer = result.to_dict()
    except ToolError as refusal:
        answer = refusal.to_answer()
    except Stopped:
        answer = stop_answer
    except Exception as error:
        _report()
        answer = {"error": {"code": INTERNAL_CODE, "message": type(error).__name__ + ": " + str(error)}}
    return _fits_the_wire(answer)


def _fits_the_wire(answer):
    try:
        size = len(_wire_text(answer).encode("utf-8"))
    except Exception as error:
        _report()
        from ks_sdk.tools import INTERNAL_CODE
        return {"error": {"code": INTERNAL_CODE, "message": "the answer is not JSON: " + str(error)}}
    if size > TOOL_ANSWER_CEILING:
        refusal = {"error": {"code": "RESULT_TOO_LARGE",
                             "message": "the answer is " + str(size) + " bytes, more than the "
                                        + str(TOOL_ANSWER_CEILING) + " one message carries",
                             "hint": _TOO_LARGE_HINT}}
        if isinstance(answer, dict) and "activity" in answer:
            refusal["activity"] = answer["activity"]
        return refusal
    return answer


def _reply(channel, request_id, answer, *, method="tool_call.result"):
    channel.buffer.add_durable(_rpc(request_id, method, answer))
    channel.buffer.flush_records()
