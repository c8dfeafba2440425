"""The formats of a release's JSON documents, SPDX 2.3 and OpenVEX 0.2.0
(docs/release.md, "Licences, SBOM, VEX"). problems() lists what is wrong with one
document, one line a problem: first where it fails the public JSON schema of
its format (release/schemas, with Debian's python3-jsonschema), then what no
schema can say, the references between its parts.
"""
from __future__ import annotations

import json
import re
from pathlib import Path

import jsonschema
from license_expression import ExpressionError, get_spdx_licensing

from . import purl

SCHEMAS = Path(__file__).resolve().parents[2] / "release" / "schemas"
SPDX, OPENVEX = "spdx-2.3.schema.json", "openvex-0.2.0.schema.json"
ID_RE = re.compile(r"SPDXRef-[A-Za-z0-9.-]+")
# The SPDX licence list and licence expression grammar (SPDX 2.3 annex D).
LICENSING = get_spdx_licensing()


def schema_problems(document: dict, schema_file: str) -> list[str]:
    """Where DOCUMENT fails the JSON schema SCHEMA_FILE of release/schemas
    (under the draft that the schema names). Their "format"s are not checked:
    jsonschema checks date-time, uri and iri only with packages that Debian 12
    does not install with it."""
    schema = json.loads((SCHEMAS / schema_file).read_text())
    out = []
    for error in jsonschema.validators.validator_for(schema)(schema).iter_errors(document):
        # anyOf and oneOf print the whole element; their alternatives say what is missing.
        why = " or ".join(sorted({e.message for e in error.context})) if error.context else error.message
        out.append(f"{error.json_path}: {why}")
    return out


def spdx_ids(doc: dict) -> list[str]:
    """Each package's SPDXID is "SPDXRef-" and letters, digits, "." and "-",
    and no SPDXID is used twice."""
    out, seen = [], {doc.get("SPDXID")}
    for package in doc.get("packages", []):
        pid = package.get("SPDXID")
        if not isinstance(pid, str) or not ID_RE.fullmatch(pid):
            out.append(f"package SPDXID {pid!r} is not SPDXRef- and letters, digits, '.', '-'")
        if pid in seen:
            out.append(f"{pid}: SPDXID used twice")
        seen.add(pid)
    return out


def spdx_targets(doc: dict) -> list[str]:
    """Every element that documentDescribes and the relationships name is in
    the document, or is "DocumentRef-X:SPDXRef-Y" for an external document
    reference X; NONE or NOASSERTION may stand on a relationship's right."""
    ids = {doc.get("SPDXID")} | {p.get("SPDXID") for p in doc.get("packages", [])}
    docrefs = {r.get("externalDocumentId") for r in doc.get("externalDocumentRefs", [])}

    def exists(element, right: bool) -> bool:
        if right and element in ("NONE", "NOASSERTION"):
            return True
        if isinstance(element, str) and ":" in element:
            docref, _, local = element.partition(":")
            return docref in docrefs and ID_RE.fullmatch(local) is not None
        return element in ids

    out = [f"documentDescribes names {described}, which is not in the document"
           for described in doc.get("documentDescribes", []) if described not in ids]
    for r in doc.get("relationships", []):
        kind, left, right = r.get("relationshipType"), r.get("spdxElementId"), r.get("relatedSpdxElement")
        for element, is_right in ((left, False), (right, True)):
            if not exists(element, is_right):
                out.append(f"relationship {left} {kind} {right}: {element} is not in the document")
    return out


def spdx_licences(doc: dict) -> list[str]:
    """Each package's licence is NONE, NOASSERTION or an expression that
    parses, of SPDX licence ids and LicenseRef-s that
    hasExtractedLicensingInfos declares (or "DocumentRef-X:LicenseRef-Y" for
    an external document reference X)."""
    declared = {e.get("licenseId") for e in doc.get("hasExtractedLicensingInfos", [])}
    docrefs = {r.get("externalDocumentId") for r in doc.get("externalDocumentRefs", [])}
    out = []
    for package in doc.get("packages", []):
        for field in ("licenseConcluded", "licenseDeclared"):
            expression = package.get(field, "NONE")
            if expression in ("NONE", "NOASSERTION"):
                continue
            where = f"{package.get('SPDXID')}: {field}"
            try:
                parsed = LICENSING.parse(expression, strict=True)
            except ExpressionError as error:
                out.append(f"{where} {expression!r}: {error}")
                continue
            for key in LICENSING.unknown_license_keys(parsed):
                if key not in declared and key.partition(":")[0] not in docrefs:
                    out.append(f"{where} names {key}, which is no SPDX licence id and which "
                               "hasExtractedLicensingInfos does not declare")
    return out


def spdx_purls(doc: dict) -> list[str]:
    """Every purl that a package's external references give is canonical."""
    return [f"{package.get('SPDXID')}: purl {ref.get('referenceLocator')!r} {why}"
            for package in doc.get("packages", []) for ref in package.get("externalRefs", [])
            if ref.get("referenceType") == "purl" and (why := purl.problem(ref.get("referenceLocator")))]


def vex_purls(doc: dict) -> list[str]:
    """Every purl that names a product or a subcomponent is canonical."""
    def of(where: str, product: dict) -> list[str]:
        out = []
        for text in (product.get("@id"), product.get("identifiers", {}).get("purl")):
            if isinstance(text, str) and text.startswith("pkg:") and (why := purl.problem(text)):
                out.append(f"{where}: purl {text!r} {why}")
        for sub in product.get("subcomponents", []):
            out += of(f"{where} (subcomponent)", sub)
        return out

    return [line for n, s in enumerate(doc.get("statements", []), 1) for product in s.get("products", [])
            for line in of(f"statement {n} ({s.get('vulnerability', {}).get('name')})", product)]


def problems(document: dict, openvex: bool) -> list[str]:
    """What is wrong with DOCUMENT, an OpenVEX document when OPENVEX, else
    an SPDX one; the references are read only once the schema holds."""
    found = schema_problems(document, OPENVEX if openvex else SPDX)
    if found:
        return found
    if openvex:
        return vex_purls(document)
    return spdx_ids(document) + spdx_targets(document) + spdx_licences(document) + spdx_purls(document)
