"""OpenSSL's CVE tables and the choice of the OpenSSL source.

For each candidate source, the CVEs to judge are those named after its
version, up to the newest version Debian lists for its release line, by

  - Debian's changelog of that newest version (changelog.Debian of its binary
    package): the entries after the candidate's version;
  - upstream's changelog that ships in the same binary package (CHANGES.md,
    installed as changelog.gz): the "Changes between X and Y" sections of the
    line whose Y is newer than the candidate's upstream version. An "Import
    X.Y.Z" entry in Debian's changelog names no CVE; this one does.

Each is then
    fixed          the candidate's own source names it (CHANGES.md,
                   debian/changelog, debian/patches)
    compiled-out   release/openssl-cves.tsv says so, and the build uses that
                   Configure option
    not-reachable  release/openssl-cves.tsv says so, with the reason
    open           release/openssl-cves.tsv says so, with the reason
    unclassified   in none of these: nobody has read the advisory yet
The choice: fewest open and unclassified CVEs; then a supported long-term-
support line (release/openssl-lines.tsv); then a verified upstream signature;
then the newer version. A chosen source with an unclassified CVE is refused.
"""
from __future__ import annotations

import datetime
import re
from dataclasses import dataclass, field
from pathlib import Path

from debian.changelog import Changelog
from debian.debian_support import Version

from errors import Refusal

CVES_TSV = "release/openssl-cves.tsv"
LINES_TSV = "release/openssl-lines.tsv"
OPTIONS_TSV = "release/openssl-options.tsv"

CVE_RE = re.compile(r"CVE-\d{4}-\d{4,}")
UPSTREAM_SECTION_RE = re.compile(r"^### Changes between (\S+) and (\S+)", re.MULTILINE)


def read_tsv(path: Path, fields: int) -> dict[str, list[str]]:
    rows: dict[str, list[str]] = {}
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        if not line or line.startswith("#"):
            continue
        parts = line.split("\t")
        if len(parts) != fields or not all(parts):
            raise Refusal(f"{path.name}:{number}: expected {fields} tab-separated fields")
        if parts[0] in rows:
            raise Refusal(f"{path.name}:{number}: {parts[0]} listed twice")
        rows[parts[0]] = parts[1:]
    return rows


def configure_options(repo: Path, line: str) -> list[str]:
    """The Configure options of OpenSSL's release line LINE, in file order."""
    rows = read_tsv(repo / OPTIONS_TSV, 2)
    options = [option for option, (lines,) in rows.items() if line in lines.split()]
    if not options:
        raise Refusal(f"{OPTIONS_TSV} sets no Configure options for the OpenSSL {line} line")
    return options


def line_of(upstream: str) -> str:
    return ".".join(upstream.split(".")[:2])


@dataclass
class Candidate:
    version: str              # Debian version
    kind: str                 # "whole" (the source package) or "orig" (its upstream tarball alone)
    signature: str            # "verified ..." or why not
    own_text: str             # what its own source says: CHANGES.md, debian/changelog, patches
    options: list[str] = field(default_factory=list)

    @property
    def upstream(self) -> str:
        return self.version.split("-")[0]

    @property
    def line(self) -> str:
        return line_of(self.upstream)


@dataclass
class LineNews:
    """What the newest version of a release line says about the versions before it."""
    newest: str               # Debian version
    debian_changelog: str
    upstream_changelog: str


def _bullet_title(text: str, cve: str) -> str:
    after = text[text.rfind(cve):]
    quoted = re.search(r'\(\s*"(.+?)\s*"\s*\)', after)
    if quoted:
        return quoted.group(1).strip()
    plain = re.search(r"\(([^()]*)\)", after)
    return plain.group(1).strip() if plain else ""


def named_after(candidate: Candidate, news: LineNews) -> list[dict]:
    """The CVEs named after CANDIDATE up to NEWS.newest, oldest first, each
    with a title and where it was named."""
    found: dict[str, dict] = {}
    # An upstream tarball alone stands before every Debian revision of its version.
    lower = Version(candidate.version if candidate.kind == "whole" else candidate.upstream + "-0~")
    newest = Version(news.newest)
    for block in reversed(list(Changelog(news.debian_changelog, strict=False))):
        version = Version(str(block.version))
        if not lower < version <= newest:
            continue
        bullets = "\n".join(block.changes())
        for bullet in re.split(r"\n\s+[*-]\s+", "\n" + bullets):
            flat = " ".join(bullet.split())
            for cve in CVE_RE.findall(flat):
                found.setdefault(cve, {"id": cve, "title": _bullet_title(flat, cve),
                                       "named_in": f"Debian changelog {version}"})
    # Upstream's sections, newest first in the file.
    text = news.upstream_changelog
    starts = list(UPSTREAM_SECTION_RE.finditer(text))
    upstream_lower = Version(candidate.upstream)
    newest_upstream = Version(news.newest.split("-")[0])
    sections = []
    for i, match in enumerate(starts):
        to = match.group(2)
        if line_of(to) != candidate.line or not upstream_lower < Version(to) <= newest_upstream:
            continue
        end = starts[i + 1].start() if i + 1 < len(starts) else len(text)
        sections.append((to, text[match.end():end]))
    for to, body in reversed(sections):
        for item in re.split(r"\n \* ", body):
            for cve in CVE_RE.findall(item):
                title = " ".join(item.strip().split("\n\n")[0].split())
                found.setdefault(cve, {"id": cve, "title": title, "named_in": f"upstream changelog {to}"})
    return list(found.values())


