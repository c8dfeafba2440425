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

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path
from typing import Callable

REPO = Path(__file__).resolve().parents[2]
TESTS = Path(__file__).resolve().parent

import checkout
import programs
import stubbed_rebuild
from fixtures import MAKE_SIGNER, tsa

from release import deps, environment, lockfile, shipped, signing, source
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
    candidate = {"version": "1.0-1", "kind": "whole", "line": "3.5", "open": ["CVE-2026-1"], "counts": counts,
                 "signature": "verified", "supported_lts": True, "cves": [{"id": "CVE-2026-1", "status": "open"}]}
    lock = {"format": lockfile.FORMAT, "inputs": entries,
            "tools": {"cmake": {"version": "3.25.1-1", "programs": ["cmake"],
                                "deb": {"path": "pool/main/c/cmake/cmake_3.25.1-1_amd64.deb", "size": 1,
                                        "sha256": "0" * 64}}},
            "root": {"suite": "bookworm", "packages": [{"name": "perl", "version": "1", "architecture": "amd64", "size": 1, "sha256": "0" * 64}]}, 
            "openssl": {"version": "1.0-1", "kind": "whole", "line": "3.5", "reason": "the only candidate",
                        "override": None, "configure_options": ["no-ssl3"], "candidates": [candidate]}}
    return lock, files


def compile_exe(work: Path, name: str, status: int) -> Path:
    (work / f"{name}.c").write_text(f"int main(void) {{ return {status}; }}\n")
    subprocess.run(["x86_64-w64-mingw32-gcc-posix", "-O2", "-s", str(work / f"{name}.c"), "-o",
                    str(work / f"{name}.exe")], check=True)
    return work / f"{name}.exe"


