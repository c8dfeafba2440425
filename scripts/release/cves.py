"""OpenSSL's CVE table: what the locked OpenSSL source does about each CVE
named after it. Which CVEs, the five statuses and the records behind them are
in docs/release.md, "OpenSSL"; what the build refuses (validate_locked, at
every build) in its "The CVE table".
"""
from __future__ import annotations

import csv
import gzip
import re
from dataclasses import dataclass, field
from pathlib import Path

from debian.changelog import Changelog
from debian.debian_support import Version

from .errors import Refusal
from .notices import members

CVES_TSV = "release/openssl-cves.tsv"
DEBIAN_FIXES_TSV = "release/openssl-debian-fixes.tsv"
LINES_TSV = "release/openssl-lines.tsv"
OPTIONS_TSV = "release/openssl-options.tsv"

CVE_RE = re.compile(r"CVE-\d{4}-\d{4,}")
UPSTREAM_SECTION_RE = re.compile(r"^### Changes between (\S+) and (\S+)", re.MULTILINE)


def read_tsv(path: Path, fields: int, keys: int = 1) -> dict[str, list[str]]:
    """The rows of PATH by their first KEYS fields (tab-joined); a line that
    starts with # is a comment."""
    rows: dict[str, list[str]] = {}
    with path.open(encoding="utf-8", newline="") as file:
        reader = csv.reader(file, delimiter="\t", quoting=csv.QUOTE_NONE)
        for parts in reader:
            if not parts or parts[0].startswith("#"):
                continue
            if len(parts) != fields or not all(parts):
                raise Refusal(f"{path.name}:{reader.line_num}: expected {fields} tab-separated fields")
            key = "\t".join(parts[:keys])
            if key in rows:
                raise Refusal(f"{path.name}:{reader.line_num}: {' '.join(parts[:keys])} listed twice")
            rows[key] = parts[keys:]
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
class Own:
    """The records of a source that say what it fixes."""
    changes: str = ""                                     # upstream's CHANGES.md
    changelog: str = ""                                   # debian/changelog
    series: str = ""                                      # debian/patches/series


@dataclass
class Candidate:
    version: str              # Debian version
    kind: str                 # "whole" (the source package) or "orig" (its upstream tarball alone)
    own: Own                  # what its own source records
    options: list[str] = field(default_factory=list)

    @property
    def upstream(self) -> str:
        return Version(self.version).upstream_version

    @property
    def line(self) -> str:
        return line_of(self.upstream)

    @property
    def revision(self) -> Version:
        """The Debian revision the source stands at: an upstream tarball alone
        stands before every Debian revision of its version."""
        return Version(self.version if self.kind == "whole" else self.upstream + "-0~")


@dataclass
class LineNews:
    """What the newest version of a release line says about the versions before it."""
    newest: str               # Debian version
    debian_changelog: str
    upstream_changelog: str


def upstream_sections(changes: str, line: str, upto: str, after: str = "0") -> list[tuple[str, str, str]]:
    """The "### Changes between X and Y" sections of CHANGES.md with Y of the
    release line LINE, AFTER < Y <= UPTO, newest first: (X, Y, body)."""
    parts = UPSTREAM_SECTION_RE.split(changes)
    return [(before, to, body) for before, to, body in zip(parts[1::3], parts[2::3], parts[3::3])
            if line_of(to) == line and Version(after) < Version(to) <= Version(upto)]


def debian_entries(changelog: str) -> dict[str, str]:
    """The entries of a debian/changelog, oldest first: version -> their changes."""
    return {str(block.version): "\n".join(block.changes())
            for block in reversed(list(Changelog(changelog, strict=False)))}


def upstream_fixes(changes: str, upstream: str) -> dict[str, str]:
    """The CVEs that CHANGES.md lists under the versions of UPSTREAM's line up
    to UPSTREAM: CVE -> the section's heading."""
    found: dict[str, str] = {}
    for before, to, body in upstream_sections(changes, line_of(upstream), upstream):
        for cve in CVE_RE.findall(body):
            found.setdefault(cve, f"upstream CHANGES.md, changes between {before} and {to}")
    return found


def entry_names(own: Own, version: str, cve: str) -> None:
    """Stops unless OWN's debian/changelog has the entry of VERSION and it names CVE."""
    entries = debian_entries(own.changelog)
    if version not in entries:
        raise Refusal(f"{DEBIAN_FIXES_TSV}: {cve} is fixed by Debian {version}, but the built source's "
                      f"debian/changelog has no entry of {version}")
    if cve not in CVE_RE.findall(entries[version]):
        raise Refusal(f"{DEBIAN_FIXES_TSV}: {cve} is fixed by Debian {version}, but its debian/changelog entry "
                      "does not name it")


def patches_applied(own: Own, cve: str, patches: list[str]) -> None:
    """Stops unless debian/patches/series of OWN applies each of PATCHES
    (dpkg-source's 3.0 (quilt) format: one name a line, options after it,
    # comments)."""
    lines = (line.split("#", 1)[0].split() for line in own.series.splitlines())
    applied = [words[0] for words in lines if words]
    missing = [p for p in patches if p not in applied]
    if missing:
        raise Refusal(f"{DEBIAN_FIXES_TSV}: {cve} is fixed by {', '.join(missing)}, which debian/patches/series "
                      "of the built source does not apply")


