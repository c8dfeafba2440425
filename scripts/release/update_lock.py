#!/usr/bin/python3
"""Updates release/windows-inputs.lock from the Debian archive.

    bash scripts/update-lock.sh [--openssl VERSION --because TEXT]

What it reads, checks and prints: docs/release.md, "Updating the lock" and
"OpenSSL". The versions of the tools are those of the build root that
scripts/release/root.py made from the archive just before.
"""
from __future__ import annotations

import datetime
import logging
import sys
import tempfile
from pathlib import Path

from debian.debian_support import Version

from . import archive, cves, deps, inputs, lockfile, notices
from .common import Parser, execute, main as run_main
from .config import Config
from .errors import Refusal

LOG = logging.getLogger(__name__)

REPO = Path(__file__).resolve().parents[2]
SIGNING_KEY = "debian/upstream/signing-key.asc"


class Archive:
    """The indexes apt-get update fetched from CONFIG's mirrors, and what
    this update downloaded."""

    def __init__(self, cache: Path, config: Config) -> None:
        apt = archive.PrivateApt(cache / "apt", config.mirrors, config.proxies)
        self.mirrors = config.mirrors
        LOG.info("apt-get update (private configuration)")
        apt.update()
        self.indexes = apt.indexes()
        self.downloads = cache / "downloads"

    def all(self, package: str, kind: str, suites=None):
        """(index, paragraph) of PACKAGE in the KIND indexes, newest version first."""
        found = [(i, p) for i in self.indexes if i.kind == kind and (suites is None or i.suite in suites)
                 for p in archive.paragraphs(i, package)]
        found.sort(key=lambda ip: Version(ip[1]["Version"]), reverse=True)
        return found

    def newest(self, package: str, kind: str, suites=archive.STABLE_SUITES):
        found = self.all(package, kind, suites)
        if not found:
            raise Refusal(f"the archive lists no {kind} of {package} in {', '.join(suites)}")
        return found[0]

    def listed(self, package: str, version: str, architecture: str | None = None):
        """(index, paragraph) of the binary package PACKAGE VERSION (built for
        ARCHITECTURE when given) in any suite."""
        for index, para in self.all(package, "Packages"):
            if para["Version"] == version and architecture in (None, para.get("Architecture")):
                return index, para
        raise Refusal(f"no signed Packages index lists {package} {version}" +
                      (f" ({architecture})" if architecture else ""))

    def entry(self, index: archive.Index, para) -> dict:
        if index.kind == "Sources":
            files = [{"name": f["name"], "path": f"{para['Directory']}/{f['name']}", "size": int(f["size"]),
                      "sha256": f["sha256"]} for f in para["Checksums-Sha256"]]
        else:
            name = para["Filename"].rsplit("/", 1)[1]
            files = [{"name": name, "path": para["Filename"], "size": int(para["Size"]), "sha256": para["SHA256"]}]
        return {"package": para["Package"], "version": para["Version"], "archive": index.archive,
                "suite": index.suite, "index": index.describe(), "files": files}

    def download(self, entry: dict, whole: bool = True) -> list[str]:
        """Fetches the files of ENTRY into the downloads folder, checked
        against the index; the names of those the mirror does not serve,
        which stop the update when WHOLE."""
        missing = []
        origin = f"the signed {entry['index']['index']} index of {entry['suite']}"
        for f in entry["files"]:
            path = self.downloads / f["name"]
            if not inputs.fetch(inputs.url(self.mirrors, entry, f), path, f["size"], f["sha256"], origin):
                missing.append(f["name"])
        if whole and missing:
            raise Refusal(f"{entry['package']} {entry['version']}: the archive does not serve {', '.join(missing)}")
        return missing

    def fetched(self, found) -> dict:
        """The entry of FOUND, an (index, paragraph), its files downloaded."""
        entry = self.entry(*found)
        self.download(entry)
        return entry


