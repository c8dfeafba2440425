"""The documents every release carries beside the executable, written from
the lock, the locked input files, the built libraries and the shipped
executable:

    THIRD-PARTY-NOTICES.txt   notices.py
    sbom.spdx.json            sbom.py (SPDX 2.3): the executable and what it is made of
    build-tools.spdx.json     sbom.py (SPDX 2.3): the tools that built it
    vex.openvex.json          vex.py (OpenVEX 0.2.0)

Each JSON document is checked before it is written: always by the rules of
its format (spdx_rules.py, openvex_rules.py, which need nothing outside the
checkout), and against the public JSON schema too when a folder of schemas
is given (SCHEMA_FILES). They hold no time but the commit's, so that a
rebuild writes them again byte for byte; compare() says which differ.
"""
from __future__ import annotations

import hashlib
import json
import logging
from pathlib import Path

from . import lockfile, notices, openvex_rules, sbom, shipped, spdx_rules, vex
from .errors import Refusal

LOG = logging.getLogger(__name__)

NOTICES, SBOM, TOOLS, VEX = "THIRD-PARTY-NOTICES.txt", "sbom.spdx.json", sbom.TOOLS_DOCUMENT, "vex.openvex.json"
NAMES = shipped.DOCUMENTS
# The rules each JSON document follows, and its public JSON schema by file
# name in a folder of schemas (CI's ../shared/schemas).
RULES = {SBOM: spdx_rules.problems, TOOLS: spdx_rules.problems, VEX: openvex_rules.problems}
FORMATS = {SBOM: "SPDX 2.3", TOOLS: "SPDX 2.3", VEX: "OpenVEX 0.2.0"}
SCHEMA_FILES = {SBOM: "spdx-2.3.schema.json", TOOLS: "spdx-2.3.schema.json", VEX: "openvex-0.2.0.schema.json"}


def validate(document: dict, schema: Path) -> None:
    """Raises jsonschema.ValidationError unless DOCUMENT follows the JSON
    schema in the file SCHEMA (under the draft that schema names)."""
    import jsonschema  # python3-jsonschema, which only the schema checks need

    schema_doc = json.loads(schema.read_text())
    jsonschema.validators.validator_for(schema_doc)(schema_doc).validate(document)


def problems(file_name: str, document: dict, schemas: Path | None = None) -> list[str]:
    """What is wrong with DOCUMENT, the JSON document FILE_NAME of a release:
    its format's rules, and its schema in the folder SCHEMAS when given."""
    found = RULES[file_name](document)
    if schemas is not None:
        import jsonschema

        try:
            validate(document, schemas / SCHEMA_FILES[file_name])
        except jsonschema.ValidationError as error:
            found.append(f"against {schemas / SCHEMA_FILES[file_name]}: {error.message}")
    return found


def check(file_name: str, document: dict, schemas: Path | None = None) -> None:
    found = problems(file_name, document, schemas)
    if found:
        raise Refusal(f"{file_name}: {found[0]}" + (f" (and {len(found) - 1} more)" if len(found) > 1 else ""))


def write(dest: Path, lock: dict, inputs: Path, rows: list[dict], exe: Path, epoch: int, name: str,
          version: str, libraries: dict[str, str], schemas: Path | None = None) -> list[Path]:
    """Writes the documents into DEST; INPUTS is the flat folder of the
    locked files, ROWS the checked CVE table, LIBRARIES lib/<name> ->
    SHA-256 of the built static libraries. Each JSON document is checked
    first (check()). Returns their paths."""
    files = {f["name"]: inputs / f["name"] for _, _, f in lockfile.files(lock)}
    missing = [n for n, p in files.items() if not p.is_file()]
    if missing:
        raise Refusal(f"the inputs folder {inputs} lacks {', '.join(missing)}")
    exe_sha256 = hashlib.sha256(exe.read_bytes()).hexdigest()
    linked = notices.components(lock, files, libraries)
    docs = {
        SBOM: sbom.document(lock, name, version, exe.name, exe_sha256, epoch, linked),
        VEX: vex.document(rows, name, version, exe_sha256, lock["inputs"]["openssl"], epoch),
    }
    texts = {NOTICES: notices.text(linked, exe.name), SBOM: sbom.dumps(docs[SBOM]), VEX: vex.dumps(docs[VEX])}
    docs[TOOLS] = sbom.tools_document(lock, name, version, exe_sha256, epoch, texts[SBOM])
    texts[TOOLS] = sbom.dumps(docs[TOOLS])
    for file_name, document in docs.items():
        check(file_name, document, schemas)
        LOG.info(f"{file_name}: follows the rules of {FORMATS[file_name]}"
                 + (f" and the schema {schemas / SCHEMA_FILES[file_name]}" if schemas is not None else ""))
    paths = []
    for file_name in NAMES:
        (dest / file_name).write_text(texts[file_name], encoding="utf-8")
        paths.append(dest / file_name)
    return paths


def compare(shipped_folder: Path, again: Path) -> list[str]:
    """The documents whose bytes differ between the folders SHIPPED_FOLDER and AGAIN."""
    differ = []
    for file_name in NAMES:
        a, b = shipped_folder / file_name, again / file_name
        if not a.is_file() or not b.is_file() or a.read_bytes() != b.read_bytes():
            differ.append(file_name)
    return differ
