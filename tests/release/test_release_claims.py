"""Tests of what a release claims about itself: the CVE table's "fixed"
rule and its re-check at build time, the symbol checks behind its
"compiled-out" and "not-reachable" rows, and the SPDX and OpenVEX documents (checked against their formats' JSON
schemas and by the references between their parts).

    /usr/bin/python3 -m unittest discover -s tests/release
"""
from __future__ import annotations

import copy
import gzip
import hashlib
import io
import json
import os
import subprocess
import tarfile
import tempfile
import unittest
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]

import programs

from release import cves, deps, documents, formats, lockfile, notices, purl, sbom, source, symbols, vex
from release.errors import Refusal

OWN = "3.5.7-1~deb13u2"
CHANGELOG = f"""\
openssl ({OWN}) trixie-security; urgency=medium

  * CVE-2026-1001 ("Bad thing in X")
  * CVE-2026-1004 ("Flaw in Y")

 -- Maintainer <m@pardalox.test>  Mon, 05 Oct 2026 10:00:00 +0000

openssl (3.5.7-1~deb13u1) trixie; urgency=medium

  * Import 3.5.7

 -- Maintainer <m@pardalox.test>  Mon, 07 Sep 2026 10:00:00 +0000
"""
SERIES = "debian-targets.patch\nfix-1001.patch\n# fix-1004.patch\n"
OWN_CHANGES = """\
### Changes between 3.5.6 and 3.5.7 [1 Sep 2026]

 * Fixed a flaw in QUIC.

   ([CVE-2026-2002])

### Changes between 3.4.3 and 3.4.4 [1 Sep 2026]

 * Fixed a flaw of the 3.4 line only.

   ([CVE-2026-2004])
"""
# CVE, Debian version, patches, source: rows that count for OWN, or would if they were borne out.
DEBIAN_FIXES = (f"CVE-2026-1001\t{OWN}\tfix-1001.patch\tdebian/changelog {OWN}\n"
                "CVE-2026-1002\t3.5.7-1~deb13u3\tfix-1002.patch\tdebian/changelog 3.5.7-1~deb13u3\n"
                "CVE-2026-1003\t3.5.8-1~deb13u1\tfix-1003.patch\tdebian/changelog 3.5.8-1~deb13u1\n")


def own(changes=OWN_CHANGES, series=SERIES, changelog=CHANGELOG):
    return cves.Own(changes=changes, changelog=changelog, series=series)


def release_tables(repo: Path, debian_fixes: str = DEBIAN_FIXES) -> None:
    (repo / "release").mkdir(exist_ok=True)
    (repo / cves.CVES_TSV).write_text("CVE-2026-1006\tcompiled-out\tno-quic\tossl_quic_new\n"
                                      "CVE-2026-1002\topen\treachable through X\t-\n")
    (repo / cves.OPTIONS_TSV).write_text("no-quic\t3.5\n")
    (repo / cves.DEBIAN_FIXES_TSV).write_text(debian_fixes)


class ReleaseTableTest(unittest.TestCase):
    """The hand-kept tables of release/, as cves.read_tsv reads them."""

    def test_rows_by_key_and_the_line_of_each_fault(self):
        head = '# a comment, "quoted"\n\nCVE-1\t3.5\topen\t"never" reached\n'
        cases = {  # the file, what it reads as or the refusal
            "comments and blank lines skipped, quotes kept": (head, {"CVE-1\t3.5": ["open", '"never" reached']}),
            "a field short": (head + "CVE-2\t3.5\topen\n", "^t.tsv:4: expected 4 tab-separated fields$"),
            "an empty field": (head + "# x\nCVE-2\t3.5\t\tx\n", "^t.tsv:5: expected 4 tab-separated fields$"),
            "a key twice": (head + "CVE-1\t3.5\tfixed\tx\n", "^t.tsv:4: CVE-1 3.5 listed twice$"),
        }
        with tempfile.TemporaryDirectory() as tmp:
            path = Path(tmp) / "t.tsv"
            for label, (text, expected) in cases.items():
                with self.subTest(label):
                    path.write_text(text)
                    if isinstance(expected, dict):
                        self.assertEqual(cves.read_tsv(path, 4, keys=2), expected)
                    else:
                        with self.assertRaisesRegex(Refusal, expected):
                            cves.read_tsv(path, 4, keys=2)


