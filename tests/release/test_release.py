"""The release's refusals and its signing, without building the tool.

    /usr/bin/python3 -m unittest discover -s tests/release -p test_release.py

Every refusal is exactly one line "error: ..." on standard error, exit
status 1, and leaves dist/ as it was. The settings rows run the release
command as a user would (release.sh --check); the signing rows sign a
one-line Windows program, time-stamped by a throwaway authority on loopback.
Runs in well under a minute.
"""

from __future__ import annotations

import fcntl
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path
from unittest import mock

TESTS = Path(__file__).resolve().parent
REPO = TESTS.parents[1]

import checkout
import programs
from fixtures import MAKE_SIGNER, tsa
from test_shipped import LIBRARIES, Fixture

from release import common, compare
from release import command as release
from release.config import SIGN_VARIABLES
from release.errors import Refusal

PIN = "5d3e2bd5b6b7e7d2a3f1c6a0e9b8d7c6f5e4d3c2b1a09f8e7d6c5b4a39281706"
GOOD = {
    "PARDALOX_SERVER_URL": "https://connect.pardalox.example",
    "PARDALOX_SERVER_PIN": PIN,
    "PARDALOX_SUPPORT_EMAIL": "support@pardalox.example",
    "PARDALOX_SUPPORT_HOST": "support.pardalox.example",
}


def text(values: dict[str, str], extra: str = "") -> str:
    return "".join(f"{k}={v}\n" for k, v in values.items()) + extra


def with_value(key: str, value: str) -> str:
    return text({**GOOD, key: value})


def dist_state() -> list[tuple[str, float]]:
    dist = REPO / "dist"
    return sorted((p.name, p.stat().st_mtime) for p in dist.iterdir()) if dist.is_dir() else []


class Case(unittest.TestCase):
    work: Path

    @classmethod
    def setUpClass(cls) -> None:
        cls.work = Path(tempfile.mkdtemp())

    @classmethod
    def tearDownClass(cls) -> None:
        shutil.rmtree(cls.work, ignore_errors=True)

    def release(self, *args: str, env: dict[str, str] | None = None, cwd: Path = REPO):
        base = {k: v for k, v in os.environ.items() if k not in SIGN_VARIABLES}
        return subprocess.run(["bash", str(cwd / "scripts/release.sh"), *args], capture_output=True, text=True,
                              env={**base, **(env or {})}, check=False, cwd=cwd)

    def assert_refused(self, result, want: str, before) -> None:
        lines = result.stderr.splitlines()
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertTrue(lines[0].startswith("error: "), lines[0])
        self.assertIn(want, lines[0])
        self.assertEqual(dist_state(), before, "dist/ changed")

    def settings(self, name: str, content: str | bytes) -> Path:
        path = self.work / name
        path.write_bytes(content if isinstance(content, bytes) else content.encode())
        return path


