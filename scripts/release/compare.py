"""Where two builds of the executable differ, for a reader who must find why.

describe(expected, got) reports the sizes, how many bytes differ, and the
first differing offsets, each with the PE section it falls in as the MinGW
objdump lists the sections (or "headers" before the first section, "after
the sections" past the last).
"""

from __future__ import annotations

import re
from pathlib import Path

from common import execute

FIRST = 8
OBJDUMP = "x86_64-w64-mingw32-objdump"
SECTION = re.compile(r"^\s*\d+\s+(\S+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+)\s", re.MULTILINE)


def sections(path: Path) -> list[tuple[str, int, int]]:
    """(name, file offset, size) of each section, or [] when objdump cannot read the file."""
    result = execute([OBJDUMP, "-h", path])
    if result.returncode != 0:
        return []
    # A section of file offset 0 (.bss) has no bytes in the file.
    found = ((m.group(1), int(m.group(3), 16), int(m.group(2), 16)) for m in SECTION.finditer(result.stdout))
    return sorted((s for s in found if s[1] > 0), key=lambda s: s[1])


def where(offset: int, table: list[tuple[str, int, int]]) -> str:
    if not table or offset < table[0][1]:
        return "headers"
    for name, start, size in table:
        if start <= offset < start + size:
            return name
    return "after the sections" if offset >= table[-1][1] + table[-1][2] else "between sections"


def differences(a: bytes, b: bytes) -> tuple[int, list[int]]:
    """The count of differing bytes (a length difference counts in full) and the first offsets."""
    common = min(len(a), len(b))
    count = abs(len(a) - len(b))
    first: list[int] = []
    for offset in range(common):
        if a[offset] != b[offset]:
            count += 1
            if len(first) < FIRST:
                first.append(offset)
    if len(first) < FIRST and len(a) != len(b):
        first.append(common)
    return count, first


def describe(expected: Path, got: Path, names: tuple[str, str] = ("expected", "rebuilt")) -> str:
    a, b = expected.read_bytes(), got.read_bytes()
    count, first = differences(a, b)
    if count == 0:
        return "no bytes differ"
    table = sections(expected)
    lines = [f"sizes: {len(a)} ({names[0]}) and {len(b)} ({names[1]}) bytes; {count} bytes differ"]
    for offset in first:
        left = f"{a[offset]:02x}" if offset < len(a) else "--"
        right = f"{b[offset]:02x}" if offset < len(b) else "--"
        lines.append(f"  offset 0x{offset:x} ({where(offset, table)}): {left} -> {right}")
    return "\n".join(lines)