class FixedRuleTest(unittest.TestCase):
    """What makes a CVE fixed: upstream's CHANGES.md of the built version, or
    a row of the hand-kept Debian table that the built source bears out."""

    def fixes(self, candidate: "cves.Candidate", debian_fixes: str = DEBIAN_FIXES) -> dict[str, str]:
        with tempfile.TemporaryDirectory() as tmp:
            release_tables(Path(tmp), debian_fixes)
            return cves.fixes(candidate, cves.read_tsv(Path(tmp) / cves.DEBIAN_FIXES_TSV, 4, keys=2))

    def test_only_the_built_versions_records_count(self):
        fixed = self.fixes(cves.Candidate(OWN, "whole", own()))
        self.assertEqual(fixed, {
            # Upstream's own section of a version of the line up to the built one.
            "CVE-2026-2002": "upstream CHANGES.md, changes between 3.5.6 and 3.5.7",
            # The Debian revision built; not a later revision, nor another upstream version.
            "CVE-2026-1001": f"Debian {OWN} (fix-1001.patch): debian/changelog {OWN}",
        })
        # The same source built from the upstream tarball alone carries no Debian revision.
        self.assertEqual(self.fixes(cves.Candidate(OWN, "orig", own())),
                         {"CVE-2026-2002": "upstream CHANGES.md, changes between 3.5.6 and 3.5.7"})
        # A section of a later version does not fix the built one.
        later = cves.Candidate("3.5.6-1~deb13u1", "orig", own())
        self.assertEqual(self.fixes(later), {})

    def test_a_hand_row_that_the_source_does_not_bear_out_stops(self):
        cases = {
            "its patch is commented out in series":
                (f"CVE-2026-1004\t{OWN}\tfix-1004.patch\tx\n", own(),
                 "CVE-2026-1004 is fixed by fix-1004.patch, which debian/patches/series of the built source does "
                 "not apply"),
            "one of its patches is in no series":
                (f"CVE-2026-1001\t{OWN}\tfix-1001.patch,fix-1001b.patch\tx\n", own(), "fixed by fix-1001b.patch,"),
            "no series at all":
                (f"CVE-2026-1001\t{OWN}\tfix-1001.patch\tx\n", own(series=""), "fixed by fix-1001.patch,"),
            "the changelog has no entry of its revision":
                ("CVE-2026-1001\t3.5.7-1~deb13u1.1\tfix-1001.patch\tx\n",
                 own(), "no entry of 3.5.7-1~deb13u1.1$"),
            "its entry does not name the CVE":
                (f"CVE-2026-1005\t{OWN}\tfix-1001.patch\tx\n", own(),
                 f"CVE-2026-1005 is fixed by Debian {OWN}, but its debian/changelog entry does not name it"),
            "another entry names it, not the row's":
                ("CVE-2026-1001\t3.5.7-1~deb13u1\tfix-1001.patch\tx\n", own(), "entry does not name it"),
        }
        for label, (row, records, message) in cases.items():
            with self.subTest(label), self.assertRaisesRegex(Refusal, message):
                self.fixes(cves.Candidate(OWN, "whole", records), row)
        # A later revision's source carries the row's entry in its changelog: it counts there too.
        later = "openssl (3.5.7-1~deb13u3) trixie-security; urgency=medium\n\n  * Rebuild\n\n" \
                " -- Maintainer <m@pardalox.test>  Mon, 02 Nov 2026 10:00:00 +0000\n\n" + CHANGELOG
        self.assertIn("CVE-2026-1001", self.fixes(cves.Candidate("3.5.7-1~deb13u3", "whole", own(changelog=later)),
                                                  DEBIAN_FIXES.splitlines()[0] + "\n"))

    def test_the_classes_file_judges_what_is_not_fixed(self):
        classes = {"CVE-2026-1006": ["compiled-out", "no-quic", "ossl_quic_new"],
                   "CVE-2026-1002": ["not-reachable", "never called", "X509_f"],
                   "CVE-2026-1003": ["compiled-out", "no-quic", "-"],
                   "CVE-2026-1007": ["open", "reachable", "-"],
                   "CVE-2026-1008": ["compiledout", "no-quic", "ossl_quic_new"]}
        cases = [  # cve, where the source fixes it, the build's options, expected (status, detail, symbols)
            ("CVE-2026-1006", "Debian x", ["no-quic"], ("fixed", "Debian x", "")),
            ("CVE-2026-1006", "", ["no-quic"], ("compiled-out", "no-quic", "ossl_quic_new")),
            ("CVE-2026-1006", "", ["no-cmp"],
             ("open", "classified as compiled out by no-quic, which this build does not use", "")),
            ("CVE-2026-1002", "", [], ("not-reachable", "never called", "X509_f")),
            ("CVE-2026-1003", "", ["no-quic"],
             ("open", f"classified as compiled-out in {cves.CVES_TSV}, but naming no symbol to check", "")),
            ("CVE-2026-1007", "", [], ("open", "reachable", "")),
            # A misspelt class is open, its symbols unchecked.
            ("CVE-2026-1008", "", ["no-quic"], ("open", f"unknown class 'compiledout' in {cves.CVES_TSV}", "")),
            ("CVE-2026-1999", "", [], ("unclassified", f"not in {cves.CVES_TSV}: read the advisory and add a line",
                                       "")),
        ]
        for cve, fixed, options, expected in cases:
            with self.subTest(cve=cve, fixed=fixed, options=options):
                self.assertEqual(cves.classify(cve, fixed, options, classes), expected)


NEWEST = "3.5.8-1~deb13u1"
NEWS_DEBIAN = f"""\
openssl ({NEWEST}) trixie-security; urgency=medium

  * CVE-2026-1006 ("QUIC flaw")
  * CVE-2026-1002 ("Reachable flaw")

 -- Maintainer <m@pardalox.test>  Mon, 07 Dec 2026 10:00:00 +0000

{CHANGELOG}"""
NEWS_UPSTREAM = """\
### Changes between 3.5.7 and 3.5.8 [1 Dec 2026]

 * Fixed bad thing in X.

   ([CVE-2026-1001])

### Changes between 3.5.6 and 3.5.7 [1 Jul 2026]

 * Fixed an older flaw.

   ([CVE-2026-0999])
"""


def tar_bytes(members: dict[str, str], mode: str) -> bytes:
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode=mode) as tar:
        for name, text in members.items():
            data = text.encode()
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


def make_deb(work: Path, package: str, version: str, arch: str, members: dict[str, bytes]) -> Path:
    """A real .deb of MEMBERS (path -> bytes), built by dpkg-deb."""
    root = work / f"{package}-root"
    (root / "DEBIAN").mkdir(parents=True)
    (root / "DEBIAN/control").write_text(f"Package: {package}\nVersion: {version}\nArchitecture: {arch}\n"
                                         "Maintainer: T <t@pardalox.test>\nDescription: test\n")
    for name, data in members.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_bytes(data)
    deb = work / f"{package}_{version}_{arch}.deb"
    subprocess.run(["dpkg-deb", "--root-owner-group", "-Zxz", "--build", str(root), str(deb)], check=True,
                   capture_output=True)
    return deb


