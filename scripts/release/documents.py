"""The documents every release carries beside the executable (docs/release.md,
"Licences, SBOM, VEX"): THIRD-PARTY-NOTICES.txt (notices.py), sbom.spdx.json
and build-tools.spdx.json (sbom.py) and vex.openvex.json (vex.py), written
from the lock, the locked input files, the built libraries and the shipped
executable. Each JSON document is checked before it is written (formats.py).
They hold no time but the commit's, so that a rebuild writes them again byte
for byte; compare() says which differ.
"""
from __future__ import annotations

import datetime
import filecmp
import logging
from pathlib import Path

from . import formats, lockfile, notices, sbom, shipped, vex
from .common import sha256_file
from .errors import Refusal

LOG = logging.getLogger(__name__)

NOTICES, SBOM, TOOLS, VEX = "THIRD-PARTY-NOTICES.txt", "sbom.spdx.json", sbom.TOOLS_DOCUMENT, "vex.openvex.json"
NAMES = shipped.DOCUMENTS
FORMATS = {SBOM: "SPDX 2.3", TOOLS: "SPDX 2.3", VEX: "OpenVEX 0.2.0"}


def check(file_name: str, document: dict) -> None:
    found = formats.problems(document, openvex=file_name == VEX)
    if found:
        raise Refusal(f"{file_name}: {found[0]}" + (f" (and {len(found) - 1} more)" if len(found) > 1 else ""))


def write(dest: Path, lock: dict, inputs: Path, rows: list[dict], exe: Path, epoch: int, name: str,
          version: str, libraries: dict[str, str]) -> None:
    """Writes the documents into DEST; INPUTS is the flat folder of the
    locked files, ROWS the checked CVE table, LIBRARIES lib/<name> ->
    SHA-256 of the built static libraries. Each JSON document is checked
    first (check())."""
    files = {f["name"]: inputs / f["name"] for _, _, f in lockfile.files(lock)}
    missing = [n for n, p in files.items() if not p.is_file()]
    if missing:
        raise Refusal(f"the inputs folder {inputs} lacks {', '.join(missing)}")
    exe_sha256 = sha256_file(exe)
    created = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    linked = notices.components(lock, files, libraries)
    docs = {
        SBOM: sbom.document(lock, name, version, exe.name, exe_sha256, created, linked),
        VEX: vex.document(rows, name, version, exe_sha256, lock["inputs"]["openssl"], created),
    }
    # The JSON documents are written as the lock is (lockfile.dumps).
    texts = {NOTICES: notices.text(linked, exe.name), SBOM: lockfile.dumps(docs[SBOM]),
             VEX: lockfile.dumps(docs[VEX])}
    docs[TOOLS] = sbom.tools_document(lock, name, version, exe_sha256, created, texts[SBOM])
    texts[TOOLS] = lockfile.dumps(docs[TOOLS])
    for file_name, document in docs.items():
        check(file_name, document)
        LOG.info(f"{file_name}: follows {FORMATS[file_name]}, its schema and its references")
    for file_name in NAMES:
        (dest / file_name).write_text(texts[file_name], encoding="utf-8")


def compare(shipped_folder: Path, again: Path) -> list[str]:
    """The documents whose bytes differ between the folders SHIPPED_FOLDER and
    AGAIN, or that one of them lacks."""
    _, differ, unread = filecmp.cmpfiles(shipped_folder, again, NAMES, shallow=False)
    return [file_name for file_name in NAMES if file_name in differ + unread]