def signing_key(debian_tar: Path) -> bytes | None:
    """The debian/upstream/signing-key.asc of a source package's Debian tarball."""
    return notices.members(debian_tar, [SIGNING_KEY]).get(SIGNING_KEY)


def signature_of(downloads: Path, names, keys: list[bytes]) -> str:
    """The upstream signature check of the source whose files are NAMES (in
    DOWNLOADS), against KEYS: none when its source package holds no key."""
    asc = sorted(n for n in names if n.endswith(".asc") and ".orig.tar." in n)
    if not asc:
        return "not checked: no upstream signature is served"
    if not keys:
        return "not checked: the source package has no debian/upstream/signing-key.asc"
    return upstream_signature(downloads / asc[0][:-len(".asc")], downloads / asc[0], keys)


def upstream_signature(tarball: Path, signature: Path, keys: list[bytes]) -> str:
    """Checks the detached signature of TARBALL with gpgv against KEYS
    (armored or binary OpenPGP keys): "verified <fingerprint>[...]" or why
    it was not checked. What stops: docs/release.md, "Updating the lock"."""
    with tempfile.TemporaryDirectory(prefix="pardalox-gnupg-") as home:
        keyrings = []
        for n, key in enumerate(keys):
            # gpgv reads binary keyrings alone; gpg --dearmor gives a binary key back as it is.
            ring = Path(home) / f"key{n}.gpg"
            run = execute(["gpg", "--homedir", home, "--batch", "--quiet", "--dearmor", "-o", ring], input=key,
                          text=False)
            if run.returncode != 0:
                raise Refusal(f"a signing key for {tarball.name} is not a readable OpenPGP key")
            keyrings += ["--keyring", str(ring)]
        run = execute(["gpgv", "--homedir", home, "--status-fd", "1", *keyrings, signature, tarball], text=False)
    # A key's user ID is the signer's bytes, not always UTF-8: only the status words are read.
    lines = run.stdout.decode("utf-8", "replace").splitlines()
    status = [line.split()[1:] for line in lines if line.startswith("[GNUPG:] ")]
    kinds = {s[0]: s[1:] for s in status if s}
    if "BADSIG" in kinds:
        raise Refusal(f"{tarball.name}: BAD upstream signature in {signature.name}; "
                      "the file is not what its signer released")
    if "VALIDSIG" in kinds and "GOODSIG" in kinds:
        return f"verified {kinds['VALIDSIG'][0]}"
    if "VALIDSIG" in kinds and "EXPKEYSIG" in kinds and "KEYEXPIRED" in kinds:
        # A good signature by a key that has expired since: upstream signs
        # each release with the key current at the time. Made after the
        # expiry, it is not good.
        signed, expired = int(kinds["VALIDSIG"][2]), int(kinds["KEYEXPIRED"][0])
        day = datetime.datetime.fromtimestamp(expired, datetime.timezone.utc).date()
        if signed >= expired:
            raise Refusal(f"{tarball.name}: the upstream signature was made after its key expired on {day}")
        return f"verified {kinds['VALIDSIG'][0]} (a key that expired on {day}, after signing)"
    if "ERRSIG" in kinds and len(kinds["ERRSIG"]) >= 6 and kinds["ERRSIG"][5] == "9":
        errsig = kinds["ERRSIG"]
        return f"not checked: the signing key {errsig[6] if len(errsig) > 6 else errsig[0]} is in no Debian keyring at hand"
    raise Refusal(f"{tarball.name}: the upstream signature {signature.name} cannot be checked "
                  f"({lines[0].strip() if lines else 'gpgv gave no status'})")


