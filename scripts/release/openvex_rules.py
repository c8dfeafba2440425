"""The rules of OpenVEX 0.2.0 (github.com/openvex/spec, OPENVEX-SPEC.md)
that a release's VEX document must follow, checked without any file from
outside the checkout. problems(doc) lists each broken rule as one line:

  - the document: @context https://openvex.dev/ns/v0.2.0, an @id, an author,
    an RFC 3339 timestamp, a version that is an integer of at least 1, and
    at least one statement;
  - each statement: a vulnerability with a name, at least one product with
    an @id or identifiers (purls among them canonical, purl.py), a status of
    not_affected, affected, fixed or under_investigation;
  - not_affected needs a justification (one of the five labels) or an
    impact statement; a justification goes with not_affected only;
  - affected needs an action statement.
"""
from __future__ import annotations

import re

from . import purl

CONTEXT = "https://openvex.dev/ns/v0.2.0"
STATUSES = {"not_affected", "affected", "fixed", "under_investigation"}
JUSTIFICATIONS = {"component_not_present", "vulnerable_code_not_present", "vulnerable_code_not_in_execute_path",
                  "vulnerable_code_cannot_be_controlled_by_adversary", "inline_mitigations_already_exist"}
TIMESTAMP_RE = re.compile(r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})")


def _product_problems(where: str, product) -> list[str]:
    if not isinstance(product, dict) or not (product.get("@id") or product.get("identifiers")):
        return [f"{where}: a product without @id or identifiers"]
    out = []
    for text in [product.get("@id", "")] + [product.get("identifiers", {}).get("purl", "")]:
        if isinstance(text, str) and text.startswith("pkg:"):
            why = purl.problem(text)
            if why:
                out.append(f"{where}: purl {text!r} {why}")
    for sub in product.get("subcomponents", []):
        out += _product_problems(f"{where} (subcomponent)", sub)
    return out


def problems(doc: dict) -> list[str]:
    out: list[str] = []

    def need(ok: bool, text: str) -> None:
        if not ok:
            out.append(text)

    need(doc.get("@context") == CONTEXT, f"@context is not {CONTEXT}")
    need(isinstance(doc.get("@id"), str) and doc["@id"] != "", "the document has no @id")
    need(isinstance(doc.get("author"), str) and doc["author"] != "", "the document has no author")
    need(isinstance(doc.get("timestamp"), str) and TIMESTAMP_RE.fullmatch(doc["timestamp"]) is not None,
         f"timestamp {doc.get('timestamp')!r} is not RFC 3339")
    version = doc.get("version")
    need(isinstance(version, int) and not isinstance(version, bool) and version >= 1,
         f"version {version!r} is not an integer of at least 1")
    statements = doc.get("statements")
    need(isinstance(statements, list) and bool(statements), "no statements")
    for n, s in enumerate(statements or [], 1):
        name = (s.get("vulnerability") or {}).get("name")
        where = f"statement {n} ({name})"
        need(isinstance(name, str) and name != "", f"statement {n}: a vulnerability without a name")
        products = s.get("products")
        need(isinstance(products, list) and bool(products), f"{where}: no products")
        for product in products or []:
            out.extend(_product_problems(where, product))
        status = s.get("status")
        need(status in STATUSES, f"{where}: unknown status {status!r}")
        if "justification" in s:
            need(s["justification"] in JUSTIFICATIONS, f"{where}: unknown justification {s['justification']!r}")
            need(status == "not_affected", f"{where}: a justification, but the status is {status}")
        if status == "not_affected":
            need(bool(s.get("justification") or s.get("impact_statement")),
                 f"{where}: not_affected without a justification or an impact statement")
        if status == "affected":
            need(bool(s.get("action_statement")), f"{where}: affected without an action statement")
    return out