class SettingsTest(Case):
    def test_well_formed_settings_pass(self) -> None:
        for name, content in [("plain", text(GOOD)), ("comments", "# test server\n\n" + text(GOOD)),
                              ("no final line feed", text(GOOD).rstrip("\n")),
                              ("port 1", with_value("PARDALOX_SERVER_URL", "https://connect.pardalox.example:1")),
                              ("port 65535", with_value("PARDALOX_SERVER_URL", "https://127.0.0.1:65535"))]:
            with self.subTest(name):
                # --replace: a release of this version that dist/ may hold is not what these rows test.
                result = self.release("--check", "--allow-dirty", "--unsigned", "--replace",
                                      str(self.settings("good", content)))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("nothing built (--check)", result.stderr)

    def test_refusals(self) -> None:
        url = "PARDALOX_SERVER_URL"
        rows = [
            ("a line that is not KEY=VALUE", text(GOOD, "just words\n"), "line 5: not KEY=VALUE"),
            ("an unknown key (extra compiler flags)", text(GOOD, "CMAKE_CXX_FLAGS=-O0\n"),
             "unknown key 'CMAKE_CXX_FLAGS'"),
            ("a key set twice", text(GOOD, f"{url}=https://other.example\n"), f"{url} is set a second time"),
            ("a key not set", text({k: v for k, v in GOOD.items() if k != "PARDALOX_SUPPORT_HOST"}),
             "PARDALOX_SUPPORT_HOST not set"),
            ("a carriage return", text(GOOD).replace("\n", "\r\n"), "carriage return"),
            ("a space before the key", " " + text(GOOD), "unknown key ' PARDALOX_SERVER_URL'"),
            ("not UTF-8", text(GOOD).encode() + b"# \xff\n", "not UTF-8"),
            ("quotes are part of the value", with_value("PARDALOX_SUPPORT_HOST", '"support.pardalox.example"'),
             "PARDALOX_SUPPORT_HOST's value starts or ends with a blank or a quote"),
            ("trailing blanks CMake would drop", with_value(url, "https://connect.pardalox.example  "),
             f"{url}'s value starts or ends with a blank or a quote, which CMake would drop"),
            ("a value in single quotes", with_value(url, "'https://connect.pardalox.example'"),
             "which CMake would drop"),
            ("a leading tab", with_value("PARDALOX_SUPPORT_EMAIL", "\tsupport@pardalox.example"),
             "which CMake would drop"),
            ("the old CMake script form", f'set({url} "https://x.example" CACHE STRING "")\n', "not KEY=VALUE"),
            ("port 0", with_value(url, "https://connect.pardalox.example:0"), "port outside 1-65535"),
            ("port 65536", with_value(url, "https://connect.pardalox.example:65536"), "port outside 1-65535"),
            ("a port of six digits", with_value(url, "https://connect.pardalox.example:100000"),
             "port outside 1-65535"),
            ("a port of twenty digits", with_value(url, "https://connect.pardalox.example:99999999999999999999"),
             "port outside 1-65535"),
            ("an http URL", with_value(url, "http://connect.pardalox.example"), f"{url}: Server URL"),
            ("a URL with a path", with_value(url, "https://connect.pardalox.example/x"), f"{url}: Server URL"),
            ("the placeholder pin", with_value("PARDALOX_SERVER_PIN", "0" * 64), "placeholder of zeros"),
            ("a pin of 63 digits", with_value("PARDALOX_SERVER_PIN", PIN[:63]), "PARDALOX_SERVER_PIN: Server pin"),
            ("an e-mail without a domain", with_value("PARDALOX_SUPPORT_EMAIL", "support"),
             "PARDALOX_SUPPORT_EMAIL"),
            ("a support host with a scheme", with_value("PARDALOX_SUPPORT_HOST", "https://support.pardalox.example"),
             "PARDALOX_SUPPORT_HOST"),
        ]
        for name, content, want in rows:
            with self.subTest(name):
                before = dist_state()
                result = self.release("--check", "--allow-dirty", "--unsigned", str(self.settings("bad", content)))
                self.assert_refused(result, want, before)

    def test_nothing_in_the_file_runs(self) -> None:
        marker = self.work / "ran"
        rows = [
            ("$(...) in a value", with_value("PARDALOX_SUPPORT_HOST", f"$(touch {marker})"), "Support host"),
            ("backticks in a value", with_value("PARDALOX_SERVER_URL", f"https://x.example:`touch {marker}`"),
             "Server URL"),
            ("a CMake ${} in a value", with_value("PARDALOX_SUPPORT_HOST", "${CMAKE_COMMAND}"), "Support host"),
            ("execute_process", text(GOOD, f"execute_process(COMMAND touch {marker})\n"), "not KEY=VALUE"),
            ("a redefined check", "function(pardalox_settings_error)\nendfunction()\n" + text(GOOD),
             "not KEY=VALUE"),
        ]
        for name, content, want in rows:
            with self.subTest(name):
                before = dist_state()
                result = self.release("--check", "--allow-dirty", "--unsigned", str(self.settings("run", content)))
                self.assert_refused(result, want, before)
                self.assertFalse(marker.exists(), "a command in the settings file ran")

    def test_files_and_arguments(self) -> None:
        rows = [
            ("no settings argument", [], "usage"),
            ("a missing file", [str(self.work / "none")], "does not exist"),
            ("a folder", [str(self.work)], "not a readable file"),
            ("an unknown option", ["--bogus", str(self.settings("good", text(GOOD)))], "unrecognized arguments"),
        ]
        for name, args, want in rows:
            with self.subTest(name):
                before = dist_state()
                self.assert_refused(self.release("--check", "--allow-dirty", "--unsigned", *args), want, before)

    def test_developer_build_refuses_a_bad_port(self) -> None:
        tree = self.work / "configure"
        result = subprocess.run(["cmake", "-S", str(REPO), "-B", str(tree), "-G", "Ninja",
                                 "-DPARDALOX_BUILD_TESTS=OFF",
                                 "-DPARDALOX_SERVER_URL=https://connect.pardalox.example:65536"],
                                capture_output=True, text=True, check=False)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("has a port outside 1-65535", " ".join(result.stderr.split()))

    def test_trees_pin_the_one_test_anchor_key_in_their_test_server_settings(self) -> None:
        # Two trees configured one after the other: the first makes the key,
        # each computes its pin and writes the settings of its test build.
        programs.require("openssl", "cmake", "ninja")
        key = self.work / "shared/test-anchor-key.pem"
        trees = {port: self.work / f"tree-{port}" for port in ("38461", "38462")}
        for port, tree in trees.items():
            configured = subprocess.run(["cmake", "-S", str(REPO), "-B", str(tree), "-G", "Ninja",
                                         f"-DPARDALOX_TEST_ANCHOR_KEY={key}", f"-DPARDALOX_E2E_PORT={port}"],
                                        capture_output=True, text=True, check=False)
            self.assertEqual(configured.returncode, 0, configured.stderr[-2000:])
        spki = subprocess.run(["openssl", "pkey", "-in", str(key), "-pubout", "-outform", "DER"], check=True,
                              capture_output=True).stdout
        pin = hashlib.sha256(spki).hexdigest()
        for port, tree in trees.items():
            with self.subTest(port):
                self.assertEqual((tree / "test-server.settings").read_text(),
                                 text({"PARDALOX_SERVER_URL": f"https://127.0.0.1:{port}",
                                       "PARDALOX_SERVER_PIN": pin,
                                       "PARDALOX_SUPPORT_EMAIL": "support@pardalox.test",
                                       "PARDALOX_SUPPORT_HOST": "support.pardalox.test"}))
        result = self.release("--check", "--allow-dirty", "--unsigned", "--replace",
                              str(trees["38461"] / "test-server.settings"))
        self.assertEqual(result.returncode, 0, result.stderr)


