#!/usr/bin/env python3
"""Chooses the OpenSSL source to build from the candidates the archive serves,
and writes the CVE table of each candidate, as JSON on standard output.

    openssl-choice.py --cves release/openssl-cves.tsv --lines release/openssl-lines.tsv \
        --date 2026-12-16 --changelog 3.5=changelog-3.5 [--changelog ...] \
        [--prefer VERSION] CANDIDATE_DIR...

A candidate folder holds:
    meta        key=value lines: version, kind (whole: the Debian source
                package; orig: its upstream tarball alone), line (3.0, 3.5),
                upstream (upstream version), signature (verified or why not)
    options     the Configure options its build uses, one a line
    CHANGES.md  upstream's change log from the source
    debian/     the Debian folder (whole sources only)

--changelog names, per release line, Debian's changelog of the newest version
the archive lists for that line (changelog.Debian of its binary package).

The CVE table of a candidate lists each CVE that this changelog names in the
entries after the candidate's version, up to the newest. Each is
    fixed          the candidate's own source names it (CHANGES.md,
                   debian/changelog, debian/patches)
    compiled-out   classified so in --cves, and the build uses that option
    not-reachable  classified so in --cves, with the reason
    open           anything else, reasons included
The choice: fewest open CVEs; then a supported long-term-support line; then a
verified upstream signature; then the newer version. --prefer VERSION takes
that candidate instead and records what the rule would have chosen.
"""
import argparse
import datetime
import gzip
import json
import os
import re
import subprocess
import sys

CVE_RE = re.compile(r"CVE-\d{4}-\d{4,}")
HEADER_RE = re.compile(r"^(\S+) \(([^)\s]+)\) ([^;]+);")
BULLET_RE = re.compile(r"^\s+[*-]\s+")


def fail(message):
    print(f"error: {message}", file=sys.stderr)
    sys.exit(1)


def version_gt(a, b):
    return subprocess.run(["dpkg", "--compare-versions", a, "gt", b]).returncode == 0


