"""The checks that deps.build() and build_in_root.build_executable() make while
they build, over tampered inputs: the lock's CVE table is derived again from the locked
changelogs, and the symbol tables of the built libraries and of the linked
executable show what the table's rows claim is absent.

    /usr/bin/python3 -m unittest discover -s tests/release -p test_build_checks.py

deps.build() runs as the release runs it, on a lock of its own whose inputs
are small real files (an OpenSSL tarball, a libpsl source package, .debs made
by dpkg-deb) and whose recipes build each library from a one-line C file:
the real recipes would take a quarter of an hour. build_executable() runs
CMake, Ninja and the MinGW compiler on a one-file project.
"""

from __future__ import annotations

import gzip
import hashlib
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path
from types import SimpleNamespace

import programs
from release import build_in_root, config, cves, deps, lockfile
from release import command as release
from release import settings as settings_file
from release.errors import Refusal
from test_release_claims import make_deb, tar_bytes
from test_shipped import SETTINGS

REPO = Path(__file__).resolve().parents[2]

TRIPLET = deps.TRIPLET
UPSTREAM, NEWEST = "3.5.7", "3.5.8-1"
NEWS_DEBIAN = f"""\
openssl ({NEWEST}) trixie-security; urgency=medium

  * CVE-2026-1006 ("QUIC flaw")
  * CVE-2026-1002 ("Reachable flaw")

 -- Maintainer <m@pardalox.test>  Mon, 07 Dec 2026 10:00:00 +0000

openssl ({UPSTREAM}-1) trixie; urgency=medium

  * New upstream release.

 -- Maintainer <m@pardalox.test>  Mon, 06 Jul 2026 10:00:00 +0000
"""
NEWS_UPSTREAM = f"### Changes between {UPSTREAM} and 3.5.8 [1 Dec 2026]\n\n * Fixed a crash.\n"
CLASSES = "CVE-2026-1006\tcompiled-out\tno-quic\tossl_quic_new\nCVE-2026-1002\topen\treachable through X\t-\n"
# OpenSSL's source as the fixture has it: the QUIC code is named, and built only without no-quic.
SSL_C = ("int SSL_CTX_new(void) { return 0; }\n"
         "#ifndef OPENSSL_NO_QUIC\nint ossl_quic_new(void) { return 1; }\n#endif\n")
# A recipe: one object, from C source on standard input, into lib/NAME of the prefix.
RECIPE = """#!/usr/bin/env bash
# A stand-in recipe of tests/release/test_build_checks.py.
set -euo pipefail
{body}
"""
OPENSSL_RECIPE = RECIPE.format(body="""src=$1 build=$2 prefix=$3; shift 4
defines=()
for option in "$@"; do [[ $option == no-quic ]] && defines+=(-DOPENSSL_NO_QUIC); done
mkdir -p "$build" "$prefix/lib"
x86_64-w64-mingw32-gcc-posix "${defines[@]}" -c "$src/ssl/ssl.c" -o "$build/ssl.o"
printf 'int crypto_f(void) { return 2; }\\n' | x86_64-w64-mingw32-gcc-posix -x c -c - -o "$build/crypto.o"
x86_64-w64-mingw32-ar rcD "$prefix/lib/libssl.a" "$build/ssl.o"
x86_64-w64-mingw32-ar rcD "$prefix/lib/libcrypto.a" "$build/crypto.o"
""")
LIBPSL_RECIPE = RECIPE.format(body="""src=$1 build=$2 prefix=$3
mkdir -p "$build" "$prefix/lib"
test -s "$src/list/public_suffix_list.dat"
test "$SOURCE_DATE_EPOCH" = 1783332000  # the date of the fixture's changelog entry, 2026-07-06 10:00 UTC
printf 'int psl_f(void) { return 3; }\\n' | x86_64-w64-mingw32-gcc-posix -x c -c - -o "$build/psl.o"
x86_64-w64-mingw32-ar rcD "$prefix/lib/libpsl.a" "$build/psl.o"
""")
BOOST_RECIPE = RECIPE.format(body="""build=$1 prefix=$2
mkdir -p "$build" "$prefix/lib"
test -s "$prefix/include/boost/version.hpp"
printf 'int url_f(void) { return 4; }\\n' | x86_64-w64-mingw32-gcc-posix -x c -c - -o "$build/url.o"
x86_64-w64-mingw32-ar rcD "$prefix/lib/libboost_url.a" "$build/url.o"
""")


