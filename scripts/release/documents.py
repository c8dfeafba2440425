"""The documents every release carries beside the executable, written from
the lock, the locked input files and the shipped executable:

    THIRD-PARTY-NOTICES.txt   notices.py
    sbom.spdx.json            sbom.py (SPDX 2.3)
    vex.openvex.json          vex.py (OpenVEX 0.2.0)

They hold no time but the commit's, so that a rebuild writes them again byte
for byte; compare() says which differ.
"""
from __future__ import annotations

import hashlib
import json
from pathlib import Path

import lockfile
import notices
import sbom
import vex
from errors import Refusal

import shipped

NOTICES, SBOM, VEX = shipped.DOCUMENTS
NAMES = shipped.DOCUMENTS
# The JSON schema each JSON document follows, by its file name in
# ../shared/schemas.
SCHEMA_FILES = {SBOM: "spdx-2.3.schema.json", VEX: "openvex-0.2.0.schema.json"}


def validate(document: dict, schema: Path) -> None:
    """Raises jsonschema.ValidationError unless DOCUMENT follows the JSON
    schema in the file SCHEMA (under the draft that schema names)."""
    import jsonschema  # python3-jsonschema, which only the checks need

    schema_doc = json.loads(schema.read_text())
    jsonschema.validators.validator_for(schema_doc)(schema_doc).validate(document)


def write(dest: Path, lock: dict, inputs: Path, rows: list[dict], exe: Path, epoch: int, name: str,
          version: str) -> list[Path]:
    """Writes the three documents into DEST; INPUTS is the flat folder of the
    locked files, ROWS the checked CVE table. Returns their paths."""
    files = {f["name"]: inputs / f["name"] for _, _, f in lockfile.files(lock)}
    missing = [n for n, p in files.items() if not p.is_file()]
    if missing:
        raise Refusal(f"the inputs folder {inputs} lacks {', '.join(missing)}")
    exe_sha256 = hashlib.sha256(exe.read_bytes()).hexdigest()
    linked = notices.components(lock, files)
    texts = {
        NOTICES: notices.text(linked, exe.name),
        SBOM: sbom.dumps(sbom.document(lock, name, version, exe.name, exe_sha256, epoch, linked)),
        VEX: vex.dumps(vex.document(rows, name, version, exe_sha256, lock["inputs"]["openssl"], epoch)),
    }
    paths = []
    for file_name, text in texts.items():
        (dest / file_name).write_text(text, encoding="utf-8")
        paths.append(dest / file_name)
    return paths


def compare(shipped: Path, again: Path) -> list[str]:
    """The documents whose bytes differ between the folders SHIPPED and AGAIN."""
    differ = []
    for file_name in NAMES:
        a, b = shipped / file_name, again / file_name
        if not a.is_file() or not b.is_file() or a.read_bytes() != b.read_bytes():
            differ.append(file_name)
    return differ