class SigningTest(Case):
    @classmethod
    def setUpClass(cls) -> None:
        super().setUpClass()
        programs.require("openssl", "osslsigncode", "x86_64-w64-mingw32-gcc-posix")
        make = MAKE_SIGNER
        for name, extra in [("signer", []), ("other", []), ("expired", ["--expired"])]:
            subprocess.run(["bash", str(make), *extra, str(cls.work / name)], check=True, capture_output=True)
        cls.good = cls.work / "good.settings"
        cls.good.write_text(text(GOOD))
        cls.password = (cls.work / "signer/password").read_text().strip()
        (cls.work / "wrong-password").write_text("not the password\n")
        (cls.work / "two-lines").write_text(cls.password + "\nsecond line\n")
        # A certificate that is not for code signing, in a PKCS#12 file of the same password.
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", str(cls.work / "tls.key"), "-out", str(cls.work / "tls.pem"), "-days", "1",
                        "-subj", "/CN=not a code signer", "-addext", "extendedKeyUsage=serverAuth"],
                       check=True, capture_output=True)
        subprocess.run(["openssl", "pkcs12", "-export", "-inkey", str(cls.work / "tls.key"), "-in",
                        str(cls.work / "tls.pem"), "-passout", f"file:{cls.work / 'signer/password'}", "-out",
                        str(cls.work / "tls.p12")], check=True, capture_output=True)
        (cls.work / "tiny.c").write_text("int main(void) { return 0; }\n")
        subprocess.run(["x86_64-w64-mingw32-gcc-posix", "-O2", "-s", str(cls.work / "tiny.c"), "-o",
                        str(cls.work / "tiny.exe")], check=True)
        cls.tsa, cls.tsa_url = tsa.start(cls.work / "tsa")

    @classmethod
    def tearDownClass(cls) -> None:
        cls.tsa.terminate()
        cls.tsa.wait(timeout=10)
        super().tearDownClass()

    def signing_env(self, p12: str = "signer/signer.p12", password: str = "signer/password",
                    ca: str = "signer/ca.pem", tsa_ca: str = "tsa/tsa-ca.pem") -> dict[str, str]:
        w = self.work
        return {"PARDALOX_SIGN_PKCS12": str(w / p12) if p12 else "",
                "PARDALOX_SIGN_PASSWORD_FILE": str(w / password) if password else "",
                "PARDALOX_SIGN_CA_FILE": str(w / ca),
                "PARDALOX_SIGN_TIMESTAMP_URL": self.tsa_url,
                "PARDALOX_SIGN_TSA_CA_FILE": str(w / tsa_ca)}

    def test_good_setup_passes_the_checks(self) -> None:
        result = self.release("--check", "--allow-dirty", "--replace", str(self.good), env=self.signing_env())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("signing as CN=Pardalox throwaway code signer", result.stderr)

    def test_refusals_before_the_build(self) -> None:
        rows = [
            ("certificate file missing", self.signing_env(p12="missing.p12"), "PARDALOX_SIGN_PKCS12"),
            ("password file not given", self.signing_env(password=""), "PARDALOX_SIGN_PASSWORD_FILE is not set"),
            ("password file missing", self.signing_env(password="missing"), "PARDALOX_SIGN_PASSWORD_FILE"),
            ("wrong password", self.signing_env(password="wrong-password"), "wrong password"),
            ("a password file with a second line", self.signing_env(password="two-lines"), "more than one line"),
            ("not a code-signing certificate", self.signing_env(p12="tls.p12"), "not for code signing"),
            ("an expired certificate", self.signing_env(p12="expired/signer.p12", password="expired/password",
                                                         ca="expired/ca.pem"),
             "expired (valid 2020-01-01T00:00:00+00:00 to 2021-01-01T00:00:00+00:00); it would sign now"),
            ("a certificate that does not chain to the CAs", self.signing_env(ca="other/ca.pem"),
             "does not chain to the CAs"),
            ("no certificate and no --unsigned", {}, "PARDALOX_SIGN_PKCS12 is not set: a release is signed (an "
             "unsigned one needs --unsigned)"),
            ("a certificate and --unsigned", dict(self.signing_env(), UNSIGNED="1"),
             "--unsigned, and PARDALOX_SIGN_PKCS12 names a certificate"),
            ("signed without a time-stamp authority", dict(self.signing_env(), PARDALOX_SIGN_TIMESTAMP_URL=""),
             "PARDALOX_SIGN_TIMESTAMP_URL is not set: a signed release is time-stamped"),
        ]
        for name, env, want in rows:
            with self.subTest(name):
                before = dist_state()
                unsigned = ["--unsigned"] if env.pop("UNSIGNED", None) else []
                result = self.release("--check", "--allow-dirty", *unsigned, str(self.good), env=env)
                self.assert_refused(result, want, before)
                self.assertNotIn(self.password, result.stdout + result.stderr)

    def sign(self, out: str, **env: str) -> subprocess.CompletedProcess:
        code = ("import os, sys; from pathlib import Path; from release import config, signing\n"
                "from release.errors import Refusal\n"
                "try: print(signing.sign(signing.check(config.keys_of(os.environ)), Path(sys.argv[1]),\n"
                "                        Path(sys.argv[2])))\n"
                "except Refusal as r: sys.exit(f'error: {r}')\n")
        return subprocess.run([sys.executable, "-c", code, str(self.work / "tiny.exe"), str(self.work / out)],
                              capture_output=True, text=True, env={**os.environ, **self.signing_env(**env)},
                              check=False)

    def verify(self, path: Path, tsa_ca: str = "tsa/tsa-ca.pem") -> tuple[bool, bool]:
        """(signature verified, time stamp verified), as osslsigncode reports them."""
        result = subprocess.run(["osslsigncode", "verify", "-in", str(path), "-CAfile",
                                 str(self.work / "signer/ca.pem"), "-TSA-CAfile", str(self.work / tsa_ca)],
                                capture_output=True, text=True, check=False)
        return (result.returncode == 0 and "\nSignature verification: ok" in result.stdout,
                "Timestamp Server Signature verification: ok" in result.stdout)

    def test_signed_and_time_stamped_then_verified(self) -> None:
        result = self.sign("signed.exe")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("'time_stamped': True", result.stdout)
        self.assertNotIn(self.password, result.stdout + result.stderr)
        signed = self.work / "signed.exe"
        self.assertEqual(self.verify(signed), (True, True))
        # The time stamp does not verify against another CA.
        self.assertEqual(self.verify(signed, tsa_ca="other/ca.pem")[1], False)
        # A changed byte inside the signed image does not verify.
        changed = self.work / "changed.exe"
        data = bytearray(signed.read_bytes())
        data[len(data) // 4] ^= 0x01
        changed.write_bytes(bytes(data))
        self.assertEqual(self.verify(changed)[0], False)
        # The detached signature's SignedData, whichever form osslsigncode writes: the DER alone (2.9) or
        # a WIN_CERTIFICATE (2.5: length, revision 0x0200, type 0x0002, then the DER).
        from release import signing
        signing.extract(signed, self.work / "signed.p7s")
        der = signing.signed_data((self.work / "signed.p7s").read_bytes())
        certs = subprocess.run(["openssl", "pkcs7", "-inform", "DER", "-print_certs"], input=der,
                               capture_output=True, check=False)
        self.assertIn(b"subject=O = Pardalox test, CN = Pardalox throwaway code signer\n", certs.stdout, certs.stderr)
        wrapped = (len(der) + 8).to_bytes(4, "little") + b"\x00\x02\x02\x00" + der
        self.assertEqual(signing.signed_data(wrapped), der)

    def test_a_signature_that_does_not_verify_leaves_no_file(self) -> None:
        # The time stamp is checked against a CA that did not issue the authority's certificate.
        result = self.sign("unverified.exe", tsa_ca="other/ca.pem")
        self.assertEqual(result.returncode, 1)
        self.assertIn("the time stamp of unverified.exe does not verify", result.stderr)
        self.assertFalse((self.work / "unverified.exe").exists())


class CompareAndReplaceTest(Case):
    def test_where_two_executables_differ(self) -> None:
        # A one-byte change in .text of a stripped MinGW program: diffoscope's
        # report, under the sizes line, shows the disassembly around it.
        programs.require("x86_64-w64-mingw32-gcc-posix", "diffoscope")
        import pefile

        (self.work / "tiny.c").write_text("int main(void) { return 0; }\n")
        exe = self.work / "a.exe"
        subprocess.run(["x86_64-w64-mingw32-gcc-posix", "-O2", "-s", str(self.work / "tiny.c"), "-o", str(exe)],
                       check=True)
        with pefile.PE(str(exe)) as pe:
            text = next(s for s in pe.sections if s.Name.rstrip(b"\0") == b".text")
            text_start, text_address = text.PointerToRawData, pe.OPTIONAL_HEADER.ImageBase + text.VirtualAddress
        data = bytearray(exe.read_bytes())
        data[text_start + 3] ^= 0xff
        other = self.work / "b.exe"
        other.write_bytes(bytes(data))
        lines = compare.describe(exe, other, ("shipped", "rebuilt")).splitlines()
        self.assertEqual(lines[:3], [f"sizes: {len(data)} (shipped) and {len(data)} (rebuilt) bytes; 1 bytes differ",
                                     "--- shipped", "+++ rebuilt"])
        self.assertIn("├── objdump", lines)
        self.assertIn("│  Disassembly of section .text:", lines)
        # The instruction that holds the byte is taken out, and others put in, at its address.
        changed = f"{text_address + 1:x}:"
        self.assertTrue(any(line.startswith("│ -") and changed in line for line in lines), lines)
        self.assertTrue(any(line.startswith("│ +") and changed in line for line in lines), lines)

        self.assertEqual(compare.describe(exe, exe), "no bytes differ")
        # Two bytes more: no difference objdump sees, so a hex dump that ends in them.
        other.write_bytes(exe.read_bytes() + b"xy")
        lines = compare.describe(exe, other).splitlines()
        self.assertEqual(lines[0], f"sizes: {len(data)} (expected) and {len(data) + 2} (rebuilt) bytes; 2 bytes differ")
        self.assertIn(f"+{len(data):08x}: 7879                                     xy", lines)

    def test_a_long_or_failed_report(self) -> None:
        # Every byte differs: a hex dump of 16 lines taken out and 16 put in.
        (self.work / "one.bin").write_bytes(bytes(range(256)))
        (self.work / "two.bin").write_bytes(bytes(255 - b for b in range(256)))
        one, two = self.work / "one.bin", self.work / "two.bin"
        sizes = "sizes: 256 (expected) and 256 (rebuilt) bytes; 256 bytes differ"
        whole = compare.describe(one, two).splitlines()
        self.assertEqual(whole[:4], [sizes, "--- expected", "+++ rebuilt", "@@ -1,16 +1,16 @@"])
        self.assertEqual(len(whole), 36, whole)
        with mock.patch.object(compare, "REPORT_LINES", 5):
            cut = compare.describe(one, two).splitlines()
        self.assertEqual(cut, whole[:6] + [f"... {len(whole) - 6} more lines of diffoscope's report left out"])
        # diffoscope that runs too long, or fails: the sizes and one line.
        with mock.patch.object(compare, "TIMEOUT", 0.001):
            self.assertEqual(compare.describe(one, two).splitlines(),
                             [sizes, "diffoscope: no report within 0.001 seconds"])
        program = common.program
        with mock.patch.object(common, "program", lambda name: sys.executable if name == "diffoscope" else
                               program(name)):
            lines = compare.describe(one, two).splitlines()
        self.assertEqual(lines[0], sizes)
        self.assertEqual(len(lines), 2, lines)
        self.assertTrue(lines[1].startswith("diffoscope failed (exit status 2): "), lines)
        # A diffoscope in none of the system folders does not run.
        with mock.patch.object(common.environment, "SYSTEM_PATH", "/nonexistent"):
            self.assertEqual(compare.describe(one, two).splitlines(),
                             [sizes, "diffoscope: missing program diffoscope: it is in none of /nonexistent "
                                     "(bash scripts/setup.sh)"])

    def test_replacing_a_release_in_one_exchange(self) -> None:
        final, new = self.work / "dist-final", self.work / "dist-new"
        for folder, content in [(final, "old"), (new, "new")]:
            folder.mkdir()
            (folder / "file").write_text(content)
        release.exchange(new, final)
        self.assertEqual((final / "file").read_text(), "new")
        self.assertFalse(new.exists())
        newer = self.work / "dist-newer"
        newer.mkdir()
        release.exchange(newer, self.work / "dist-first")
        self.assertTrue((self.work / "dist-first").is_dir())


class NoSilentDowngradeTest(Case):
    """Replacing a release and running twice at once, in a copy of the
    checkout (with its uncommitted changes, committed there) whose dist/ the
    rows may fill."""

    def test_replacing_another_release_and_a_second_run(self) -> None:
        programs.require("openssl")
        copy, commit = checkout.copy_of_checkout(self.work / "checkout")
        good = self.settings("good", text(GOOD))
        version = release.source.version_at(copy, commit)
        final = copy / "dist" / f"{release.NAME}-{version}"
        final.mkdir(parents=True)
        settings_sha = hashlib.sha256(good.read_bytes()).hexdigest()
        subprocess.run(["bash", str(MAKE_SIGNER), str(self.work / "signer")], check=True,
                       capture_output=True)
        leaf = (self.work / "signer/signer.sha256").read_text().strip()
        # --check contacts no time-stamp authority: the URL is only compared.
        tsa_url, other_tsa = "http://127.0.0.1:9/tsa", "http://127.0.0.1:9/other-tsa"
        signed_env = {"PARDALOX_SIGN_PKCS12": str(self.work / "signer/signer.p12"),
                      "PARDALOX_SIGN_PASSWORD_FILE": str(self.work / "signer/password"),
                      "PARDALOX_SIGN_CA_FILE": str(self.work / "signer/ca.pem"),
                      # Not the system's CAs: a fresh machine may have none.
                      "PARDALOX_SIGN_TSA_CA_FILE": str(self.work / "signer/ca.pem"),
                      "PARDALOX_SIGN_TIMESTAMP_URL": tsa_url}

        def earlier(commit: str, settings_sha: str, certificate: str | None, url: str | None = tsa_url) -> None:
            (final / "manifest.json").write_text(json.dumps(
                {"source": {"commit": commit}, "settings": {"sha256": settings_sha},
                 "executable": {"signed": {"sha256": "x"} if certificate else None},
                 "signature": {"certificate_sha256": certificate, "timestamp_url": url} if certificate else None}))

        unsigned: tuple[list[str], dict[str, str]] = (["--unsigned"], {})
        signed: tuple[list[str], dict[str, str]] = ([], signed_env)
        rows = [
            ("another commit", ("0" * 40, settings_sha, None), unsigned,
             f"commit {'0' * 40}, settings SHA-256 {settings_sha}, unsigned); --replace replaces it"),
            ("other settings", (commit, "1" * 64, None), unsigned, f"settings SHA-256 {'1' * 64}"),
            ("signed, now unsigned", (commit, settings_sha, leaf), unsigned,
             f"settings SHA-256 {settings_sha}, signed by the certificate {leaf}, time stamps {tsa_url})"),
            ("unsigned, now signed", (commit, settings_sha, None), signed, f"settings SHA-256 {settings_sha}, unsigned)"),
            ("signed by another certificate", (commit, settings_sha, "2" * 64), signed,
             f"signed by the certificate {'2' * 64}, time stamps {tsa_url})"),
            ("time-stamped by another authority", (commit, settings_sha, leaf, other_tsa), signed,
             f"signed by the certificate {leaf}, time stamps {other_tsa})"),
        ]
        for name, old, (flags, env), want in rows:
            with self.subTest(name):
                earlier(*old)
                before = [(p.name, p.stat().st_mtime) for p in final.parent.iterdir()]
                result = self.release("--check", *flags, str(good), cwd=copy, env=env)
                self.assertEqual(result.returncode, 1, result.stderr)
                last = result.stderr.splitlines()[-1]
                self.assertTrue(last.startswith(f"error: {final} holds another release of this version ("), last)
                self.assertIn(want, last)
                self.assertTrue(last.endswith("); --replace replaces it"), last)
                self.assertEqual([(p.name, p.stat().st_mtime) for p in final.parent.iterdir()], before)
                result = self.release("--check", *flags, "--replace", str(good), cwd=copy, env=env)
                self.assertEqual(result.returncode, 0, result.stderr)
        for name, old, (flags, env) in [("unsigned", (commit, settings_sha, None), unsigned),
                                        ("signed", (commit, settings_sha, leaf), signed)]:
            with self.subTest(f"the same commit, settings and signing: a rerun, {name}"):
                earlier(*old)
                result = self.release("--check", *flags, str(good), cwd=copy, env=env)
                self.assertEqual(result.returncode, 0, result.stderr)
        with self.subTest("the version is the commit's, whatever the working tree says"):
            cmakelists = copy / "CMakeLists.txt"
            committed = cmakelists.read_text()
            cmakelists.write_text(committed.replace(f"VERSION {version}", "VERSION 9.9.9", 1))
            self.assertNotEqual(cmakelists.read_text(), committed)
            result = self.release("--check", "--allow-dirty", "--unsigned", "--replace", str(good), cwd=copy)
            cmakelists.write_text(committed)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn(f"==> release {release.NAME} {version} of commit {commit} (uncommitted changes are not in "
                          "it)", result.stderr.splitlines())
        with self.subTest("a second run at once"):
            with (copy / "dist" / ".release.lock").open("a") as held:
                fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
                result = self.release("--unsigned", "--replace", str(good), cwd=copy)
            self.assertEqual((result.returncode, result.stderr.splitlines()[-1:]),
                             (1, [f"error: another release is running ({copy / 'dist' / '.release.lock'} is locked)"]))
            self.assertEqual(sorted(p.name for p in (copy / "dist").iterdir()), [".release.lock", final.name])


class CacheAndEnvironmentTest(Case):
    def test_the_cache_folder_needs_its_marker(self) -> None:
        from release import deps
        home = self.work / "home"
        (home / "src").mkdir(parents=True)
        (home / "notes.txt").write_text("mine\n")
        with self.assertRaises(Refusal) as caught:
            deps.claim(home)
        self.assertIn(f"{home} holds files and no {deps.MARKER}", str(caught.exception))
        with self.assertRaises(Refusal):
            deps.fresh(home / "src")
        self.assertEqual(sorted(p.name for p in home.iterdir()), ["notes.txt", "src"])
        # A cache from before the marker is used as it is and not deleted in.
        old = self.work / "old-cache"
        (old / "prefix" / "lib").mkdir(parents=True)
        (old / "stamps").mkdir()
        deps.claim(old)
        self.assertFalse((old / deps.MARKER).exists())
        with self.assertRaises(Refusal):
            deps.fresh(old / "prefix")
        self.assertTrue((old / "prefix" / "lib").is_dir())
        new = self.work / "new-cache"
        deps.claim(new)
        self.assertTrue((new / deps.MARKER).is_file())
        self.assertEqual((new / ".gitignore").read_text(), "*\n")
        (new / "src" / "openssl").mkdir(parents=True)
        (new / "src" / "openssl" / "old").write_text("x")
        self.assertEqual(list(deps.fresh(new / "src" / "openssl").iterdir()), [])

    def test_a_build_sees_only_the_allow_listed_environment(self) -> None:
        from release import environment
        shell = {"CXXFLAGS": "-fno-inline", "CFLAGS": "-O0", "LDFLAGS": "-s", "CC": "clang", "CPATH": "/tmp",
                 "PERL5OPT": "-d", "PKG_CONFIG_PATH": "/tmp", "PATH": "/root/.pyenv/shims:/usr/bin",
                 "LC_ALL": "C", "TZ": "Pacific/Chatham", "SOURCE_DATE_EPOCH": "1"}
        code = ("import json; from pathlib import Path; from release import config, environment\n"
                "print(json.dumps(environment.build(Path('/w/bin'), 1234, passed=config.of_process().passed)))")
        result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                                env={**os.environ, **shell})
        self.assertEqual(json.loads(result.stdout), {
            "PATH": f"/w/bin:{environment.SYSTEM_PATH}", "LC_ALL": "C", "TZ": "Pacific/Chatham",
            "SOURCE_DATE_EPOCH": "1234", **environment.FIXED})
        self.assertEqual(environment.SYSTEM_PATH, "/usr/bin:/bin")


