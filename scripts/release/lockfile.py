"""The lock of the Windows executable's inputs, release/windows-inputs.lock.

JSON with sorted keys and two-space indentation, so that an update shows as a
readable diff. scripts/release/update_lock.py writes it (and root.py its
"root"); everything else only reads it. What it holds: docs/release.md, "The
Windows inputs" and "The build root".
"""
from __future__ import annotations

import json
from pathlib import Path

from .common import sha256_file
from .errors import Refusal

PATH = "release/windows-inputs.lock"
FORMAT = 1
ROLES = ("openssl", "libpsl", "publicsuffix", "boost", "mingw-dev", "mingw-common")
# Not built from: the locked binary package whose changelogs name OpenSSL's CVEs.
NEWS_ROLE = "openssl-changelogs"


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
    return check(lock)


def write(repo: Path, lock: dict) -> None:
    """Writes LOCK as the lock of the checkout REPO, once check() passed it:
    a lock the build would refuse is never written, and the one there stays
    whole until the new one replaces it."""
    check(json.loads(dumps(lock)))
    path = repo / PATH
    new = path.with_name(path.name + ".new")
    new.write_text(dumps(lock), encoding="utf-8")
    new.replace(path)


def check(lock) -> dict:
    """LOCK, unless a field the build uses is missing or malformed."""
    if not isinstance(lock, dict) or lock.get("format") != FORMAT:
        raise Refusal(f"{PATH}: format {lock.get('format') if isinstance(lock, dict) else None!r} is not {FORMAT}")
    inputs = lock.get("inputs")
    if not isinstance(inputs, dict) or sorted(inputs) != sorted(ROLES):
        raise Refusal(f"{PATH}: inputs must be exactly {', '.join(ROLES)}")
    names = set()
    news = lock.get("openssl", {}).get("news") if isinstance(lock.get("openssl"), dict) else None
    for role, entry in list(inputs.items()) + ([(NEWS_ROLE, news)] if news is not None else []):
        files = entry.get("files") if isinstance(entry, dict) else None
        if not files or not isinstance(entry.get("version"), str):
            raise Refusal(f"{PATH}: {role} has no version or no files")
        for f in files:
            ok = (isinstance(f, dict) and isinstance(f.get("name"), str) and "/" not in f["name"]
                  and f["name"] not in ("", ".", "..") and isinstance(f.get("size"), int) and _hex64(f.get("sha256"))
                  and _pool_path(f.get("path")) and f["path"].endswith("/" + f["name"]))
            if not ok:
                raise Refusal(f"{PATH}: {role} has a malformed file entry {f!r}")
            if f["name"] in names:
                raise Refusal(f"{PATH}: the file name {f['name']} appears twice")
            names.add(f["name"])
        if entry.get("archive") not in ("debian", "debian-security"):
            raise Refusal(f"{PATH}: {role} names no known archive")
    if not isinstance(lock.get("tools"), dict) or not lock["tools"]:
        raise Refusal(f"{PATH}: no tool versions")
    for name, tool in lock["tools"].items():
        deb = tool.get("deb") if isinstance(tool, dict) else None
        ok = (isinstance(deb, dict) and isinstance(tool.get("version"), str) and isinstance(tool.get("programs"), list)
              and all(isinstance(p, str) for p in tool["programs"]) and _hex64(deb.get("sha256"))
              and isinstance(deb.get("size"), int) and _pool_path(deb.get("path")))
        if not ok:
            raise Refusal(f"{PATH}: the tool {name} has no version, programs or .deb with its SHA-256")
    root = lock.get("root")
    packages = root.get("packages") if isinstance(root, dict) else None
    if not isinstance(packages, list) or not packages:
        raise Refusal(f"{PATH}: no build root (bash scripts/update-lock.sh records it)")
    for entry in packages:
        ok = (isinstance(entry, dict) and all(isinstance(entry.get(k), str) and entry[k] and "/" not in entry[k]
                                              for k in ("name", "version", "architecture"))
              and isinstance(entry.get("size"), int) and _hex64(entry.get("sha256")))
        if not ok:
            raise Refusal(f"{PATH}: the build root has a malformed package entry {entry!r}")
    if not isinstance(lock.get("openssl"), dict) or not isinstance(lock["openssl"].get("configure_options"), list):
        raise Refusal(f"{PATH}: no OpenSSL choice")
    return lock


def _hex64(value) -> bool:
    return isinstance(value, str) and len(value) == 64 and all(c in "0123456789abcdef" for c in value)


def _pool_path(value) -> bool:
    return isinstance(value, str) and value.startswith("pool/") and ".." not in value.split("/")


def sha256(repo: Path) -> str:
    return sha256_file(repo / PATH)


def files(lock: dict):
    """(role, entry, file) for every locked file, in a fixed order: the
    inputs of ROLES, then the changelogs' package (NEWS_ROLE)."""
    for role in ROLES:
        entry = lock["inputs"][role]
        for f in entry["files"]:
            yield role, entry, f
    news = lock.get("openssl", {}).get("news")
    for f in (news or {}).get("files", []):
        yield NEWS_ROLE, news, f