def classify(cve: str, candidate: Candidate, classes: dict[str, list[str]]) -> tuple[str, str]:
    if re.search(re.escape(cve) + r"(?!\d)", candidate.own_text):
        return "fixed", "named by the source itself"
    if cve not in classes:
        return "unclassified", f"not in {CVES_TSV}: read the advisory and add a line"
    kind, detail = classes[cve]
    if kind == "compiled-out":
        if detail in candidate.options:
            return "compiled-out", detail
        return "open", f"classified as compiled out by {detail}, which this build does not use"
    if kind in ("not-reachable", "open"):
        return kind, detail
    return "open", f"unknown class '{kind}' in {CVES_TSV}"


STATUSES = ("fixed", "compiled-out", "not-reachable", "open", "unclassified")


def table(candidate: Candidate, news: LineNews, classes: dict[str, list[str]]) -> list[dict]:
    rows = []
    for cve in named_after(candidate, news):
        status, detail = classify(cve["id"], candidate, classes)
        rows.append(dict(cve, status=status, detail=detail))
    return rows


def choose(repo: Path, candidates: list[Candidate], news: dict[str, LineNews], today: datetime.date,
           prefer: str = "") -> dict:
    """The choice record: {"version", "reason", "override", "candidates": [...]}."""
    classes = read_tsv(repo / CVES_TSV, 3)
    lines = read_tsv(repo / LINES_TSV, 3)
    results = []
    for c in candidates:
        if c.line not in news:
            raise Refusal(f"no changelog of the OpenSSL {c.line} line")
        rows = table(c, news[c.line], classes)
        support = lines.get(c.line)
        lts = bool(support and support[0] == "lts" and datetime.date.fromisoformat(support[1]) >= today)
        counts = {s: sum(1 for r in rows if r["status"] == s) for s in STATUSES}
        results.append({
            "version": c.version, "kind": c.kind, "line": c.line, "upstream": c.upstream,
            "newest_of_line": news[c.line].newest, "supported_lts": lts,
            "support_until": support[1] if support else "", "signature": c.signature,
            "open": counts["open"] + counts["unclassified"], "counts": counts, "cves": rows,
        })
    if not results:
        raise Refusal("the archive serves no OpenSSL source")

    def rank(r):
        return (r["open"], not r["supported_lts"], not r["signature"].startswith("verified"))

    ordered = sorted(results, key=lambda r: Version(r["version"]), reverse=True)
    ordered.sort(key=rank)
    best = ordered[0]

    def label(r):
        return r["version"] + (" (upstream tarball alone)" if r["kind"] == "orig" else "")

    reason = "open CVEs for what the executable compiles in: " + ", ".join(f"{label(r)}: {r['open']}" for r in ordered)
    tied = [r for r in ordered if r["open"] == best["open"]]
    if len(tied) == 1:
        reason += f"; {label(best)} leaves the fewest"
    else:
        if best["supported_lts"] and not all(r["supported_lts"] for r in tied):
            why = f"is on the supported long-term-support line {best['line']} (until {best['support_until']})"
        elif best["signature"].startswith("verified") and not all(r["signature"].startswith("verified") for r in tied):
            why = "has an upstream signature that verifies"
        else:
            why = "is the newest"
        reason += f"; of the {len(tied)} with {best['open']}, {label(best)} {why}"

    choice, override = best, None
    if prefer:
        matches = [r for r in results if r["version"] == prefer]
        if not matches:
            raise Refusal(f"the requested OpenSSL {prefer} is not among the candidates served: "
                          + ", ".join(r["version"] for r in ordered))
        choice = matches[0]
        if choice is not best:
            override = {"requested": prefer, "rule_would_choose": best["version"], "rule_reason": reason}
            reason = f"{prefer} requested explicitly instead of {best['version']}"
    unclassified = [r["id"] for r in choice["cves"] if r["status"] == "unclassified"]
    if unclassified:
        raise Refusal(f"OpenSSL {choice['version']} has CVEs that {CVES_TSV} does not classify: "
                      + ", ".join(unclassified))
    return {"version": choice["version"], "line": choice["line"], "kind": choice["kind"],
            "reason": reason, "override": override, "candidates": ordered}
