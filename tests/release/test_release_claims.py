"""Tests of what a release claims about itself: the CVE table's "fixed"
rule and its re-check at build time, the symbol checks behind its
"compiled-out" and "not-reachable" rows, the tools that run being the locked
packages, and the SPDX and OpenVEX documents (validated with jsonschema
against the schemas in ../shared/schemas).

    /usr/bin/python3 -m unittest discover -s tests/release
"""
from __future__ import annotations

import copy
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
SCHEMAS = REPO.parent / "shared" / "schemas"
sys.path.insert(0, str(REPO / "scripts" / "release"))

import cves  # noqa: E402
import documents  # noqa: E402
import notices  # noqa: E402
import programs  # noqa: E402
import sbom  # noqa: E402
import symbols  # noqa: E402
import tools  # noqa: E402
import vex  # noqa: E402
from errors import Refusal  # noqa: E402

CHANGELOG = """\
openssl (3.5.7-1~deb13u2) trixie-security; urgency=medium

  * CVE-2026-1001 ("Bad thing in X")
  * Revert the fix for CVE-2026-1002, it broke Y
  * Add test for CVE-2026-1003

 -- Maintainer <m@pardalox.test>  Mon, 05 Oct 2026 10:00:00 +0000
"""

PATCH = "Description: fix {cve}\n--- a/x.c\n+++ b/x.c\n"


def own(series="fix-1004.patch\n# fix-1005.patch\n", changes=""):
    return cves.Own(changes=changes, changelog=CHANGELOG, series=series, patches={
        "fix-1004.patch": PATCH.format(cve="CVE-2026-1004"),
        "fix-1005.patch": PATCH.format(cve="CVE-2026-1005"),   # commented out in series
        "fix-1006.patch": PATCH.format(cve="CVE-2026-1006"),   # not in series at all
    })


class FixedRuleTest(unittest.TestCase):
    def test_only_applied_patches_and_fix_entries_count(self):
        cases = {
            "CVE-2026-1001": "Debian changelog 3.5.7-1~deb13u2",       # a fix entry
            "CVE-2026-1002": "",                                        # "revert the fix for"
            "CVE-2026-1003": "Debian changelog 3.5.7-1~deb13u2",       # named by an entry that is no revert
            "CVE-2026-1004": "applied patch debian/patches/fix-1004.patch",
            "CVE-2026-1005": "",                                        # series comments it out
            "CVE-2026-1006": "",                                        # only in an unapplied patch
            "CVE-2026-10041": "",                                       # a longer ID is another CVE
            "CVE-2026-2002": "upstream CHANGES.md",
        }
        text = own(changes=" * Fixed a flaw in QUIC.\n\n   ([CVE-2026-2002])\n")
        for cve, where in cases.items():
            with self.subTest(cve):
                self.assertEqual(cves.fixed_by(cve, text), where)

    def test_a_cve_only_in_an_unapplied_patch_is_classified_not_fixed(self):
        candidate = cves.Candidate("3.5.7-1~deb13u2", "whole", "", own(), ["no-quic"])
        classes = {"CVE-2026-1006": ["compiled-out", "no-quic", "ossl_quic_new"]}
        self.assertEqual(cves.classify("CVE-2026-1006", candidate, classes),
                         ("compiled-out", "no-quic", "ossl_quic_new"))
        self.assertEqual(cves.classify("CVE-2026-1006", candidate, {})[0], "unclassified")
        # Put into series, the same patch makes it fixed.
        candidate.own.series += "fix-1006.patch\n"
        self.assertEqual(cves.classify("CVE-2026-1006", candidate, {})[0], "fixed")
        # A compiled-out or not-reachable row that names nothing to check is open.
        candidate.own.series = ""
        for kind in ("compiled-out", "not-reachable"):
            self.assertEqual(cves.classify("CVE-2026-1006", candidate, {"CVE-2026-1006": [kind, "no-quic", "-"]})[0],
                             "open")