def locked(path: Path, role: str) -> dict:
    data = path.read_bytes()
    return {"name": path.name, "path": f"pool/main/{role[0]}/{role}/{path.name}", "size": len(data),
            "sha256": hashlib.sha256(data).hexdigest()}


def source_package(work: Path, name: str, version: str) -> list[Path]:
    """A native Debian source package made by dpkg-source: its .dsc and tarball."""
    tree = work / f"{name}-{version}"
    (tree / "debian/source").mkdir(parents=True)
    (tree / "debian/source/format").write_text("3.0 (native)\n")
    (tree / "debian/control").write_text(f"Source: {name}\nMaintainer: T <t@pardalox.test>\n\n"
                                         f"Package: {name}\nArchitecture: any\nDescription: test\n")
    (tree / "debian/changelog").write_text(f"{name} ({version}) bookworm; urgency=medium\n\n  * Test.\n\n"
                                           " -- T <t@pardalox.test>  Mon, 06 Jul 2026 10:00:00 +0000\n")
    (tree / "README").write_text("libpsl\n")
    subprocess.run(["dpkg-source", "-b", tree.name], cwd=work, check=True, capture_output=True)
    return [work / f"{name}_{version}.dsc", work / f"{name}_{version}.tar.xz"]


def make_inputs(work: Path, ssl_c: str) -> tuple[dict, dict[str, list[Path]]]:
    """The locked files of each role, and the news package."""
    work.mkdir(parents=True)
    orig = work / f"openssl_{UPSTREAM}.orig.tar.gz"
    orig.write_bytes(tar_bytes({f"openssl-{UPSTREAM}/CHANGES.md": "OpenSSL CHANGES\n",
                                f"openssl-{UPSTREAM}/ssl/ssl.c": ssl_c}, "w:gz"))
    mingw = f"usr/{TRIPLET}"
    files = {
        "openssl": [orig],
        "libpsl": source_package(work, "libpsl", "0.21.2"),
        "publicsuffix": [make_deb(work, "publicsuffix", "20230209.2326-1", "all", {
            "usr/share/publicsuffix/public_suffix_list.dat": b"com\n"})],
        "boost": [make_deb(work, "libboost1.81-dev", "1.81.0-5", "amd64", {
            "usr/include/boost/version.hpp": b'#define BOOST_LIB_VERSION "1_81"\n'})],
        "mingw-dev": [make_deb(work, "mingw-w64-x86-64-dev", "10.0.0-3", "all", {
            f"{mingw}/include/windows.h": b"/* windows.h */\n", f"{mingw}/lib/crt2.o": b"crt2",
            f"{mingw}/lib/libwinpthread.a": b"!<arch>\n"})],
        "mingw-common": [make_deb(work, "mingw-w64-common", "10.0.0-3", "all", {
            f"{mingw}/include/_mingw.h": b"/* _mingw.h */\n"})],
    }
    news = make_deb(work, "openssl", NEWEST, "amd64", {
        "usr/share/doc/openssl/changelog.Debian.gz": gzip.compress(NEWS_DEBIAN.encode()),
        "usr/share/doc/openssl/changelog.gz": gzip.compress(NEWS_UPSTREAM.encode())})
    return {"version": NEWEST, "archive": "debian-security", "files": [locked(news, "openssl")]}, files


def make_lock(repo: Path, inputs: dict[str, list[Path]], news: dict) -> dict:
    versions = {"openssl": f"{UPSTREAM}-1", "libpsl": "0.21.2", "publicsuffix": "20230209.2326-1",
                "boost": "1.81.0-5", "mingw-dev": "10.0.0-3", "mingw-common": "10.0.0-3"}
    entries = {role: {"package": role, "version": versions[role], "archive": "debian", "suite": "bookworm",
                      "index": {"date": "Sat, 21 Nov 2026 09:15:44 UTC"},
                      "files": [locked(p, role) for p in paths]} for role, paths in inputs.items()}
    own = cves.own_of(inputs["openssl"][0], None, UPSTREAM)
    candidate = cves.Candidate(f"{UPSTREAM}-1", "orig", own, ["no-quic"])
    rows = cves.table(repo, candidate, cves.LineNews(NEWEST, NEWS_DEBIAN, NEWS_UPSTREAM))
    # The tools are the build root's; these rows build with this machine's.
    tool = {"version": "1", "architecture": "amd64", "programs": ["cmake"],
            "deb": {"name": "cmake_1_amd64.deb", "path": "pool/main/c/cmake/cmake_1_amd64.deb", "size": 1,
                    "sha256": "0" * 64}}
    root = {"suite": "bookworm", "packages": [{"name": "cmake", "version": "1", "architecture": "amd64", "size": 1,
                                               "sha256": "0" * 64}]}
    return {"format": lockfile.FORMAT, "inputs": entries, "tools": {"cmake": tool}, "root": root,
            "openssl": {"version": f"{UPSTREAM}-1", "kind": "orig", "line": "3.5", "reason": "the only candidate",
                        "configure_options": ["no-quic"], "news": news, "upstream": UPSTREAM,
                        "newest_of_line": NEWEST, "counts": cves.counts(rows), "cves": rows}}