class ValidateTest(unittest.TestCase):
    """The build's re-check of the lock's table against the locked source,
    the locked changelogs and the release/ tables."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.repo = Path(self.tmp.name)
        release_tables(self.repo)
        rows = [{"id": "CVE-2026-1006", "title": "QUIC flaw", "named_in": f"Debian changelog {NEWEST}",
                 "status": "compiled-out", "detail": "no-quic", "symbols": "ossl_quic_new"},
                {"id": "CVE-2026-1002", "title": "Reachable flaw", "named_in": f"Debian changelog {NEWEST}",
                 "status": "open", "detail": "reachable through X", "symbols": ""},
                {"id": "CVE-2026-1001", "title": "t", "named_in": "upstream changelog 3.5.8", "status": "fixed",
                 "detail": f"Debian {OWN} (fix-1001.patch): debian/changelog {OWN}", "symbols": ""}]
        counts = {"fixed": 1, "compiled-out": 1, "not-reachable": 0, "open": 1, "unclassified": 0}
        self.lock = {"inputs": {"openssl": {"version": OWN}},
                     "openssl": {"version": OWN, "kind": "whole", "line": "3.5", "reason": "the one we trust",
                                 "configure_options": ["no-quic"], "upstream": "3.5.7", "newest_of_line": NEWEST,
                                 "counts": counts, "cves": rows}}
        self.news = cves.LineNews(NEWEST, NEWS_DEBIAN, NEWS_UPSTREAM)

    def tearDown(self):
        self.tmp.cleanup()

    def test_a_consistent_table_passes_and_each_lie_is_refused(self):
        self.assertEqual(len(cves.validate(self.repo, self.lock, own(), self.news)), 3)

        def row(lock, cve):
            return next(r for r in lock["openssl"]["cves"] if r["id"] == cve)

        def count(lock, status, n):
            lock["openssl"]["counts"][status] = n

        def drop_open_row(lock):
            lock["openssl"]["cves"].remove(row(lock, "CVE-2026-1002"))
            count(lock, "open", 0)

        def add_row(lock):
            lock["openssl"]["cves"].append(dict(row(lock, "CVE-2026-1002"), id="CVE-2026-1999"))
            count(lock, "open", 2)

        lies = {
            "other OpenSSL built": (lambda k: k["inputs"]["openssl"].update(version="3.5.8-1"),
                                    "builds OpenSSL 3.5.8-1, but its CVE table is of 3.5.7"),
            "a compiled-out row called fixed": (lambda k: row(k, "CVE-2026-1006").update(
                status="fixed", detail="upstream", symbols=""), "says CVE-2026-1006 is fixed .* give compiled-out"),
            "a fixed row called open": (lambda k: row(k, "CVE-2026-1001").update(status="open"),
                                        "says CVE-2026-1001 is open .* give fixed"),
            "other symbol than the classes file": (lambda k: row(k, "CVE-2026-1006").update(symbols="x"),
                                                   "CVE-2026-1006 is compiled-out"),
            "counts that do not add up": (lambda k: count(k, "fixed", 2), "counts"),
            "table of another line": (lambda k: k["openssl"].update(upstream="3.0.20"), "is of OpenSSL 3.0.20"),
            "options the table did not assume": (lambda k: k["openssl"].update(configure_options=["no-cmp"]),
                                                 "openssl-options.tsv differs from the options"),
            "open row deleted, counts lowered": (
                drop_open_row, f"^the lock's CVE table lacks CVE-2026-1002, which the Debian changelog {NEWEST} "
                               f"names after OpenSSL {OWN}: update the lock$"),
            "a row no changelog names": (add_row, "lists CVE-2026-1999, which no locked changelog names"),
            "a row twice": (lambda k: k["openssl"]["cves"].append(row(k, "CVE-2026-1002")), "lists a CVE twice"),
            "table of another newest version": (lambda k: k["openssl"].update(newest_of_line="3.5.9-1~deb13u1"),
                                                f"runs to OpenSSL 3.5.9-1~deb13u1, but its locked changelogs are "
                                                f"of {NEWEST}"),
        }
        for label, (change, message) in lies.items():
            with self.subTest(label):
                lock = copy.deepcopy(self.lock)
                change(lock)
                with self.assertRaisesRegex(Refusal, message):
                    cves.validate(self.repo, lock, own(), self.news)

    def test_the_tables_changing_under_the_lock_are_refused(self):
        classes = (self.repo / cves.CVES_TSV).read_text()

        def left_unclassified(lock):
            next(r for r in lock["openssl"]["cves"] if r["id"] == "CVE-2026-1002").update(
                status="unclassified", detail=f"not in {cves.CVES_TSV}: read the advisory and add a line")
            lock["openssl"]["counts"].update(open=0, unclassified=1)

        cases = {  # the classes file, the Debian fixes, an edit of the lock, the refusal
            "another class": (classes.replace("open\treachable through X\t-", "not-reachable\tnever called\tX509_f"),
                              DEBIAN_FIXES, None, "CVE-2026-1002 is open .* give not-reachable"),
            # The lock's rows say what the tables give now: only the unclassified CVE stops.
            "a class taken out": (classes.replace("CVE-2026-1002\topen\treachable through X\t-\n", ""),
                                  DEBIAN_FIXES, left_unclassified, "does not classify: CVE-2026-1002"),
            "the Debian fix taken out": (classes, "", None, "does not classify: CVE-2026-1001"),
        }
        for label, (new_classes, debian_fixes, edit, message) in cases.items():
            with self.subTest(label):
                release_tables(self.repo, debian_fixes)
                (self.repo / cves.CVES_TSV).write_text(new_classes)
                lock = copy.deepcopy(self.lock)
                if edit:
                    edit(lock)
                with self.assertRaisesRegex(Refusal, message):
                    cves.validate(self.repo, lock, own(), self.news)

    def test_the_build_derives_the_list_from_the_locked_files(self):
        """validate_locked, as deps.build calls it: the source's tarballs and
        the newest binary package's changelogs, all as locked files."""
        work = self.repo / "files"
        work.mkdir()
        orig = work / "openssl_3.5.7.orig.tar.gz"
        orig.write_bytes(tar_bytes({"openssl-3.5.7/CHANGES.md": OWN_CHANGES}, "w:gz"))
        debian = work / f"openssl_{OWN}.debian.tar.xz"
        debian.write_bytes(tar_bytes({"debian/changelog": CHANGELOG, "debian/patches/series": SERIES,
                                      "debian/patches/fix-1001.patch": "Subject: x\n"}, "w:xz"))
        deb = make_deb(work, "openssl", NEWEST, "amd64", {
            "usr/share/doc/openssl/changelog.Debian.gz": gzip.compress(NEWS_DEBIAN.encode()),
            "usr/share/doc/openssl/changelog.gz": gzip.compress(NEWS_UPSTREAM.encode())})
        self.lock["inputs"]["openssl"]["files"] = [{"name": p.name} for p in (orig, debian)]
        files = {p.name: p for p in (orig, debian, deb)}
        news = {"version": NEWEST, "files": [{"name": deb.name}]}
        self.assertEqual(len(cves.validate_locked(self.repo, dict(self.lock, openssl=dict(self.lock["openssl"],
                                                                                         news=news)), files)), 3)
        with self.assertRaisesRegex(Refusal, "holds no binary package of the newest OpenSSL"):
            cves.validate_locked(self.repo, self.lock, files)
        # The source taken whole, but its upstream tarball alone locked.
        alone = copy.deepcopy(self.lock)
        alone["inputs"]["openssl"]["files"] = [{"name": orig.name}]
        whole_alone = f"^the lock takes OpenSSL {OWN} whole, but locks no Debian tarball of it$"
        with self.assertRaisesRegex(Refusal, whole_alone):
            cves.validate_locked(self.repo, dict(alone, openssl=dict(alone["openssl"], news=news)), files)
        # The Debian tarball's series without the fix's patch: the hand row is not borne out.
        debian.write_bytes(tar_bytes({"debian/changelog": CHANGELOG, "debian/patches/series": "x.patch\n"}, "w:xz"))
        with self.assertRaisesRegex(Refusal, "fix-1001.patch, which debian/patches/series"):
            cves.validate_locked(self.repo, dict(self.lock, openssl=dict(self.lock["openssl"], news=news)), files)

    def test_the_real_lock_keeps_the_changelogs_of_its_table(self):
        lock = lockfile.load(REPO)
        news = lock["openssl"]["news"]
        self.assertEqual(news["version"], lock["openssl"]["newest_of_line"])
        self.assertIn((lockfile.NEWS_ROLE, news, news["files"][0]), list(lockfile.files(lock)))


