"""sbom.spdx.json and build-tools.spdx.json of a release: SPDX 2.3
documents of the shipped executable and of the tools that built it.

sbom.spdx.json holds what the executable is made of, and nothing else:

    the document DESCRIBES the executable (its purl pkg:generic/NAME@VERSION
    with the SHA-256 of the shipped file as its checksum qualifier, the VEX
    document's product);
    the executable STATIC_LINKs each statically linked component
    (notices.components), one package per linked library or .deb it comes
    from, each with the purl of its Debian package and its SHA-256;
    the executable is GENERATED_FROM each locked input file (purl and
    SHA-256 as the signed index lists it).

build-tools.spdx.json holds the locked tool packages (compilers, cmake,
perl, ...), each a BUILD_TOOL_OF the executable, named through an external
document reference to sbom.spdx.json (with its SHA1, as SPDX 2.3 asks). They
are a document of their own because scanners read every package of a
document as part of what it describes: with the tools beside the
components, the tools' CVEs (Debian 12's openssl command, perl, python3)
would be reported against the executable.

purls are canonical (purl.py): deb purls carry arch (source for a source
package, the .deb's own architecture otherwise) and distro, the Debian
release of the suite the package was taken from (bookworm debian-12, trixie
debian-13), qualifiers sorted. The times are the commit's
(SOURCE_DATE_EPOCH), so that a rebuild writes the same bytes.
"""
from __future__ import annotations

import datetime
import hashlib
import json
import re

from . import archive, lockfile
from . import purl as purls
from .errors import Refusal

NAMESPACE = "https://pardalox.com/spdx"
TOOLS_DOCUMENT = "build-tools.spdx.json"
RELEASE_REF = "DocumentRef-release"
# Licences of the locked inputs that are no single SPDX identifier, by role.
ROLE_LICENCES = {
    "openssl": "Apache-2.0", "libpsl": "MIT AND BSD-3-Clause", "publicsuffix": "MPL-2.0", "boost": "BSL-1.0",
    "mingw-dev": "ZPL-2.1 AND MIT AND BSD-3-Clause AND LicenseRef-mingw-w64-other",
    "mingw-common": "ZPL-2.1 AND MIT AND BSD-3-Clause AND LicenseRef-mingw-w64-other",
}
MINGW_OTHER = "LicenseRef-mingw-w64-other"
# Debian's code names and the purl distro of their releases.
DISTROS = {"bookworm": "debian-12", "trixie": "debian-13"}


def spdx_id(text: str) -> str:
    return "SPDXRef-" + re.sub(r"[^A-Za-z0-9.-]+", "-", text).strip("-")


def distro(suite: str) -> str:
    """The purl distro of a Debian SUITE: bookworm-security is debian-12."""
    code = str(suite).split("-")[0].split("/")[0]
    if code not in DISTROS:
        raise Refusal(f"no Debian release is known for the suite {suite!r}")
    return DISTROS[code]


def purl(package: str, version: str, arch: str, suite: str) -> str:
    return purls.make("deb", "debian", package, version, {"arch": arch, "distro": distro(suite)})


def binary_purl(entry: dict) -> str:
    """The purl of a locked binary package ENTRY (one .deb)."""
    name = entry["files"][0]["name"]
    arch = re.fullmatch(r"[^_]+_[^_]+_([a-z0-9-]+)\.deb", name)
    if not arch:
        raise Refusal(f"{name} is not named PACKAGE_VERSION_ARCH.deb")
    return purl(entry["package"], entry["version"], arch.group(1), entry["suite"])


def tool_purl(package: str, tool: dict) -> str:
    return purl(package, tool["version"], tool["architecture"], tool["suite"])