class DependencyBuildTest(unittest.TestCase):
    """deps.build() over an honest lock and over tampered ones."""

    @classmethod
    def setUpClass(cls) -> None:
        # The programs the fixture's build runs and is made with.
        programs.require("make", "tar", "xz", "dpkg-deb", "dpkg-source", f"{TRIPLET}-gcc-posix", f"{TRIPLET}-ar",
                         f"{TRIPLET}-nm")
        cls.work = Path(tempfile.mkdtemp())
        cls.count = 0

    @classmethod
    def tearDownClass(cls) -> None:
        shutil.rmtree(cls.work, ignore_errors=True)

    def checkout(self, ssl_c: str = SSL_C, edit=None) -> tuple[Path, Path]:
        """A checkout of the fixture's lock, classes and recipes, and the folder of its inputs."""
        type(self).count += 1
        root = self.work / f"case-{self.count}"
        news, inputs = make_inputs(root / "inputs", ssl_c)
        repo = root / "repo"
        (repo / "release").mkdir(parents=True)
        (repo / cves.CVES_TSV).write_text(CLASSES)
        (repo / cves.OPTIONS_TSV).write_text("no-quic\t3.5\n")
        (repo / cves.DEBIAN_FIXES_TSV).write_text("")
        lock = make_lock(repo, inputs, news)
        if edit:
            edit(lock)
        (repo / lockfile.PATH).write_text(lockfile.dumps(lock))
        recipes = repo / deps.RECIPES
        recipes.mkdir(parents=True)
        for name, text in (("openssl.sh", OPENSSL_RECIPE), ("libpsl.sh", LIBPSL_RECIPE),
                           ("boost-url.sh", BOOST_RECIPE), ("BoostConfig.cmake.in", ""),
                           ("BoostConfigVersion.cmake.in", "")):
            (recipes / name).write_text(text)
        return repo, root / "inputs"

    def build(self, repo: Path, inputs: Path):
        return deps.build(repo, repo.parent / "cache", inputs=inputs, jobs=1)

    def test_an_honest_lock_builds(self) -> None:
        repo, inputs = self.checkout()
        built = self.build(repo, inputs)
        self.assertEqual(sorted(built.libraries), [f"lib/{name}" for name in sorted(deps.LIBRARIES)])
        self.assertEqual([(r["id"], r["status"]) for r in built.cves],
                         [("CVE-2026-1006", "compiled-out"), ("CVE-2026-1002", "open")])

    def test_nothing_but_the_wrappers_comes_first_on_the_path(self) -> None:
        # A program left in the wrappers' folder of the cache would run in
        # place of the locked one in every recipe.
        repo, inputs = self.checkout()
        deps.claim(repo.parent / "cache")
        planted = repo.parent / "cache" / "prefix" / "bin" / f"{TRIPLET}-ar"
        planted.parent.mkdir(parents=True)
        ran = repo.parent / "planted-ar-ran"
        planted.write_text(f"#!/bin/sh\ntouch {ran}\nexec /usr/bin/{TRIPLET}-ar \"$@\"\n")
        planted.chmod(0o755)
        self.build(repo, inputs)
        self.assertFalse(ran.exists())
        self.assertEqual(sorted(p.name for p in planted.parent.iterdir()),
                         [f"{TRIPLET}-g++-posix", f"{TRIPLET}-gcc-posix"])

    def test_tampered_inputs_stop_the_build(self) -> None:
        def table(lock: dict) -> dict:
            return lock["openssl"]

        def drop_open_row(lock: dict) -> None:
            table(lock)["cves"] = [r for r in table(lock)["cves"] if r["status"] != "open"]
            table(lock)["counts"]["open"] = 0

        def call_it_fixed(lock: dict) -> None:
            row = next(r for r in table(lock)["cves"] if r["status"] == "open")
            row.update(status="fixed", detail="upstream")
            table(lock)["counts"].update(open=0, fixed=1)

        rows = [
            # The lock's table as a hand edit would leave it: the build derives it again and refuses.
            ("the open row deleted, the counts lowered", {"edit": drop_open_row},
             f"^the lock's CVE table lacks CVE-2026-1002, which the Debian changelog {NEWEST} names after "
             f"OpenSSL {UPSTREAM}-1: update the lock$"),
            ("the open row called fixed", {"edit": call_it_fixed},
             "^the lock's CVE table says CVE-2026-1002 is fixed \\(upstream\\), but the locked source and "
             "the release/ tables give open"),
            # A source in which no-quic does not take the QUIC code out: the compiled-out row is a lie.
            ("a compiled-out symbol that the library defines",
             {"ssl_c": SSL_C.replace("#ifndef OPENSSL_NO_QUIC\n", "").replace("#endif\n", "")},
             "^the CVE table does not hold for the built libraries: CVE-2026-1006 is compiled out by no-quic, "
             "but the libraries define ossl_quic_new$"),
        ]
        for name, change, want in rows:
            with self.subTest(name):
                repo, inputs = self.checkout(**change)
                with self.assertRaisesRegex(Refusal, want):
                    self.build(repo, inputs)