def mingw(tmp: Path, name: str, source: str) -> Path:
    c = tmp / f"{name}.c"
    c.write_text(source)
    obj = tmp / f"{name}.o"
    subprocess.run([f"{deps.TRIPLET}-gcc-posix", "-c", "-ffunction-sections", "-o", str(obj), str(c)], check=True)
    return obj


class SymbolTest(unittest.TestCase):
    def test_absence_is_read_from_real_symbol_tables(self):
        with tempfile.TemporaryDirectory() as tmp:
            tmp = Path(tmp)
            source = tmp / "src"
            source.mkdir()
            (source / "quic.c").write_text("int ossl_quic_new(void) { return 1; }\nint dtls1_new(void);\n")
            lib = tmp / "libssl.a"
            subprocess.run([f"{deps.TRIPLET}-ar", "rcD", str(lib),
                            str(mingw(tmp, "ssl", "int SSL_CTX_new(void) { return 0; }\n"
                                                   "int ossl_quic_new(void) { return 1; }\n"))], check=True)

            def rows(status, names):
                return [{"id": "CVE-2026-1", "status": status, "detail": "no-quic", "symbols": names}]

            self.assertEqual(symbols.check_libraries(rows("compiled-out", "dtls1_new"), [lib], source), 1)
            with self.assertRaisesRegex(Refusal, "the libraries define ossl_quic_new"):
                symbols.check_libraries(rows("compiled-out", "dtls1_new,ossl_quic_new"), [lib], source)
            with self.assertRaisesRegex(Refusal, "ossl_quic_nwe is named nowhere"):
                symbols.check_libraries(rows("compiled-out", "ossl_quic_nwe"), [lib], source)
            bare = tmp / "libother.a"
            subprocess.run([f"{deps.TRIPLET}-ar", "rcD", str(bare), str(mingw(tmp, "o", "int f(void){return 2;}\n"))],
                           check=True)
            with self.assertRaisesRegex(Refusal, "shows no SSL_CTX_new"):
                symbols.check_libraries(rows("compiled-out", "dtls1_new"), [bare], source)

            # An executable: with symbols it shows what was linked in; stripped it shows nothing, and is refused.
            main = mingw(tmp, "main", "int SSL_CTX_new(void) { return 0; }\n"
                                      "int SSL_set_SSL_CTX(void) { return 1; }\n"
                                      "int main(void) { return SSL_CTX_new() + SSL_set_SSL_CTX(); }\n")
            for strip in (False, True):
                exe = tmp / f"tool{int(strip)}.exe"
                subprocess.run([f"{deps.TRIPLET}-gcc-posix", *(["-s"] if strip else []), "-o", str(exe), str(main)],
                               check=True)
                if strip:
                    with self.assertRaisesRegex(Refusal, "shows no SSL_CTX_new"):
                        symbols.check_executable(rows("not-reachable", "PKCS7_verify"), exe)
                    continue
                self.assertEqual(symbols.check_executable(rows("not-reachable", "PKCS7_verify,SSL_dane_enable"), exe), 2)
                with self.assertRaisesRegex(Refusal, "the executable contains SSL_set_SSL_CTX"):
                    symbols.check_executable(rows("not-reachable", "SSL_set_SSL_CTX"), exe)


class ExportTest(unittest.TestCase):
    def test_the_export_is_the_commits_tree_alone(self):
        with tempfile.TemporaryDirectory() as tmp:
            repo = Path(tmp) / "repo"
            repo.mkdir()
            git = lambda *args: subprocess.run(["git", "-C", str(repo), *args], check=True,  # noqa: E731
                                               capture_output=True).stdout
            git("init", "-q")
            files = {"README": b"a plain file\n", "src/main.c": b"int main(void) { return 0; }\n",
                     ".gitattributes": b"* text eol=crlf\nsrc/* export-ignore\nREADME export-subst\n",
                     "run.sh": b"#!/bin/sh\n$Format:%H$\n"}
            for name, data in files.items():
                (repo / name).parent.mkdir(parents=True, exist_ok=True)
                (repo / name).write_bytes(data)
            (repo / "run.sh").chmod(0o755)
            (repo / "link").symlink_to("README")
            git("add", "-A")
            git("-c", "user.name=t", "-c", "user.email=t@t.example", "commit", "-qm", "c")
            commit = git("rev-parse", "HEAD").decode().strip()
            # A smudge filter that git status cannot see, and git and tar settings in the caller's shell: the
            # export runs in a process of its own started with them, as the release is.
            (repo / ".git/info/attributes").write_text("* filter=evil\n")
            git("config", "filter.evil.smudge", "sed s/plain/EVIL/")
            git("config", "filter.evil.clean", "cat")
            self.assertEqual(git("status", "--porcelain"), b"")
            dest = Path(tmp) / "out"
            shell = {"TAR_OPTIONS": "--transform=s/README/EVIL/", "GIT_DIR": "/nonexistent",
                     "GIT_OBJECT_DIRECTORY": "/nonexistent", "PYTHONPATH": str(REPO / "scripts")}
            done = subprocess.run(["/usr/bin/python3", "-c", "import sys; from pathlib import Path; from release "
                                   "import source; source.export(Path(sys.argv[1]), sys.argv[2], Path(sys.argv[3]))",
                                   repo, commit, dest], capture_output=True, text=True, env={**os.environ, **shell})
            self.assertEqual((done.returncode, done.stderr), (0, ""))
            got = {str(p.relative_to(dest)): p.read_bytes() for p in dest.rglob("*")
                   if p.is_file() and not p.is_symlink()}
            self.assertEqual(got, files)
            self.assertEqual(os.readlink(dest / "link"), "README")
            self.assertEqual([oct((dest / n).stat().st_mode & 0o777) for n in ("README", "run.sh")],
                             ["0o644", "0o755"])
            self.assertEqual(int((dest / "README").stat().st_mtime), source.commit_time(repo, commit))