class RebuildRefusalTest(Case):
    def test_refusals_before_anything_is_built(self) -> None:
        folder = self.work / "rel"
        folder.mkdir()
        other = "0" * 40

        def manifest(clean: bool) -> None:
            (folder / "manifest.json").write_text(json.dumps(
                {"source": {"commit": other, "tree_clean": clean, "source_date_epoch": 1}, "settings": {"sha256": "x"},
                 "executable": {"name": "TestPardaloxConnection.exe", "unsigned": {"sha256": "y"}, "signed": None}}))

        rows = [
            (None, ["--rebuild", str(folder), "--unsigned"], "no readable release manifest"),
            (True, ["--rebuild", str(folder), "--unsigned"], f"the release was built from {other}"),
            (False, ["--rebuild", str(folder), "--unsigned"], "uncommitted changes"),
            (True, ["--verify", str(folder), "--unsigned"],
             f"the release names the commit {other}, which the checkout {REPO} does not hold (fetch it)"),
            (True, ["--verify", str(folder), "--signer", "ab" * 31],
             f"--signer takes the certificate's SHA-256, 64 hex digits, not '{'ab' * 31}'"),
            (True, ["--rebuild", str(folder), "--unsigned", "--signer", "ab" * 32],
             "--unsigned and --signer: say one or the other"),
            (True, ["--check", "--unsigned", "--signer", "ab" * 32, str(self.settings("good", text(GOOD)))],
             "--signer goes with --verify or --rebuild"),
        ]
        for clean, args, want in rows:
            with self.subTest(" ".join(args[:1] + args[2:])):
                if clean is not None:
                    manifest(clean)
                before = dist_state()
                self.assert_refused(self.release(*args), want, before)

    def test_a_signed_release_needs_an_expected_certificate(self) -> None:
        # Before release/signer.sha256 names the release certificate, a signed
        # release is checked only against the certificate that --signer names.
        copy, _ = checkout.copy_of_checkout(self.work / "unpinned", {"release/signer.sha256": b"# none yet\n"})
        folder = self.work / "any-release"
        folder.mkdir(exist_ok=True)
        for mode in ("--verify", "--rebuild"):
            with self.subTest(mode):
                result = self.release(mode, str(folder), cwd=copy)
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (1, "", "error: release/signer.sha256 names no release certificate yet: give its "
                                  "SHA-256 with --signer SHA256 (or check an unsigned release with --unsigned)\n"))
        (copy / "release/signer.sha256").write_text("# two lines\n" + "ab" * 32 + "\n" + "cd" * 32 + "\n")
        result = self.release("--verify", str(folder), cwd=copy)
        self.assertEqual(result.stderr, "error: release/signer.sha256: the certificate's SHA-256 is one line of 64 "
                         "lower-case hex digits\n")


