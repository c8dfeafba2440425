"""A copy of this checkout, committed in a repository of its own, for tests
that need a commit they may shape: the files git lists (tracked and
untracked, not ignored), with some replaced, in one commit.
"""

from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]


def copy_of_checkout(dest: Path, replaced: dict[str, bytes] | None = None) -> tuple[Path, str]:
    """DEST holding the checkout's files, REPLACED (path -> bytes) written
    over them, committed; returns DEST and the commit."""
    files = subprocess.run(["git", "-C", str(REPO), "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                           capture_output=True, check=True).stdout.split(b"\0")
    for name in filter(None, files):
        source = REPO / os.fsdecode(name)
        if source.is_file():
            (dest / os.fsdecode(name)).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source, dest / os.fsdecode(name))
    for name, data in (replaced or {}).items():
        (dest / name).parent.mkdir(parents=True, exist_ok=True)
        (dest / name).write_bytes(data)
    for args in (["init", "-q"], ["add", "-A"],
                 ["-c", "user.name=t", "-c", "user.email=t@t.example", "commit", "-qm", "copy"]):
        subprocess.run(["git", "-C", str(dest), *args], check=True, capture_output=True)
    commit = subprocess.run(["git", "-C", str(dest), "rev-parse", "HEAD"], capture_output=True, text=True,
                            check=True).stdout.strip()
    return dest, commit
