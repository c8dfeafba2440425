"""The rules of SPDX 2.3 (spdx.github.io/spdx-spec/v2.3) that a release's
SPDX documents must follow, checked without any file from outside the
checkout. problems(doc) lists each broken rule as one line:

  - document creation (clause 6): spdxVersion SPDX-2.3, dataLicense CC0-1.0,
    SPDXID SPDXRef-DOCUMENT, a name, a documentNamespace that is an absolute
    URI without "#", created as YYYY-MM-DDThh:mm:ssZ, creators each
    "Person: ", "Organization: " or "Tool: "; an external document reference
    has a DocumentRef- id, a namespace and a SHA1 checksum;
  - packages (clause 7): a name, an SPDXID "SPDXRef-" + letters, digits, "."
    and "-", unique in the document; a downloadLocation (a URL, NONE or
    NOASSERTION); checksums of a known algorithm and of its length in hex;
    a supplier "Person: ", "Organization: " or NOASSERTION; a known
    primaryPackagePurpose; no verification code when filesAnalyzed is false;
    an external reference of a known category, and a purl locator that is a
    canonical purl (purl.py);
  - licences (clauses 7.13, 7.15, 10 and annex D): NONE, NOASSERTION or an
    expression of identifiers, AND, OR, WITH and parentheses, whose every
    LicenseRef- is declared in hasExtractedLicensingInfos; each declared one
    has a LicenseRef- id and an extractedText;
  - relationships (clause 11): a known type between elements of the
    document ("DocumentRef-X:SPDXRef-Y" when X is an external document
    reference, NONE or NOASSERTION on the right); every documentDescribes
    element exists.
"""
from __future__ import annotations

import re
import urllib.parse

from . import purl

