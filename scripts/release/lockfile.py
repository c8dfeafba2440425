"""The lock of the Windows executable's inputs, release/windows-inputs.lock.

JSON with sorted keys and two-space indentation, so that an update shows as a
readable diff. scripts/release/update_lock.py writes it (and root.py its
"root"); everything else only reads it. What it holds: docs/release.md, "The
Windows inputs" and "The build root".
"""
from __future__ import annotations

import json
from pathlib import Path

import jsonschema

from .common import sha256_file
from .errors import Refusal

PATH = "release/windows-inputs.lock"
# The fields the build uses, as a JSON schema that check() reads with Debian's
# python3-jsonschema; the format and the inputs' roles (in their order) are the
# schema's.
SCHEMA = json.loads((Path(__file__).resolve().parents[2] / f"{PATH}.schema.json").read_text(encoding="utf-8"))
FORMAT = SCHEMA["properties"]["format"]["const"]
ROLES = tuple(SCHEMA["properties"]["inputs"]["required"])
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
    """LOCK, unless a field the build uses is missing or malformed (SCHEMA),
    a file's pool path ends in another name, or two files have one name."""
    problem = jsonschema.exceptions.best_match(jsonschema.Draft202012Validator(SCHEMA).iter_errors(lock))
    if problem is not None:
        raise Refusal(f"{PATH}: {problem.json_path}: {problem.message}")
    names = set()
    for role, _, f in files(lock):
        if not f["path"].endswith("/" + f["name"]):
            raise Refusal(f"{PATH}: {role}: the pool path {f['path']} is not that of {f['name']}")
        if f["name"] in names:
            raise Refusal(f"{PATH}: the file name {f['name']} appears twice")
        names.add(f["name"])
    return lock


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