def revision_counts(candidate: Candidate, version: str) -> bool:
    """Whether a fix of the Debian revision VERSION is in CANDIDATE: a source
    of the same upstream version, at that revision or later."""
    return Version(version).upstream_version == candidate.upstream and Version(version) <= candidate.revision


def fixes(candidate: Candidate, debian: dict[str, list[str]]) -> dict[str, str]:
    """CVE -> where CANDIDATE's source fixes it: its CHANGES.md, or a row of
    DEBIAN (release/openssl-debian-fixes.tsv) that counts for it and that the
    source bears out (docs/release.md, "OpenSSL")."""
    found = upstream_fixes(candidate.own.changes, candidate.upstream)
    for key, (patches, source) in debian.items():
        cve, version = key.split("\t")
        if not revision_counts(candidate, version):
            continue
        entry_names(candidate.own, version, cve)
        patches_applied(candidate.own, cve, patches.split(","))
        found.setdefault(cve, f"Debian {version} ({patches}): {source}")
    return found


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
    for version, changes in debian_entries(news.debian_changelog).items():
        if not candidate.revision < Version(version) <= Version(news.newest):
            continue
        for bullet in re.split(r"\n\s+[*-]\s+", "\n" + changes):
            flat = " ".join(bullet.split())
            for cve in CVE_RE.findall(flat):
                found.setdefault(cve, {"id": cve, "title": _bullet_title(flat, cve),
                                       "named_in": f"Debian changelog {version}"})
    newest_upstream = Version(news.newest).upstream_version
    for _, to, body in reversed(upstream_sections(news.upstream_changelog, candidate.line, newest_upstream,
                                                  after=candidate.upstream)):
        for item in re.split(r"\n \* ", body):
            for cve in CVE_RE.findall(item):
                title = " ".join(item.strip().split("\n\n")[0].split())
                found.setdefault(cve, {"id": cve, "title": title, "named_in": f"upstream changelog {to}"})
    return list(found.values())


def classify(cve: str, fixed: str, options: list[str], classes: dict[str, list[str]]) -> tuple[str, str, str]:
    """(status, detail, symbols) of CVE, which the source fixes where FIXED
    says ("" when it does not), for a build with OPTIONS, by CLASSES (the rows
    of release/openssl-cves.tsv; docs/release.md, "OpenSSL")."""
    if fixed:
        return "fixed", fixed, ""
    if cve not in classes:
        return "unclassified", f"not in {CVES_TSV}: read the advisory and add a line", ""
    kind, detail, symbols = classes[cve]
    if kind == "open":
        return kind, detail, ""
    if kind not in ("compiled-out", "not-reachable"):
        return "open", f"unknown class '{kind}' in {CVES_TSV}", ""
    if symbols == "-":
        return "open", f"classified as {kind} in {CVES_TSV}, but naming no symbol to check", ""
    if kind == "compiled-out" and detail not in options:
        return "open", f"classified as compiled out by {detail}, which this build does not use", ""
    return kind, detail, symbols


STATUSES = ("fixed", "compiled-out", "not-reachable", "open", "unclassified")


def table(repo: Path, candidate: Candidate, news: LineNews) -> list[dict]:
    """The CVE table of CANDIDATE, by the records of REPO and its source."""
    classes = read_tsv(repo / CVES_TSV, 4)
    fixed = fixes(candidate, read_tsv(repo / DEBIAN_FIXES_TSV, 4, keys=2))
    rows = []
    for cve in named_after(candidate, news):
        status, detail, symbols = classify(cve["id"], fixed.get(cve["id"], ""), candidate.options, classes)
        rows.append(dict(cve, status=status, detail=detail, symbols=symbols))
    return rows


def counts(rows: list[dict]) -> dict[str, int]:
    return {s: sum(1 for r in rows if r["status"] == s) for s in STATUSES}


def refuse_unclassified(rows: list[dict], version: str) -> None:
    unclassified = [r["id"] for r in rows if r["status"] == "unclassified"]
    if unclassified:
        raise Refusal(f"OpenSSL {version} has CVEs that {CVES_TSV} does not classify: " + ", ".join(unclassified)
                      + ": read the advisory, classify it and update the lock")


def refuse_other_list(listed: list[str], now: list[dict], version: str) -> None:
    """Stops unless LISTED, the lock's CVEs, are those of NOW, each once."""
    for row in now:
        if row["id"] not in listed:
            raise Refusal(f"the lock's CVE table lacks {row['id']}, which the {row['named_in']} names after OpenSSL "
                          f"{version}: update the lock")
    named = {row["id"] for row in now}
    for cve in listed:
        if cve not in named:
            raise Refusal(f"the lock's CVE table lists {cve}, which no locked changelog names after OpenSSL "
                          f"{version}: update the lock")
    if len(set(listed)) != len(listed):
        raise Refusal("the lock's CVE table lists a CVE twice")


