"""vex.openvex.json of a release: the CVE table of the chosen OpenSSL as
OpenVEX 0.2.0 statements about the executable (its purl, as in the SBOM), as
docs/release.md, "Licences, SBOM, VEX", says. An unclassified row never
reaches a release (cves.validate stops first).
"""
from __future__ import annotations

from . import purl
from .errors import Refusal

CONTEXT = "https://openvex.dev/ns/v0.2.0"
NAMESPACE = "https://pardalox.com/vex"


def statement(row: dict, product: dict) -> dict:
    s = {"vulnerability": {"name": row["id"], "description": row["title"]}, "products": [product]}
    status, detail = row["status"], row["detail"]
    symbols = row.get("symbols", "")
    if status == "fixed":
        s.update(status="fixed", status_notes=f"fixed in the OpenSSL source built: {detail}")
    elif status == "compiled-out":
        s.update(status="not_affected", justification="vulnerable_code_not_present",
                 impact_statement=f"built with the Configure option {detail}; the build checked that the static "
                                  f"libraries define none of: {symbols}")
    elif status == "not-reachable":
        s.update(status="not_affected", justification="vulnerable_code_not_in_execute_path",
                 impact_statement=f"{detail}; the build checked that the executable contains none of: {symbols}")
    elif status == "open":
        s.update(status="affected", status_notes=detail,
                 action_statement="Update to a release built from an OpenSSL source that fixes this CVE; until "
                                  "then use the tool only towards servers you trust.")
    else:
        raise Refusal(f"{row['id']}: a CVE with status {status!r} has no VEX statement")
    return s


def document(rows: list[dict], name: str, version: str, exe_sha256: str, openssl: dict, timestamp: str) -> dict:
    """The product of every statement is the executable, by the purl that
    sbom.spdx.json gives it (purl.executable), with OpenSSL's source purl as
    its subcomponent; TIMESTAMP is the commit's time."""
    exe = purl.executable(name, version, exe_sha256)
    openssl_purl = purl.source(openssl)
    product = {
        "@id": exe, "identifiers": {"purl": exe}, "hashes": {"sha-256": exe_sha256},
        "subcomponents": [{"@id": openssl_purl, "identifiers": {"purl": openssl_purl}}],
    }
    return {
        "@context": CONTEXT, "@id": f"{NAMESPACE}/{name}-{version}-{exe_sha256}",
        "author": "Pardalox", "timestamp": timestamp, "version": 1,
        "tooling": "TestPardaloxConnection scripts/release (from release/windows-inputs.lock's CVE table)",
        "statements": [statement(r, product) for r in rows],
    }