def source_purl(entry: dict) -> str:
    """The purl of a locked source ENTRY of the lock's inputs. Debian's
    version names its patches too, so a source built from the upstream
    tarball alone (no .dsc locked) is named by the upstream version and the
    tarball's address instead: a scanner must not take Debian's fixes for it."""
    tarballs = [f for f in entry["files"] if ".orig.tar." in f["name"] and not f["name"].endswith(".asc")]
    if not tarballs or any(f["name"].endswith(".dsc") for f in entry["files"]):
        return purl(entry["package"], entry["version"], "source", entry["suite"])
    upstream = entry["version"].split(":")[-1].rsplit("-", 1)[0]
    location = f"{archive.DEFAULT_MIRRORS[entry['archive']]}/{tarballs[0]['path']}"
    return purls.make("generic", "", entry["package"], upstream, {"download_url": location})


def exe_purl(name: str, version: str, exe_sha256: str) -> str:
    """The executable's purl: a generic package, the shipped file's SHA-256
    as its checksum."""
    return purls.make("generic", "", name, version, {"checksum": f"sha256:{exe_sha256}"})


def _ref(locator: str) -> list[dict]:
    return [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl", "referenceLocator": locator}]


def _created(epoch: int) -> str:
    return datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def _namespace(name: str, version: str, exe_sha256: str) -> str:
    return f"{NAMESPACE}/{name}-{version}-{exe_sha256}"


def _exe_id(name: str) -> str:
    return spdx_id(f"{name}-exe")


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


def document(lock: dict, name: str, version: str, exe_name: str, exe_sha256: str, epoch: int,
             linked: list) -> dict:
    """LINKED: notices.Component list of the statically linked components."""
    exe_id = _exe_id(name)
    packages = [{
        "SPDXID": exe_id, "name": name, "versionInfo": version, "packageFileName": exe_name,
        "downloadLocation": "NOASSERTION", "filesAnalyzed": False, "primaryPackagePurpose": "APPLICATION",
        "checksums": [{"algorithm": "SHA256", "checksumValue": exe_sha256}],
        "licenseConcluded": "NOASSERTION", "licenseDeclared": "NOASSERTION", "copyrightText": "NOASSERTION",
        "supplier": "Organization: Pardalox", "externalRefs": _ref(exe_purl(name, version, exe_sha256)),
        "comment": "The Windows executable of this release; its third-party licences are in THIRD-PARTY-NOTICES.txt.",
    }]
    relationships = [{"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
                      "relatedSpdxElement": exe_id}]
    for role, entry, f in lockfile.files(lock):
        if role not in lockfile.ROLES:
            continue
        pid = spdx_id(f"input-{f['name']}")
        source = entry["index"]["index"] == "Sources"
        packages.append({
            "SPDXID": pid, "name": entry["package"], "versionInfo": entry["version"], "packageFileName": f["name"],
            "downloadLocation": f"{archive.DEFAULT_MIRRORS[entry['archive']]}/{f['path']}", "filesAnalyzed": False,
            "primaryPackagePurpose": "SOURCE" if source else "INSTALL",
            "checksums": [{"algorithm": "SHA256", "checksumValue": f["sha256"]}],
            "licenseConcluded": ROLE_LICENCES[role], "licenseDeclared": ROLE_LICENCES[role],
            "copyrightText": "NOASSERTION", "supplier": "Organization: Debian",
            "externalRefs": _ref(source_purl(entry) if source else binary_purl(entry)),
            "comment": f"locked input '{role}' of {lockfile.PATH}, listed by the signed {entry['index']['index']} "
                       f"index of {entry['suite']} ({entry['index']['date']})",
        })
        relationships.append({"spdxElementId": exe_id, "relationshipType": "GENERATED_FROM",
                              "relatedSpdxElement": pid})
    for c in linked:
        for file_name, sha256 in c.files:
            cid = spdx_id(f"linked-{file_name}")
            packages.append({
                "SPDXID": cid, "name": c.name, "versionInfo": c.version, "packageFileName": file_name,
                "downloadLocation": "NOASSERTION", "filesAnalyzed": False, "primaryPackagePurpose": "LIBRARY",
                "checksums": [{"algorithm": "SHA256", "checksumValue": sha256}],
                "licenseConcluded": c.licence, "licenseDeclared": c.licence, "copyrightText": "NOASSERTION",
                "externalRefs": _ref(c.purl),
                "comment": f"linked statically; {file_name} is "
                           + ("built from" if file_name.endswith(".a") else "the package of")
                           + f" {c.package}; licence text: {c.text_from}",
            })
            relationships.append({"spdxElementId": exe_id, "relationshipType": "STATIC_LINK",
                                  "relatedSpdxElement": cid})
    return {
        "spdxVersion": "SPDX-2.3", "dataLicense": "CC0-1.0", "SPDXID": "SPDXRef-DOCUMENT",
        "name": f"{name}-{version}",
        "documentNamespace": _namespace(name, version, exe_sha256),
        "creationInfo": {"created": _created(epoch), "creators": ["Tool: TestPardaloxConnection scripts/release",
                                                                  "Organization: Pardalox"]},
        "comment": f"The tools that built the executable are in {TOOLS_DOCUMENT}, a document of their own.",
        "documentDescribes": [exe_id],
        "packages": packages, "relationships": relationships, "hasExtractedLicensingInfos": extracted(linked),
    }


def tools_document(lock: dict, name: str, version: str, exe_sha256: str, epoch: int, release_sbom: str) -> dict:
    """build-tools.spdx.json: the locked tool packages, each a BUILD_TOOL_OF
    the executable of RELEASE_SBOM (the text of sbom.spdx.json)."""
    exe = f"{RELEASE_REF}:{_exe_id(name)}"
    packages, relationships = [], []
    for package, tool in lock["tools"].items():
        tid = spdx_id(f"tool-{package}")
        packages.append({
            "SPDXID": tid, "name": package, "versionInfo": tool["version"], "packageFileName": tool["deb"]["name"],
            "downloadLocation": f"{archive.DEFAULT_MIRRORS[tool['archive']]}/{tool['deb']['path']}",
            "filesAnalyzed": False, "primaryPackagePurpose": "APPLICATION",
            "checksums": [{"algorithm": "SHA256", "checksumValue": tool["deb"]["sha256"]}],
            "licenseConcluded": "NOASSERTION", "licenseDeclared": "NOASSERTION", "copyrightText": "NOASSERTION",
            "supplier": "Organization: Debian", "externalRefs": _ref(tool_purl(package, tool)),
            "comment": "build tool: " + (", ".join(tool["programs"]) or "files the build reads"),
        })
        relationships += [{"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
                           "relatedSpdxElement": tid},
                          {"spdxElementId": tid, "relationshipType": "BUILD_TOOL_OF", "relatedSpdxElement": exe}]
    return {
        "spdxVersion": "SPDX-2.3", "dataLicense": "CC0-1.0", "SPDXID": "SPDXRef-DOCUMENT",
        "name": f"{name}-{version}-build-tools",
        "documentNamespace": _namespace(name, version, exe_sha256) + "-build-tools",
        "creationInfo": {"created": _created(epoch), "creators": ["Tool: TestPardaloxConnection scripts/release",
                                                                  "Organization: Pardalox"]},
        "comment": f"The tools that built {name} {version}; not part of the executable.",
        "externalDocumentRefs": [{
            "externalDocumentId": RELEASE_REF, "spdxDocument": _namespace(name, version, exe_sha256),
            "checksum": {"algorithm": "SHA1", "checksumValue": hashlib.sha1(release_sbom.encode()).hexdigest()}}],
        "documentDescribes": [p["SPDXID"] for p in packages],
        "packages": packages, "relationships": relationships,
    }


def dumps(doc: dict) -> str:
    return json.dumps(doc, indent=2, sort_keys=True, ensure_ascii=False) + "\n"