CHROMIUM = "// Copyright 2015 The Chromium Authors. All rights reserved.\n// Redistribution and use ...\n"
MINGW_COPYRIGHT = ("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n\n"
                   "Files: mingw-w64-headers/crt/stdarg.h\nCopyright: someone\nLicense: GPL-2+\n\n"
                   "License: GPL-2+\n This program is free software ...\n")
PSL_DEBIAN_COPYRIGHT = ("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n\n"
                        "Files: *\nCopyright: 2014-2022 Tim Ruehsen\nLicense: MIT\n\n"
                        "Files: src/psl-make-dafsa src/lookup_string_in_fixed_set.c\n"
                        "Copyright: 2014-2015 The Chromium Authors\nLicense: Chromium\n\n"
                        "License: Chromium\n Redistribution and use in source and binary forms ...\n")


def dep5(name: str) -> str:
    return (f"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n\nFiles: *\n"
            f"Copyright: someone\nLicense: {name}\n\nLicense: {name}\n The text of {name}.\n")


class DocumentsTest(unittest.TestCase):
    """The documents of a release, written by documents.write from locked
    files made here (tarballs, and .debs built by dpkg-deb)."""

    @classmethod
    def setUpClass(cls):
        programs.require("dpkg-deb")
        cls.tmp = tempfile.TemporaryDirectory()
        work = Path(cls.tmp.name)
        inputs = work / "inputs"
        inputs.mkdir()
        (inputs / "openssl_3.5.7.orig.tar.gz").write_bytes(
            tar_bytes({"openssl-3.5.7/LICENSE.txt": "Apache License 2.0 text\n"}, "w:gz"))
        (inputs / f"openssl_{OWN}.dsc").write_text("dsc\n")
        (inputs / f"openssl_{OWN}.debian.tar.xz").write_bytes(tar_bytes({"debian/changelog": CHANGELOG}, "w:xz"))
        (inputs / "libpsl_0.21.2-1.dsc").write_text("dsc\n")
        (inputs / "libpsl_0.21.2.orig.tar.xz").write_bytes(tar_bytes({
            "libpsl-0.21.2/COPYING": "MIT licence text of libpsl\n",
            "libpsl-0.21.2/src/LICENSE.chromium": CHROMIUM}, "w:xz"))
        (inputs / "libpsl_0.21.2-1.debian.tar.xz").write_bytes(
            tar_bytes({"debian/copyright": PSL_DEBIAN_COPYRIGHT}, "w:xz"))
        debs = [make_deb(work, "publicsuffix", "20230209.2326-1", "all",
                         {"usr/share/doc/publicsuffix/copyright": dep5("MPL-2.0").encode()}),
                make_deb(work, "libboost1.81-dev", "1.81.0-5+deb12u1", "amd64",
                         {"usr/share/doc/libboost1.81-dev/copyright": dep5("BSL-1.0").encode()}),
                make_deb(work, "mingw-w64-x86-64-dev", "10.0.0-3", "all",
                         {"usr/share/doc/mingw-w64-x86-64-dev/copyright": MINGW_COPYRIGHT.encode()}),
                make_deb(work, "mingw-w64-common", "10.0.0-3", "all", {"usr/share/doc/x": b"x"}),
                make_deb(work, "openssl", NEWEST, "amd64", {"usr/share/doc/y": b"y"})]
        for deb in debs:
            deb.rename(inputs / deb.name)

        def index(suite):
            return {"index": "Sources" if suite else "Packages", "date": "Sat, 11 Jul 2026 10:16:37 UTC",
                    "archive": "debian", "suite": suite, "signer": "X"}

        def entry(package, version, suite, archive="debian"):
            names = sorted(p.name for p in inputs.iterdir()
                           if p.name.startswith(f"{package}_") and NEWEST not in p.name)
            files = [{"name": n, "path": f"pool/main/x/{package}/{n}", "size": (inputs / n).stat().st_size,
                      "sha256": hashlib.sha256((inputs / n).read_bytes()).hexdigest()} for n in names]
            kind = "Sources" if any(n.endswith(".dsc") for n in names) else "Packages"
            return {"package": package, "version": version, "archive": archive, "suite": suite,
                    "index": dict(index(suite), index=kind), "files": files}

        def tool(version, arch, suite, programs_):
            return {"version": version, "architecture": arch, "programs": programs_, "archive": "debian",
                    "suite": suite, "index": index(suite),
                    "deb": {"name": f"t_{version}_{arch}.deb", "path": f"pool/main/t/t_{version}_{arch}.deb",
                            "size": 1, "sha256": hashlib.sha256(version.encode()).hexdigest()}}

        news = entry("openssl", NEWEST, "trixie-security", "debian-security")
        news["files"] = [f for f in [{"name": f"openssl_{NEWEST}_amd64.deb"}]]
        cls.lock = {
            "inputs": {"openssl": entry("openssl", OWN, "trixie-security", "debian-security"),
                       "libpsl": entry("libpsl", "0.21.2-1", "bookworm"),
                       "publicsuffix": entry("publicsuffix", "20230209.2326-1", "bookworm"),
                       "boost": entry("libboost1.81-dev", "1.81.0-5+deb12u1", "bookworm"),
                       "mingw-dev": entry("mingw-w64-x86-64-dev", "10.0.0-3", "bookworm"),
                       "mingw-common": entry("mingw-w64-common", "10.0.0-3", "bookworm")},
            "tools": {"cmake": tool("3.25.1-1", "amd64", "bookworm", ["cmake"]),
                      "openssl": tool("3.0.22-1~deb12u2", "amd64", "bookworm-security", ["openssl"]),
                      notices.GCC_PACKAGE: tool("12.2.0-14+deb12u1+25.2+b1", "amd64", "bookworm",
                                                ["x86_64-w64-mingw32-g++-posix"])},
            "openssl": {"news": news}}
        cls.rows = [
            {"id": "CVE-2026-1", "title": "a", "status": "fixed", "detail": "applied patch debian/patches/x", "symbols": ""},
            {"id": "CVE-2026-2", "title": "b", "status": "compiled-out", "detail": "no-quic", "symbols": "ossl_quic_new"},
            {"id": "CVE-2026-3", "title": "c", "status": "not-reachable", "detail": "server only",
             "symbols": "SSL_set_SSL_CTX"},
            {"id": "CVE-2026-4", "title": "d", "status": "open", "detail": "reachable", "symbols": ""}]
        cls.libraries = {f"lib/{n}": hashlib.sha256(n.encode()).hexdigest()
                         for n in ("libssl.a", "libcrypto.a", "libpsl.a", "libboost_url.a")}
        cls.exe = work / "TestPardaloxConnection.exe"
        cls.exe.write_bytes(b"MZ the executable")
        cls.inputs, cls.work = inputs, work
        cls.out = cls.write("out")
        cls.docs = {name: json.loads((cls.out / name).read_text()) for name in documents.FORMATS}

    @classmethod
    def write(cls, folder: str, lock: dict | None = None) -> Path:
        out = cls.work / folder
        out.mkdir()
        documents.write(out, lock or cls.lock, cls.inputs, cls.rows, cls.exe, 1781000000, "TestPardaloxConnection",
                        "1.2.3", cls.libraries)
        return out

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def purls(self, doc: dict) -> dict[str, str]:
        return {p["SPDXID"]: r["referenceLocator"] for p in doc["packages"] for r in p.get("externalRefs", [])
                if r["referenceType"] == "purl"}

    def test_the_executable_and_its_components_are_named_so_that_a_scanner_can_join_them(self):
        bom, tools_doc, vex_doc = (self.docs[n] for n in (documents.SBOM, documents.TOOLS, documents.VEX))
        exe_sha = hashlib.sha256(self.exe.read_bytes()).hexdigest()
        exe_purl = f"pkg:generic/TestPardaloxConnection@1.2.3?checksum=sha256:{exe_sha}"
        purls = self.purls(bom)
        self.assertEqual(purls["SPDXRef-TestPardaloxConnection-exe"], exe_purl)
        openssl = "pkg:deb/debian/openssl@3.5.7-1~deb13u2?arch=source&distro=debian-13"
        self.assertEqual(purls[sbom.spdx_id(f"input-openssl_{OWN}.dsc")], openssl)
        self.assertEqual(purls[sbom.spdx_id("input-libpsl_0.21.2-1.dsc")],
                         "pkg:deb/debian/libpsl@0.21.2-1?arch=source&distro=debian-12")
        self.assertEqual(purls[sbom.spdx_id("input-mingw-w64-common_10.0.0-3_all.deb")],
                         "pkg:deb/debian/mingw-w64-common@10.0.0-3?arch=all&distro=debian-12")
        # Every statement is about the executable by that purl, with OpenSSL's source inside it.
        for statement in vex_doc["statements"]:
            [product] = statement["products"]
            self.assertEqual((product["@id"], product["identifiers"]["purl"]), (exe_purl, exe_purl))
            self.assertEqual(product["subcomponents"][0]["identifiers"]["purl"], openssl)
        # Each linked library or package: a purl and its SHA-256.
        packages = {p["SPDXID"]: p for p in bom["packages"]}
        linked = {packages[r["relatedSpdxElement"]]["packageFileName"]: packages[r["relatedSpdxElement"]]
                  for r in bom["relationships"] if r["relationshipType"] == "STATIC_LINK"}
        gcc_deb = self.lock["tools"][notices.GCC_PACKAGE]["deb"]
        self.assertEqual(sorted(linked), sorted(["libcrypto.a", "libssl.a", "libpsl.a", "libboost_url.a",
                                                 "publicsuffix_20230209.2326-1_all.deb",
                                                 "libboost1.81-dev_1.81.0-5+deb12u1_amd64.deb",
                                                 "mingw-w64-x86-64-dev_10.0.0-3_all.deb",
                                                 "mingw-w64-common_10.0.0-3_all.deb", gcc_deb["name"]]))
        self.assertEqual(linked["libssl.a"]["checksums"], [{"algorithm": "SHA256",
                                                            "checksumValue": self.libraries["lib/libssl.a"]}])
        self.assertEqual(self.purls({"packages": [linked["libssl.a"]]}).popitem()[1], openssl)
        self.assertEqual(self.purls({"packages": [linked[gcc_deb["name"]]]}).popitem()[1],
                         "pkg:deb/debian/g%2B%2B-mingw-w64-x86-64-posix@12.2.0-14%2Bdeb12u1%2B25.2%2Bb1"
                         "?arch=amd64&distro=debian-12")
        for name, package in linked.items():
            with self.subTest(name):
                self.assertEqual(len(package["checksums"]), 1)
                self.assertTrue(self.purls({"packages": [package]}))
        # A scanner that reads every package of the SBOM as the executable's
        # sees no build tool: Debian 12's openssl command is in the tools'
        # document only, a BUILD_TOOL_OF the executable there.
        tool_purls = set(self.purls(tools_doc).values())
        self.assertIn("pkg:deb/debian/openssl@3.0.22-1~deb12u2?arch=amd64&distro=debian-12", tool_purls)
        # Only the cross compiler is in both: its runtime (libstdc++, libgcc) is linked in.
        self.assertEqual(tool_purls & set(purls.values()), {self.purls({"packages": [linked[gcc_deb["name"]]]})
                                                            .popitem()[1]})
        self.assertNotIn("BUILD_TOOL_OF", {r["relationshipType"] for r in bom["relationships"]})
        self.assertEqual({(r["relationshipType"], r["relatedSpdxElement"]) for r in tools_doc["relationships"]
                          if r["spdxElementId"] != "SPDXRef-DOCUMENT"},
                         {("BUILD_TOOL_OF", "DocumentRef-release:SPDXRef-TestPardaloxConnection-exe")})
        self.assertEqual(tools_doc["externalDocumentRefs"][0]["checksum"]["checksumValue"],
                         hashlib.sha1((self.out / documents.SBOM).read_bytes()).hexdigest())

    def test_licences_carry_their_texts(self):
        bom = self.docs[documents.SBOM]
        libpsl = [p for p in bom["packages"] if p["name"] == "libpsl"]
        self.assertEqual({p["licenseConcluded"] for p in libpsl}, {"MIT AND BSD-3-Clause"})
        text = (self.out / documents.NOTICES).read_text()
        self.assertIn("2. libpsl 0.21.2-1 (libpsl (source)): MIT AND BSD-3-Clause", text)
        self.assertIn("MIT licence text of libpsl\n\n--- libpsl-0.21.2/src/LICENSE.chromium "
                      "(src/lookup_string_in_fixed_set.c, compiled into libpsl.a) ---\n\n" + CHROMIUM, text)
        [other] = bom["hasExtractedLicensingInfos"]
        self.assertEqual((other["licenseId"], other["extractedText"]), ("LicenseRef-mingw-w64-other", MINGW_COPYRIGHT))
        # Debian's copyright file must still give the Chromium licence to that file.
        lock = copy.deepcopy(self.lock)
        tar = self.work / "libpsl_0.21.2-1.debian.tar.xz"
        tar.write_bytes(tar_bytes({"debian/copyright": PSL_DEBIAN_COPYRIGHT.replace("License: Chromium\n\n",
                                                                                    "License: MIT\n\n")}, "w:xz"))
        files = {f["name"]: self.inputs / f["name"] for _, _, f in lockfile.files(lock)}
        files[tar.name] = tar
        with self.assertRaisesRegex(Refusal, "no longer gives src/lookup_string_in_fixed_set.c the Chromium"):
            notices.components(lock, files, self.libraries)

    def test_a_rebuild_writes_the_same_bytes_and_the_statuses_map_to_vex(self):
        self.assertEqual(documents.compare(self.out, self.write("again")), [])
        got = {s["vulnerability"]["name"]: (s["status"], s.get("justification"), "action_statement" in s)
               for s in self.docs[documents.VEX]["statements"]}
        self.assertEqual(got, {"CVE-2026-1": ("fixed", None, False),
                               "CVE-2026-2": ("not_affected", "vulnerable_code_not_present", False),
                               "CVE-2026-3": ("not_affected", "vulnerable_code_not_in_execute_path", False),
                               "CVE-2026-4": ("affected", None, True)})
        with self.assertRaisesRegex(Refusal, "CVE-2026-5: a CVE with status 'unclassified'"):
            vex.document([dict(self.rows[0], id="CVE-2026-5", status="unclassified")], "T", "1", "c" * 64,
                         self.lock["inputs"]["openssl"], "1970-01-01T00:00:00Z")
        lock = copy.deepcopy(self.lock)
        lock["inputs"]["libpsl"]["suite"] = "sid"
        with self.assertRaisesRegex(Refusal, "no Debian release is known for the suite 'sid'"):
            self.write("sid", lock)

    def test_the_written_documents_follow_their_formats(self):
        for name, document in self.docs.items():
            with self.subTest(name):
                self.assertEqual(formats.problems(document, openvex=name == documents.VEX), [])
        # write() checks before it writes: a licence naming no SPDX licence id stops it (its
        # three locked files and libpsl.a, each twice).
        original = dict(notices.LICENCES)
        try:
            notices.LICENCES["libpsl"] = "MIT AND Pardalox-1.0"
            with self.assertRaisesRegex(Refusal, "^sbom.spdx.json: SPDXRef-input-libpsl-0.21.2-1.debian.tar.xz: licenseConcluded "
                                                 "names Pardalox-1.0, which is no SPDX licence id and which "
                                                 r"hasExtractedLicensingInfos does not declare \(and 7 more\)$"):
                self.write("broken")
            self.assertEqual(list((self.work / "broken").iterdir()), [])
        finally:
            notices.LICENCES.update(original)

    def test_broken_documents_are_refused(self):
        first = sbom.spdx_id(f"input-openssl_{OWN}.debian.tar.xz")   # the first package after the executable

        def package(doc, n=1):
            return doc["packages"][n]

        def statement(doc, status):
            return next(s for s in doc["statements"] if s["status"] == status)

        # Each case: the change, and the first line of what is wrong (the line
        # write() refuses with); a line ending in "[" is the start of the
        # schema's line, which goes on with the values the schema allows.
        spdx_cases = {
            "no downloadLocation": (lambda d: package(d).pop("downloadLocation"),
                                    "$.packages[1]: 'downloadLocation' is a required property"),
            "unknown relationship": (lambda d: d["relationships"][1].update(relationshipType="LINKS"),
                                     "$.relationships[1].relationshipType: 'LINKS' is not one of ["),
            "no creators": (lambda d: d["creationInfo"]["creators"].clear(),
                            "$.creationInfo.creators: [] is too short"),
            "SPDXID form": (lambda d: (package(d).update(SPDXID="SPDXRef-a_b"),
                                       d["relationships"][1].update(relatedSpdxElement="SPDXRef-a_b")),
                            "package SPDXID 'SPDXRef-a_b' is not SPDXRef- and letters, digits, '.', '-'"),
            "SPDXID twice": (lambda d: package(d, 2).update(SPDXID=first), f"{first}: SPDXID used twice"),
            "dangling relationship": (lambda d: d["relationships"][1].update(relatedSpdxElement="SPDXRef-gone"),
                                      "relationship SPDXRef-TestPardaloxConnection-exe GENERATED_FROM SPDXRef-gone: "
                                      "SPDXRef-gone is not in the document"),
            "dangling documentDescribes": (lambda d: d["documentDescribes"].append("SPDXRef-gone"),
                                           "documentDescribes names SPDXRef-gone, which is not in the document"),
            "undeclared LicenseRef": (lambda d: d["hasExtractedLicensingInfos"].clear(),
                                      "SPDXRef-input-mingw-w64-x86-64-dev-10.0.0-3-all.deb: licenseConcluded names "
                                      "LicenseRef-mingw-w64-other, which is no SPDX licence id and which "
                                      "hasExtractedLicensingInfos does not declare"),
            "unknown licence id": (lambda d: package(d).update(licenseDeclared="MIT OR Pardalox-1.0"),
                                   f"{first}: licenseDeclared names Pardalox-1.0, which is no SPDX licence id and "
                                   "which hasExtractedLicensingInfos does not declare"),
            "licence syntax": (lambda d: package(d).update(licenseDeclared="MIT AND"),
                               f"{first}: licenseDeclared 'MIT AND': AND requires two or more licenses as in: "
                               "MIT AND BSD"),
            "licence without operator": (lambda d: package(d).update(licenseDeclared="MIT BSD-3-Clause"),
                                         f"{first}: licenseDeclared 'MIT BSD-3-Clause': Invalid symbols sequence "
                                         'such as (A B) for token: "BSD-3-Clause" at position: 4'),
            "unsorted purl": (lambda d: package(d)["externalRefs"][0].update(
                referenceLocator="pkg:deb/debian/openssl@3.5.7?distro=debian-13&arch=source"),
                f"{first}: purl 'pkg:deb/debian/openssl@3.5.7?distro=debian-13&arch=source' "
                "is not the canonical form 'pkg:deb/debian/openssl@3.5.7?arch=source&distro=debian-13'"),
        }
        vex_cases = {
            "not_affected without justification": (
                lambda d: [statement(d, "not_affected").pop(k) for k in ("justification", "impact_statement")],
                "$.statements[1]: 'impact_statement' is a required property or 'justification' is a required property"),
            "affected without action": (lambda d: statement(d, "affected").pop("action_statement"),
                                        "$.statements[3]: 'action_statement' is a required property"),
            "unknown status": (lambda d: statement(d, "fixed").update(status="done"),
                               "$.statements[0].status: 'done' is not one of ["),
            "no statements": (lambda d: d["statements"].clear(), "$.statements: [] is too short"),
            "product purl": (lambda d: d["statements"][0]["products"][0].update(
                identifiers={"purl": "pkg:generic/T@1?checksum=sha256 ab"}),
                "statement 1 (CVE-2026-1): purl 'pkg:generic/T@1?checksum=sha256 ab' is not the canonical form "
                "'pkg:generic/T@1?checksum=sha256%20ab'"),
            "subcomponent purl": (lambda d: d["statements"][1]["products"][0]["subcomponents"][0].update(
                {"@id": "pkg:deb/openssl@3"}),
                "statement 2 (CVE-2026-2) (subcomponent): purl 'pkg:deb/openssl@3' a deb purl needs a namespace"),
        }
        for name, cases in ((documents.SBOM, spdx_cases), (documents.VEX, vex_cases)):
            for label, (change, line) in cases.items():
                with self.subTest(label):
                    doc = copy.deepcopy(self.docs[name])
                    change(doc)
                    found = formats.problems(doc, openvex=name == documents.VEX)
                    self.assertTrue(found, "no problem found")
                    self.assertEqual(found[0][:len(line)] if line.endswith("[") else found[0], line, found)
        tools_doc = copy.deepcopy(self.docs[documents.TOOLS])
        tools_doc["externalDocumentRefs"].clear()
        self.assertIn("relationship SPDXRef-tool-cmake BUILD_TOOL_OF DocumentRef-release:SPDXRef-TestPardaloxConnection-"
                      "exe: DocumentRef-release:SPDXRef-TestPardaloxConnection-exe is not in the document",
                      formats.problems(tools_doc, openvex=False))

    def test_purl_form(self):
        self.assertEqual(purl.make("deb", "debian", "g++", "1:2.0-1+b1", {"distro": "debian-12", "arch": "amd64"}),
                         "pkg:deb/debian/g%2B%2B@1%3A2.0-1%2Bb1?arch=amd64&distro=debian-12")
        not_canonical = "is not the canonical form "
        cases = {
            "pkg:deb/debian/curl@7.50.3-1?arch=i386&distro=debian-12": "",
            "pkg:generic/openssl@3.0.22?download_url=http://deb.debian.org/x.tar.gz": "",
            "deb/debian/curl@1": "does not start with pkg:",
            "pkg:deb/curl@1": "a deb purl needs a namespace",
            "pkg:1deb/debian/curl@1": "has no type or no name",
            "pkg:deb/debian/@1": "has no type or no name",
            "pkg:deb/debian/curl@1?arch!=x": "has a qualifier key of other than letters, digits, '.', '_', '-'",
            "pkg:DEB/debian/curl@1": not_canonical + "'pkg:deb/debian/curl@1'",
            "pkg:deb/debian/curl@1?arch=": not_canonical + "'pkg:deb/debian/curl@1'",
            "pkg:deb/debian/curl@1?arch=a&arch=b": not_canonical + "'pkg:deb/debian/curl@1?arch=b'",
            "pkg:deb/debian/cu rl@1": not_canonical + "'pkg:deb/debian/cu%20rl@1'",
            "pkg:deb/debian/g%2b%2b@1?distro=debian%2D12": not_canonical + "'pkg:deb/debian/g%2B%2B@1?distro=debian-12'",
            "pkg:deb/debian/curl@1#src": not_canonical + "'pkg:deb/debian/curl@1'",
        }
        for text, why in cases.items():
            with self.subTest(text):
                self.assertEqual(purl.problem(text), why)

    def test_a_source_of_the_upstream_tarball_alone_is_not_named_by_debians_version(self):
        def files(*names):
            return [{"name": n, "path": f"pool/updates/main/o/openssl/{n}", "size": 1, "sha256": "a" * 64}
                    for n in names]
        entry = {"package": "openssl", "version": "3.0.22-1~deb12u2", "archive": "debian-security",
                 "suite": "bookworm-security", "files": files("openssl_3.0.22.orig.tar.gz",
                                                              "openssl_3.0.22.orig.tar.gz.asc")}
        self.assertEqual(purl.source(entry),
                         "pkg:generic/openssl@3.0.22?download_url=http://deb.debian.org/debian-security"
                         "/pool/updates/main/o/openssl/openssl_3.0.22.orig.tar.gz")
        entry["files"] += files("openssl_3.0.22-1~deb12u2.dsc", "openssl_3.0.22-1~deb12u2.debian.tar.xz")
        self.assertEqual(purl.source(entry),
                         "pkg:deb/debian/openssl@3.0.22-1~deb12u2?arch=source&distro=debian-12")

    def test_licence_paragraph_of_a_debian_copyright_file(self):
        text = ("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n\n"
                "Files: *\nCopyright: someone\nLicense: MPL-2.0\n\n"
                "License: MPL-2.0\n Mozilla Public License Version 2.0\n .\n 1. Definitions\n")
        tar = self.work / "copyright.tar.xz"
        tar.write_bytes(tar_bytes({"debian/copyright": text}, "w:xz"))
        self.assertEqual(notices.dep5_licence(tar, "debian/copyright", "MPL-2.0"),
                         "Mozilla Public License Version 2.0\n\n1. Definitions\n")
        with self.assertRaisesRegex(Refusal, "^debian/copyright of copyright.tar.xz has no stand-alone licence text "
                                             "of BSL-1.0$"):
            notices.dep5_licence(tar, "debian/copyright", "BSL-1.0")
        # A copyright file that is not machine-readable, and an archive that is none, are refused.
        tar.write_bytes(tar_bytes({"debian/copyright": "This package was debianized by someone.\n"}, "w:xz"))
        with self.assertRaisesRegex(Refusal, "^debian/copyright of copyright.tar.xz is no machine-readable"):
            notices.dep5(tar, "debian/copyright")
        for name in ("broken.deb", "broken.tar.xz"):
            (self.work / name).write_bytes(b"not an archive\n")
            with self.subTest(name), self.assertRaisesRegex(Refusal, f"^{name} cannot be read: "):
                notices.member(self.work / name, "debian/copyright")


if __name__ == "__main__":
    unittest.main()
