"""What a release folder claims, checked by release.sh --verify and
--rebuild: a table of tampered folders, each with the lines both print and
their exit status.

    /usr/bin/python3 -m unittest discover -s tests/release -p test_shipped.py

The folders are of a commit of a copy of this checkout whose lock names six
small input files, and of a "rebuild" that is a one-line Windows program:
stubbed_rebuild.py runs --rebuild with the builds of the libraries and the
executable replaced by those files, so the table needs no build of the tool;
--verify runs as a user runs it. Signing uses throwaway code-signing CAs
(one of them with a second, sibling certificate) and a throwaway time-stamp
authority on loopback (a free port).
"""

from __future__ import annotations

import dataclasses
import datetime
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path
from typing import Callable

REPO = Path(__file__).resolve().parents[2]
TESTS = Path(__file__).resolve().parent

import checkout
import programs
import stubbed_rebuild
from asn1crypto import cms, core, pem
from cryptography.hazmat.primitives import hashes
from fixtures import MAKE_SIGNER, tsa

from release import build_in_root, config, deps, environment, lockfile, shipped, signing, source
from release import command as release
from release import settings as settings_file
from release.common import file_facts, sha256_file
from release.errors import Refusal

EXE, SIG, SUMS = shipped.EXE, shipped.SIGNATURE, shipped.SUMS
SETTINGS = (b"PARDALOX_SERVER_URL=https://connect.pardalox.example\n"
            b"PARDALOX_SERVER_PIN=5d3e2bd5b6b7e7d2a3f1c6a0e9b8d7c6f5e4d3c2b1a09f8e7d6c5b4a39281706\n"
            b"PARDALOX_SUPPORT_EMAIL=support@pardalox.example\nPARDALOX_SUPPORT_HOST=support.pardalox.example\n")
LIBRARIES = {f"lib/{name}": hashlib.sha256(name.encode()).hexdigest()
             for name in ("libboost_url.a", "libcrypto.a", "libpsl.a", "libssl.a")}
OPEN_CVES = 6
# The lines compare.describe adds under a rebuild that differs: the sizes,
# then diffoscope's report (at least one line) on the shipped and rebuilt bytes.
DESCRIBED = ("  sizes: *", "  --- shipped", "  +++ rebuilt", "  *")


def small_lock() -> tuple[dict, dict[str, bytes]]:
    """A lock of one small file per input, and those files."""
    files, entries = {}, {}
    for role in lockfile.ROLES:
        name = f"{role}_1.0-1.dsc"
        files[name] = f"the {role} input\n".encode()
        entries[role] = {"package": role, "version": "1.0-1", "archive": "debian", "suite": "bookworm",
                         "index": {"date": "Sat, 21 Nov 2026 09:15:44 UTC"},
                         "files": [{"name": name, "path": f"pool/main/{role[0]}/{role}/{name}",
                                    "size": len(files[name]), "sha256": hashlib.sha256(files[name]).hexdigest()}]}
    counts = {"compiled-out": 1, "fixed": 2, "not-reachable": 0, "open": OPEN_CVES, "unclassified": 0}
    lock = {"format": lockfile.FORMAT, "inputs": entries,
            "tools": {"cmake": {"version": "3.25.1-1", "programs": ["cmake"],
                                "deb": {"path": "pool/main/c/cmake/cmake_3.25.1-1_amd64.deb", "size": 1,
                                        "sha256": "0" * 64}}},
            "root": {"suite": "bookworm", "packages": [{"name": "perl", "version": "1", "architecture": "amd64", "size": 1, "sha256": "0" * 64}]}, 
            "openssl": {"version": "1.0-1", "kind": "whole", "line": "3.5", "reason": "the only candidate",
                        "configure_options": ["no-ssl3"], "counts": counts,
                        "cves": [{"id": "CVE-2026-1", "status": "open"}]}}
    return lock, files


def compile_exe(work: Path, name: str, status: int, version: str, values: dict[str, str]) -> Path:
    """A Windows program that exits with STATUS and carries what the build
    puts in the tool: the version block of resources/version.rc.in and the
    settings VALUES of testpardaloxconn/settings.cpp.in, each made as
    cmake/PardaloxSettings.cmake makes it and compiled at -Os (MinSizeRel)."""
    tree = work / f"{name}-src"
    for header in ("testpardaloxconn/pin.h", "testpardaloxconn/settings.h", "platform/sha256.h"):
        (tree / header).parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(REPO / header, tree / header)
    major, minor, patch = version.split(".")
    pin = values["PARDALOX_SERVER_PIN"].lower()
    names = {"PARDALOX_RESOURCES_DIR": str(REPO / "resources"), "PARDALOX_OUTPUT_NAME": shipped.NAME,
             "PROJECT_VERSION": version, "PROJECT_VERSION_MAJOR": major, "PROJECT_VERSION_MINOR": minor,
             "PROJECT_VERSION_PATCH": patch, "PARDALOX_RELEASE_DATE": "14 March 2019",
             "SETTINGS_SERVER_URL": values["PARDALOX_SERVER_URL"], "SETTINGS_SUPPORT_EMAIL": values["PARDALOX_SUPPORT_EMAIL"],
             "SETTINGS_SUPPORT_HOST": values["PARDALOX_SUPPORT_HOST"],
             "SETTINGS_PIN_BYTES": ", ".join(f"0x{pin[i:i + 2]}" for i in range(0, 64, 2))}
    for template, made in (("resources/version.rc.in", "version.rc"), ("testpardaloxconn/settings.cpp.in", "settings.cpp")):
        (tree / made).write_text(re.sub(r"@(\w+)@", lambda m: names[m.group(1)], (REPO / template).read_text()))
    (tree / "main.cpp").write_text(
        '#include "testpardaloxconn/pin.h"\n#include "testpardaloxconn/settings.h"\n'
        f"int main() {{ return {status} + 0 * (pardalox::serverURL.size() + pardalox::supportEmail.size() + "
        "pardalox::userAgent.size() + pardalox::toolVersion.size() + pardalox::packetInspectionArticleURL.size() + "
        "pardalox::serverFingerprints[0][0]); }\n")
    subprocess.run(["x86_64-w64-mingw32-windres", "--preprocessor=x86_64-w64-mingw32-gcc-posix", "--preprocessor-arg=-E",
                    "--preprocessor-arg=-xc", "--preprocessor-arg=-DRC_INVOKED", str(tree / "version.rc"), "-O", "coff",
                    "-o", str(tree / "version.o")], check=True)
    subprocess.run(["x86_64-w64-mingw32-g++-posix", "-std=c++20", "-Os", "-s", "-static", "-I", str(tree),
                    str(tree / "settings.cpp"), str(tree / "main.cpp"), str(tree / "version.o"),
                    "-o", str(work / f"{name}.exe")], check=True)
    return work / f"{name}.exe"


