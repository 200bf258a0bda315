"""The order in which a worker imports its engine: fresher copies the core
named first, then the plugin's own libs folder, then the archives in it."""

import os
import sys
from pathlib import Path
from typing import List

from _ks_sdk import ENGINE_PATHS_ENV

__all__ = ["ENGINE_PATHS_ENV", "engine_paths", "mount"]


def engine_paths() -> List[Path]:
    """The copies the core named for this process, in its order."""
    value = os.environ.get(ENGINE_PATHS_ENV, "")
    return [Path(part) for part in value.split(":") if part]


def mount(libs) -> None:
    """Puts the named copies, `libs` and its archives at the front of sys.path."""
    front = []
    for path in engine_paths():
        if path.is_file():
            front.append(str(path))
        else:
            sys.stderr.write(f"{ENGINE_PATHS_ENV} names {path}, which is not there; the shipped engine runs\n")
    folder = Path(libs)
    if folder.is_dir():
        front.append(str(folder))
        archives = sorted(str(entry) for entry in folder.iterdir() if entry.name.endswith(".zip"))
        front.extend(archives)
    taken = set(front)
    sys.path[:] = front + [entry for entry in sys.path if entry not in taken]