class ReleaseRunTest(Fixture):
    """release.sh SETTINGS run past the build, with the builds stubbed as
    for the rebuild (stubbed_rebuild.py) and the locked files in a cache of
    the test's own."""

    def make_release(self, exe: Path, *flags: str) -> subprocess.CompletedProcess:
        cache = self.work / "release-cache"
        (cache / "downloads").mkdir(parents=True, exist_ok=True)
        for name, data in self.inputs.items():
            (cache / "downloads" / name).write_bytes(data)
        return subprocess.run(["/usr/bin/python3", str(TESTS / "stubbed_rebuild.py"), str(exe), json.dumps(LIBRARIES),
                               *flags, str(self.work / "good.settings")], capture_output=True, text=True, check=False,
                              env={**{k: v for k, v in self.environment().items()
                                      if "--unsigned" not in flags or k not in SIGN_VARIABLES},
                                   "PYTHONPATH": str(self.checkout / "scripts"), "PARDALOX_WIN_DEPS_CACHE": str(cache)})

    def test_a_release_verifies_and_rebuilds_identical_and_an_oversized_one_leaves_it_as_it_was(self) -> None:
        final = self.checkout / "dist" / f"{release.NAME}-{self.version}"
        made = self.make_release(self.rebuilt)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertEqual(made.stdout.splitlines()[0], f"{final}:")
        verified, rebuilt = self.verify(final), self.rebuild(final)
        self.assertEqual((verified.returncode, verified.stdout.splitlines()),
                         (0, [*self.taken("--verify"), self.passed(final, "verified")]), verified.stderr)
        self.assertEqual((rebuilt.returncode, rebuilt.stdout.splitlines()),
                         (0, self.built(final, [*self.taken("--rebuild"), self.passed(final, "identical")])),
                         rebuilt.stderr)

        def state() -> list[tuple[str, bytes]]:
            return sorted((str(p.relative_to(final.parent)), p.read_bytes() if p.is_file() else b"")
                          for p in final.parent.rglob("*"))

        before = state()
        big = self.work / "big.exe"
        big.write_bytes(self.rebuilt.read_bytes() + bytes(release.MAX_SIZE))
        refused = self.make_release(big, "--unsigned", "--replace")
        self.assertEqual(refused.returncode, 1, refused.stderr)
        self.assertEqual(refused.stderr.splitlines()[-1],
                         f"error: {release.shipped.EXE} is {big.stat().st_size} bytes, above the limit of 5 MiB "
                         f"({release.MAX_SIZE})")
        self.assertEqual(state(), before)