ID_RE = re.compile(r"SPDXRef-[A-Za-z0-9.-]+")
DOCREF_RE = re.compile(r"DocumentRef-[A-Za-z0-9.-]+")
LICENSEREF_RE = re.compile(r"(?:DocumentRef-[A-Za-z0-9.-]+:)?LicenseRef-[A-Za-z0-9.-]+")
CREATED_RE = re.compile(r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z")
CHECKSUM_HEX = {"SHA1": 40, "SHA224": 56, "SHA256": 64, "SHA384": 96, "SHA512": 128, "SHA3-256": 64,
                "SHA3-384": 96, "SHA3-512": 128, "BLAKE2b-256": 64, "BLAKE2b-384": 96, "BLAKE2b-512": 128,
                "BLAKE3": 64, "MD2": 32, "MD4": 32, "MD5": 32, "MD6": 0, "ADLER32": 8}
PURPOSES = {"APPLICATION", "FRAMEWORK", "LIBRARY", "CONTAINER", "OPERATING-SYSTEM", "DEVICE", "FIRMWARE",
            "SOURCE", "ARCHIVE", "FILE", "INSTALL", "OTHER"}
REF_CATEGORIES = {"SECURITY", "PACKAGE-MANAGER", "PERSISTENT-ID", "OTHER"}
RELATIONSHIPS = {
    "DESCRIBES", "DESCRIBED_BY", "CONTAINS", "CONTAINED_BY", "DEPENDS_ON", "DEPENDENCY_OF",
    "DEPENDENCY_MANIFEST_OF", "BUILD_DEPENDENCY_OF", "DEV_DEPENDENCY_OF", "OPTIONAL_DEPENDENCY_OF",
    "PROVIDED_DEPENDENCY_OF", "TEST_DEPENDENCY_OF", "RUNTIME_DEPENDENCY_OF", "EXAMPLE_OF", "GENERATES",
    "GENERATED_FROM", "ANCESTOR_OF", "DESCENDANT_OF", "VARIANT_OF", "DISTRIBUTION_ARTIFACT", "PATCH_FOR",
    "PATCH_APPLIED", "COPY_OF", "FILE_ADDED", "FILE_DELETED", "FILE_MODIFIED", "EXPANDED_FROM_ARCHIVE",
    "DYNAMIC_LINK", "STATIC_LINK", "DATA_FILE_OF", "TEST_CASE_OF", "BUILD_TOOL_OF", "DEV_TOOL_OF", "TEST_OF",
    "TEST_TOOL_OF", "DOCUMENTATION_OF", "OPTIONAL_COMPONENT_OF", "METAFILE_OF", "PACKAGE_OF", "AMENDS",
    "PREREQUISITE_FOR", "HAS_PREREQUISITE", "REQUIREMENT_DESCRIPTION_FOR", "SPECIFICATION_FOR", "OTHER"}
_TOKEN = re.compile(r"\s*(\(|\)|[A-Za-z0-9.+:-]+)")


def _agent(text, allow_noassertion: bool) -> bool:
    if allow_noassertion and text == "NOASSERTION":
        return True
    return isinstance(text, str) and re.fullmatch(r"(Person|Organization|Tool): \S.*", text) is not None


def licence_refs(expression: str) -> tuple[list[str], str]:
    """(the LicenseRef- ids of EXPRESSION, "" or why it is no expression)."""
    if expression in ("NONE", "NOASSERTION"):
        return [], ""
    tokens, pos = [], 0
    while pos < len(expression):
        match = _TOKEN.match(expression, pos)
        if not match:
            return [], f"cannot read {expression[pos:]!r}"
        tokens.append(match.group(1))
        pos = match.end()
    refs, depth, want_term, after_with = [], 0, True, False
    for token in tokens:
        if want_term:
            if token == "(" and not after_with:
                depth += 1
                continue
            if token in ("(", ")", "AND", "OR", "WITH"):
                return [], f"{token!r} where a licence is expected"
            if token.startswith(("LicenseRef-", "DocumentRef-")):
                if not LICENSEREF_RE.fullmatch(token):
                    return [], f"malformed reference {token!r}"
                refs.append(token)
            elif not re.fullmatch(r"[A-Za-z0-9.-]+\+?", token):
                return [], f"malformed identifier {token!r}"
            want_term, after_with = False, False
        elif token == ")":
            depth -= 1
            if depth < 0:
                return [], "an unmatched ')'"
        elif token in ("AND", "OR", "WITH"):
            want_term, after_with = True, token == "WITH"
        else:
            return [], f"{token!r} where AND, OR, WITH or ')' is expected"
    if want_term or depth:
        return [], "it ends early"
    return refs, ""


def problems(doc: dict) -> list[str]:
    out: list[str] = []

    def need(ok: bool, text: str) -> None:
        if not ok:
            out.append(text)

    need(doc.get("spdxVersion") == "SPDX-2.3", "spdxVersion is not SPDX-2.3")
    need(doc.get("dataLicense") == "CC0-1.0", "dataLicense is not CC0-1.0")
    need(doc.get("SPDXID") == "SPDXRef-DOCUMENT", "SPDXID of the document is not SPDXRef-DOCUMENT")
    need(isinstance(doc.get("name"), str) and doc["name"] != "", "the document has no name")
    namespace = doc.get("documentNamespace")
    parts = urllib.parse.urlsplit(namespace) if isinstance(namespace, str) else None
    need(bool(parts and parts.scheme and parts.netloc and "#" not in namespace),
         f"documentNamespace {namespace!r} is no absolute URI without '#'")
    info = doc.get("creationInfo") or {}
    need(isinstance(info.get("created"), str) and CREATED_RE.fullmatch(info["created"]) is not None,
         f"creationInfo.created {info.get('created')!r} is not YYYY-MM-DDThh:mm:ssZ")
    creators = info.get("creators")
    need(isinstance(creators, list) and bool(creators) and all(_agent(c, False) for c in creators),
         "creationInfo.creators is empty or not Person:, Organization: or Tool:")
    docrefs = set()
    for ref in doc.get("externalDocumentRefs", []):
        rid = ref.get("externalDocumentId", "")
        need(DOCREF_RE.fullmatch(rid) is not None, f"external document reference id {rid!r} is no DocumentRef-")
        need(isinstance(ref.get("spdxDocument"), str) and bool(ref.get("spdxDocument")),
             f"{rid}: no spdxDocument")
        checksum = ref.get("checksum") or {}
        need(checksum.get("algorithm") == "SHA1" and re.fullmatch(r"[0-9a-f]{40}", str(checksum.get("checksumValue")))
             is not None, f"{rid}: no SHA1 checksum")
        docrefs.add(rid)

    declared = set()
    for extracted in doc.get("hasExtractedLicensingInfos", []):
        lid = extracted.get("licenseId", "")
        need(re.fullmatch(r"LicenseRef-[A-Za-z0-9.-]+", lid) is not None, f"extracted licence id {lid!r} is no LicenseRef-")
        need(isinstance(extracted.get("extractedText"), str) and extracted["extractedText"].strip() != "",
             f"{lid}: no extractedText")
        declared.add(lid)

    ids = {"SPDXRef-DOCUMENT"}
    for package in doc.get("packages", []):
        pid = package.get("SPDXID", "")
        need(ID_RE.fullmatch(pid) is not None, f"package SPDXID {pid!r} is not SPDXRef- and letters, digits, '.', '-'")
        need(pid not in ids, f"{pid}: SPDXID used twice")
        ids.add(pid)
        need(isinstance(package.get("name"), str) and package["name"] != "", f"{pid}: no name")
        location = package.get("downloadLocation")
        need(location in ("NONE", "NOASSERTION") or (isinstance(location, str) and "://" in location),
             f"{pid}: downloadLocation {location!r} is no URL, NONE or NOASSERTION")
        for checksum in package.get("checksums", []):
            algorithm, value = checksum.get("algorithm"), str(checksum.get("checksumValue"))
            size = CHECKSUM_HEX.get(algorithm)
            need(size is not None and re.fullmatch(r"[0-9a-f]+", value) is not None and (size == 0 or len(value) == size),
                 f"{pid}: checksum {algorithm} {value!r} is not {size} hex digits")
        if "supplier" in package:
            need(_agent(package["supplier"], True), f"{pid}: supplier is not Person:, Organization: or NOASSERTION")
        if "primaryPackagePurpose" in package:
            need(package["primaryPackagePurpose"] in PURPOSES, f"{pid}: unknown primaryPackagePurpose")
        if package.get("filesAnalyzed") is False:
            need("packageVerificationCode" not in package, f"{pid}: a verification code, but filesAnalyzed is false")
        for field in ("licenseConcluded", "licenseDeclared"):
            if field not in package:
                continue
            refs, why = licence_refs(package[field])
            need(not why, f"{pid}: {field} {package[field]!r}: {why}")
            for ref in refs:
                need(ref.startswith("DocumentRef-") or ref in declared,
                     f"{pid}: {field} names {ref}, which hasExtractedLicensingInfos does not declare")
        for ref in package.get("externalRefs", []):
            need(ref.get("referenceCategory") in REF_CATEGORIES,
                 f"{pid}: unknown external reference category {ref.get('referenceCategory')!r}")
            if ref.get("referenceType") == "purl":
                why = purl.problem(ref.get("referenceLocator"))
                need(not why, f"{pid}: purl {ref.get('referenceLocator')!r} {why}")

    def exists(element, right: bool) -> bool:
        if right and element in ("NONE", "NOASSERTION"):
            return True
        if isinstance(element, str) and ":" in element:
            docref, _, local = element.partition(":")
            return docref in docrefs and ID_RE.fullmatch(local) is not None
        return element in ids

    for described in doc.get("documentDescribes", []):
        need(described in ids, f"documentDescribes names {described}, which is not in the document")
    for r in doc.get("relationships", []):
        kind, left, right = r.get("relationshipType"), r.get("spdxElementId"), r.get("relatedSpdxElement")
        need(kind in RELATIONSHIPS, f"unknown relationship type {kind!r}")
        need(exists(left, False), f"relationship {left} {kind} {right}: {left} is not in the document")
        need(exists(right, True), f"relationship {left} {kind} {right}: {right} is not in the document")
    return out
