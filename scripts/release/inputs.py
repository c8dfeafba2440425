"""The locked input files of the Windows executable: fetched by their pool
paths (never through an index) or taken from a flat folder of them (a
release's inputs/), each checked against the size and SHA-256 that the lock
holds: docs/release.md, "The build reads only the lock".
"""
from __future__ import annotations

import logging
import shutil
import time
import urllib.error
import urllib.request
from pathlib import Path
from typing import Mapping

from . import lockfile
from .common import sha256_file
from .errors import Refusal

LOG = logging.getLogger(__name__)

# A download fails rather than waiting forever: when the server says nothing
# for TIMEOUT_SECONDS, and when the whole file takes longer than
# DEADLINE_SECONDS (a server could send a byte a minute).
TIMEOUT_SECONDS = 60
DEADLINE_SECONDS = 1800
ATTEMPTS = 3


def check(path: Path, size: int, sha256: str, origin: str) -> None:
    """Stops unless PATH has SIZE bytes and the SHA-256 SHA256."""
    actual = path.stat().st_size
    if actual != size:
        raise Refusal(f"{path.name}: {actual} bytes, {origin} says {size}")
    digest = sha256_file(path)
    if digest != sha256:
        raise Refusal(f"{path.name}: SHA-256 {digest} does not match {sha256} from {origin}")


def _download(url: str, part: Path, size: int) -> None:
    """URL into PART: at most SIZE + 1 bytes (more cannot match the lock
    anyway), within DEADLINE_SECONDS."""
    deadline = time.monotonic() + DEADLINE_SECONDS
    with urllib.request.urlopen(url, timeout=TIMEOUT_SECONDS) as response, part.open("wb") as out:
        left = size + 1
        while left > 0:
            block = response.read(min(1 << 20, left))
            if not block:
                break
            out.write(block)
            left -= len(block)
            if time.monotonic() > deadline:
                raise OSError(f"not complete after {DEADLINE_SECONDS} s")


def fetch(url: str, dest: Path, size: int, sha256: str, origin: str) -> bool:
    """DEST checked: a copy already there when it checks, else downloaded
    from URL. False when the server does not serve the file (HTTP 404 or
    410); any other failure stops."""
    if dest.is_file():
        try:
            check(dest, size, sha256, origin)
            return True
        except Refusal:
            dest.unlink()
    LOG.info(f"fetching {dest.name}")
    dest.parent.mkdir(parents=True, exist_ok=True)
    part = dest.with_name(dest.name + ".part")
    last = ""
    for attempt in range(ATTEMPTS):
        try:
            _download(url, part, size)
            break
        except urllib.error.HTTPError as e:
            if e.code in (404, 410):
                part.unlink(missing_ok=True)
                return False
            last = f"HTTP {e.code} {e.reason}"
        except (urllib.error.URLError, OSError) as e:
            last = str(getattr(e, "reason", e))
        part.unlink(missing_ok=True)
        time.sleep(2 * (attempt + 1))
    else:
        raise Refusal(f"fetching {url} failed: {last}")
    try:
        check(part, size, sha256, origin)
    except Refusal:
        part.unlink(missing_ok=True)
        raise
    part.replace(dest)
    return True


def url(mirrors: Mapping[str, str], entry: dict, f: dict) -> str:
    """Where the locked file F of ENTRY is served: by its pool path on the
    mirror of its archive (MIRRORS: config.Config.mirrors)."""
    return f"{mirrors[entry['archive']]}/{f['path']}"


def obtain(lock: dict, cache: Path, inputs: Path | None = None,
           mirrors: Mapping[str, str] | None = None) -> dict[str, Path]:
    """Every locked file, checked: name -> path. From the folder INPUTS when
    given (no network), else from CACHE/downloads, fetching what is missing
    from MIRRORS (config.Config.mirrors)."""
    found: dict[str, Path] = {}
    for role, entry, f in lockfile.files(lock):
        origin = f"{lockfile.PATH} ({role})"
        if inputs is not None:
            path = inputs / f["name"]
            if not path.is_file():
                raise Refusal(f"{f['name']} is not in the inputs folder {inputs}")
            check(path, f["size"], f["sha256"], origin)
        else:
            path = cache / "downloads" / f["name"]
            if not fetch(url(mirrors, entry, f), path, f["size"], f["sha256"], origin):
                raise Refusal(f"{url(mirrors, entry, f)} is not served (any more): take the file from the inputs "
                              f"folder of a release that used this lock")
        found[f["name"]] = path
    return found


def copy(lock: dict, found: dict[str, Path], dest: Path) -> dict[str, str]:
    """Copies the files FOUND (obtain()'s result, already checked) into the
    flat folder DEST, checking each copy; returns name -> SHA-256."""
    dest.mkdir(parents=True, exist_ok=True)
    copied = {}
    for role, _, f in lockfile.files(lock):
        target = dest / f["name"]
        shutil.copyfile(found[f["name"]], target)
        check(target, f["size"], f["sha256"], f"{lockfile.PATH} ({role})")
        copied[f["name"]] = f["sha256"]
    return copied
