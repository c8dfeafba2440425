"""sbom.spdx.json of a release: an SPDX 2.3 document of the shipped
executable and every locked input, each with its version, SHA-256, licence
and download location, and the relationships between them:

    the document DESCRIBES the executable;
    the executable STATIC_LINKs each statically linked component
    (notices.components) and is GENERATED_FROM each locked input file;
    each locked tool package is a BUILD_TOOL_OF the executable.

Its time is the commit's (SOURCE_DATE_EPOCH), so that a rebuild writes the
same bytes.
"""
from __future__ import annotations

import datetime
import json
import re
import urllib.parse

import archive
import lockfile

NAMESPACE = "https://pardalox.com/spdx"
# Licences of the locked inputs that are no single SPDX identifier, by role.
ROLE_LICENCES = {
    "openssl": "Apache-2.0", "libpsl": "MIT", "publicsuffix": "MPL-2.0", "boost": "BSL-1.0",
    "mingw-dev": "ZPL-2.1 AND MIT AND BSD-3-Clause AND LicenseRef-mingw-w64-other",
    "mingw-common": "ZPL-2.1 AND MIT AND BSD-3-Clause AND LicenseRef-mingw-w64-other",
}
EXTRACTED = [{
    "licenseId": "LicenseRef-mingw-w64-other",
    "name": "MinGW-w64: the further licences of its files",
    "extractedText": "The further licences of MinGW-w64's files (public domain, GPL-2+ headers, LGPL-2.1+ and "
                     "others, file by file) are listed in usr/share/doc/mingw-w64-x86-64-dev/copyright, "
                     "reproduced in THIRD-PARTY-NOTICES.txt.",
}]


def spdx_id(text: str) -> str:
    return "SPDXRef-" + re.sub(r"[^A-Za-z0-9.-]+", "-", text).strip("-")


def purl(package: str, version: str, arch: str | None = None) -> str:
    query = {"distro": "debian-12"}
    if arch:
        query["arch"] = arch
    return (f"pkg:deb/debian/{urllib.parse.quote(package)}@{urllib.parse.quote(version, safe='')}?"
            + urllib.parse.urlencode(query))


def source_purl(entry: dict) -> str:
    """The purl of a locked source ENTRY of the lock's inputs. Debian's
    version names its patches too, so a source built from the upstream
    tarball alone (no .dsc locked) is named by the upstream version and the
    tarball's address instead: a scanner must not take Debian's fixes for it."""
    tarballs = [f for f in entry["files"] if ".orig.tar." in f["name"] and not f["name"].endswith(".asc")]
    if not tarballs or any(f["name"].endswith(".dsc") for f in entry["files"]):
        return purl(entry["package"], entry["version"])
    upstream = entry["version"].split(":")[-1].rsplit("-", 1)[0]
    tarball = tarballs[0]
    location = f"{archive.DEFAULT_MIRRORS[entry['archive']]}/{tarball['path']}"
    return (f"pkg:generic/{urllib.parse.quote(entry['package'])}@{urllib.parse.quote(upstream, safe='')}?"
            + urllib.parse.urlencode({"download_url": location}))


