"""What every release program shares: its progress lines, running a command,
hashing a file, and the wrapper that turns a Refusal into one "error:" line.
"""
from __future__ import annotations

import hashlib
import subprocess
import sys
from pathlib import Path
from typing import Callable

from errors import Refusal


def log(text: str) -> None:
    """A progress line, on standard error so that standard output stays the
    program's result."""
    print(f"==> {text}", file=sys.stderr, flush=True)


def run(args: list, what: str = "", **kwargs) -> str:
    """Runs ARGS and returns its standard output; on failure, the last lines
    of its output go to standard error and a Refusal names WHAT."""
    done = subprocess.run([str(a) for a in args], capture_output=True, text=True, check=False, **kwargs)
    if done.returncode != 0:
        tail = (done.stdout + done.stderr).strip().splitlines()[-30:]
        print("\n".join(tail), file=sys.stderr)
        label = what or f"{Path(str(args[0])).name} {' '.join(str(a) for a in args[1:3])}"
        raise Refusal(f"{label} failed (exit status {done.returncode})")
    return done.stdout


def sha256_file(path: Path) -> str:
    with path.open("rb") as file:
        return hashlib.file_digest(file, "sha256").hexdigest()


def file_facts(path: Path) -> dict:
    return {"size": path.stat().st_size, "sha256": sha256_file(path)}


def main(body: Callable[[], int | None]) -> int:
    """Runs BODY; a Refusal becomes "error: TEXT" on standard error and exit
    status 1."""
    try:
        return body() or 0
    except Refusal as refusal:
        print(f"error: {refusal}", file=sys.stderr)
        return 1
