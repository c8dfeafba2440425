"""The lock of the Windows executable's inputs, release/windows-inputs.lock.

JSON with sorted keys and two-space indentation, so that an update shows as a
readable diff. scripts/release/update_lock.py writes it; everything else only
reads it. Its top-level keys:

    format    1
    inputs    role -> one Debian package: its name, version, archive and suite,
              the signed index it was read from (index, date, signer), its
              files (name, pool path, size, SHA-256) and, for sources, the
              result of the upstream signature check
    tools     Debian package -> the exact version installed when the lock was
              made, for every tool that changes the bytes of the output
    openssl   the choice: version, release line, Configure options, the reason
              and every candidate's CVE table
"""
from __future__ import annotations

import json
from pathlib import Path

from common import sha256_file
from errors import Refusal

PATH = "release/windows-inputs.lock"
FORMAT = 1
ROLES = ("openssl", "libpsl", "publicsuffix", "boost", "mingw-dev", "mingw-common")


def dumps(lock: dict) -> str:
    return json.dumps(lock, indent=2, sort_keys=True, ensure_ascii=False) + "\n"


def load(repo: Path) -> dict:
    """The lock of the checkout REPO, checked for the fields the build uses."""
    path = repo / PATH
    try:
        lock = json.loads(path.read_text(encoding="utf-8"))
    except FileNotFoundError:
        raise Refusal(f"{PATH} is missing: make it with bash scripts/update-lock.sh") from None
    except (OSError, ValueError) as e:
        raise Refusal(f"{PATH} is not readable JSON: {e}") from None
    if not isinstance(lock, dict) or lock.get("format") != FORMAT:
        raise Refusal(f"{PATH}: format {lock.get('format') if isinstance(lock, dict) else None!r} is not {FORMAT}")
    inputs = lock.get("inputs")
    if not isinstance(inputs, dict) or sorted(inputs) != sorted(ROLES):
        raise Refusal(f"{PATH}: inputs must be exactly {', '.join(ROLES)}")
    names = set()
    for role, entry in inputs.items():
        files = entry.get("files") if isinstance(entry, dict) else None
        if not files or not isinstance(entry.get("version"), str):
            raise Refusal(f"{PATH}: {role} has no version or no files")
        for f in files:
            ok = (isinstance(f, dict) and isinstance(f.get("name"), str) and "/" not in f["name"]
                  and f["name"] not in ("", ".", "..") and isinstance(f.get("size"), int)
                  and isinstance(f.get("sha256"), str) and len(f["sha256"]) == 64
                  and all(c in "0123456789abcdef" for c in f["sha256"])
                  and isinstance(f.get("path"), str) and f["path"].startswith("pool/")
                  and ".." not in f["path"].split("/") and f["path"].endswith("/" + f["name"]))
            if not ok:
                raise Refusal(f"{PATH}: {role} has a malformed file entry {f!r}")
            if f["name"] in names:
                raise Refusal(f"{PATH}: the file name {f['name']} appears twice")
            names.add(f["name"])
        if entry.get("archive") not in ("debian", "debian-security"):
            raise Refusal(f"{PATH}: {role} names no known archive")
    if not isinstance(lock.get("tools"), dict) or not lock["tools"]:
        raise Refusal(f"{PATH}: no tool versions")
    if not isinstance(lock.get("openssl"), dict) or not isinstance(lock["openssl"].get("configure_options"), list):
        raise Refusal(f"{PATH}: no OpenSSL choice")
    return lock


def sha256(repo: Path) -> str:
    return sha256_file(repo / PATH)


def files(lock: dict):
    """(role, entry, file) for every locked file, in a fixed order."""
    for role in ROLES:
        entry = lock["inputs"][role]
        for f in entry["files"]:
            yield role, entry, f
