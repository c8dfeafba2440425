"""Where two builds of the executable differ, for a reader who must find
why: the sizes, the count of differing bytes and diffoscope's report
(docs/release.md, "--rebuild"). This is only an explanation: whether the
builds are the same is the caller's byte comparison.
"""

from __future__ import annotations

import subprocess
from pathlib import Path

from .common import execute
from .errors import Refusal

REPORT_LINES = 60
TIMEOUT = 300


def report(expected: Path, got: Path, names: tuple[str, str]) -> list[str]:
    """diffoscope's text report on EXPECTED and GOT, its two file lines naming
    them by NAMES, at most REPORT_LINES lines and a line for the rest; or one
    line that says why there is none."""
    try:
        done = execute(["diffoscope", "--text", "-", "--no-progress", "--", expected, got], text=False,
                       timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        return [f"diffoscope: no report within {TIMEOUT} seconds"]
    except Refusal as refusal:
        return [f"diffoscope: {refusal}"]
    # Exit status 0: no difference found, 1: the report of the differences.
    if done.returncode not in (0, 1):
        said = done.stderr.decode(errors="replace").strip().splitlines()
        return [f"diffoscope failed (exit status {done.returncode})" + (f": {said[-1]}" if said else "")]
    lines = done.stdout.decode(errors="replace").splitlines()
    for index, (sign, path, name) in enumerate([("---", expected, names[0]), ("+++", got, names[1])]):
        if index < len(lines) and lines[index] == f"{sign} {path}":
            lines[index] = f"{sign} {name}"
    if not lines:
        return ["diffoscope: no difference found"]
    if len(lines) > REPORT_LINES:
        lines = lines[:REPORT_LINES] + [f"... {len(lines) - REPORT_LINES} more lines of diffoscope's report left out"]
    return lines


def describe(expected: Path, got: Path, names: tuple[str, str] = ("expected", "rebuilt")) -> str:
    """One line with the sizes of EXPECTED and GOT and the count of bytes
    that differ, then report()'s lines."""
    a, b = expected.read_bytes(), got.read_bytes()
    if a == b:
        return "no bytes differ"
    # A length difference counts in full.
    count = abs(len(a) - len(b)) + sum(x != y for x, y in zip(a, b))
    sizes = f"sizes: {len(a)} ({names[0]}) and {len(b)} ({names[1]}) bytes; {count} bytes differ"
    return "\n".join([sizes, *report(expected, got, names)])