class LauncherTest(unittest.TestCase):
    def test_the_callers_python_settings_do_not_reach_the_program(self) -> None:
        # run.sh isolates as python3 -I does: a module in the working
        # directory, one on the caller's PYTHONPATH and a stdlib under the
        # caller's PYTHONHOME would each run code in the release program.
        with tempfile.TemporaryDirectory() as tmp:
            tmp = Path(tmp)
            ran = tmp / "ran"
            code = f"open({str(ran)!r}, 'a').write(__file__ + '\\n')\n"
            home = tmp / "home/lib/python3.11/encodings"
            for folder in (tmp / "cwd", tmp / "path", home):
                folder.mkdir(parents=True)
            for planted in (tmp / "cwd/logging.py", tmp / "path/logging.py", home / "__init__.py"):
                planted.write_text(code)
            done = subprocess.run(["bash", str(REPO / "scripts/release.sh"), "--verify", str(tmp / "missing")],
                                  cwd=tmp / "cwd", capture_output=True, text=True, check=False,
                                  env={**os.environ, "PYTHONPATH": str(tmp / "path"), "PYTHONHOME": str(tmp / "home")})
            self.assertFalse(ran.exists(), ran.read_text() if ran.exists() else "")
            self.assertEqual(done.returncode, 1, done.stderr)
            self.assertRegex(done.stderr, r"^error: ")


if __name__ == "__main__":
    unittest.main()