def openssl(arc: Archive, decision: tuple[str, str]) -> tuple[dict, dict, list[str]]:
    """The lock entry of the OpenSSL source that DECISION (version, reason)
    names, its record with the CVE table, and a line per candidate served."""
    served: dict[str, tuple] = {}
    for index, para in arc.all("openssl", "Sources"):
        served.setdefault(para["Version"], (index, para))
    by_line: dict[str, list[str]] = {}
    for version in served:
        by_line.setdefault(cves.line_of(Version(version).upstream_version), []).append(version)

    candidates, entries, news, keys, news_debs = [], {}, {}, {}, {}
    for line, versions in by_line.items():
        for version in versions:
            entry = arc.entry(*served[version])
            missing = arc.download(entry, whole=False)
            upstream = Version(version).upstream_version
            orig = f"openssl_{upstream}.orig.tar.gz"
            debian_tar = None
            if not missing:
                kind = "whole"
                debian_tar = arc.downloads / next(f["name"] for f in entry["files"] if ".debian.tar." in f["name"])
                keys[version] = signing_key(debian_tar)
            elif orig not in missing:
                kind = "orig"
                entry["files"] = [f for f in entry["files"] if f["name"] not in missing and
                                  f["name"].startswith(orig)]
            else:
                LOG.info(f"OpenSSL {version}: listed, but its source is not served")
                continue
            own = cves.own_of(arc.downloads / orig, debian_tar, upstream)
            LOG.info(f"OpenSSL {version}: candidate ({'served whole' if kind == 'whole' else 'upstream tarball alone'})")
            candidates.append(cves.Candidate(version, kind, own, cves.configure_options(REPO, line)))
            entries[version] = entry
            if kind == "whole":
                break
        # Debian's and upstream's changelogs of the newest version of the
        # line, from its binary package (served even where its source is not).
        news_debs[line] = arc.fetched(arc.listed("openssl", versions[0]))
        news[line] = cves.news_of(arc.downloads / news_debs[line]["files"][0]["name"], versions[0])

    version, reason = decision
    chosen = next((c for c in candidates if c.version == version), None)
    if chosen is None:
        raise Refusal(f"the decided OpenSSL {version} is not among the candidates served: "
                      f"{', '.join(c.version for c in candidates)}; decide with --openssl VERSION --because TEXT")
    # Upstream signatures: a source package's own debian/upstream/signing-key.asc
    # checks its tarball; a tarball served alone is checked against every
    # Debian keyring at hand (those files and the archive keyring).
    every_key = [k for k in keys.values() if k] + [archive.KEYRING.read_bytes()]
    lines, support, rows = [], cves.read_tsv(REPO / cves.LINES_TSV, 3), []
    for c in candidates:
        own_key = [keys[c.version]] if keys.get(c.version) else []
        signature = signature_of(arc.downloads, [f["name"] for f in entries[c.version]["files"]],
                                 own_key if c.kind == "whole" else every_key)
        table = cves.table(REPO, c, news[c.line])
        if c is chosen:
            entries[c.version]["upstream_signature"], rows = signature, table
        counts = ", ".join(f"{k} {v}" for k, v in cves.counts(table).items() if v) or "no CVEs named after it"
        until = support.get(c.line, ["", "no support date"])
        lines.append(f"  {c.version} ({c.kind}; {c.line} line {' '.join(until)}; upstream signature {signature}): "
                     f"{counts}")
    cves.refuse_unclassified(rows, chosen.version)
    entry = entries[chosen.version]
    entry["source"] = "Debian source package (dsc, upstream tarball, Debian tarball with patches)" \
        if chosen.kind == "whole" else "upstream tarball alone (the archive serves nothing else of this version)"
    record = {"version": chosen.version, "kind": chosen.kind, "line": chosen.line, "reason": reason,
              "configure_options": chosen.options, "news": news_debs[chosen.line], "upstream": chosen.upstream,
              "newest_of_line": news[chosen.line].newest, "counts": cves.counts(rows), "cves": rows}
    return entry, record, lines


def libpsl(arc: Archive) -> dict:
    entry = arc.fetched(arc.newest("libpsl", "Sources"))
    names = [f["name"] for f in entry["files"]]
    key = signing_key(arc.downloads / next(n for n in names if ".debian.tar." in n))
    entry["upstream_signature"] = signature_of(arc.downloads, names, [key] if key else [])
    return entry