def refuse_changed(rows: list[dict], now: list[dict]) -> None:
    derived = {r["id"]: (r["status"], r["detail"], r["symbols"]) for r in now}
    for row in rows:
        status, detail, symbols = derived.get(row.get("id"), ("not in the table", "", ""))
        if (row.get("status"), row.get("detail"), row.get("symbols", "")) != (status, detail, symbols):
            raise Refusal(f"the lock's CVE table says {row['id']} is {row.get('status')} ({row.get('detail')}), but "
                          f"the locked source and the release/ tables give {status} ({detail}): update the lock")


def refuse_miscounted(chosen: dict) -> None:
    if chosen.get("counts") != counts(chosen["cves"]):
        raise Refusal(f"the lock's CVE counts {chosen.get('counts')} are not those of its rows {counts(chosen['cves'])}")


def refuse_other_source(repo: Path, chosen: dict, candidate: Candidate, news: LineNews) -> None:
    """Stops unless the lock's table (CHOSEN) is of CANDIDATE, the OpenSSL the
    lock builds, with the options of its line, up to the newest version NEWS is of."""
    if candidate.version != chosen.get("version"):
        raise Refusal(f"the lock builds OpenSSL {candidate.version}, but its CVE table is of {chosen.get('version')}")
    if (chosen.get("upstream"), chosen.get("line")) != (candidate.upstream, candidate.line):
        raise Refusal(f"the lock's CVE table is of OpenSSL {chosen.get('upstream')} ({chosen.get('line')} line), "
                      f"but the lock builds {candidate.upstream}")
    if configure_options(repo, candidate.line) != candidate.options:
        raise Refusal(f"{OPTIONS_TSV} differs from the options the lock's CVE table assumed: "
                      "update the lock (bash scripts/update-lock.sh)")
    if chosen.get("newest_of_line") != news.newest:
        raise Refusal(f"the lock's CVE table runs to OpenSSL {chosen.get('newest_of_line')}, but its locked "
                      f"changelogs are of {news.newest}")


def validate(repo: Path, lock: dict, own: Own, news: LineNews) -> list[dict]:
    """Checks the lock's OpenSSL record against the locked source (OWN), the
    locked changelogs of the newest version of its line (NEWS) and the
    release/ tables as they are now (docs/release.md, "The CVE table").
    Returns the table's rows."""
    chosen, version = lock["openssl"], lock["inputs"]["openssl"]["version"]
    candidate = Candidate(version, chosen["kind"], own, chosen["configure_options"])
    refuse_other_source(repo, chosen, candidate, news)
    now = table(repo, candidate, news)
    refuse_other_list([row.get("id") for row in chosen["cves"]], now, version)
    refuse_unclassified(now, version)
    refuse_changed(chosen["cves"], now)
    refuse_miscounted(chosen)
    return chosen["cves"]


def own_of(orig: Path, debian_tar: Path | None, upstream: str) -> Own:
    """The records of Own from a source's upstream tarball and, for a whole
    source package, its Debian tarball."""
    changes = f"openssl-{upstream}/CHANGES.md"
    found = members(orig, [changes])
    if debian_tar is not None:
        found.update(members(debian_tar, ["debian/changelog", "debian/patches/series"]))
    text = {name: data.decode("utf-8", "replace") for name, data in found.items()}
    return Own(text.get(changes, ""), text.get("debian/changelog", ""), text.get("debian/patches/series", ""))


def news_of(deb: Path, version: str) -> LineNews:
    """The changelogs that the binary package DEB of OpenSSL VERSION ships:
    Debian's (changelog.Debian.gz) and upstream's (changelog.gz, CHANGES.md)."""
    names = ["usr/share/doc/openssl/changelog.Debian.gz", "usr/share/doc/openssl/changelog.gz"]
    found = members(deb, names)
    texts = [gzip.decompress(found.get(name, b"")).decode("utf-8", "replace") for name in names]
    if not all(texts):
        raise Refusal(f"{deb.name} holds no Debian and upstream changelog of OpenSSL")
    return LineNews(version, *texts)


def validate_locked(repo: Path, lock: dict, files: dict[str, Path]) -> list[dict]:
    """validate() against the locked OpenSSL files (name -> checked path)."""
    entry = lock["inputs"]["openssl"]
    upstream = Version(entry["version"]).upstream_version
    debian_tar = next((files[f["name"]] for f in entry["files"] if ".debian.tar." in f["name"]), None)
    if lock["openssl"].get("kind") == "whole" and debian_tar is None:
        raise Refusal(f"the lock takes OpenSSL {entry['version']} whole, but locks no Debian tarball of it")
    news = lock["openssl"].get("news")
    if not isinstance(news, dict) or len(news.get("files", [])) != 1:
        raise Refusal("the lock holds no binary package of the newest OpenSSL of its line, whose changelogs "
                      "name the CVEs to judge: update the lock (bash scripts/update-lock.sh)")
    return validate(repo, lock, own_of(files[f"openssl_{upstream}.orig.tar.gz"], debian_tar, upstream),
                    news_of(files[news["files"][0]["name"]], news["version"]))