class Fixture(unittest.TestCase):
    """A copy of the checkout with the small lock, throwaway signers, a
    time-stamp authority on loopback, the programs a stubbed build makes,
    and release folders of them."""
    work: Path

    @classmethod
    def setUpClass(cls) -> None:
        programs.require("openssl", "osslsigncode", "x86_64-w64-mingw32-gcc-posix", "x86_64-w64-mingw32-g++-posix",
                         "x86_64-w64-mingw32-windres", "cmake")
        cls.work = w = Path(tempfile.mkdtemp())
        for name, flags in (("signer", ["--sibling"]), ("other", []), ("expired", ["--expired"])):
            subprocess.run(["bash", str(MAKE_SIGNER), *flags, str(w / name)], check=True,
                           capture_output=True)
        cls.leaf = (w / "signer/signer.sha256").read_text().strip()
        cls.expired = (w / "expired/signer.sha256").read_text().strip()
        cls.tsa, cls.tsa_url = tsa.start(w / "tsa")
        # A second authority, of another CA that the time stamps' CA file also trusts.
        tsa.make_authority(w / "tsa-other")
        (w / "tsa-cas.pem").write_text((w / "tsa/tsa-ca.pem").read_text() + (w / "tsa-other/tsa-ca.pem").read_text())
        cls.authority = (w / "tsa/tsa.sha256").read_text().strip()
        # The signer's CAs, and the CA of a certificate that expired in 2021.
        (w / "cas.pem").write_text((w / "signer/ca.pem").read_text() + (w / "expired/ca.pem").read_text())
        cls.lock, cls.inputs = small_lock()
        cls.checkout, cls.commit = checkout.copy_of_checkout(w / "checkout", {
            lockfile.PATH: lockfile.dumps(cls.lock).encode(),
            signing.PIN_FILE: f"# the throwaway signer\n{cls.leaf}\n".encode(),
            signing.AUTHORITY_PIN_FILE: f"# the throwaway authority\n{cls.authority}\n".encode()})
        cls.version = source.version_at(cls.checkout, cls.commit)
        cls.epoch = source.commit_time(cls.checkout, cls.commit)
        cls.keys = cls.keys_of("signer")
        (w / "good.settings").write_bytes(SETTINGS)
        cls.settings = settings_file.load(REPO, w / "good.settings")
        cls.rebuilt = compile_exe(w, "rebuilt", 0, cls.version, cls.settings.values)
        cls.another = compile_exe(w, "another", 1, cls.version, cls.settings.values)
        # A later commit of another version, on a branch of its own, and a
        # commit that no ref reaches.
        git = ["git", "-C", str(cls.checkout), "-c", "user.name=t", "-c", "user.email=t@t.example"]
        cmake = (cls.checkout / "CMakeLists.txt").read_text()
        subprocess.run([*git, "switch", "-qc", "later"], check=True)
        (cls.checkout / "CMakeLists.txt").write_text(cmake.replace(f"VERSION {cls.version} ", "VERSION 1.99.0 ", 1))
        subprocess.run([*git, "commit", "-qam", "later"], check=True)
        cls.later = source.git(cls.checkout, "rev-parse", "HEAD")
        subprocess.run([*git, "switch", "-q", "-"], check=True)
        cls.unreached = subprocess.run([*git, "commit-tree", "-p", cls.commit, "-m", "unreached", f"{cls.commit}^{{tree}}"],
                                       capture_output=True, text=True, check=True).stdout.strip()
        cls.count = 0

    @classmethod
    def tearDownClass(cls) -> None:
        cls.tsa.terminate()
        cls.tsa.wait(timeout=10)
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def keys_of(cls, name: str, p12: str = "signer.p12") -> signing.Keys:
        """The signing keys of the throwaway signer NAME, time-stamped by the fixture's authority."""
        w = cls.work
        return signing.Keys(pkcs12=str(w / name / p12), password_file=str(w / name / "password"),
                            ca_file=str(w / ("cas.pem" if name == "signer" else f"{name}/ca.pem")),
                            tsa_url=cls.tsa_url, tsa_ca_file=str(w / "tsa-cas.pem"))

    def environment(self) -> dict[str, str]:
        """The caller's environment with the fixture's signing keys, as a user gives them."""
        return {**os.environ, **dict(zip(config.SIGN_VARIABLES, dataclasses.astuple(self.keys)))}

    def release_folder(self, signed: bool = True) -> Path:
        """A release folder of the rebuilt program, with what release.py writes."""
        type(self).count += 1
        folder = self.work / f"release-{self.count}" / f"{shipped.NAME}-{self.version}"
        (folder / shipped.INPUTS).mkdir(parents=True)
        exe = folder / EXE
        signature = None
        if signed:
            signature = signing.sign(signing.check(self.keys), self.rebuilt, exe)
            signing.extract(exe, folder / SIG)
        else:
            shutil.copyfile(self.rebuilt, exe)
        (folder / shipped.SETTINGS).write_bytes(SETTINGS)
        self.write_documents(folder)
        for name, data in self.inputs.items():
            (folder / shipped.INPUTS / name).write_bytes(data)
        manifest = release.manifest_of(
            version=self.version, values=self.settings, commit=self.commit, clean=True, epoch=self.epoch,
            inputs_facts=deps.facts_of(self.checkout, self.lock), libraries=LIBRARIES,
            build=build_in_root.build_facts(environment.build(None, self.epoch)), unsigned=file_facts(self.rebuilt),
            signed=file_facts(exe) if signed else None, signature=signature)
        self.write_manifest(folder, manifest)
        shipped.write_sums(folder)
        return folder

    def write_documents(self, folder: Path, version: str | None = None, epoch: int | None = None) -> None:
        texts = stubbed_rebuild.documents_text(folder / EXE, version or self.version, epoch or self.epoch, LIBRARIES)
        for name, text in texts.items():
            (folder / name).write_text(text)

    @staticmethod
    def write_manifest(folder: Path, manifest: dict) -> None:
        (folder / shipped.MANIFEST).write_bytes(shipped.manifest_bytes(manifest))

    @staticmethod
    def manifest(folder: Path) -> dict:
        return json.loads((folder / shipped.MANIFEST).read_text())

    def edit_manifest(self, folder: Path, edit: Callable[[dict], None]) -> None:
        manifest = self.manifest(folder)
        edit(manifest)
        self.write_manifest(folder, manifest)

    def verify(self, folder: Path, *flags: str, env: dict[str, str] | None = None) -> subprocess.CompletedProcess:
        return self.stubbed("--verify", folder, *flags, env=env)

    def rebuild(self, folder: Path, *flags: str) -> subprocess.CompletedProcess:
        return self.stubbed("--rebuild", folder, *flags)

    def stubbed(self, mode: str, folder: Path, *flags: str, env: dict[str, str] | None = None):
        # In a zone far east of UTC: a time stamp's time must not move with it.
        return subprocess.run(["/usr/bin/python3", str(TESTS / "stubbed_rebuild.py"),
                               str(self.rebuilt), json.dumps(LIBRARIES), mode, str(folder), *flags],
                              capture_output=True, text=True, check=False,
                              env={**(env or self.environment()), "PYTHONPATH": str(self.checkout / "scripts"),
                                   "TZ": "Pacific/Chatham"})

    def built(self, folder: Path, lines: list[str]) -> list[str]:
        """The lines of a rebuild that got as far as building, then LINES."""
        return [f"manifest: {self.manifest(folder)['executable']['unsigned']['sha256']}",
                f"rebuild:  {sha256_file(self.rebuilt)}", *lines]

    def assert_lines(self, got: list[str], want: list[str]) -> None:
        """GOT is WANT; a pattern ending in "*" matches a line that starts
        with the rest, and one starting with two blanks that no such pattern
        follows also the indented lines after it (compare.describe's)."""
        index = 0
        for at, pattern in enumerate(want):
            self.assertLess(index, len(got), (got, want))
            if pattern.endswith("*"):
                self.assertTrue(got[index].startswith(pattern[:-1]), (got[index], pattern, got))
                if pattern.startswith("  ") and not (at + 1 < len(want) and want[at + 1].startswith("  ")):
                    while index + 1 < len(got) and got[index + 1].startswith("  "):
                        index += 1
            else:
                self.assertEqual(got[index], pattern, got)
            index += 1
        self.assertEqual(index, len(got), got)

    def passed(self, folder: Path, word: str) -> str:
        """The verdict on FOLDER when it passes: WORD, the version and commit,
        and the signer and time of its signature."""
        signature = self.manifest(folder)["signature"]
        what = f"{word}: {shipped.NAME} {self.version} of commit {self.commit}"
        return what + (f", signed by {signature['subject']} at {signature['signing_time']}" if signature else "")

    def taken(self, mode: str, signed: bool = True) -> list[str]:
        """The line of what MODE takes as the manifest says."""
        fields = ["inputs.libraries", "build", "source.tree_clean"] * (mode == "--verify")
        fields += [f"signature.{key}" for key in release.RELEASE_MACHINE] * signed
        return [f"taken as {shipped.MANIFEST} says: {', '.join(fields)}"] * bool(fields)