def tool_packages(arc: Archive, old: dict) -> dict:
    """The tools of the OLD lock at the versions its build root now holds
    (scripts/release/root.py made it from the archive first), each with its
    .deb as a signed Packages index lists it."""
    held = {e["name"]: e for e in old["root"]["packages"]}
    locked = {}
    for name, before in old["tools"].items():
        info = held.get(name)
        if info is None:
            raise Refusal(f"the build root holds no {name}")
        entry = arc.entry(*arc.listed(name, info["version"], info["architecture"]))
        locked[name] = {"version": info["version"], "architecture": info["architecture"],
                        "programs": before.get("programs", []), "archive": entry["archive"],
                        "suite": entry["suite"], "index": entry["index"], "deb": entry["files"][0]}
    return locked


def summary(old: dict, new: dict, candidates: list[str]) -> str:
    """The lock NEW to read beside its diff from OLD (whose tools NEW has),
    with the OpenSSL CANDIDATES' lines."""
    out = ["", f"== {lockfile.PATH}"]
    for role in lockfile.ROLES:
        e, before = new["inputs"][role], old["inputs"][role]
        size = sum(f["size"] for f in e["files"])
        was = f"  (was {before['package']} {before['version']})" if before["version"] != e["version"] else ""
        out.append(f"{role:13} {e['package']} {e['version']}  {e['archive']} {e['suite']}, {e['index']['index']} "
                   f"of {e['index']['date']}; {len(e['files'])} files, {size} bytes{was}")
        if "upstream_signature" in e:
            out.append(f"{'':13} upstream signature: {e['upstream_signature']}")
    out.append("tools:")
    for name, entry in new["tools"].items():
        before = old["tools"][name]["version"]
        was = f"  (was {before})" if before != entry["version"] else ""
        out.append(f"  {name} {entry['version']} {entry['suite']} {entry['deb']['sha256'][:16]}...: "
                   f"{', '.join(entry['programs']) or '(files the build reads)'}{was}")
    o = new["openssl"]
    out.append(f"OpenSSL {o['version']}: {o['reason']}")
    out += candidates
    for row in o["cves"]:
        if row["status"] == "open":
            out.append(f"  open: {row['id']} ({row['title']}): {row['detail']}")
    return "\n".join(out)


def main() -> int:
    parser = Parser(prog="run.sh release.update_lock",
                    description="Updates release/windows-inputs.lock from the Debian archive.")
    parser.add_argument("--openssl", default="", metavar="VERSION", help="build this OpenSSL source from now on")
    parser.add_argument("--because", default="", metavar="TEXT", help="why: the lock records it beside the version")

    def body(config: Config) -> int:
        args = parser.parse_args()
        if bool(args.openssl) != bool(args.because):
            parser.error("--openssl VERSION and --because TEXT go together")
        old = lockfile.load(REPO)
        cache = config.win_deps(REPO)
        deps.claim(cache)
        arc = Archive(cache, config)
        decision = (args.openssl, args.because) if args.openssl else (old["openssl"]["version"],
                                                                       old["openssl"]["reason"])
        entry, choice, candidates = openssl(arc, decision)
        lock = {
            "format": lockfile.FORMAT,
            "inputs": {
                "openssl": entry,
                "libpsl": libpsl(arc),
                "publicsuffix": arc.fetched(arc.newest("publicsuffix", "Packages")),
                "boost": arc.fetched(arc.newest("libboost1.81-dev", "Packages")),
                "mingw-dev": arc.fetched(arc.newest("mingw-w64-x86-64-dev", "Packages")),
                "mingw-common": arc.fetched(arc.newest("mingw-w64-common", "Packages")),
            },
            "tools": tool_packages(arc, old),
            "root": old["root"],
            "openssl": choice,
        }
        lockfile.write(REPO, lock)
        print(summary(old, lock, candidates))
        return 0

    return run_main(body)


if __name__ == "__main__":
    sys.exit(main())
