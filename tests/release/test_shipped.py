"""What a release folder claims, checked against a rebuild: a table of
tampered folders, each with the lines that say what differs.

    /usr/bin/python3 -m unittest discover -s tests/release -p test_shipped.py

The "rebuild" is a one-line Windows program, built once: the checks of
scripts/release/shipped.py take the rebuilt bytes as a file, so the table
needs no build of the tool. Signing uses a throwaway code-signing CA and a
throwaway time-stamp authority on loopback (a free port).
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
HERE = REPO / "scripts" / "release"
sys.path.insert(0, str(HERE))

import shipped  # noqa: E402
import signing  # noqa: E402
import tsa  # noqa: E402
from common import sha256_file  # noqa: E402
from errors import Refusal  # noqa: E402

EXE, SIG = shipped.EXE, shipped.SIGNATURE
SETTINGS = b"PARDALOX_SERVER_URL=https://connect.pardalox.example\n"


def compile_exe(work: Path, name: str, status: int) -> Path:
    (work / f"{name}.c").write_text(f"int main(void) {{ return {status}; }}\n")
    subprocess.run(["x86_64-w64-mingw32-gcc-posix", "-O2", "-s", str(work / f"{name}.c"), "-o",
                    str(work / f"{name}.exe")], check=True)
    return work / f"{name}.exe"


class ShippedTest(unittest.TestCase):
    work: Path

    @classmethod
    def setUpClass(cls) -> None:
        cls.work = w = Path(tempfile.mkdtemp())
        for name in ("signer", "other"):
            subprocess.run(["bash", str(HERE / "make-test-signer.sh"), str(w / name)], check=True,
                           capture_output=True)
        cls.tsa, tsa_url = tsa.start(w / "tsa")
        cls.saved = dict(os.environ)
        cls.use_signer("signer", tsa_url)
        cls.rebuilt = compile_exe(w, "rebuilt", 0)
        cls.another = compile_exe(w, "another", 1)

    @classmethod
    def tearDownClass(cls) -> None:
        cls.tsa.terminate()
        cls.tsa.wait(timeout=10)
        os.environ.clear()
        os.environ.update(cls.saved)
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def use_signer(cls, name: str, tsa_url: str | None = None) -> None:
        w = cls.work
        os.environ.update({"PARDALOX_SIGN_PKCS12": str(w / name / "signer.p12"),
                           "PARDALOX_SIGN_PASSWORD_FILE": str(w / name / "password"),
                           "PARDALOX_SIGN_CA_FILE": str(w / name / "ca.pem"),
                           "PARDALOX_SIGN_TSA_CA_FILE": str(w / "tsa" / "tsa-ca.pem")})
        if tsa_url:
            os.environ["PARDALOX_SIGN_TIMESTAMP_URL"] = tsa_url

    def setUp(self) -> None:
        self.use_signer("signer")

    def release_folder(self, name: str, signed: bool = True) -> Path:
        """A release folder of the rebuilt program, made as release.py makes one."""
        folder = self.work / name
        folder.mkdir()
        exe = folder / EXE
        signature = None
        if signed:
            signer = signing.check()
            signature = signing.sign(signer, self.rebuilt, exe)
            signing.extract(exe, folder / SIG)
        else:
            shutil.copyfile(self.rebuilt, exe)
        (folder / shipped.SETTINGS).write_bytes(SETTINGS)
        for document in shipped.DOCUMENTS:
            (folder / document).write_text(f"{document} of this release\n")
        (folder / shipped.INPUTS).mkdir()
        (folder / shipped.INPUTS / "libpsl_0.21.2-1.dsc").write_text("a locked input\n")
        manifest = {"name": shipped.NAME, "version": "1.0.0",
                    "settings": {"file": shipped.SETTINGS, "sha256": "not checked here"},
                    "source": {"commit": "c" * 40, "tree_clean": True, "source_date_epoch": 1},
                    "executable": {"name": EXE, "signature": SIG if signed else None,
                                   "unsigned": {"sha256": sha256_file(self.rebuilt)},
                                   "signed": {"sha256": sha256_file(exe)} if signed else None},
                    "signature": signature}
        self.write_manifest(folder, manifest)
        shipped.write_sums(folder)
        return folder

    @staticmethod
    def write_manifest(folder: Path, manifest: dict) -> None:
        (folder / shipped.MANIFEST).write_text(json.dumps(manifest, indent=2) + "\n")

    @staticmethod
    def manifest(folder: Path) -> dict:
        return json.loads((folder / shipped.MANIFEST).read_text())

    def verdict(self, folder: Path) -> list[str]:
        """What --rebuild reports of FOLDER, given the rebuilt bytes."""
        manifest = shipped.read_manifest(folder)
        return (shipped.rebuild_problems(folder, manifest, self.rebuilt) + shipped.sums_problems(folder, manifest)
                + shipped.signature_problems(folder, manifest))

    def cli_verify(self, folder: Path) -> subprocess.CompletedProcess:
        # In a zone far east of UTC: a time stamp's time must not move with it.
        return subprocess.run(["bash", str(REPO / "scripts/release.sh"), "--verify", str(folder)],
                              capture_output=True, text=True, check=False, env={**os.environ, "TZ": "Pacific/Chatham"})

    # The tampering of each row; each returns the lines the checks must print.

    def swap_exe(self, folder: Path) -> list[str]:
        signing.sign(signing.check(), self.another, self.work / "another-signed.exe")
        shutil.copyfile(self.work / "another-signed.exe", folder / EXE)
        now = sha256_file(folder / EXE)
        m = self.manifest(folder)
        return [f"{EXE}: not the rebuild with {SIG} attached; without its signature it differs from the rebuild",
                "  sizes: *",
                f"{EXE}: SHA-256 {now}; SHA256SUMS says {m['executable']['signed']['sha256']}",
                f"{EXE}: SHA-256 {now}; the manifest's signed SHA-256 is {m['executable']['signed']['sha256']}"]

    def swap_exe_and_every_claim(self, folder: Path) -> list[str]:
        # A consistent forgery: the signature file, the manifest and
        # SHA256SUMS all belong to the swapped file; only a rebuild tells.
        lines = self.swap_exe(folder)
        signing.extract(folder / EXE, folder / SIG)
        m = self.manifest(folder)
        m["executable"]["signed"]["sha256"] = sha256_file(folder / EXE)
        m["executable"]["unsigned"]["sha256"] = sha256_file(self.another)
        self.write_manifest(folder, m)
        shipped.write_sums(folder)
        return [f"the rebuild: SHA-256 {sha256_file(self.rebuilt)}; the manifest's unsigned SHA-256 is "
                f"{sha256_file(self.another)}"] + lines[:2]

    def swap_signature(self, folder: Path) -> list[str]:
        # The same bytes signed again: another signature, another time stamp.
        signing.sign(signing.check(), self.rebuilt, self.work / "signed-again.exe")
        signing.extract(self.work / "signed-again.exe", folder / SIG)
        listed = dict(line.split("  ")[::-1] for line in (folder / shipped.SUMS).read_text().splitlines())
        return [f"{EXE}: its signature is not {SIG} (without it, it is the rebuild)",
                f"{SIG}: SHA-256 {sha256_file(folder / SIG)}; SHA256SUMS says {listed[SIG]}"]

    def edit_manifest(self, folder: Path) -> list[str]:
        listed = dict(line.split("  ")[::-1] for line in (folder / shipped.SUMS).read_text().splitlines())
        m = self.manifest(folder)
        m["version"] = "1.0.1"
        self.write_manifest(folder, m)
        return [f"{shipped.MANIFEST}: SHA-256 {sha256_file(folder / shipped.MANIFEST)}; SHA256SUMS says "
                f"{listed[shipped.MANIFEST]}"]

    def resign_with_another_certificate(self, folder: Path) -> list[str]:
        # Every claim rewritten around a signature by another signer: the
        # bytes match, the signature does not verify against the release's CA.
        self.use_signer("other")
        signing.sign(signing.check(), self.rebuilt, folder / EXE)
        signing.extract(folder / EXE, folder / SIG)
        m = self.manifest(folder)
        m["executable"]["signed"]["sha256"] = sha256_file(folder / EXE)
        self.write_manifest(folder, m)
        shipped.write_sums(folder)
        self.use_signer("signer")
        return [f"{EXE}: the signature of {EXE} does not verify: *"]

    def add_a_file(self, folder: Path) -> list[str]:
        (folder / shipped.INPUTS / "extra.deb").write_text("not locked\n")
        return [f"{shipped.INPUTS}/extra.deb: not in SHA256SUMS"]

    def sums_name_outside(self, folder: Path) -> list[str]:
        with (folder / shipped.SUMS).open("a") as sums:
            sums.write(f"{'0' * 64}  ../{shipped.MANIFEST}\n{'0' * 64}  /etc/passwd\n")
        lines = (folder / shipped.SUMS).read_text().splitlines()
        return [f"SHA256SUMS, line {len(lines) - 1}: '../manifest.json' is not a file a release holds",
                f"SHA256SUMS, line {len(lines)}: '/etc/passwd' is not a file a release holds"]

    def swap_unsigned_exe(self, folder: Path) -> list[str]:
        shutil.copyfile(self.another, folder / EXE)
        m = self.manifest(folder)
        return [f"{EXE}: not the rebuild", "  sizes: *",
                f"{EXE}: SHA-256 {sha256_file(folder / EXE)}; SHA256SUMS says {m['executable']['unsigned']['sha256']}"]

    def assert_lines(self, got: list[str], want: list[str]) -> None:
        self.assertEqual(len(got) >= len(want), True, got)
        index = 0
        for pattern in want:
            if pattern.endswith("*"):
                self.assertTrue(got[index].startswith(pattern[:-1]), (got[index], pattern))
                if pattern.startswith("  "):
                    while index + 1 < len(got) and got[index + 1].startswith("  "):
                        index += 1
            else:
                self.assertEqual(got[index], pattern)
            index += 1
        self.assertEqual(index, len(got), got)

    def test_tampered_folders(self) -> None:
        rows = [
            ("honest, signed", True, lambda folder: [], 0),
            ("honest, unsigned", False, lambda folder: [], 0),
            ("swapped executable", True, self.swap_exe, 1),
            ("swapped executable, manifest and SHA256SUMS rewritten to match", True, self.swap_exe_and_every_claim, 0),
            ("swapped signature", True, self.swap_signature, 1),
            ("edited manifest", True, self.edit_manifest, 1),
            ("re-signed by another certificate, every claim rewritten", True, self.resign_with_another_certificate, 1),
            ("a file SHA256SUMS does not list", True, self.add_a_file, 1),
            ("SHA256SUMS names files outside the release", True, self.sums_name_outside, 1),
            ("swapped unsigned executable", False, self.swap_unsigned_exe, 1),
        ]
        for number, (name, signed, tamper, verify_status) in enumerate(rows):
            with self.subTest(name):
                folder = self.release_folder(f"row-{number}", signed)
                want = tamper(folder)
                self.assert_lines(self.verdict(folder), want)
                # --verify, which does not build, says the same of SHA256SUMS
                # and the signature; only the rebuild sees a consistent swap.
                result = self.cli_verify(folder)
                self.assertEqual(result.returncode, verify_status, result.stdout + result.stderr)
                self.assertEqual(result.stdout.splitlines()[-1], "different" if verify_status else "verified")

    def test_the_manifest_names_only_the_executable(self) -> None:
        for name in ("../TestPardaloxConnection.exe", "/tmp/TestPardaloxConnection.exe", "Other.exe",
                     "inputs/TestPardaloxConnection.exe"):
            with self.subTest(name):
                folder = self.work / f"named-{len(name)}-{name.count('/')}"
                shutil.rmtree(folder, ignore_errors=True)
                folder.mkdir()
                self.write_manifest(folder, {"source": {"commit": "c" * 40, "source_date_epoch": 1},
                                             "settings": {"sha256": "x"},
                                             "executable": {"name": name, "unsigned": {"sha256": "y"},
                                                            "signed": None}})
                with self.assertRaises(Refusal) as caught:
                    shipped.read_manifest(folder)
                self.assertEqual(str(caught.exception), f"{folder / 'manifest.json'} names the executable {name!r}; "
                                 "a release holds TestPardaloxConnection.exe and no other")
                result = subprocess.run(["bash", str(REPO / "scripts/release.sh"), "--rebuild", str(folder)],
                                        capture_output=True, text=True, check=False)
                self.assertEqual((result.returncode, result.stdout), (1, ""))
                self.assertEqual(result.stderr, f"error: {caught.exception}\n")


if __name__ == "__main__":
    unittest.main()