def read_text(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt", encoding="utf-8", errors="replace") as f:
        return f.read()


def parse_changelog(text):
    """[(version, distribution, [bullet text, ...])], newest first."""
    entries = []
    bullets = None
    for line in text.splitlines():
        header = HEADER_RE.match(line)
        if header:
            bullets = []
            entries.append((header.group(2), header.group(3).strip(), bullets))
        elif bullets is None or line.startswith(" -- "):
            continue
        elif BULLET_RE.match(line):
            bullets.append(BULLET_RE.sub("", line).strip())
        elif line.strip() and bullets:
            bullets[-1] += " " + line.strip()
    return entries


def bullet_title(bullet):
    after = bullet[bullet.rfind(CVE_RE.findall(bullet)[-1]):]
    quoted = re.search(r'\(\s*"(.+?)\s*"\s*\)', after)
    if quoted:
        return quoted.group(1).strip()
    plain = re.search(r"\(([^()]*)\)", after)
    return plain.group(1).strip() if plain else ""


def cves_after(entries, lower, newest):
    """CVEs named in entries newer than `lower`, up to `newest`, oldest first."""
    found = {}
    for version, _, bullets in reversed(entries):
        if not version_gt(version, lower) or version_gt(version, newest):
            continue
        for bullet in bullets:
            ids = CVE_RE.findall(bullet)
            for cve in ids:
                found.setdefault(cve, {"id": cve, "title": bullet_title(bullet), "listed_in": version})
    return list(found.values())


def read_tsv(path, fields):
    rows = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            parts = line.split("\t")
            if len(parts) != fields or not all(parts):
                fail(f"{path}:{number}: expected {fields} tab-separated fields")
            if parts[0] in rows:
                fail(f"{path}:{number}: {parts[0]} listed twice")
            rows[parts[0]] = parts[1:]
    return rows


def read_meta(folder):
    meta = {}
    with open(os.path.join(folder, "meta"), encoding="utf-8") as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            meta[key] = value
    for key in ("version", "kind", "line", "upstream", "signature"):
        if key not in meta:
            fail(f"{folder}/meta has no {key}")
    with open(os.path.join(folder, "options"), encoding="utf-8") as f:
        meta["options"] = [line.strip() for line in f if line.strip()]
    return meta


def own_texts(folder):
    """What the candidate's source says about itself: the texts that name the
    CVEs it fixes."""
    texts = []
    for name in ("CHANGES.md", "debian/changelog"):
        path = os.path.join(folder, name)
        if os.path.exists(path):
            texts.append(read_text(path))
    patches = os.path.join(folder, "debian", "patches")
    if os.path.isdir(patches):
        for name in sorted(os.listdir(patches)):
            texts.append(name)
            path = os.path.join(patches, name)
            if os.path.isfile(path):
                texts.append(read_text(path))
    return "\n".join(texts)


def classify(cve, own, options, classes):
    if re.search(re.escape(cve["id"]) + r"(?!\d)", own):
        return "fixed", "named by the chosen source itself"
    if cve["id"] not in classes:
        return "open", "not classified in release/openssl-cves.tsv"
    kind, detail = classes[cve["id"]]
    if kind == "compiled-out":
        if detail in options:
            return "compiled-out", detail
        return "open", f"classified as compiled out by {detail}, which this build does not use"
    if kind == "not-reachable":
        return "not-reachable", detail
    if kind == "open":
        return "open", detail
    return "open", f"unknown class '{kind}' in release/openssl-cves.tsv"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cves", required=True)
    parser.add_argument("--lines", required=True)
    parser.add_argument("--date", required=True, help="YYYY-MM-DD the support dates are compared with")
    parser.add_argument("--changelog", action="append", default=[], help="LINE=PATH")
    parser.add_argument("--prefer", default="")
    parser.add_argument("candidates", nargs="+")
    args = parser.parse_args()

    classes = read_tsv(args.cves, 3)
    lines = read_tsv(args.lines, 3)
    today = datetime.date.fromisoformat(args.date)
    changelogs = {}
    for item in args.changelog:
        line, _, path = item.partition("=")
        entries = parse_changelog(read_text(path))
        if not entries:
            fail(f"{path} holds no changelog entry")
        changelogs[line] = entries

    results = []
    for folder in args.candidates:
        meta = read_meta(folder)
        line = meta["line"]
        if line not in changelogs:
            fail(f"no changelog for the {line} line")
        entries = changelogs[line]
        newest = entries[0][0]
        # An upstream tarball alone stands before every Debian revision of
        # its version.
        lower = meta["version"] if meta["kind"] == "whole" else meta["upstream"] + "-0~"
        own = own_texts(folder)
        table = []
        for cve in cves_after(entries, lower, newest):
            status, detail = classify(cve, own, meta["options"], classes)
            table.append(dict(cve, status=status, detail=detail))
        support = lines.get(line)
        lts = bool(support and support[0] == "lts" and datetime.date.fromisoformat(support[1]) >= today)
        counts = {s: sum(1 for c in table if c["status"] == s)
                  for s in ("fixed", "compiled-out", "not-reachable", "open")}
        results.append({
            "version": meta["version"],
            "kind": meta["kind"],
            "line": line,
            "upstream": meta["upstream"],
            "newest_of_line": newest,
            "supported_lts": lts,
            "support_until": support[1] if support else "",
            "signature": meta["signature"],
            "open": counts["open"],
            "counts": counts,
            "cves": table,
        })

    def rank(c):
        return (c["open"], not c["supported_lts"], not c["signature"].startswith("verified"))

    # Newest first among equals: a stable sort by rank over a newest-first list.
    ordered = list(results)
    for i in range(len(ordered)):
        for j in range(i + 1, len(ordered)):
            if version_gt(ordered[j]["version"], ordered[i]["version"]):
                ordered[i], ordered[j] = ordered[j], ordered[i]
    ordered.sort(key=rank)
    best = ordered[0]

    def label(c):
        return c["version"] + (" (upstream tarball alone)" if c["kind"] == "orig" else "")

    counts = ", ".join(f"{label(c)}: {c['open']}" for c in ordered)
    reason = f"open CVEs for what the executable compiles in: {counts}"
    tied = [c for c in ordered if c["open"] == best["open"]]
    if len(tied) == 1:
        reason += f"; {label(best)} leaves the fewest"
    else:
        if best["supported_lts"] and not all(c["supported_lts"] for c in tied):
            why = f"is on the supported long-term-support line {best['line']} (until {best['support_until']})"
        elif best["signature"].startswith("verified") and not all(c["signature"].startswith("verified") for c in tied):
            why = "has an upstream signature that verifies"
        else:
            why = "is the newest"
        reason += f"; of the {len(tied)} with {best['open']}, {label(best)} {why}"

    choice = best
    override = None
    if args.prefer:
        matches = [c for c in results if c["version"] == args.prefer]
        if not matches:
            fail(f"the requested OpenSSL {args.prefer} is not among the candidates served: "
                 + ", ".join(c["version"] for c in ordered))
        choice = matches[0]
        if choice is not best:
            override = {"requested": args.prefer, "rule_would_choose": best["version"], "rule_reason": reason}
            reason = f"{args.prefer} requested explicitly (PARDALOX_OPENSSL_VERSION) instead of {best['version']}"

    json.dump({"choice": choice["version"], "reason": reason, "override": override, "candidates": ordered},
              sys.stdout, indent=2)
    print()


if __name__ == "__main__":
    main()