class ShippedTest(unittest.TestCase):
    work: Path

    @classmethod
    def setUpClass(cls) -> None:
        programs.require("openssl", "osslsigncode", "x86_64-w64-mingw32-gcc-posix", "cmake")
        cls.work = w = Path(tempfile.mkdtemp())
        for name, flags in (("signer", ["--sibling"]), ("other", [])):
            subprocess.run(["bash", str(MAKE_SIGNER), *flags, str(w / name)], check=True,
                           capture_output=True)
        cls.leaf = (w / "signer/signer.sha256").read_text().strip()
        cls.lock, cls.inputs = small_lock()
        cls.checkout, cls.commit = checkout.copy_of_checkout(w / "checkout", {
            lockfile.PATH: lockfile.dumps(cls.lock).encode(),
            signing.PIN_FILE: f"# the throwaway signer\n{cls.leaf}\n".encode()})
        cls.version = source.version_at(cls.checkout, cls.commit)
        cls.epoch = source.commit_time(cls.checkout, cls.commit)
        cls.tsa, tsa_url = tsa.start(w / "tsa")
        cls.saved = dict(os.environ)
        cls.use_signer("signer", tsa_url)
        cls.rebuilt = compile_exe(w, "rebuilt", 0)
        cls.another = compile_exe(w, "another", 1)
        (w / "good.settings").write_bytes(SETTINGS)
        cls.settings = settings_file.load(REPO, w / "good.settings")
        cls.count = 0

    @classmethod
    def tearDownClass(cls) -> None:
        cls.tsa.terminate()
        cls.tsa.wait(timeout=10)
        os.environ.clear()
        os.environ.update(cls.saved)
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def use_signer(cls, name: str, tsa_url: str | None = None, p12: str = "signer.p12") -> None:
        w = cls.work
        os.environ.update({"PARDALOX_SIGN_PKCS12": str(w / name / p12),
                           "PARDALOX_SIGN_PASSWORD_FILE": str(w / name / "password"),
                           "PARDALOX_SIGN_CA_FILE": str(w / name / "ca.pem"),
                           "PARDALOX_SIGN_TSA_CA_FILE": str(w / "tsa" / "tsa-ca.pem")})
        if tsa_url:
            os.environ["PARDALOX_SIGN_TIMESTAMP_URL"] = tsa_url

    def setUp(self) -> None:
        self.use_signer("signer")

    def release_folder(self, signed: bool = True) -> Path:
        """A release folder of the rebuilt program, with what release.py writes."""
        type(self).count += 1
        folder = self.work / f"release-{self.count}" / f"{shipped.NAME}-{self.version}"
        (folder / shipped.INPUTS).mkdir(parents=True)
        exe = folder / EXE
        signature = None
        if signed:
            signature = signing.sign(signing.check(signing.keys_of(os.environ)), self.rebuilt, exe)
            signing.extract(exe, folder / SIG)
        else:
            shutil.copyfile(self.rebuilt, exe)
        (folder / shipped.SETTINGS).write_bytes(SETTINGS)
        self.write_documents(folder)
        for name, data in self.inputs.items():
            (folder / shipped.INPUTS / name).write_bytes(data)
        manifest = release.manifest_of(
            version=self.version, values=self.settings, commit=self.commit, clean=True, allow_dirty=False,
            epoch=self.epoch, inputs_facts=deps.facts_of(self.checkout, self.lock), libraries=LIBRARIES,
            build=release.build_facts(environment.build(None, self.epoch)), unsigned=file_facts(self.rebuilt),
            signed=file_facts(exe) if signed else None, signature=signature)
        self.write_manifest(folder, manifest)
        shipped.write_sums(folder)
        return folder

    @staticmethod
    def write_documents(folder: Path) -> None:
        for name, text in stubbed_rebuild.documents_text(folder / EXE).items():
            (folder / name).write_text(text)

    @staticmethod
    def write_manifest(folder: Path, manifest: dict) -> None:
        (folder / shipped.MANIFEST).write_text(json.dumps(manifest, indent=2) + "\n")

    @staticmethod
    def manifest(folder: Path) -> dict:
        return json.loads((folder / shipped.MANIFEST).read_text())

    def edit_manifest(self, folder: Path, edit: Callable[[dict], None]) -> None:
        manifest = self.manifest(folder)
        edit(manifest)
        self.write_manifest(folder, manifest)

    def verify(self, folder: Path, *flags: str) -> subprocess.CompletedProcess:
        # In a zone far east of UTC: a time stamp's time must not move with it.
        return subprocess.run(["bash", str(self.checkout / "scripts/release.sh"), "--verify", str(folder), *flags],
                              capture_output=True, text=True, check=False, env={**os.environ, "TZ": "Pacific/Chatham"})

    def rebuild(self, folder: Path, *flags: str) -> subprocess.CompletedProcess:
        return subprocess.run(["/usr/bin/python3", str(TESTS / "stubbed_rebuild.py"),
                               str(self.rebuilt), json.dumps(LIBRARIES), "--rebuild", str(folder), *flags],
                              capture_output=True, text=True, check=False,
                              env={**os.environ, "PYTHONPATH": str(self.checkout / "scripts"), "TZ": "Pacific/Chatham"})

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

    # The tampering of each row: each changes FOLDER and returns the lines
    # --verify and --rebuild print of it, ending in the verdict.

    def honest(self, folder: Path) -> tuple[list[str], list[str]]:
        return [self.passed(folder, "verified")], self.built(folder, [self.passed(folder, "identical")])

    def honest_unsigned(self, folder: Path) -> tuple[list[str], list[str]]:
        return [self.passed(folder, "unsigned")], self.built(folder, [self.passed(folder, "identical (unsigned)")])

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
        lines = [f"inputs/{name}: SHA-256 {hashlib.sha256(data).hexdigest()}; {lockfile.PATH} says "
                 f"{hashlib.sha256(self.inputs[name]).hexdigest()}", "different"]
        return lines, lines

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
        rebuilt, another = sha256_file(self.rebuilt), sha256_file(self.another)
        documents = [f"{name}: not what the rebuild writes" for name in shipped.DOCUMENTS]
        return [self.passed(folder, "unsigned")], [f"manifest: {another}", f"rebuild:  {rebuilt}",
                              f"the rebuild: SHA-256 {rebuilt}; the manifest's unsigned SHA-256 is {another}",
                              f"{EXE}: not the rebuild", *DESCRIBED, *documents, "different"]

    def unsigned_other_bytes(self, folder: Path) -> tuple[list[str], list[str]]:
        rebuilt, another = sha256_file(self.rebuilt), sha256_file(self.another)
        self.edit_manifest(folder, lambda m: m["executable"]["unsigned"].update(sha256=another))
        shipped.write_sums(folder)
        return ([f"{EXE}: SHA-256 {rebuilt}; the manifest's unsigned SHA-256 is {another}", "different"],
                self.built(folder, [f"the rebuild: SHA-256 {rebuilt}; the manifest's unsigned SHA-256 is {another}",
                                    "different"]))

    def sibling_certificate(self, folder: Path) -> tuple[list[str], list[str]]:
        # The rebuilt bytes, signed by another certificate of the same CA,
        # every claim rewritten to match: only the expected certificate tells.
        self.use_signer("signer", p12="sibling.p12")
        signature = signing.sign(signing.check(signing.keys_of(os.environ)), self.rebuilt, folder / EXE)
        self.use_signer("signer")
        signing.extract(folder / EXE, folder / SIG)

        def resign(m: dict) -> None:
            m["executable"]["signed"] = file_facts(folder / EXE)
            m["signature"] = signature

        self.edit_manifest(folder, resign)
        self.write_documents(folder)
        shipped.write_sums(folder)
        sibling = (self.work / "signer/sibling.sha256").read_text().strip()
        self.assertEqual(signature["certificate_sha256"], sibling)
        lines = [f"{EXE}: {EXE} is signed by the certificate of SHA-256 {sibling}, not by {self.leaf}", "different"]
        return lines, self.built(folder, lines)

    def other_ca(self, folder: Path) -> tuple[list[str], list[str]]:
        self.use_signer("other")
        signature = signing.sign(signing.check(signing.keys_of(os.environ)), self.rebuilt, folder / EXE)
        other = signature["certificate_sha256"]
        self.use_signer("signer")
        signing.extract(folder / EXE, folder / SIG)

        def resign(m: dict) -> None:
            m["executable"]["signed"] = file_facts(folder / EXE)
            m["signature"] = signature

        self.edit_manifest(folder, resign)
        self.write_documents(folder)
        shipped.write_sums(folder)
        lines = [f"{EXE}: {EXE} is signed by the certificate of SHA-256 {other}, not by {self.leaf}", "different"]
        return lines, self.built(folder, lines)

    def edited_version(self, folder: Path) -> tuple[list[str], list[str]]:
        self.edit_manifest(folder, lambda m: m.update(version="9.9.9"))
        shipped.write_sums(folder)
        lines = [f'manifest.json: version is "9.9.9"; expected "{self.version}"', "different"]
        return lines, self.built(folder, lines)

    def edited_cve_count(self, folder: Path) -> tuple[list[str], list[str]]:
        self.edit_manifest(folder, lambda m: m["inputs"]["openssl"]["cve_counts"].update(open=OPEN_CVES - 2))
        shipped.write_sums(folder)
        lines = [f"manifest.json: inputs.openssl.cve_counts.open is {OPEN_CVES - 2}; expected {OPEN_CVES}",
                 "different"]
        return lines, self.built(folder, lines)

    def edited_settings_value(self, folder: Path) -> tuple[list[str], list[str]]:
        url = "https://connect.pardalox.example"
        self.edit_manifest(folder, lambda m: m["settings"]["values"].update(PARDALOX_SERVER_URL=url + ":8443"))
        shipped.write_sums(folder)
        lines = [f'manifest.json: settings.values.PARDALOX_SERVER_URL is "{url}:8443"; expected "{url}"', "different"]
        return lines, self.built(folder, lines)

    def edited_signing_facts(self, folder: Path) -> tuple[list[str], list[str]]:
        # What the manifest says of the signature is read from the signature.
        subject = self.manifest(folder)["signature"]["subject"]
        self.edit_manifest(folder, lambda m: m["signature"].update(subject="CN=Pardalox Ltd"))
        shipped.write_sums(folder)
        lines = [f'manifest.json: signature.subject is "CN=Pardalox Ltd"; expected "{subject}"', "different"]
        return lines, self.built(folder, lines)

    def edited_build_facts(self, folder: Path) -> tuple[list[str], list[str]]:
        # Only a build knows them: --verify takes them as they are.
        self.edit_manifest(folder, lambda m: m["build"].update(build_type="Debug"))
        shipped.write_sums(folder)
        return [self.passed(folder, "verified")], self.built(folder, ['manifest.json: build.build_type is "Debug"; expected "MinSizeRel"',
                                                 "different"])

    def edited_library(self, folder: Path) -> tuple[list[str], list[str]]:
        # Only a build makes the libraries: --verify takes their SHA-256 as the manifest says.
        other = "0" * 64
        self.edit_manifest(folder, lambda m: m["inputs"]["libraries"].update({"lib/libssl.a": other}))
        shipped.write_sums(folder)
        return [self.passed(folder, "verified")], self.built(folder, [f"lib/libssl.a: the rebuild's SHA-256 {LIBRARIES['lib/libssl.a']}; "
                                                 f"the manifest says {other}", "different"])

    def swap_exe_and_every_claim(self, folder: Path) -> tuple[list[str], list[str]]:
        # Another program signed by the release certificate, the signature
        # file, the manifest, the documents and SHA256SUMS all made to match:
        # only a rebuild tells.
        signing.sign(signing.check(signing.keys_of(os.environ)), self.another, folder / EXE)
        signing.extract(folder / EXE, folder / SIG)
        rebuilt, another = sha256_file(self.rebuilt), sha256_file(self.another)

        def swap(m: dict) -> None:
            m["executable"].update(signed=file_facts(folder / EXE), unsigned=file_facts(self.another))
            trust = signing.keys_of(os.environ).trust()
            m["signature"] = signing.signature_facts(folder / EXE, self.leaf, *trust) | {
                k: m["signature"][k] for k in ("verified_against", "timestamp_url", "timestamp_verified_against")}

        self.edit_manifest(folder, swap)
        self.write_documents(folder)
        shipped.write_sums(folder)
        documents = [f"{name}: not what the rebuild writes" for name in shipped.DOCUMENTS]
        return [self.passed(folder, "verified")], [f"manifest: {another}", f"rebuild:  {rebuilt}",
                              f"the rebuild: SHA-256 {rebuilt}; the manifest's unsigned SHA-256 is {another}",
                              f"{EXE}: not the rebuild with {SIG} attached; without its signature it differs from "
                              "the rebuild", *DESCRIBED, *documents, "different"]

    def swap_signature(self, folder: Path) -> tuple[list[str], list[str]]:
        # The same bytes signed again: another signature, another time stamp.
        listed = dict(line.split("  ")[::-1] for line in (folder / SUMS).read_text().splitlines())
        signing.sign(signing.check(signing.keys_of(os.environ)), self.rebuilt, self.work / "signed-again.exe")
        signing.extract(self.work / "signed-again.exe", folder / SIG)
        extracted = f"{SIG}: not the signature of {EXE} as the release writes it (osslsigncode extract-signature)"
        lines = [f"{SIG}: SHA-256 {sha256_file(folder / SIG)}; {SUMS} says {listed[SIG]}", extracted,
                 f"{EXE}: its signature is not {SIG}", "different"]
        # The rebuild's bytes with that signature are not the shipped file,
        # so neither are the documents written for them; an ECDSA signature
        # may take a few bytes more or less.
        documents = [f"{name}: not what the rebuild writes" for name in shipped.DOCUMENTS]
        size, again = self.manifest(folder)["executable"]["signed"]["size"], file_facts(self.work / "signed-again.exe")
        sizes = [f"manifest.json: executable.signed.size is {size}; expected {again['size']}"] * (size != again["size"])
        return lines, self.built(folder, [extracted, f"{EXE}: its signature is not {SIG} (without it, it is the rebuild)",
                                          *documents, lines[0], *sizes, "different"])

    def sums_name_outside(self, folder: Path) -> tuple[list[str], list[str]]:
        with (folder / SUMS).open("a") as sums:
            sums.write(f"{'0' * 64}  ../{shipped.MANIFEST}\n{'0' * 64}  /etc/passwd\n")
        count = len((folder / SUMS).read_text().splitlines())
        lines = [f"{SUMS}, line {count - 1}: '../manifest.json' is not a file a release holds",
                 f"{SUMS}, line {count}: '/etc/passwd' is not a file a release holds", "different"]
        return lines, self.built(folder, lines)

    def sums_split_by(self, folder: Path, separator: str) -> tuple[list[str], list[str]]:
        # Lines that str.splitlines() would split, and sha256sum -c does not.
        text = (folder / SUMS).read_text()
        first = f"  {shipped.MANIFEST}\n"
        (folder / SUMS).write_text(text.replace(first, first[:-1] + separator))
        number = text[:text.index(first)].count("\n") + 1
        merged = text.splitlines()[number - 1].split("  ", 1)[1] + separator + text.splitlines()[number]
        lines = [f"{SUMS}, line {number}: {merged!r} is not a file a release holds",
                 f"{shipped.MANIFEST}: not in {SUMS}", f"{shipped.SETTINGS}: not in {SUMS}", "different"]
        return lines, self.built(folder, lines)

    def sums_out_of_order(self, folder: Path) -> tuple[list[str], list[str]]:
        lines = (folder / SUMS).read_text().splitlines(keepends=True)
        (folder / SUMS).write_text("".join(reversed(lines)))
        lines = [f"{SUMS}: not the bytes a release writes (a line per file, sorted by name)", "different"]
        return lines, self.built(folder, lines)

    def signature_with_bytes_appended(self, folder: Path) -> tuple[list[str], list[str]]:
        # Bytes that attaching the signature ignores: what is published would differ from what the signature gives.
        with (folder / SIG).open("ab") as signature:
            signature.write(b"A" * 100_000)
        shipped.write_sums(folder)
        lines = [f"{SIG}: not the signature of {EXE} as the release writes it (osslsigncode extract-signature)",
                 "different"]
        return lines, self.built(folder, lines)

    def test_tampered_folders(self) -> None:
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
            ("an edited build fact", True, [], self.edited_build_facts),
            ("an edited library SHA-256", True, [], self.edited_library),
            ("another program signed by the release certificate, every claim rewritten", True, [],
             self.swap_exe_and_every_claim),
            ("the same bytes signed again", True, [], self.swap_signature),
            ("SHA256SUMS names files outside the release", True, [], self.sums_name_outside),
            *((f"SHA256SUMS with two lines joined by {name}", True, [],
               lambda folder, separator=separator: self.sums_split_by(folder, separator))
              for name, separator in (("a form feed", "\x0c"), ("U+2028", "\u2028"), ("a lone CR", "\r"))),
            ("SHA256SUMS with its lines out of order", True, [], self.sums_out_of_order),
            ("100 KB appended to the signature file", True, [], self.signature_with_bytes_appended),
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
        result = subprocess.run(["bash", str(self.checkout / "scripts/release.sh"), "--verify", str(folder)],
                                capture_output=True, text=True, check=False,
                                env={**os.environ, "PATH": f"{fake}:{os.environ['PATH']}"})
        self.assertEqual((result.returncode, result.stdout.splitlines()[-1:]), (0, [self.passed(folder, "verified")]), result.stderr)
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

if __name__ == "__main__":
    unittest.main()