def document(lock: dict, name: str, version: str, exe_name: str, exe_sha256: str, epoch: int,
             linked: list) -> dict:
    """LINKED: notices.Component list of the statically linked components."""
    created = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    exe_id = spdx_id(f"{name}-exe")
    packages = [{
        "SPDXID": exe_id, "name": name, "versionInfo": version, "packageFileName": exe_name,
        "downloadLocation": "NOASSERTION", "filesAnalyzed": False, "primaryPackagePurpose": "APPLICATION",
        "checksums": [{"algorithm": "SHA256", "checksumValue": exe_sha256}],
        "licenseConcluded": "NOASSERTION", "licenseDeclared": "NOASSERTION", "copyrightText": "NOASSERTION",
        "comment": "The Windows executable of this release; its third-party licences are in THIRD-PARTY-NOTICES.txt.",
    }]
    relationships = [{"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
                      "relatedSpdxElement": exe_id}]
    for role, entry, f in lockfile.files(lock):
        pid = spdx_id(f"input-{f['name']}")
        packages.append({
            "SPDXID": pid, "name": entry["package"], "versionInfo": entry["version"], "packageFileName": f["name"],
            "downloadLocation": f"{archive.DEFAULT_MIRRORS[entry['archive']]}/{f['path']}", "filesAnalyzed": False,
            "primaryPackagePurpose": "SOURCE" if entry["index"]["index"] == "Sources" else "INSTALL",
            "checksums": [{"algorithm": "SHA256", "checksumValue": f["sha256"]}],
            "licenseConcluded": ROLE_LICENCES[role], "licenseDeclared": ROLE_LICENCES[role],
            "copyrightText": "NOASSERTION", "supplier": "Organization: Debian",
            "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                              "referenceLocator": source_purl(entry) if entry["index"]["index"] == "Sources"
                              else purl(entry["package"], entry["version"])}],
            "comment": f"locked input '{role}' of {lockfile.PATH}, listed by the signed {entry['index']['index']} "
                       f"index of {entry['suite']} ({entry['index']['date']})",
        })
        relationships.append({"spdxElementId": exe_id, "relationshipType": "GENERATED_FROM",
                              "relatedSpdxElement": pid})
    for c in linked:
        cid = spdx_id(f"component-{c.name.split(' (')[0]}")
        packages.append({
            "SPDXID": cid, "name": c.name, "versionInfo": c.version, "downloadLocation": "NOASSERTION",
            "filesAnalyzed": False, "primaryPackagePurpose": "LIBRARY", "licenseConcluded": c.licence,
            "licenseDeclared": c.licence, "copyrightText": "NOASSERTION",
            "comment": f"linked statically; from {c.package}; licence text: {c.text_from}",
        })
        relationships.append({"spdxElementId": exe_id, "relationshipType": "STATIC_LINK",
                              "relatedSpdxElement": cid})
    for package, tool in lock["tools"].items():
        tid = spdx_id(f"tool-{package}")
        packages.append({
            "SPDXID": tid, "name": package, "versionInfo": tool["version"], "packageFileName": tool["deb"]["name"],
            "downloadLocation": f"{archive.DEFAULT_MIRRORS[tool['archive']]}/{tool['deb']['path']}",
            "filesAnalyzed": False, "primaryPackagePurpose": "APPLICATION",
            "checksums": [{"algorithm": "SHA256", "checksumValue": tool["deb"]["sha256"]}],
            "licenseConcluded": "NOASSERTION", "licenseDeclared": "NOASSERTION", "copyrightText": "NOASSERTION",
            "supplier": "Organization: Debian",
            "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                              "referenceLocator": purl(package, tool["version"], tool.get("architecture"))}],
            "comment": "build tool: " + (", ".join(tool["programs"]) or "files the build reads"),
        })
        relationships.append({"spdxElementId": tid, "relationshipType": "BUILD_TOOL_OF",
                              "relatedSpdxElement": exe_id})
    return {
        "spdxVersion": "SPDX-2.3", "dataLicense": "CC0-1.0", "SPDXID": "SPDXRef-DOCUMENT",
        "name": f"{name}-{version}",
        "documentNamespace": f"{NAMESPACE}/{name}-{version}-{exe_sha256}",
        "creationInfo": {"created": created, "creators": ["Tool: TestPardaloxConnection scripts/release",
                                                         "Organization: Pardalox"]},
        "documentDescribes": [exe_id],
        "packages": packages, "relationships": relationships, "hasExtractedLicensingInfos": EXTRACTED,
    }


def dumps(doc: dict) -> str:
    return json.dumps(doc, indent=2, sort_keys=True, ensure_ascii=False) + "\n"
