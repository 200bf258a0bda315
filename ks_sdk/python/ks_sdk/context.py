"""What a plugin is handed: `ProbeContext` for a one-shot question, `RunContext` for a run.

The waiting, correlation and stop machinery is the native core these classes
derive from; the control reader reaches that core without the interpreter.
"""

from _ks_sdk import context as _native

DEFAULT_RPC_TIMEOUT = _native.DEFAULT_RPC_TIMEOUT
PLUGIN_OWNER = _native.PLUGIN_OWNER
ASK_PATIENCE = _native.ASK_PATIENCE
ASK_CEILING = _native.ASK_CEILING
ASK_REPEAT = _native.ASK_REPEAT

RpcError = _native.RpcError
Stopped = _native.Stopped
NoAnswer = _native.NoAnswer

__all__ = [
    "ASK_CEILING", "ASK_PATIENCE", "ASK_REPEAT", "DEFAULT_RPC_TIMEOUT", "NoAnswer", "PLUGIN_OWNER",
    "ProbeContext", "RpcError", "RunContext", "Stopped",
]


def _path_or_none(value):
    if value is None:
        return None
    # Imported when a path is first made: not every worker start needs pathlib.
    import pathlib
    return pathlib.Path(value)


def _wire_form(record):
    to_record = getattr(record, "to_record", None)
    if not callable(to_record):
        raise TypeError(
            "emit takes a record (Item, Group, Checkpoint, Resolution or Outcome), not "
            + type(record).__name__)
    return to_record()


class ProbeContext(_native._ProbeCore):
    """A plugin's line to the core outside a run: calls to the core and the stop flag."""

    def __init__(self, buffer, *, rpc_timeout=DEFAULT_RPC_TIMEOUT, home_dir=None, catalog_dir=None):
        super().__init__(buffer, float(rpc_timeout), home_dir, catalog_dir)
        self._buffer = buffer
        self._rpc_timeout = float(rpc_timeout)
        self.home_dir = _path_or_none(home_dir)
        self.catalog_dir = _path_or_none(catalog_dir)


class RunContext(_native._RunCore):
    """Everything one run of `discover` is handed, and its way to the core."""

    def __init__(self, *, buffer, run_id, project_dir, state_dir, destination_root, sources, settings,
                 section_settings=None, transfer_settings=None, host_rules=None, resume=False,
                 locale="en", home_dir=None, catalog_dir=None, core_folders=(), rpc_timeout=DEFAULT_RPC_TIMEOUT):
        super().__init__(buffer, str(run_id), float(rpc_timeout), home_dir, catalog_dir)
        self._buffer = buffer
        self._rpc_timeout = float(rpc_timeout)
        self.home_dir = _path_or_none(home_dir)
        self.catalog_dir = _path_or_none(catalog_dir)
        self.run_id = run_id
        self.project_dir = project_dir
        self.state_dir = state_dir
        self.destination_root = destination_root
        self.core_folders = tuple(core_folders or ())
        self.sources = sources
        self.settings = settings
        self.section_settings = {str(key): dict(value) for key, value in (section_settings or {}).items()}
        self.transfer_settings = transfer_settings if transfer_settings else {}
        self.host_rules = tuple(host_rules or ())
        self.resume = resume
        self.locale = locale
        # Imported here: a worker that never runs (a probe's) starts without it.
        from ks_sdk.board import Board
        self.board = Board()
        self._set_board_rows(self.board)
        self._on_relay = None

    # Records, journal and the run's last word.

    def emit(self, record):
        self._emit_wire(_wire_form(record))

    def emit_many(self, records):
        for record in records:
            self.emit(record)

    def checkpoint(self, *, resumable=True):
        from ks_sdk.records import Checkpoint
        self.emit(Checkpoint(resumable))
        self._flush_records()

    def finish(self, result="completed", *, error_key=None, **params):
        # The outcome is built (and checked) before the run counts as
        # finished, so a refused outcome never leaves a run without one; the
        # run being served remembers the refusal (as it does any outcome's),
        # so that the serve loop ends a run the plugin meant to end this way
        # as failed, never as completed.
        from ks_sdk.records import Outcome
        outcome = Outcome(result, error_key, params or None)
        self._mark_finished()
        self.emit(outcome)

    # Relay.

    def on_relay(self, handler):
        previous = self._on_relay
        self._on_relay = handler
        self._set_relay_handler(handler)
        return previous

    # Questions to the core about the run's project.

    def query_items(self, *, state=None, keys=None, paths=None, cursor=None, limit=None):
        params = {}
        if state is not None:
            params["state"] = state
        if keys is not None:
            params["keys"] = list(keys)
        if paths is not None:
            params["paths"] = list(paths)
        if cursor is not None:
            params["cursor"] = cursor
        if limit is not None:
            params["limit"] = limit
        return self.call("items.query", params)

    def query_skip(self, *, cursor=None, limit=None):
        params = {}
        if cursor is not None:
            params["cursor"] = cursor
        if limit is not None:
            params["limit"] = limit
        return self.call("items.skip", params)

    def cancel_items(self, keys):
        return self.call("items.cancel", {"keys": list(keys)})

    def delete_items(self, keys, *, reason_key, params=None):
        return self.call("items.delete", {"keys": list(keys), "reason_key": reason_key,
                                          "params": params if params else {}})

    def describe(self, description):
        return bool(self.call("project.describe", {"description": description}))