class ValidateTest(unittest.TestCase):
    """The build's re-check of the lock's table against the locked source and
    release/openssl-cves.tsv."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.repo = Path(self.tmp.name)
        (self.repo / "release").mkdir()
        (self.repo / cves.CVES_TSV).write_text("CVE-2026-1006\tcompiled-out\tno-quic\tossl_quic_new\n"
                                               "CVE-2026-1002\topen\treachable through X\t-\n")
        (self.repo / cves.OPTIONS_TSV).write_text("no-quic\t3.5\n")
        rows = [{"id": "CVE-2026-1001", "title": "t", "named_in": "n", "status": "fixed",
                 "detail": "Debian changelog 3.5.7-1~deb13u2", "symbols": ""},
                {"id": "CVE-2026-1006", "title": "t", "named_in": "n", "status": "compiled-out",
                 "detail": "no-quic", "symbols": "ossl_quic_new"},
                {"id": "CVE-2026-1002", "title": "t", "named_in": "n", "status": "open",
                 "detail": "reachable through X", "symbols": ""}]
        counts = {"fixed": 1, "compiled-out": 1, "not-reachable": 0, "open": 1, "unclassified": 0}
        self.lock = {"inputs": {"openssl": {"version": "3.5.7-1~deb13u2"}},
                     "openssl": {"version": "3.5.7-1~deb13u2", "kind": "whole", "line": "3.5",
                                 "configure_options": ["no-quic"],
                                 "candidates": [{"version": "3.5.7-1~deb13u2", "kind": "whole", "line": "3.5",
                                                 "upstream": "3.5.7", "open": 1, "counts": counts, "cves": rows}]}}

    def tearDown(self):
        self.tmp.cleanup()

    def test_a_consistent_table_passes_and_each_lie_is_refused(self):
        self.assertEqual(len(cves.validate(self.repo, self.lock, own())), 3)

        def row(lock, cve):
            return next(r for r in lock["openssl"]["candidates"][0]["cves"] if r["id"] == cve)

        def count(lock, status, n):
            lock["openssl"]["candidates"][0]["counts"][status] = n

        lies = {
            "other OpenSSL built": (lambda k: k["inputs"]["openssl"].update(version="3.5.8-1"),
                                    "builds OpenSSL 3.5.8-1, but its CVE table is of 3.5.7"),
            "unclassified row": (lambda k: (row(k, "CVE-2026-1002").update(status="unclassified"),
                                            count(k, "unclassified", 1)), "leaves CVE-2026-1002 unclassified"),
            "fixed by an unapplied patch": (lambda k: row(k, "CVE-2026-1006").update(
                status="fixed", detail="applied patch debian/patches/fix-1006.patch", symbols=""),
                "says CVE-2026-1006 is fixed .* give compiled-out"),
            "other symbol than the classes file": (lambda k: row(k, "CVE-2026-1006").update(symbols="x"),
                                                   "CVE-2026-1006 is compiled-out"),
            "counts that do not add up": (lambda k: count(k, "fixed", 2), "counts"),
            "table of another line": (lambda k: k["openssl"]["candidates"][0].update(upstream="3.0.20"),
                                      "is of OpenSSL 3.0.20"),
        }
        for label, (change, message) in lies.items():
            with self.subTest(label):
                lock = copy.deepcopy(self.lock)
                change(lock)
                with self.assertRaisesRegex(Refusal, message):
                    cves.validate(self.repo, lock, own())
        # The classes file changing under the lock is refused as well.
        (self.repo / cves.CVES_TSV).write_text("CVE-2026-1006\tcompiled-out\tno-quic\tossl_quic_new\n"
                                               "CVE-2026-1002\tnot-reachable\tnever called\tX509_f\n")
        with self.assertRaisesRegex(Refusal, "CVE-2026-1002 is open"):
            cves.validate(self.repo, self.lock, own())


def mingw(tmp: Path, name: str, source: str) -> Path:
    c = tmp / f"{name}.c"
    c.write_text(source)
    obj = tmp / f"{name}.o"
    subprocess.run([f"{tools.TRIPLET}-gcc-posix", "-c", "-ffunction-sections", "-o", str(obj), str(c)], check=True)
    return obj


class SymbolTest(unittest.TestCase):
    def test_absence_is_read_from_real_symbol_tables(self):
        with tempfile.TemporaryDirectory() as tmp:
            tmp = Path(tmp)
            source = tmp / "src"
            source.mkdir()
            (source / "quic.c").write_text("int ossl_quic_new(void) { return 1; }\nint dtls1_new(void);\n")
            lib = tmp / "libssl.a"
            subprocess.run([f"{tools.TRIPLET}-ar", "rcD", str(lib),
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
            subprocess.run([f"{tools.TRIPLET}-ar", "rcD", str(bare), str(mingw(tmp, "o", "int f(void){return 2;}\n"))],
                           check=True)
            with self.assertRaisesRegex(Refusal, "shows no SSL_CTX_new"):
                symbols.check_libraries(rows("compiled-out", "dtls1_new"), [bare], source)

            # An executable: with symbols it shows what was linked in; stripped it shows nothing, and is refused.
            main = mingw(tmp, "main", "int SSL_CTX_new(void) { return 0; }\n"
                                      "int SSL_set_SSL_CTX(void) { return 1; }\n"
                                      "int main(void) { return SSL_CTX_new() + SSL_set_SSL_CTX(); }\n")
            for strip in (False, True):
                exe = tmp / f"tool{int(strip)}.exe"
                subprocess.run([f"{tools.TRIPLET}-gcc-posix", *(["-s"] if strip else []), "-o", str(exe), str(main)],
                               check=True)
                if strip:
                    with self.assertRaisesRegex(Refusal, "shows no SSL_CTX_new"):
                        symbols.check_executable(rows("not-reachable", "PKCS7_verify"), exe)
                    continue
                self.assertEqual(symbols.check_executable(rows("not-reachable", "PKCS7_verify,SSL_dane_enable"), exe), 2)
                with self.assertRaisesRegex(Refusal, "the executable contains SSL_set_SSL_CTX"):
                    symbols.check_executable(rows("not-reachable", "SSL_set_SSL_CTX"), exe)


class ToolsTest(unittest.TestCase):
    def test_a_program_outside_the_locked_packages_is_refused(self):
        programs.require("meson", f"{tools.TRIPLET}-g++-posix")
        system = "/usr/sbin:/usr/bin:/sbin:/bin"
        locked = tools.installed(system)
        self.assertEqual(locked["cmake"]["programs"], ["cmake"])
        self.assertGreater(tools.check(locked, system)["verified_files"], 0)
        with tempfile.TemporaryDirectory() as tmp:
            # A cmake earlier on PATH, as pip or pyenv would put it.
            (Path(tmp) / "cmake").write_text("#!/bin/sh\nexec /usr/bin/cmake \"$@\"\n")
            (Path(tmp) / "cmake").chmod(0o755)
            with self.assertRaisesRegex(Refusal, f"cmake resolves to {tmp}/cmake, which no Debian package owns"):
                tools.check(locked, f"{tmp}:{system}")
        other = copy.deepcopy(locked)
        other["make"]["version"] = "0.1-1"
        with self.assertRaisesRegex(Refusal, "make 4.*is installed, but the lock names 0.1-1"):
            tools.check(other, system)
        other = copy.deepcopy(locked)
        other["cmake"]["programs"] = []
        with self.assertRaisesRegex(Refusal, "the lock names no package for cmake"):
            tools.check(other, system)

    def test_dpkg_verify_reports_a_changed_file(self):
        # A dpkg database of its own under a root of its own, with one package.
        with tempfile.TemporaryDirectory() as tmp:
            root = Path(tmp)
            info = root / "var/lib/dpkg/info"
            info.mkdir(parents=True)
            (root / "var/lib/dpkg/updates").mkdir()
            (root / "usr/bin").mkdir(parents=True)
            (root / "usr/bin/fake").write_text("the packaged bytes\n")
            digest = subprocess.run(["md5sum", "usr/bin/fake"], cwd=root, capture_output=True, text=True,
                                    check=True).stdout
            (info / "pardalox-fake.md5sums").write_text(digest)
            (info / "pardalox-fake.list").write_text("/.\n/usr\n/usr/bin\n/usr/bin/fake\n")
            (root / "var/lib/dpkg/status").write_text(
                "Package: pardalox-fake\nStatus: install ok installed\nPriority: optional\nSection: misc\n"
                "Maintainer: Test <t@pardalox.test>\nArchitecture: all\nVersion: 1.0\nDescription: test\n\n")
            self.assertEqual(tools.verify(["pardalox-fake"], root), [])
            (root / "usr/bin/fake").write_text("other bytes\n")
            problems = tools.verify(["pardalox-fake"], root)
            self.assertEqual(len(problems), 1)
            self.assertRegex(problems[0], r"^\?\?5\S*\s+/usr/bin/fake$")


def validate(document: dict, schema: str) -> None:
    documents.validate(document, SCHEMAS / schema)


class DocumentsTest(unittest.TestCase):
    def lock(self):
        rows = [{"id": "CVE-2026-1", "title": "a", "status": "fixed", "detail": "applied patch debian/patches/x",
                 "symbols": ""},
                {"id": "CVE-2026-2", "title": "b", "status": "compiled-out", "detail": "no-quic",
                 "symbols": "ossl_quic_new"},
                {"id": "CVE-2026-3", "title": "c", "status": "not-reachable", "detail": "server only",
                 "symbols": "SSL_set_SSL_CTX"},
                {"id": "CVE-2026-4", "title": "d", "status": "open", "detail": "reachable", "symbols": ""}]
        index = {"index": "Packages", "date": "Sat, 11 Jul 2026 10:16:37 UTC", "archive": "debian",
                 "suite": "bookworm", "signer": "X"}

        def entry(package, version, name):
            return {"package": package, "version": version, "archive": "debian", "suite": "bookworm",
                    "index": index, "files": [{"name": name, "path": f"pool/main/x/{package}/{name}", "size": 1,
                                               "sha256": "a" * 64}]}
        inputs = {role: entry(package, "1.0-1", f"{package}_1.0-1_all.deb") for role, package in (
            ("openssl", "openssl"), ("libpsl", "libpsl"), ("publicsuffix", "publicsuffix"), ("boost", "boost"),
            ("mingw-dev", "mingw-w64-x86-64-dev"), ("mingw-common", "mingw-w64-common"))}
        tool = {"version": "3.25.1-1", "architecture": "amd64", "programs": ["cmake"], "archive": "debian",
                "suite": "bookworm", "index": index,
                "deb": {"name": "cmake_3.25.1-1_amd64.deb", "path": "pool/main/c/cmake/cmake_3.25.1-1_amd64.deb",
                        "size": 1, "sha256": "b" * 64}}
        return {"inputs": inputs, "tools": {"cmake": tool}}, rows

    def test_a_source_of_the_upstream_tarball_alone_is_not_named_by_debians_version(self):
        def files(*names):
            return [{"name": n, "path": f"pool/updates/main/o/openssl/{n}", "size": 1, "sha256": "a" * 64}
                    for n in names]
        entry = {"package": "openssl", "version": "3.0.22-1~deb12u2", "archive": "debian-security",
                 "files": files("openssl_3.0.22.orig.tar.gz", "openssl_3.0.22.orig.tar.gz.asc")}
        self.assertEqual(sbom.source_purl(entry),
                         "pkg:generic/openssl@3.0.22?download_url=http%3A%2F%2Fdeb.debian.org%2Fdebian-security"
                         "%2Fpool%2Fupdates%2Fmain%2Fo%2Fopenssl%2Fopenssl_3.0.22.orig.tar.gz")
        entry["files"] += files("openssl_3.0.22-1~deb12u2.dsc", "openssl_3.0.22-1~deb12u2.debian.tar.xz")
        self.assertEqual(sbom.source_purl(entry), "pkg:deb/debian/openssl@3.0.22-1~deb12u2?distro=debian-12")

    def test_sbom_and_vex_validate_against_their_schemas(self):
        lock, rows = self.lock()
        linked = [notices.Component("OpenSSL", "openssl (source)", "1.0-1", "Apache-2.0", "LICENSE.txt", "text"),
                  notices.Component("MinGW-w64 runtime", "mingw-w64-x86-64-dev", "1.0-1",
                                    sbom.ROLE_LICENCES["mingw-dev"], "copyright", "text")]
        doc = sbom.document(lock, "TestPardaloxConnection", "1.2.3", "TestPardaloxConnection.exe", "c" * 64,
                            1781000000, linked)
        validate(doc, "spdx-2.3.schema.json")
        types = sorted({r["relationshipType"] for r in doc["relationships"]})
        self.assertEqual(types, ["BUILD_TOOL_OF", "DESCRIBES", "GENERATED_FROM", "STATIC_LINK"])
        self.assertEqual(len(doc["packages"]), 1 + 6 + 2 + 1)
        self.assertEqual(sbom.dumps(doc), sbom.dumps(sbom.document(
            lock, "TestPardaloxConnection", "1.2.3", "TestPardaloxConnection.exe", "c" * 64, 1781000000, linked)))
        broken = copy.deepcopy(doc)
        del broken["packages"][0]["downloadLocation"]
        import jsonschema
        with self.assertRaises(jsonschema.ValidationError):
            validate(broken, "spdx-2.3.schema.json")

        v = vex.document(rows, "TestPardaloxConnection", "1.2.3", "c" * 64, lock["inputs"]["openssl"], 1781000000)
        validate(v, "openvex-0.2.0.schema.json")
        got = {s["vulnerability"]["name"]: (s["status"], s.get("justification"), "action_statement" in s)
               for s in v["statements"]}
        self.assertEqual(got, {"CVE-2026-1": ("fixed", None, False),
                               "CVE-2026-2": ("not_affected", "vulnerable_code_not_present", False),
                               "CVE-2026-3": ("not_affected", "vulnerable_code_not_in_execute_path", False),
                               "CVE-2026-4": ("affected", None, True)})
        with self.assertRaisesRegex(Refusal, "CVE-2026-5: a CVE with status 'unclassified'"):
            vex.document([dict(rows[0], id="CVE-2026-5", status="unclassified")], "T", "1", "c" * 64,
                         lock["inputs"]["openssl"], 0)

    def test_licence_paragraph_of_a_debian_copyright_file(self):
        text = ("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n\n"
                "Files: *\nCopyright: someone\nLicense: MPL-2.0\n\n"
                "License: MPL-2.0\n Mozilla Public License Version 2.0\n .\n 1. Definitions\n")
        self.assertEqual(notices.dep5_licence(text, "MPL-2.0"), "Mozilla Public License Version 2.0\n\n1. Definitions\n")
        with self.assertRaisesRegex(Refusal, "no stand-alone licence text of BSL-1.0"):
            notices.dep5_licence(text, "BSL-1.0")


if __name__ == "__main__":
    unittest.main()
