"""sbom.spdx.json and build-tools.spdx.json of a release: SPDX 2.3
documents of the shipped executable and of the tools that built it, as
docs/release.md, "Licences, SBOM, VEX", says. In sbom.spdx.json the
executable STATIC_LINKs each linked component (notices.components) and is
GENERATED_FROM each locked input file; in build-tools.spdx.json each tool is
a BUILD_TOOL_OF it through an external document reference to sbom.spdx.json
(with its SHA1, as SPDX 2.3 asks).
"""
from __future__ import annotations

import hashlib
import re

from . import lockfile, notices, purl

NAMESPACE = "https://pardalox.com/spdx"
TOOLS_DOCUMENT = "build-tools.spdx.json"
RELEASE_REF = "DocumentRef-release"


def spdx_id(text: str) -> str:
    return "SPDXRef-" + re.sub(r"[^A-Za-z0-9.-]+", "-", text).strip("-")


def _namespace(name: str, version: str, exe_sha256: str) -> str:
    return f"{NAMESPACE}/{name}-{version}-{exe_sha256}"


def _exe_id(name: str) -> str:
    return spdx_id(f"{name}-exe")


def _package(pid: str, name: str, version: str, file_name: str, sha256: str, purpose: str, locator: str,
             comment: str, location: str = "NOASSERTION", licence: str = "NOASSERTION",
             supplier: str | None = "Organization: Debian") -> dict:
    """The package PID: the file FILE_NAME (not analysed) of the purl LOCATOR."""
    package = {
        "SPDXID": pid, "name": name, "versionInfo": version, "packageFileName": file_name,
        "downloadLocation": location, "filesAnalyzed": False, "primaryPackagePurpose": purpose,
        "checksums": [{"algorithm": "SHA256", "checksumValue": sha256}],
        "licenseConcluded": licence, "licenseDeclared": licence, "copyrightText": "NOASSERTION",
        "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                          "referenceLocator": locator}],
        "comment": comment,
    }
    if supplier:
        package["supplier"] = supplier
    return package


def _relationship(left: str, kind: str, right: str) -> dict:
    return {"spdxElementId": left, "relationshipType": kind, "relatedSpdxElement": right}


def _document(name: str, namespace: str, created: str, comment: str, describes: list[str], packages: list[dict],
              relationships: list[dict], **more) -> dict:
    return {
        "spdxVersion": "SPDX-2.3", "dataLicense": "CC0-1.0", "SPDXID": "SPDXRef-DOCUMENT", "name": name,
        "documentNamespace": namespace,
        "creationInfo": {"created": created, "creators": ["Tool: TestPardaloxConnection scripts/release",
                                                          "Organization: Pardalox"]},
        "comment": comment, "documentDescribes": describes, "packages": packages, "relationships": relationships,
        **more,
    }


def extracted(linked: list) -> list[dict]:
    """hasExtractedLicensingInfos: the text of each LicenseRef- that a
    linked component's licence names is that component's licence text
    (SPDX 2.3 clause 10.2: the text itself, not where to find it)."""
    found = {}
    for c in linked:
        for ref in re.findall(r"LicenseRef-[A-Za-z0-9.-]+", c.licence):
            found.setdefault(ref, {"licenseId": ref, "extractedText": c.text,
                                   "name": f"{c.name}: the further licences of its files, file by file",
                                   "comment": f"from {c.text_from}"})
    return [found[k] for k in sorted(found)]


def document(lock: dict, name: str, version: str, exe_name: str, exe_sha256: str, created: str,
             linked: list) -> dict:
    """LINKED: notices.Component list of the statically linked components;
    CREATED: the commit's time."""
    exe_id = _exe_id(name)
    packages = [_package(exe_id, name, version, exe_name, exe_sha256, purpose="APPLICATION",
                         locator=purl.executable(name, version, exe_sha256),
                         comment="The Windows executable of this release; its third-party licences are in "
                                 "THIRD-PARTY-NOTICES.txt.",
                         supplier="Organization: Pardalox")]
    relationships = [_relationship("SPDXRef-DOCUMENT", "DESCRIBES", exe_id)]
    for role, entry, f in lockfile.files(lock):
        if role not in lockfile.ROLES:
            continue
        pid = spdx_id(f"input-{f['name']}")
        source = entry["index"]["index"] == "Sources"
        packages.append(_package(
            pid, entry["package"], entry["version"], f["name"], f["sha256"],
            purpose="SOURCE" if source else "INSTALL", locator=purl.source(entry) if source else purl.binary(entry),
            comment=f"locked input '{role}' of {lockfile.PATH}, listed by the signed {entry['index']['index']} "
                    f"index of {entry['suite']} ({entry['index']['date']})",
            location=purl.pool_url(entry["archive"], f["path"]), licence=notices.LICENCES[role]))
        relationships.append(_relationship(exe_id, "GENERATED_FROM", pid))
    for c in linked:
        for file_name, sha256 in c.files:
            cid = spdx_id(f"linked-{file_name}")
            packages.append(_package(
                cid, c.name, c.version, file_name, sha256, purpose="LIBRARY", locator=c.purl,
                comment=f"linked statically; {file_name} is "
                        + ("built from" if file_name.endswith(".a") else "the package of")
                        + f" {c.package}; licence text: {c.text_from}",
                licence=c.licence, supplier=None))
            relationships.append(_relationship(exe_id, "STATIC_LINK", cid))
    return _document(f"{name}-{version}", _namespace(name, version, exe_sha256), created,
                     f"The tools that built the executable are in {TOOLS_DOCUMENT}, a document of their own.",
                     [exe_id], packages, relationships, hasExtractedLicensingInfos=extracted(linked))


def tools_document(lock: dict, name: str, version: str, exe_sha256: str, created: str, release_sbom: str) -> dict:
    """build-tools.spdx.json: the locked tool packages, each a BUILD_TOOL_OF
    the executable of RELEASE_SBOM (the text of sbom.spdx.json)."""
    exe = f"{RELEASE_REF}:{_exe_id(name)}"
    packages, relationships = [], []
    for package, tool in lock["tools"].items():
        tid = spdx_id(f"tool-{package}")
        packages.append(_package(
            tid, package, tool["version"], tool["deb"]["name"], tool["deb"]["sha256"], purpose="APPLICATION",
            locator=purl.tool(package, tool),
            comment="build tool: " + (", ".join(tool["programs"]) or "files the build reads"),
            location=purl.pool_url(tool["archive"], tool["deb"]["path"])))
        relationships += [_relationship("SPDXRef-DOCUMENT", "DESCRIBES", tid),
                          _relationship(tid, "BUILD_TOOL_OF", exe)]
    return _document(f"{name}-{version}-build-tools", _namespace(name, version, exe_sha256) + "-build-tools",
                     created, f"The tools that built {name} {version}; not part of the executable.",
                     [p["SPDXID"] for p in packages], packages, relationships,
                     externalDocumentRefs=[{
                         "externalDocumentId": RELEASE_REF, "spdxDocument": _namespace(name, version, exe_sha256),
                         "checksum": {"algorithm": "SHA1",
                                      "checksumValue": hashlib.sha1(release_sbom.encode()).hexdigest()}}])