PROJECT = """cmake_minimum_required(VERSION 3.25)
project(Fixture C)
add_subdirectory(testpardaloxconn)
"""
TOOLCHAIN = f"""set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER {TRIPLET}-gcc-posix)
set(CMAKE_RC_COMPILER {TRIPLET}-windres)
"""
MAIN_C = """int SSL_CTX_new(void) { return 0; }
int SSL_set_SSL_CTX(void) { return 1; }
int main(void) { return SSL_CTX_new() + SSL_set_SSL_CTX(); }
"""


class ExecutableBuildTest(unittest.TestCase):
    """build_in_root.build_executable() checks the not-reachable rows against the
    linked (stripped) executable's unstripped twin."""

    def test_a_not_reachable_row_is_checked_against_the_link(self) -> None:
        programs.require("cmake", "ninja", f"{TRIPLET}-gcc-posix", f"{TRIPLET}-nm")
        with tempfile.TemporaryDirectory() as tmp:
            tree = Path(tmp, "source")
            (tree / "cmake").mkdir(parents=True)
            (tree / "testpardaloxconn").mkdir()
            (tree / "CMakeLists.txt").write_text(PROJECT)
            (tree / "cmake/toolchain-mingw64.cmake").write_text(TOOLCHAIN)
            (tree / "testpardaloxconn/main.c").write_text(MAIN_C)
            (tree / "testpardaloxconn/CMakeLists.txt").write_text(
                f"add_executable({release.NAME} main.c)\ntarget_link_options({release.NAME} PRIVATE -s)\n")
            Path(tmp, "settings").write_bytes(SETTINGS)
            values = settings_file.load(REPO, Path(tmp, "settings"))

            def row(symbols: str) -> dict:
                return {"id": "CVE-2026-2001", "status": "not-reachable", "detail": "never called",
                        "symbols": symbols}

            rows = [("a function the executable does not hold", "PKCS7_verify", None),
                    ("a function it links in", "PKCS7_verify,SSL_set_SSL_CTX",
                     "^the CVE table does not hold for the executable: CVE-2026-2001 is called not reachable, but "
                     "the executable contains SSL_set_SSL_CTX$")]
            for number, (name, symbols, want) in enumerate(rows):
                with self.subTest(name):
                    built = SimpleNamespace(cves=[row(symbols)], cmake_args=[])
                    build_tree = Path(tmp, f"build-{number}")
                    if want is None:
                        caller = config.of({"TZ": "Pacific/Chatham", "CXXFLAGS": "-fno-inline"})
                        exe, env = build_in_root.build_executable(values, built, tree, build_tree, 1700000000, 1,
                                                            caller.passed)
                        self.assertEqual(exe, build_tree / "testpardaloxconn" / f"{release.NAME}.exe")
                        self.assertEqual((env["SOURCE_DATE_EPOCH"], env["TZ"], env["LC_ALL"]),
                                         ("1700000000", "Pacific/Chatham", "C.UTF-8"))
                        self.assertNotIn("CXXFLAGS", env)
                        continue
                    with self.assertRaisesRegex(Refusal, want):
                        build_in_root.build_executable(values, built, tree, build_tree, 1700000000, 1, {})


if __name__ == "__main__":
    unittest.main()
