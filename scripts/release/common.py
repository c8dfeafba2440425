"""What every entry point of the release program shares (docs/release.md,
"The program"): main(), its lines and its one "error:" line for a Refusal;
running a command, execute() and run(), by its file in the system folders
("Every program runs from the system folders"); hashing a file.
"""
from __future__ import annotations

import argparse
import hashlib
import logging
import shutil
import subprocess
import sys
from pathlib import Path
from typing import TYPE_CHECKING, Callable

from . import environment
from .errors import Refusal

if TYPE_CHECKING:
    from .config import Config

LOG = logging.getLogger(__name__)

def program(name: str) -> str:
    """The absolute path NAME runs by: its file in the system folders."""
    path = shutil.which(str(name), path=environment.SYSTEM_PATH)
    if path is None:
        raise Refusal(f"missing program {name}: it is in none of {environment.SYSTEM_PATH} (bash scripts/setup.sh)")
    return path


def execute(args: list, *, env: dict[str, str] | None = None, text: bool = True,
            **kwargs) -> subprocess.CompletedProcess:
    """Runs ARGS (ARGS[0] a program's name) by its path in the system folders, in
    ENV (default: the allow-listed environment, nothing of the caller's),
    capturing its output."""
    argv = [program(args[0]), *(str(a) for a in args[1:])]
    return subprocess.run(argv, capture_output=True, text=text, check=False,
                          env=environment.build(None, None) if env is None else env, **kwargs)


def run(args: list, what: str = "", **kwargs) -> str:
    """execute() of ARGS, returning its standard output; on failure, the
    last lines of its output go to standard error and a Refusal names WHAT."""
    done = execute(args, **kwargs)
    if done.returncode != 0:
        tail = (done.stdout + done.stderr).strip().splitlines()[-30:]
        LOG.warning("\n".join(tail))
        label = what or f"{Path(str(args[0])).name} {' '.join(str(a) for a in args[1:3])}"
        raise Refusal(f"{label} failed (exit status {done.returncode})")
    return done.stdout


def sha256_file(path: Path) -> str:
    with path.open("rb") as file:
        return hashlib.file_digest(file, "sha256").hexdigest()


def file_facts(path: Path) -> dict:
    return {"size": path.stat().st_size, "sha256": sha256_file(path)}


class _Lines(logging.Formatter):
    """Progress "==> TEXT", refusals "error: TEXT", a failed command's own
    output as it is."""
    PREFIX = {logging.INFO: "==> ", logging.ERROR: "error: "}

    def format(self, record: logging.LogRecord) -> str:
        return self.PREFIX.get(record.levelno, "") + record.getMessage()


class Parser(argparse.ArgumentParser):
    """The arguments of an entry, parsed in its body: a usage error is a
    refusal too, one "error:" line."""

    def error(self, message: str):  # type: ignore[override]
        usage = " ".join(self.format_usage().split()).removeprefix("usage: ")
        raise Refusal(f"{message} (usage: {usage})")


def main(body: Callable[[Config], int | None]) -> int:
    """The start of every entry point: sets up the lines, reads the
    caller's settings once (config.of_process) and runs BODY with them. A
    Refusal, and a file that cannot be read or written (OSError), becomes
    one "error: TEXT" line on standard error and exit status 1."""
    from . import config
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(_Lines())
    logging.basicConfig(level=logging.INFO, handlers=[handler], force=True)
    try:
        return body(config.of_process()) or 0
    except Refusal as refusal:
        LOG.error(str(refusal))
    except OSError as error:
        LOG.error(_line(error))
    return 1


def _line(error: OSError) -> str:
    """The one line that says which file could not be used, and why."""
    return f"{error.filename}: {error.strerror}" if error.filename and error.strerror else str(error)