class ShippedTest(Fixture):
    # The tampering of each row: each changes FOLDER and returns the lines
    # --verify and --rebuild print of it, ending in the verdict; ("error",
    # TEXT) for a run that refuses with TEXT.

    def differ(self, folder: Path, lines: list[str], rebuild_lines: list[str] | None = None,
               signed: bool = True) -> tuple[list[str], list[str]]:
        """What both print of a folder whose files were compared: LINES (for
        --rebuild REBUILD_LINES when given), then "different"."""
        rebuild_lines = lines if rebuild_lines is None else rebuild_lines
        return ([*lines, *self.taken("--verify", signed), "different"],
                self.built(folder, [*rebuild_lines, *self.taken("--rebuild", signed), "different"]))

    @staticmethod
    def manifest_diff(*pairs: tuple[str, str]) -> list[str]:
        """The lines of a manifest whose lines differ: each pair a line as the
        release writes it and as the shipped manifest has it."""
        return ([f"{shipped.MANIFEST}: not what the release writes"] + [f"  - {want}" for want, _ in pairs]
                + [f"  + {got}" for _, got in pairs if got is not None])

    @staticmethod
    def facts_diff(want: dict, got: dict) -> list[tuple[str, str]]:
        """The manifest's lines of an executable's facts (six spaces in) that differ."""
        lines = [(f'      "sha256": "{d["sha256"]}",', f'      "size": {d["size"]}') for d in (want, got)]
        return [(a, b) for a, b in zip(*lines) if a != b]

    def honest(self, folder: Path) -> tuple[list[str], list[str]]:
        return ([*self.taken("--verify"), self.passed(folder, "verified")],
                self.built(folder, [*self.taken("--rebuild"), self.passed(folder, "identical")]))

    def honest_unsigned(self, folder: Path) -> tuple[list[str], list[str]]:
        return ([*self.taken("--verify", False), self.passed(folder, "unsigned")],
                self.built(folder, [self.passed(folder, "identical (unsigned)")]))

    def unsigned_without_flag(self, folder: Path) -> tuple[list[str], list[str]]:
        lines = [f"manifest.json: the release is unsigned; a release is signed by the certificate of SHA-256 "
                 f"{self.leaf} (--unsigned accepts an unsigned one)", f"{SIG}: missing", "different"]
        return lines, lines

    def extra_dll(self, folder: Path) -> tuple[list[str], list[str]]:
        (folder / "crypt32.dll").write_bytes(self.another.read_bytes())
        shipped.write_sums(folder)
        lines = ["crypt32.dll: not a file a release holds", "different"]
        return lines, lines

    def dot_local(self, folder: Path) -> tuple[list[str], list[str]]:
        (folder / f"{EXE}.local").write_bytes(b"")
        shipped.write_sums(folder)
        lines = [f"{EXE}.local: not a file a release holds", "different"]
        return lines, lines

    def subfolder(self, folder: Path) -> tuple[list[str], list[str]]:
        (folder / "bin").mkdir()
        shutil.copyfile(self.another, folder / "bin" / EXE)
        lines = ["bin/: a folder a release does not hold", "different"]
        return lines, lines

    def extra_input(self, folder: Path) -> tuple[list[str], list[str]]:
        (folder / shipped.INPUTS / "evil.deb").write_bytes(b"not locked\n")
        shipped.write_sums(folder)
        self.assertIn("inputs/evil.deb", (folder / SUMS).read_text())
        lines = [f"inputs/evil.deb: not a file of {lockfile.PATH}", "different"]
        return lines, lines

    def changed_input(self, folder: Path) -> tuple[list[str], list[str]]:
        name = sorted(self.inputs)[0]
        data = self.inputs[name].replace(b"the", b"one")
        (folder / shipped.INPUTS / name).write_bytes(data)
        shipped.write_sums(folder)
        line = (f"inputs/{name}: SHA-256 {hashlib.sha256(data).hexdigest()}; {lockfile.PATH} says "
                f"{hashlib.sha256(self.inputs[name]).hexdigest()}")
        # The rebuild stops before it builds.
        return [line, *self.taken("--verify"), "different"], [line, "different"]

    def escape_codes_in_a_name(self, folder: Path) -> tuple[list[str], list[str]]:
        # A name that would move the cursor up, erase the line and print "verified" over the lines.
        name = "x\x1b[1A\x1b[2K\rverified\u202e"
        (folder / name).write_bytes(b"")
        lines = ["'x\\x1b[1A\\x1b[2K\\rverified\\u202e': not a file a release holds", "different"]
        return lines, lines

    def linked_file(self, folder: Path) -> tuple[list[str], list[str]]:
        # The same bytes, behind a link that could point anywhere later.
        outside = folder.parent / "settings-elsewhere"
        shutil.move(folder / shipped.SETTINGS, outside)
        (folder / shipped.SETTINGS).symlink_to(outside)
        lines = [f"{shipped.SETTINGS}: a symbolic link; a release holds plain files only", "different"]
        return lines, lines

    def unsigned_swap(self, folder: Path) -> tuple[list[str], list[str]]:
        # Another program, unsigned, and every claim made to match it.
        shutil.copyfile(self.another, folder / EXE)
        (folder / SIG).unlink()

        def unsign(m: dict) -> None:
            m["executable"].update(signature=None, signed=None, unsigned=file_facts(self.another))
            m["signature"] = None

        self.edit_manifest(folder, unsign)
        self.write_documents(folder)
        shipped.write_sums(folder)
        return self.unsigned_without_flag(folder)

    def unsigned_swap_accepted(self, folder: Path) -> tuple[list[str], list[str]]:
        # With --unsigned the folder agrees with itself, and says no more
        # than that; only the rebuild tells that it is another program.
        self.unsigned_swap(folder)
        documents = [f"{name}: not what the release writes" for name in shipped.DOCUMENTS]
        manifest = self.manifest_diff(*self.facts_diff(file_facts(self.rebuilt), file_facts(self.another)))
        return ([*self.taken("--verify", False), self.passed(folder, "unsigned")],
                [f"manifest: {sha256_file(self.another)}", f"rebuild:  {sha256_file(self.rebuilt)}",
                 f"{EXE}: not the rebuild", *DESCRIBED, *documents, *manifest, "different"])

    def unsigned_other_bytes(self, folder: Path) -> tuple[list[str], list[str]]:
        another = sha256_file(self.another)
        self.edit_manifest(folder, lambda m: m["executable"]["unsigned"].update(sha256=another))
        shipped.write_sums(folder)
        lines = self.manifest_diff(*self.facts_diff(file_facts(self.rebuilt),
                                                    {**file_facts(self.rebuilt), "sha256": another}))
        return self.differ(folder, lines, signed=False)

    def sibling_certificate(self, folder: Path) -> tuple[list[str], list[str]]:
        # The rebuilt bytes, signed by another certificate of the same CA,
        # every claim rewritten to match: only the expected certificate tells.
        signature = signing.sign(signing.check(self.keys_of("signer", p12="sibling.p12")), self.rebuilt, folder / EXE)
        signing.extract(folder / EXE, folder / SIG)

        def resign(m: dict) -> None:
            m["executable"]["signed"] = file_facts(folder / EXE)
            m["signature"] = signature

        self.edit_manifest(folder, resign)
        self.write_documents(folder)
        shipped.write_sums(folder)
        sibling = (self.work / "signer/sibling.sha256").read_text().strip()
        self.assertEqual(signature["certificate_sha256"], sibling)
        return self.differ(folder, [f"{EXE}: {EXE} is signed by the certificate of SHA-256 {sibling}, not by "
                                    f"{self.leaf}"])

    def other_ca(self, folder: Path) -> tuple[list[str], list[str]]:
        signature = signing.sign(signing.check(self.keys_of("other")), self.rebuilt, folder / EXE)
        other = signature["certificate_sha256"]
        signing.extract(folder / EXE, folder / SIG)

        def resign(m: dict) -> None:
            m["executable"]["signed"] = file_facts(folder / EXE)
            m["signature"] = signature

        self.edit_manifest(folder, resign)
        self.write_documents(folder)
        shipped.write_sums(folder)
        return self.differ(folder, [f"{EXE}: {EXE} is signed by the certificate of SHA-256 {other}, not by {self.leaf}"])

    def edited_version(self, folder: Path) -> tuple[list[str], list[str]]:
        self.edit_manifest(folder, lambda m: m.update(version="9.9.9"))
        shipped.write_sums(folder)
        return self.differ(folder, self.manifest_diff((f'  "version": "{self.version}"', '  "version": "9.9.9"')))

    def edited_cve_count(self, folder: Path) -> tuple[list[str], list[str]]:
        self.edit_manifest(folder, lambda m: m["inputs"]["openssl"]["cve_counts"].update(open=OPEN_CVES - 2))
        shipped.write_sums(folder)
        indent = " " * 8
        return self.differ(folder, self.manifest_diff((f'{indent}"open": {OPEN_CVES},',
                                                       f'{indent}"open": {OPEN_CVES - 2},')))

    def edited_settings_value(self, folder: Path) -> tuple[list[str], list[str]]:
        url = "https://connect.pardalox.example"
        self.edit_manifest(folder, lambda m: m["settings"]["values"].update(PARDALOX_SERVER_URL=url + ":8443"))
        shipped.write_sums(folder)
        return self.differ(folder, self.manifest_diff((f'      "PARDALOX_SERVER_URL": "{url}",',
                                                       f'      "PARDALOX_SERVER_URL": "{url}:8443",')))

    def edited_signing_facts(self, folder: Path) -> tuple[list[str], list[str]]:
        # What the manifest says of the signature is read from the signature.
        subject = self.manifest(folder)["signature"]["subject"]
        self.edit_manifest(folder, lambda m: m["signature"].update(subject="CN=Pardalox Ltd"))
        shipped.write_sums(folder)
        return self.differ(folder, self.manifest_diff((f'    "subject": "{subject}",',
                                                       '    "subject": "CN=Pardalox Ltd",')))

    def edited_build_fact(self, folder: Path) -> tuple[list[str], list[str]]:
        # Only a build knows it: --verify takes it as the manifest says.
        self.edit_manifest(folder, lambda m: m["build"].update(build_type="Debug"))
        shipped.write_sums(folder)
        lines = self.manifest_diff(('    "build_type": "MinSizeRel",', '    "build_type": "Debug",'))
        return ([*self.taken("--verify"), self.passed(folder, "verified")],
                self.differ(folder, lines)[1])

    def edited_library(self, folder: Path) -> tuple[list[str], list[str]]:
        # Only a build makes the libraries: --verify takes their SHA-256 as
        # the manifest says, and writes the documents with them.
        other = "0" * 64
        self.edit_manifest(folder, lambda m: m["inputs"]["libraries"].update({"lib/libssl.a": other}))
        shipped.write_sums(folder)
        documents = [f"{name}: not what the release writes" for name in shipped.DOCUMENTS]
        return self.differ(folder, documents, self.manifest_diff(
            (f'      "lib/libssl.a": "{LIBRARIES["lib/libssl.a"]}"', f'      "lib/libssl.a": "{other}"')))

    def swap_exe_and_every_claim(self, folder: Path) -> tuple[list[str], list[str]]:
        # Another program with the same version and settings, signed by the
        # release certificate, the signature file, the manifest, the
        # documents and SHA256SUMS all made to match: only a rebuild tells.
        signature = signing.sign(signing.check(self.keys), self.another, folder / EXE)
        signing.extract(folder / EXE, folder / SIG)

        def swap(m: dict) -> None:
            m["executable"].update(signed=file_facts(folder / EXE), unsigned=file_facts(self.another))
            m["signature"] = signature | {k: m["signature"][k] for k in release.RELEASE_MACHINE}

        self.edit_manifest(folder, swap)
        self.write_documents(folder)
        shipped.write_sums(folder)
        documents = [f"{name}: not what the release writes" for name in shipped.DOCUMENTS]
        return ([*self.taken("--verify"), self.passed(folder, "verified")],
                [f"manifest: {sha256_file(self.another)}", f"rebuild:  {sha256_file(self.rebuilt)}",
                 f"{EXE}: not the rebuild with {SIG} attached; without its signature it differs from the rebuild",
                 *DESCRIBED, *documents, f"{shipped.MANIFEST}: not what the release writes", "  *",
                 *self.taken("--rebuild"), "different"])

    def swap_signature(self, folder: Path) -> tuple[list[str], list[str]]:
        # The same bytes signed again: another signature, another time stamp.
        listed = dict(line.split("  ")[::-1] for line in (folder / SUMS).read_text().splitlines())
        signing.sign(signing.check(self.keys), self.rebuilt, self.work / "signed-again.exe")
        signing.extract(self.work / "signed-again.exe", folder / SIG)
        extracted = f"{SIG}: not the signature of {EXE} as the release writes it (osslsigncode extract-signature)"
        sums = [f"{SUMS}: not what the release writes", f"  - {sha256_file(folder / SIG)}  {SIG}",
                f"  + {listed[SIG]}  {SIG}"]
        # The rebuild's bytes with that signature are not the shipped file,
        # so neither are the documents written for them.
        documents = [f"{name}: not what the release writes" for name in shipped.DOCUMENTS]
        manifest = self.manifest_diff(*self.facts_diff(file_facts(self.work / "signed-again.exe"),
                                                       self.manifest(folder)["executable"]["signed"]))
        return self.differ(folder, [extracted, f"{EXE}: its signature is not {SIG}", *sums],
                           [extracted, f"{EXE}: its signature is not {SIG} (without it, it is the rebuild)",
                            *documents, *manifest, *sums])

    def sums_name_outside(self, folder: Path) -> tuple[list[str], list[str]]:
        with (folder / SUMS).open("a") as sums:
            sums.write(f"{'0' * 64}  ../{shipped.MANIFEST}\n{'0' * 64}  /etc/passwd\n")
        return self.differ(folder, [f"{SUMS}: not what the release writes", f"  + {'0' * 64}  ../{shipped.MANIFEST}",
                                    f"  + {'0' * 64}  /etc/passwd"])

    def sums_split_by(self, folder: Path, separator: str) -> tuple[list[str], list[str]]:
        # Lines that str.splitlines() would split, and sha256sum -c does not.
        text = (folder / SUMS).read_text()
        first = f"  {shipped.MANIFEST}\n"
        (folder / SUMS).write_text(text.replace(first, first[:-1] + separator))
        number = text[:text.index(first)].count("\n")
        lines = text.splitlines()[number:number + 2]
        return self.differ(folder, [f"{SUMS}: not what the release writes", *(f"  - {line}" for line in lines),
                                    f"  + {separator.join(lines)!r}"])

    def sums_out_of_order(self, folder: Path) -> tuple[list[str], list[str]]:
        lines = (folder / SUMS).read_text().splitlines(keepends=True)
        (folder / SUMS).write_text("".join(reversed(lines)))
        return self.differ(folder, [f"{SUMS}: not what the release writes", "  *"])

    def sums_edited(self, folder: Path, how: str) -> tuple[list[str], list[str]]:
        # SHA256SUMS without a line, with a line of a file the release does
        # not hold, or with a line twice.
        lines = (folder / SUMS).read_text().splitlines(keepends=True)
        settings_line = next(line for line in lines if line.endswith(f"  {shipped.SETTINGS}\n"))
        absent = f"{'1' * 64}  {shipped.INPUTS}/absent_1.0-1.dsc\n"
        edited = {"drop": [line for line in lines if line != settings_line],
                  "absent": sorted(lines + [absent], key=lambda line: line.split("  ")[1]),
                  "twice": sorted(lines + [settings_line], key=lambda line: line.split("  ")[1])}[how]
        (folder / SUMS).write_text("".join(edited))
        shown = {"drop": f"  - {settings_line[:-1]}", "absent": f"  + {absent[:-1]}",
                 "twice": f"  + {settings_line[:-1]}"}[how]
        return self.differ(folder, [f"{SUMS}: not what the release writes", shown])

    def signature_with_bytes_appended(self, folder: Path) -> tuple[list[str], list[str]]:
        # Bytes that attaching the signature ignores: what is published would differ from what the signature gives.
        with (folder / SIG).open("ab") as signature:
            signature.write(b"A" * 100_000)
        shipped.write_sums(folder)
        return self.differ(folder, [f"{SIG}: not the signature of {EXE} as the release writes it "
                                    "(osslsigncode extract-signature)"])

    # The documents and the manifest are written again.

    def edited_document(self, folder: Path, name: str, text: str) -> tuple[list[str], list[str]]:
        (folder / name).write_text(text)
        shipped.write_sums(folder)
        return self.differ(folder, [f"{name}: not what the release writes"])

    def manifest_with_more(self, folder: Path, where: str) -> tuple[list[str], list[str]]:
        # A key or a list item that the release does not write.
        if where == "key":
            self.edit_manifest(folder, lambda m: m.update(audited_by="CN=Pardalox Ltd"))
            lines = [f"{shipped.MANIFEST}: not what the release writes", '  +   "audited_by": "CN=Pardalox Ltd",']
        else:
            self.edit_manifest(folder, lambda m: m["inputs"]["openssl"]["configure_options"].append("enable-evil"))
            indent = " " * 8
            lines = [f"{shipped.MANIFEST}: not what the release writes", f'  - {indent}"no-ssl3"',
                     f'  + {indent}"no-ssl3",', f'  + {indent}"enable-evil"']
        shipped.write_sums(folder)
        return self.differ(folder, lines)

    def epoch_not_the_commits(self, folder: Path) -> tuple[list[str], list[str]]:
        self.edit_manifest(folder, lambda m: m["source"].update(source_date_epoch=self.epoch - 3600))
        shipped.write_sums(folder)
        return self.differ(folder, self.manifest_diff((f'    "source_date_epoch": {self.epoch},',
                                                       f'    "source_date_epoch": {self.epoch - 3600},')))

    def unreadable_settings(self, folder: Path) -> tuple[list[str], list[str]]:
        data = SETTINGS.replace(b"https://connect", b"http://connect")
        (folder / shipped.SETTINGS).write_bytes(data)
        self.edit_manifest(folder, lambda m: m["settings"].update(sha256=hashlib.sha256(data).hexdigest()))
        shipped.write_sums(folder)
        line = (f"{shipped.SETTINGS}: PARDALOX_SERVER_URL: Server URL 'http://connect.pardalox.example' is not an "
                "https URL*")
        # The rebuild stops before it builds.
        return [line, *self.taken("--verify"), "different"], [line, "different"]

    # The signed executable is bound to the commit's version and the settings.

    def swapped_setting(self, folder: Path, key: str, value: str) -> tuple[list[str], list[str]]:
        # release.settings with another value, the manifest and SHA256SUMS rewritten to match.
        values = dict(self.settings.values, **{key: value})
        data = "".join(f"{k}={v}\n" for k, v in values.items()).encode()
        (folder / shipped.SETTINGS).write_bytes(data)
        self.edit_manifest(folder, lambda m: m["settings"].update(sha256=hashlib.sha256(data).hexdigest(),
                                                                  values=values))
        shipped.write_sums(folder)
        line = {"PARDALOX_SERVER_URL": f"{EXE}: holds no server URL {value} ({shipped.SETTINGS}'s {key})",
                "PARDALOX_SUPPORT_EMAIL": f"{EXE}: holds no support address {value} ({shipped.SETTINGS}'s {key})",
                "PARDALOX_SUPPORT_HOST": f"{EXE}: its support host is {self.settings.values[key]}; "
                                         f"{shipped.SETTINGS} says {value}",
                "PARDALOX_SERVER_PIN": f"{EXE}: holds no pin {value} ({shipped.SETTINGS}'s {key})"}[key]
        return self.differ(folder, [line])

    def relabelled(self, folder: Path, commit: str) -> None:
        """FOLDER's manifest, documents and SHA256SUMS rewritten to name COMMIT."""
        version, epoch = source.version_at(self.checkout, commit), source.commit_time(self.checkout, commit)

        def relabel(m: dict) -> None:
            m["version"] = version
            m["source"].update(commit=commit, source_date_epoch=epoch, commit_date=datetime.datetime.fromtimestamp(
                epoch, datetime.timezone.utc).isoformat())

        self.edit_manifest(folder, relabel)
        self.write_documents(folder, version, epoch)
        shipped.write_sums(folder)

    def relabelled_as_later(self, folder: Path) -> tuple[list[str], list[str]]:
        # A genuine folder relabelled as a later commit of another version.
        self.relabelled(folder, self.later)
        later, was = source.version_at(self.checkout, self.later), self.version
        lines = [*(f"{EXE}: its version block's {field} is {was}.0; the commit's version is {later}"
                   for field in ("fixed FileVersion", "fixed ProductVersion")),
                 *(f"{EXE}: its version block's {field} is {was}; the commit's version is {later}"
                   for field in ("FileVersion", "ProductVersion")),
                 f"{EXE}: its user agent names the version {was}; the commit's version is {later}"]
        return ([*lines, *self.taken("--verify"), "different"],
                ("error", f"the checkout {self.checkout} is at {self.commit}; the release was built from "
                          f"{self.later} (check it out, in a clone of its own if need be)"))

    def relabelled_as_unreached(self, folder: Path) -> tuple[list[str], list[str]]:
        # The same tree, in a commit that the named ref does not reach.
        self.relabelled(folder, self.unreached)
        return ([f"the commit {self.unreached} is not reachable from HEAD ({self.commit})", *self.taken("--verify"),
                 "different"],
                ("error", f"the checkout {self.checkout} is at {self.commit}; the release was built from "
                          f"{self.unreached} (check it out, in a clone of its own if need be)"))

    # Signatures that osslsigncode verifies, made with the fixture's own keys
    # from the release's signature: only its form tells them apart.

    def time_stamp(self, folder: Path, authority: str) -> cms.ContentInfo:
        """A time-stamp token of AUTHORITY (a folder of tsa.make_authority) over
        the signature of FOLDER's executable, as osslsigncode -ts asks for one."""
        digest = hashlib.sha256(self.signer_info(folder)["signature"].native).hexdigest()
        query, token = self.work / "stamp.tsq", self.work / "stamp.tsr"
        for args in (["ts", "-query", "-digest", digest, "-sha256", "-cert", "-out", str(query)],
                     ["ts", "-reply", "-config", str(self.work / authority / "tsa.cnf"), "-queryfile", str(query),
                      "-token_out", "-out", str(token)]):
            subprocess.run(["openssl", *args], check=True, capture_output=True)
        return cms.ContentInfo.load(token.read_bytes())

    def signer_info(self, folder: Path) -> cms.SignerInfo:
        signing.extract(folder / EXE, self.work / "extracted.p7s")
        content = cms.ContentInfo.load(signing.signed_data((self.work / "extracted.p7s").read_bytes()))
        return content["content"]["signer_infos"][0]

    def with_unsigned_attributes(self, folder: Path, attributes: list[cms.CMSAttribute]) -> None:
        """FOLDER's executable signed again with the same SignerInfo, whose
        unauthenticated attributes are ATTRIBUTES, attached by osslsigncode
        (which verifies it); the .p7s, the manifest's signed file, the
        documents and SHA256SUMS made to match."""
        def edit(signed_data: cms.SignedData) -> None:
            signed_data["signer_infos"][0]["unsigned_attrs"] = cms.CMSAttributes(attributes)

        self.assertIsNone(self.with_signed_data(folder, edit))

    def with_signed_data(self, folder: Path, edit: Callable[[cms.SignedData], None]) -> str | None:
        """FOLDER's executable with its signature's SignedData changed by
        EDIT, attached by osslsigncode, and the rest of FOLDER made to match;
        osslsigncode's verdict on the result (None: it verified)."""
        signing.extract(folder / EXE, self.work / "extracted.p7s")
        content = cms.ContentInfo.load(signing.signed_data((self.work / "extracted.p7s").read_bytes()))
        edit(content["content"])
        der = content.dump(force=True)
        padding = b"\0" * (-len(der) % 8)
        (self.work / "changed.p7s").write_bytes((8 + len(der) + len(padding)).to_bytes(4, "little")
                                                + b"\x00\x02\x02\x00" + der + padding)
        verdict = signing.attach(self.rebuilt, self.work / "changed.p7s", folder / EXE, *self.keys.trust())
        signing.extract(folder / EXE, folder / SIG)
        self.edit_manifest(folder, lambda m: m["executable"].update(signed=file_facts(folder / EXE)))
        self.write_documents(folder)
        shipped.write_sums(folder)
        return verdict

    @staticmethod
    def stamp_attribute(token: cms.ContentInfo) -> cms.CMSAttribute:
        return cms.CMSAttribute({"type": signing.RFC3161_STAMP, "values": [token]})

    @staticmethod
    def stamp_time(token: cms.ContentInfo) -> str:
        return token["content"]["encap_content_info"]["content"].parsed["gen_time"].native.isoformat()

    def unauthenticated_blob(self, folder: Path) -> tuple[list[str], list[str]]:
        # Text beside the time stamp, outside what the signature signs.
        stamp = self.signer_info(folder)["unsigned_attrs"][0]
        blob = cms.CMSAttribute({"type": "1.3.6.1.4.1.42921.1.2.1",
                                 "values": [core.OctetString(b"Pardalox support: also run setup.exe from our mirror")]})
        self.with_unsigned_attributes(folder, [stamp, blob])
        return self.differ(folder, [f"{EXE}: the signature of {EXE} carries the unauthenticated attributes {signing.RFC3161_STAMP}, "
                 f"1.3.6.1.4.1.42921.1.2.1; a release's carries one RFC 3161 time stamp ({signing.RFC3161_STAMP}) "
                 "and nothing else"])

    def later_time_stamp(self, folder: Path) -> tuple[list[str], list[str]]:
        # Stamped again by the same authority, a second or more later; the
        # manifest keeps the time the release recorded.
        recorded = self.manifest(folder)["signature"]["signing_time"]
        while self.stamp_time(token := self.time_stamp(folder, "tsa")) == recorded:
            time.sleep(0.2)
        self.with_unsigned_attributes(folder, [self.stamp_attribute(token)])
        return self.differ(folder, self.manifest_diff((f'    "signing_time": "{self.stamp_time(token)}",',
                                                       f'    "signing_time": "{recorded}",')))

    def other_authority(self, folder: Path) -> tuple[list[str], list[str]]:
        # Another authority's time stamp, of a CA that the time stamps' CA
        # file trusts too, and the manifest made to match it.
        token = self.time_stamp(folder, "tsa-other")
        self.with_unsigned_attributes(folder, [self.stamp_attribute(token)])
        other = (self.work / "tsa-other/tsa.sha256").read_text().strip()
        self.edit_manifest(folder, lambda m: m["signature"].update(signing_time=self.stamp_time(token),
                                                                   timestamp_certificate_sha256=other))
        shipped.write_sums(folder)
        return self.differ(folder, [f"{EXE}: the signature of {EXE} is time-stamped by the certificate of SHA-256 {other}, not by "
                 f"{self.authority}"])

    def second_signer_info(self, folder: Path) -> tuple[list[str], list[str]]:
        # The same SignerInfo twice (osslsigncode finds no signer in it).
        def twice(signed_data: cms.SignedData) -> None:
            info = signed_data["signer_infos"][0].dump()
            signed_data["signer_infos"] = cms.SignerInfos([cms.SignerInfo.load(info), cms.SignerInfo.load(info)])

        self.with_signed_data(folder, twice)
        return self.differ(folder, [f"{EXE}: the signature of {EXE} has 2 SignerInfos; a release's has one"])

    def signed_after_expiry(self, folder: Path) -> tuple[list[str], list[str]]:
        # Signed and time-stamped today by a certificate that expired in 2021,
        # its SHA-256 the expected signer's (--signer).
        signer = self.work / "expired"
        subprocess.run(["osslsigncode", "sign", "-pkcs12", str(signer / "signer.p12"), "-readpass",
                        str(signer / "password"), "-h", "sha256", "-ts", self.tsa_url, "-in", str(self.rebuilt),
                        "-out", str(folder / "expired.exe")], check=True, capture_output=True,
                       env={**os.environ, "TZ": "UTC"})
        (folder / "expired.exe").replace(folder / EXE)
        signing.extract(folder / EXE, folder / SIG)
        self.edit_manifest(folder, lambda m: m["executable"].update(signed=file_facts(folder / EXE)))
        self.write_documents(folder)
        shipped.write_sums(folder)
        stamp = self.stamp_time(self.signer_info(folder)["unsigned_attrs"][0]["values"][0])
        return self.differ(folder, [f"{EXE}: {EXE} was signed at {stamp}, when its certificate was not valid (valid "
                 "2020-01-01T00:00:00+00:00 to 2021-01-01T00:00:00+00:00)"])

    def changed_signed_byte(self, folder: Path) -> tuple[list[str], list[str]]:
        # A byte of the signed image changed, and the manifest made to match.
        data = bytearray((folder / EXE).read_bytes())
        data[len(data) // 4] ^= 0x01
        (folder / EXE).write_bytes(bytes(data))
        self.edit_manifest(folder, lambda m: m["executable"].update(signed=file_facts(folder / EXE)))
        self.write_documents(folder)
        shipped.write_sums(folder)
        # Without the signature, it is not the unsigned file the manifest names either.
        signing.remove(folder / EXE, self.work / "changed-unsigned.exe")
        unsigned = self.manifest_diff((f'      "sha256": "{sha256_file(self.work / "changed-unsigned.exe")}",',
                                       f'      "sha256": "{sha256_file(self.rebuilt)}",'))
        # The rebuild with that signature attached is not the shipped file
        # (nor are the documents written for it).
        signing.attach(self.rebuilt, folder / SIG, self.work / "reassembled.exe", *self.keys.trust())
        signed = self.manifest_diff((f'      "sha256": "{sha256_file(self.work / "reassembled.exe")}",',
                                     f'      "sha256": "{sha256_file(folder / EXE)}",'))
        documents = [f"{name}: not what the release writes" for name in shipped.DOCUMENTS]
        return self.differ(folder, [f"{EXE}: the signature of {EXE} does not verify: *",
                                    f"{EXE}: its signature is not {SIG}", *unsigned],
                           [f"{EXE}: not the rebuild with {SIG} attached; without its signature it differs from the "
                            "rebuild", *DESCRIBED, *documents, f"{EXE}: the signature of {EXE} does not verify: *",
                            *signed])

    def signature_as_pem(self, folder: Path) -> tuple[list[str], list[str]]:
        der = signing.signed_data((folder / SIG).read_bytes())
        (folder / SIG).write_text(pem.armor("PKCS7", der).decode())
        shipped.write_sums(folder)
        return self.differ(folder, [f"{SIG}: not the signature of {EXE} as the release writes it "
                                    "(osslsigncode extract-signature)"])

    def test_tampered_folders(self) -> None:
        other_values = {"PARDALOX_SERVER_URL": "https://evil.pardalox.example",
                        "PARDALOX_SUPPORT_EMAIL": "help@evil.example", "PARDALOX_SUPPORT_HOST": "evil.pardalox.example",
                        "PARDALOX_SERVER_PIN": "ab" * 32}
        rows = [
            ("honest, signed", True, [], self.honest),
            ("honest, unsigned, checked with --unsigned", False, ["--unsigned"], self.honest_unsigned),
            ("honest, unsigned, checked as a signed release", False, [], self.unsigned_without_flag),
            ("a DLL beside the executable", True, [], self.extra_dll),
            ("a .exe.local beside the executable", True, [], self.dot_local),
            ("a subfolder with an executable", True, [], self.subfolder),
            ("an input the lock does not name, listed in SHA256SUMS", True, [], self.extra_input),
            ("an input with other bytes, listed in SHA256SUMS", True, [], self.changed_input),
            ("a file behind a symbolic link", True, [], self.linked_file),
            ("a name with terminal escape codes", True, [], self.escape_codes_in_a_name),
            ("an unsigned swap", True, [], self.unsigned_swap),
            ("an unsigned swap, checked with --unsigned", True, ["--unsigned"], self.unsigned_swap_accepted),
            ("an unsigned release whose manifest names other bytes", False, ["--unsigned"],
             self.unsigned_other_bytes),
            ("a sibling certificate of the same CA", True, [], self.sibling_certificate),
            ("a certificate of another CA", True, [], self.other_ca),
            ("an edited version", True, [], self.edited_version),
            ("an edited CVE count", True, [], self.edited_cve_count),
            ("an edited settings value", True, [], self.edited_settings_value),
            ("an edited signing fact", True, [], self.edited_signing_facts),
            ("an edited build fact", True, [], self.edited_build_fact),
            ("an edited library SHA-256", True, [], self.edited_library),
            # The documents and the manifest, written again.
            *((f"{name} rewritten", True, [], lambda folder, name=name, text=text: self.edited_document(folder, name, text))
              for name, text in (("vex.openvex.json", '{"statements": [{"status": "not_affected"}]}\n'),
                                 ("sbom.spdx.json", "not JSON\n"), ("THIRD-PARTY-NOTICES.txt", "any text\n"))),
            ("a manifest with an extra key", True, [], lambda folder: self.manifest_with_more(folder, "key")),
            ("a manifest with an extra list item", True, [], lambda folder: self.manifest_with_more(folder, "item")),
            ("a manifest whose SOURCE_DATE_EPOCH is not the commit's time", True, [], self.epoch_not_the_commits),
            ("settings that cannot be read", True, [], self.unreadable_settings),
            # The signed executable, bound to the commit's version and the settings.
            *((f"release.settings with another {key}", True, [],
               lambda folder, key=key: self.swapped_setting(folder, key, other_values[key])) for key in other_values),
            ("relabelled as a later commit of another version", True, ["--ref", "later"], self.relabelled_as_later),
            ("relabelled as a commit HEAD does not reach", True, [], self.relabelled_as_unreached),
            ("another program signed by the release certificate, every claim rewritten", True, [],
             self.swap_exe_and_every_claim),
            ("the same bytes signed again", True, [], self.swap_signature),
            ("SHA256SUMS names files outside the release", True, [], self.sums_name_outside),
            *((f"SHA256SUMS with two lines joined by {name}", True, [],
               lambda folder, separator=separator: self.sums_split_by(folder, separator))
              for name, separator in (("a form feed", "\x0c"), ("U+2028", "\u2028"), ("a lone CR", "\r"))),
            ("SHA256SUMS with its lines out of order", True, [], self.sums_out_of_order),
            *((f"SHA256SUMS {what}", True, [], lambda folder, how=how: self.sums_edited(folder, how))
              for what, how in (("without a line", "drop"), ("naming an absent file", "absent"),
                                ("with a line twice", "twice"))),
            ("100 KB appended to the signature file", True, [], self.signature_with_bytes_appended),
            ("an unauthenticated blob beside the time stamp", True, [], self.unauthenticated_blob),
            ("the time stamp replaced by a later one of the same authority", True, [], self.later_time_stamp),
            ("the time stamp replaced by another authority's that the CA file trusts", True, [], self.other_authority),
            ("the signature file re-encoded as PEM", True, [], self.signature_as_pem),
            ("a second SignerInfo in the signature", True, [], self.second_signer_info),
            ("signed after the certificate expired", True, ["--signer", self.expired], self.signed_after_expiry),
            ("a byte of the signed image changed", True, [], self.changed_signed_byte),
        ]
        for name, signed, flags, tamper in rows:
            with self.subTest(name):
                folder = self.release_folder(signed)
                want_verify, want_rebuild = tamper(folder)
                for mode, run, want in (("--verify", self.verify, want_verify),
                                        ("--rebuild", self.rebuild, want_rebuild)):
                    result = run(folder, *flags)
                    if os.environ.get("PARDALOX_SHOW_LINES"):  # the table's lines, for reading
                        print(f"\n[{name}] {mode} {' '.join(flags)}: exit {result.returncode}\n{result.stdout}",
                              file=sys.stderr)
                    if want[0] == "error":
                        self.assertEqual((result.returncode, result.stdout), (1, ""), result.stderr)
                        self.assertEqual(result.stderr.splitlines()[-1:], [f"error: {want[1]}"], result.stderr)
                        continue
                    self.assertEqual(result.stderr.count("error:"), 0, result.stderr)
                    self.assert_lines(result.stdout.splitlines(), want)
                    good = want[-1] != "different"
                    self.assertEqual(result.returncode, 0 if good else 1, result.stdout + result.stderr)

    def test_the_private_copy_follows_no_link(self) -> None:
        # What the listing saw as a plain file may be a link or a pipe by the
        # time it is copied: the copy refuses both.
        folder = self.work / "changing"
        folder.mkdir()
        (self.work / "elsewhere").write_text("not the release's\n")
        (folder / shipped.SETTINGS).symlink_to(self.work / "elsewhere")
        os.mkfifo(folder / shipped.MANIFEST)
        for name, want in ((shipped.SETTINGS, "Too many levels of symbolic links"), (shipped.MANIFEST, "")):
            with self.subTest(name):
                private = self.work / f"private-{name}"
                with self.assertRaises(Refusal) as caught:
                    shipped.copy_in(folder, {name: 1 << 20}, private)
                self.assertIn(f"{folder / name} ", str(caught.exception))
                self.assertIn(want, str(caught.exception))
                self.assertFalse((private / name).exists())

    def test_a_file_above_its_size_is_refused_before_it_is_read(self) -> None:
        # Sparse files: nothing of them is copied or parsed, whatever they hold.
        name = sorted(self.inputs)[0]
        big = 64 << 20
        rows = [(f"{shipped.INPUTS}/{name}", len(self.inputs[name])), (shipped.MANIFEST, shipped.FILE_LIMIT),
                (EXE, shipped.MAX_SIZE)]
        for path, limit in rows:
            with self.subTest(path):
                folder = self.release_folder()
                os.truncate(folder / path, big)
                shipped.write_sums(folder)
                for run in (self.verify, self.rebuild):
                    result = run(folder)
                    self.assertEqual((result.returncode, result.stdout), (1, ""), result.stderr)
                    self.assertEqual(result.stderr, f"error: {folder / path} holds more than the {limit} bytes it "
                                     "may hold\n")

    def test_programs_on_the_callers_path_do_not_run(self) -> None:
        # A logging osslsigncode and openssl first on PATH, as a user's ~/bin would put them.
        folder = self.release_folder()
        fake = self.work / "fake-bin"
        fake.mkdir()
        log = self.work / "fake-bin.log"
        for name in ("osslsigncode", "openssl", "git", "dpkg-deb"):
            (fake / name).write_text(f"#!/bin/sh\necho {name} \"$@\" >>{log}\nexec /usr/bin/{name} \"$@\"\n")
            (fake / name).chmod(0o755)
        result = self.verify(folder, env={**self.environment(), "PATH": f"{fake}:{os.environ['PATH']}"})
        self.assertEqual((result.returncode, result.stdout.splitlines()[-1:]), (0, [self.passed(folder, "verified")]),
                         result.stdout + result.stderr)
        self.assertFalse(log.exists(), log.read_text() if log.exists() else "")

    def test_the_manifest_names_only_the_executable_and_a_commit(self) -> None:
        def manifest(name: str = EXE, commit: str = "c" * 40) -> str:
            return json.dumps({"source": {"commit": commit, "source_date_epoch": 1}, "settings": {"sha256": "x"},
                               "executable": {"name": name, "unsigned": {"sha256": "y"}, "signed": None}})

        named = "/manifest.json {}"
        rows = [(name, manifest(name=name), named.format(f"names the executable {name!r}; a release holds {EXE} "
                                                          "and no other"))
                for name in ("../TestPardaloxConnection.exe", "/tmp/TestPardaloxConnection.exe", "Other.exe",
                             "inputs/TestPardaloxConnection.exe")]
        rows.append(("a commit that is an option", manifest(commit="--output=/tmp/x"),
                     named.format("names the commit '--output=/tmp/x', not 40 lower-case hex digits")))
        # A reader that keeps the first of two keys sees another manifest.
        rows.append(("a key given twice", '{"version": "6.6.6", ' + manifest()[1:].replace(
                     '"source"', '"version": "1.2.0", "source"'),
                     " holds no readable release manifest: the key 'version' is given twice"))
        for number, (name, text, want) in enumerate(rows):
            with self.subTest(name):
                folder = self.work / f"named-{number}"
                folder.mkdir()
                (folder / shipped.MANIFEST).write_text(text)
                for mode in ("--verify", "--rebuild"):
                    result = subprocess.run(["bash", str(REPO / "scripts/release.sh"), mode, str(folder),
                                             "--unsigned"], capture_output=True, text=True, check=False)
                    self.assertEqual((result.returncode, result.stdout), (1, ""))
                    self.assertEqual(result.stderr, f"error: {folder}{want}\n")

    def test_the_signature_is_read_from_its_der_alone(self) -> None:
        # What the executable's WIN_CERTIFICATE may hold after the DER: its padding to 8 bytes, nothing else.
        der = signing.signed_data((self.release_folder() / SIG).read_bytes()).rstrip(b"\0")
        while True:  # the DER alone, whatever zero bytes it ends in
            try:
                self.assertEqual(cms.ContentInfo.load(der, strict=True).dump(), der)
                break
            except ValueError:
                der += b"\0"
        rows = [(b"", None), (b"\0" * 7, None), (b"\0" * 8, "8 bytes after its DER"),
                (b"A", "1 bytes after its DER"), (b"\0\0A\0", "4 bytes after its DER")]
        for tail, refused in rows:
            with self.subTest(tail=tail):
                if refused is None:
                    got = signing.form(der + tail, EXE, self.leaf, self.authority)
                    self.assertEqual(got.certificate.fingerprint(hashes.SHA256()).hex(), self.leaf)
                    continue
                with self.assertRaises(Refusal) as caught:
                    signing.form(der + tail, EXE, self.leaf, self.authority)
                self.assertEqual(str(caught.exception), f"the signature of {EXE}: {refused}")


    def test_a_signed_release_needs_an_expected_authority(self) -> None:
        # Until release/tsa.sha256 names the authority, --tsa names it.
        copy, _ = checkout.copy_of_checkout(self.work / "no-authority", {signing.AUTHORITY_PIN_FILE: b"# none yet\n"})
        folder = self.work / "no-authority-release"
        folder.mkdir()
        none_yet = ("release/tsa.sha256 names no time-stamp authority yet: give its certificate's SHA-256 with --tsa "
                    "SHA256")
        signed = ["--signer", self.leaf]
        rows = [(["--verify", str(folder), *signed], none_yet), (["--rebuild", str(folder), *signed], none_yet),
                (["--verify", str(folder), *signed, "--tsa", "xyz"],
                 "--tsa takes the certificate's SHA-256, 64 hex digits, not 'xyz'"),
                ([str(self.work / "good.settings"), "--tsa", self.authority], "--tsa goes with --verify or --rebuild")]
        for args, want in rows:
            with self.subTest(args=args):
                result = subprocess.run(["bash", str(copy / "scripts/release.sh"), *args], capture_output=True,
                                        text=True, check=False, env=self.environment())
                self.assertEqual((result.returncode, result.stdout, result.stderr), (1, "", f"error: {want}\n"))


if __name__ == "__main__":
    unittest.main()
