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
    fixed          the candidate's own source states the fix: a patch that
                   debian/patches/series applies names it in its header and
                   changes code (not only tests and documentation), or an
                   entry of its debian/changelog or CHANGES.md says it fixes
                   it (a fix verb, or Debian's security form "CVE-X ("title")").
                   Entries that revert or disable a fix, add a test only,
                   document, postpone or ignore it (no-dsa), or say Debian is
                   not affected are no fix, in changelogs and patches alike
                   (NOT_A_FIX); a patch that series leaves out is not applied.
                   The detail says which.
    compiled-out   release/openssl-cves.tsv says so, the build uses that
                   Configure option, and the row names a symbol that must be
                   absent from the built static libraries (symbols.py checks)
    not-reachable  release/openssl-cves.tsv says so, with the reason and a
                   function that must be absent from the linked executable
    open           release/openssl-cves.tsv says so, with the reason
    unclassified   in none of these: nobody has read the advisory yet
At every build, validate() derives the list again from the locked source
and the locked binary package of the newest version of the line (the lock's
"news"), and refuses a missing or extra row.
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

from .errors import Refusal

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
class Own:
    """The texts of a candidate's own source that can say a CVE is fixed."""
    changes: str = ""                                     # upstream's CHANGES.md
    changelog: str = ""                                   # debian/changelog
    patches: dict[str, str] = field(default_factory=dict)  # debian/patches/NAME -> text
    series: str | None = None                             # debian/patches/series, None when absent

    def applied(self) -> list[str]:
        """The patches that series applies, in order (dpkg-source's 3.0
        (quilt) format: one name a line, options after it, # comments)."""
        names = []
        for line in (self.series or "").splitlines():
            line = line.split("#", 1)[0].strip()
            if line:
                names.append(line.split()[0])
        return names


# What an entry that names a CVE must not be, to count as its fix: the first
# that matches is the reason it is refused. The advisory's title ("...")
# and "(Closes: #N)" are taken out first, for a title describes the flaw,
# not what the entry does ("AES-SIV Silently Ignores ...").
NOT_A_FIX = [
    ("it reverts a fix", re.compile(r"\b(revert\w*|back(s|ed)? out|undo(es|ne)?|undid)\b", re.IGNORECASE)),
    ("it disables the fix", re.compile(r"\b(disabl|remov|drop)\w* (the |its |a )?(fix|patch|mitigation)",
                                       re.IGNORECASE)),
    ("it says the CVE is not fixed", re.compile(r"\b(not|never) fixed\b|\bdoes not fix\b|\bunfixed\b|\bwon'?t ?fix\b",
                                                re.IGNORECASE)),
    ("it postpones the fix", re.compile(r"\bpostpon\w*", re.IGNORECASE)),
    ("it ignores the CVE (no-dsa)", re.compile(r"\bignored\b|\bno-dsa\b|\bminor issue\b", re.IGNORECASE)),
    ("it says Debian is not affected", re.compile(r"\bnot[- ]affect\w*|\bunaffected\b|\bnot vulnerable\b",
                                                  re.IGNORECASE)),
    ("it documents the CVE", re.compile(r"\bdocument(s|ed|ing|ation)?\b", re.IGNORECASE)),
]
# An entry about a test is a test only, unless it starts with a fix verb.
TEST_RE = re.compile(r"\b(regression[- ])?(test|tests|testcase|test case)\b", re.IGNORECASE)
FIX_VERB_RE = re.compile(r"\b(fix|fixes|fixed|fixing|address(es|ed)?|resolve[sd]?|mitigate[sd]?|security fix)\b",
                         re.IGNORECASE)
TITLE_RE = re.compile(r'\(\s*"[^"]*"\s*\)|\(\s*Closes:[^)]*\)|"[^"]*"', re.IGNORECASE)
# Files of a patch that are no code: tests, fuzzers and documentation.
NOT_CODE_RE = re.compile(r"(^|/)(test|tests|testdata|fuzz|doc|docs|man)/|\.(md|pod|txt)$|(^|/)(CHANGES|NEWS|README)",
                         re.IGNORECASE)


def _names(text: str, cve: str) -> bool:
    return re.search(re.escape(cve) + r"(?!\d)", text) is not None


def _without_titles(entry: str) -> str:
    return " ".join(TITLE_RE.sub(" ", entry).split())


def entry_verdict(entry: str, cve: str) -> str:
    """"" when the changelog ENTRY (one bullet, on one line) states that
    it fixes CVE, else why it is no fix. A fix statement is a fix verb
    ("Fix ...", "fixes", "Fixed ...") or Debian's security form, a bullet
    that is the CVE's ID (with its title): "CVE-X ("title")", "CVE-X: ..."."""
    bare = _without_titles(entry)
    for why, pattern in NOT_A_FIX:
        if pattern.search(bare):
            return why
    fix_verb = FIX_VERB_RE.search(re.sub(r"\b(the|a|its) fix\b", " ", bare, flags=re.IGNORECASE))
    # "Fix CVE-X and add a test" fixes; "Add a test that CVE-X stays fixed" does not.
    if TEST_RE.search(bare) and not FIX_VERB_RE.match(bare):
        return "it adds a test only"
    if fix_verb or re.match(r"\[?" + re.escape(cve) + r"\]?(?!\d)\s*([:,(-]|$)", bare):
        return ""
    return "it does not say that it fixes the CVE"


def patch_parts(text: str) -> tuple[str, list[str]]:
    """(the header of the patch TEXT, the files its diff changes)."""
    header, files = [], []
    in_diff = False
    for line in text.splitlines():
        if line.startswith(("diff ", "Index: ", "--- a/", "--- /dev/null")) or line == "---":
            in_diff = True
        if not in_diff:
            header.append(line)
        match = re.match(r"^\+\+\+ (?:b/)?(\S+)", line)
        if match and match.group(1) != "/dev/null":
            files.append(match.group(1))
        match = re.match(r"^--- (?:a/)?(\S+)", line)
        if match and in_diff and match.group(1) != "/dev/null" and match.group(1) not in files:
            files.append(match.group(1))
    return "\n".join(header), list(dict.fromkeys(files))


def patch_verdict(text: str, cve: str) -> str:
    """"" when the patch TEXT fixes CVE: its header names the CVE, says
    nothing of the NOT_A_FIX kinds, and its diff changes code (not only
    tests and documentation). Else why not; "-" when the header does not
    name the CVE at all."""
    header, files = patch_parts(text)
    if not _names(header, cve):
        return "-"
    bare = _without_titles(" ".join(header.split()))
    for why, pattern in NOT_A_FIX[:-1]:          # "documents": a patch is judged by its files
        if pattern.search(bare):
            return why
    if not files:
        return "it changes no file"
    if all(NOT_CODE_RE.search(f) for f in files):
        return "it changes only tests and documentation (" + ", ".join(files) + ")"
    return ""


def _bullets(text: str) -> list[str]:
    return [" ".join(b.split()) for b in re.split(r"\n\s+[*-]\s+", "\n" + text)]


def fix_of(cve: str, own: Own) -> tuple[str, list[str]]:
    """(where OWN carries the fix of CVE or "", the entries that name CVE
    without fixing it, one line each: where, why, and the entry)."""
    refused = []

    def judge(where: str, entries: list[str]) -> bool:
        for entry in entries:
            if not _names(entry, cve):
                continue
            why = entry_verdict(entry, cve)
            if not why:
                return True
            refused.append(f"{where} names {cve} but is no fix: {why}: \"{entry}\"")
        return False

    if own.changelog:
        for block in Changelog(own.changelog, strict=False):
            where = f"Debian changelog {block.version}"
            if judge(where, _bullets("\n".join(block.changes()))):
                return where, refused
    for name in own.applied():
        why = patch_verdict(own.patches.get(name, ""), cve)
        where = f"applied patch debian/patches/{name}"
        if not why:
            return where, refused
        if why != "-":
            refused.append(f"{where} names {cve} but is no fix: {why}")
    if judge("upstream CHANGES.md", [" ".join(e.split()) for e in re.split(r"\n \* ", "\n" + own.changes)]):
        return "upstream CHANGES.md", refused
    return "", refused


def fixed_by(cve: str, own: Own) -> str:
    """Where OWN carries the fix of CVE, or "" when it does not."""
    return fix_of(cve, own)[0]


@dataclass
class Candidate:
    version: str              # Debian version
    kind: str                 # "whole" (the source package) or "orig" (its upstream tarball alone)
    signature: str            # "verified ..." or why not
    own: "Own"                # what its own source says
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


def classify(cve: str, candidate: Candidate, classes: dict[str, list[str]]) -> tuple[str, str, str]:
    """(status, detail, symbols): SYMBOLS, comma-separated, must be absent
    from the built libraries (compiled-out) or the executable (not-reachable)."""
    where, refused = fix_of(cve, candidate.own)
    if where:
        return "fixed", where, ""
    if cve not in classes:
        return "unclassified", "; ".join([f"not in {CVES_TSV}: read the advisory and add a line"] + refused), ""
    kind, detail, symbols = classes[cve]
    symbols = "" if symbols == "-" else symbols
    if kind in ("compiled-out", "not-reachable") and not symbols:
        return "open", f"classified as {kind} in {CVES_TSV}, but naming no symbol to check", ""
    if kind == "compiled-out":
        if detail in candidate.options:
            return "compiled-out", detail, symbols
        return "open", f"classified as compiled out by {detail}, which this build does not use", ""
    if kind == "not-reachable":
        return kind, detail, symbols
    if kind == "open":
        return kind, detail, ""
    return "open", f"unknown class '{kind}' in {CVES_TSV}", ""


STATUSES = ("fixed", "compiled-out", "not-reachable", "open", "unclassified")


def table(candidate: Candidate, news: LineNews, classes: dict[str, list[str]]) -> list[dict]:
    rows = []
    for cve in named_after(candidate, news):
        status, detail, symbols = classify(cve["id"], candidate, classes)
        rows.append(dict(cve, status=status, detail=detail, symbols=symbols))
    return rows


def choose(repo: Path, candidates: list[Candidate], news: dict[str, LineNews], today: datetime.date,
           prefer: str = "") -> dict:
    """The choice record: {"version", "reason", "override", "candidates": [...]}."""
    classes = read_tsv(repo / CVES_TSV, 4)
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


def own_of(orig: Path, debian_tar: Path | None, upstream: str) -> Own:
    """The texts of Own from a source's upstream tarball and, for a whole
    source package, its Debian tarball."""
    import tarfile

    own = Own()
    with tarfile.open(orig) as tar:
        for member in tar:
            if member.isfile() and member.name == f"openssl-{upstream}/CHANGES.md":
                own.changes = tar.extractfile(member).read().decode("utf-8", "replace")
                break
    if debian_tar is not None:
        with tarfile.open(debian_tar) as tar:
            for member in tar:
                if not member.isfile():
                    continue
                text = lambda: tar.extractfile(member).read().decode("utf-8", "replace")  # noqa: E731
                if member.name == "debian/changelog":
                    own.changelog = text()
                elif member.name == "debian/patches/series":
                    own.series = text()
                elif member.name.startswith("debian/patches/"):
                    own.patches[member.name[len("debian/patches/"):]] = text()
    return own


def news_of(deb: Path, version: str) -> LineNews:
    """The changelogs that the binary package DEB of OpenSSL VERSION ships:
    Debian's (changelog.Debian.gz) and upstream's (changelog.gz, CHANGES.md)."""
    import gzip
    import io
    import tarfile

    from .common import execute

    done = execute(["dpkg-deb", "--fsys-tarfile", deb], text=False)
    if done.returncode != 0:
        raise Refusal(f"dpkg-deb --fsys-tarfile {deb.name} failed")
    wanted = {"usr/share/doc/openssl/changelog.Debian.gz": "", "usr/share/doc/openssl/changelog.gz": ""}
    with tarfile.open(fileobj=io.BytesIO(done.stdout)) as tar:
        for member in tar:
            name = member.name.removeprefix("./")
            if member.isfile() and name in wanted:
                wanted[name] = gzip.decompress(tar.extractfile(member).read()).decode("utf-8", "replace")
    if not all(wanted.values()):
        raise Refusal(f"{deb.name} holds no Debian and upstream changelog of OpenSSL")
    return LineNews(version, *wanted.values())


def validate(repo: Path, lock: dict, own: Own, news: LineNews) -> list[dict]:
    """Checks the lock's OpenSSL choice against the locked source (OWN), the
    locked changelogs of the newest version of its line (NEWS) and
    release/openssl-cves.tsv as they are now: the versions agree, the table
    lists exactly the CVEs that the changelogs name after the built version,
    every row is what the rules give today, none is unclassified and the
    counts add up. Returns the chosen table's rows."""
    chosen, entry = lock["openssl"], lock["inputs"]["openssl"]
    if entry["version"] != chosen.get("version"):
        raise Refusal(f"the lock builds OpenSSL {entry['version']}, but its CVE table is of {chosen.get('version')}")
    tables = [c for c in chosen.get("candidates", []) if c.get("version") == chosen["version"]
              and c.get("kind") == chosen.get("kind")]
    if len(tables) != 1:
        raise Refusal(f"the lock holds no CVE table of the chosen OpenSSL {chosen['version']}")
    table = tables[0]
    upstream = entry["version"].split("-")[0]
    if not (table.get("upstream") == upstream and table.get("line") == chosen.get("line") == line_of(upstream)):
        raise Refusal(f"the lock's CVE table is of OpenSSL {table.get('upstream')} ({table.get('line')} line), "
                      f"but the lock builds {upstream}")
    if configure_options(repo, chosen["line"]) != chosen["configure_options"]:
        raise Refusal(f"{OPTIONS_TSV} differs from the options the lock's CVE table assumed: "
                          "update the lock (bash scripts/update-lock.sh)")
    classes = read_tsv(repo / CVES_TSV, 4)
    candidate = Candidate(entry["version"], chosen["kind"], "", own, chosen["configure_options"])
    if table.get("newest_of_line") != news.newest:
        raise Refusal(f"the lock's CVE table runs to OpenSSL {table.get('newest_of_line')}, but its locked "
                      f"changelogs are of {news.newest}")
    named = {c["id"]: c for c in named_after(candidate, news)}
    listed = [row.get("id") for row in table["cves"]]
    for cve, c in named.items():
        if cve not in listed:
            raise Refusal(f"the lock's CVE table lacks {cve}, which the {c['named_in']} names after OpenSSL "
                          f"{entry['version']}: update the lock")
    for cve in listed:
        if cve not in named:
            raise Refusal(f"the lock's CVE table lists {cve}, which no locked changelog names after OpenSSL "
                          f"{entry['version']}: update the lock")
    if len(set(listed)) != len(listed):
        raise Refusal("the lock's CVE table lists a CVE twice")
    counts = dict.fromkeys(STATUSES, 0)
    for row in table["cves"]:
        if row.get("status") not in STATUSES:
            raise Refusal(f"the lock's CVE table gives {row.get('id')} the unknown status {row.get('status')!r}")
        if row["status"] == "unclassified":
            raise Refusal(f"the lock's CVE table leaves {row['id']} unclassified: read the advisory, classify it "
                          f"in {CVES_TSV} and update the lock")
        now = classify(row["id"], candidate, classes)
        if (row["status"], row["detail"], row.get("symbols", "")) != now:
            raise Refusal(f"the lock's CVE table says {row['id']} is {row['status']} ({row['detail']}), but the "
                          f"locked source and {CVES_TSV} give {now[0]} ({now[1]}): update the lock")
        counts[row["status"]] += 1
    if counts != table.get("counts") or table.get("open") != counts["open"]:
        raise Refusal(f"the lock's CVE counts {table.get('counts')} are not those of its rows {counts}")
    return table["cves"]


def validate_locked(repo: Path, lock: dict, files: dict[str, Path]) -> list[dict]:
    """validate() against the locked OpenSSL files (name -> checked path)."""
    entry = lock["inputs"]["openssl"]
    upstream = entry["version"].split("-")[0]
    names = [f["name"] for f in entry["files"]]
    debian_tar = next((files[n] for n in names if ".debian.tar." in n), None)
    if lock["openssl"].get("kind") == "whole" and debian_tar is None:
        raise Refusal(f"the lock takes OpenSSL {entry['version']} whole, but locks no Debian tarball of it")
    news = lock["openssl"].get("news")
    if not isinstance(news, dict) or len(news.get("files", [])) != 1:
        raise Refusal("the lock holds no binary package of the newest OpenSSL of its line, whose changelogs "
                      "name the CVEs to judge: update the lock (bash scripts/update-lock.sh)")
    return validate(repo, lock, own_of(files[f"openssl_{upstream}.orig.tar.gz"], debian_tar, upstream),
                    news_of(files[news["files"][0]["name"]], news["version"]))
