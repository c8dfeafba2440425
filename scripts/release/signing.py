"""Authenticode signing of the release executable with osslsigncode (SHA-256).

What the operator gives (Keys, made by keys_of() from the caller's
environment, read once at the start of a run):
  PARDALOX_SIGN_PKCS12          the PKCS#12 file with the code-signing
                                certificate, its key and its chain
  PARDALOX_SIGN_PASSWORD_FILE   a file of one line, the password; it is given
                                to openssl and osslsigncode as a file, never
                                on a command line or in any output
  PARDALOX_SIGN_CA_FILE         the CAs the signature must chain to (default:
                                the system's trusted CAs)
  PARDALOX_SIGN_TIMESTAMP_URL   an RFC 3161 time-stamp authority; a release
                                for users sets it, or its signature dies with
                                the certificate
  PARDALOX_SIGN_TSA_CA_FILE     the CAs the time stamp must chain to (default:
                                the system's trusted CAs)

check() reads all of it before anything is built: the password file must be
one line, the certificate must be for code signing, valid now (the time it
will sign at) and chain to the CAs. sign() signs, then verifies the signature
and the time stamp, and that the certificate was valid at the signing time:
the time stamp's time when there is one, else the time of signing.

The certificate a release must be signed by is not the folder's to say:
release/signer.sha256 names it (pinned()), or the operator does (--signer),
and signature_facts() reads what a signature says of its certificate and
time from the signature itself.
"""

from __future__ import annotations

import datetime
import hashlib
import os
import re
import subprocess
import tempfile
from dataclasses import dataclass
from pathlib import Path
from typing import Mapping

from . import environment
from .common import execute
from .errors import Refusal

SYSTEM_CAS = "/etc/ssl/certs/ca-certificates.crt"
# The SHA-256 of the release certificate (its DER bytes), beside the lock.
PIN_FILE = "release/signer.sha256"
_HEX64 = re.compile(r"[0-9a-f]{64}")
NAME = "TestPardaloxConnection"
# The time of a signature's time stamp, as osslsigncode prints it: 2.5
# (Debian 12) writes "The signature is timestamped: TIME", 2.8 and later an
# indented "Timestamp time: TIME".
STAMP_TIME = re.compile(r"^(?:The signature is timestamped:|\s*Timestamp time:)[ \t]*(.+?)[ \t]*$", re.MULTILINE)
# The time at which osslsigncode checked the signer's chain: the time stamp's
# time when the time stamp verified, in every version.
VERIFICATION_TIME = re.compile(r"^Signature verification time:[ \t]*(.+?)[ \t]*$", re.MULTILINE)


@dataclass(frozen=True)
class Signer:
    pkcs12: Path
    password_file: Path
    ca_file: Path
    tsa_url: str | None
    tsa_ca_file: Path
    leaf_pem: str
    leaf_sha256: str
    not_before: datetime.datetime
    not_after: datetime.datetime
    subject: str
    issuer: str
    serial: str

    def facts(self) -> dict:
        return {
            "subject": self.subject, "issuer": self.issuer, "serial": self.serial,
            "not_before": self.not_before.isoformat(), "not_after": self.not_after.isoformat(),
            "certificate_sha256": self.leaf_sha256, "digest": "SHA-256",
            "verified_against": str(self.ca_file),
            "timestamp_url": self.tsa_url,
            "timestamp_verified_against": str(self.tsa_ca_file) if self.tsa_url else None,
        }


@dataclass(frozen=True)
class Keys:
    """The PARDALOX_SIGN_* variables as the caller gave them (None: unset)."""
    pkcs12: str | None
    password_file: str | None
    ca_file: str | None
    tsa_url: str | None
    tsa_ca_file: str | None

    @property
    def requested(self) -> bool:
        """Whether the caller asked for a signed release."""
        return bool(self.pkcs12 or self.password_file)

    def trust(self) -> tuple[Path, Path]:
        """The CAs a signature and its time stamp are checked against:
        PARDALOX_SIGN_CA_FILE and PARDALOX_SIGN_TSA_CA_FILE, or the system's."""
        return (_readable("PARDALOX_SIGN_CA_FILE", self.ca_file or SYSTEM_CAS),
                _readable("PARDALOX_SIGN_TSA_CA_FILE", self.tsa_ca_file or SYSTEM_CAS))


def keys_of(environ: Mapping[str, str]) -> Keys:
    """The Keys that ENVIRON (the caller's environment) gives."""
    return Keys(*(environ.get(f"PARDALOX_SIGN_{name}") or None
                  for name in ("PKCS12", "PASSWORD_FILE", "CA_FILE", "TIMESTAMP_URL", "TSA_CA_FILE")))


def _run(args: list, text: bool = True, **kwargs) -> subprocess.CompletedProcess:
    # osslsigncode 2.5 reads a time stamp's time as local time: in a zone
    # east of UTC it checks the chain hours before the stamp ("certificate
    # is not yet valid") and prints a shifted time. Every call runs in UTC.
    return execute(args, env=environment.build(None, None, {"TZ": "UTC"}), text=text, **kwargs)


def _first_line(text: str, pattern: str = r"fail|error|mismatch|invalid") -> str:
    for line in text.splitlines():
        if re.search(pattern, line, re.IGNORECASE):
            return line.strip()
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    return lines[-1] if lines else "no output"


def _readable(variable: str, value: str) -> Path:
    path = Path(value)
    if not path.is_file() or not os.access(path, os.R_OK):
        raise Refusal(f"{variable}: {value} is not a readable file")
    return path


def _check_password_file(path: Path) -> None:
    # osslsigncode reads the first line only; a file of more lines would pass
    # here and fail at signing, after the whole build.
    data = path.read_bytes()
    body = data[:-1] if data.endswith(b"\n") else data
    if b"\n" in body or b"\r" in body:
        raise Refusal(f"PARDALOX_SIGN_PASSWORD_FILE: {path} has more than one line; it holds the password alone")
    if not body:
        raise Refusal(f"PARDALOX_SIGN_PASSWORD_FILE: {path} is empty")


def parse_openssl_time(text: str) -> datetime.datetime:
    # openssl x509 -dateopt iso_8601 is not in OpenSSL 3.0; its default form
    # is "Jan  2 03:04:05 2030 GMT".
    return datetime.datetime.strptime(" ".join(text.split()), "%b %d %H:%M:%S %Y GMT").replace(
        tzinfo=datetime.timezone.utc)


def valid_at(not_before: datetime.datetime, not_after: datetime.datetime, when: datetime.datetime) -> bool:
    return not_before <= when <= not_after


def _x509_field(pem: str, option: str) -> str:
    result = _run(["openssl", "x509", "-noout", "-nameopt", "RFC2253", option], input=pem)
    if result.returncode != 0:
        raise Refusal(f"PARDALOX_SIGN_PKCS12: the certificate cannot be read: {_first_line(result.stderr)}")
    return result.stdout.strip().split("=", 1)[1].strip()


def check(keys: Keys) -> Signer:
    if not keys.pkcs12:
        raise Refusal("PARDALOX_SIGN_PKCS12 is not set")
    pkcs12 = _readable("PARDALOX_SIGN_PKCS12", keys.pkcs12)
    if not keys.password_file:
        raise Refusal(f"PARDALOX_SIGN_PASSWORD_FILE is not set; it names the file with the password of {pkcs12}")
    password_file = _readable("PARDALOX_SIGN_PASSWORD_FILE", keys.password_file)
    _check_password_file(password_file)
    ca_file, tsa_ca_file = keys.trust()
    tsa_url = keys.tsa_url
    if tsa_url is not None and not re.fullmatch(r"https?://[^\s]+", tsa_url):
        raise Refusal(f"PARDALOX_SIGN_TIMESTAMP_URL: '{tsa_url}' is not an http or https URL")

    with tempfile.TemporaryDirectory() as work:
        leaf = Path(work, "leaf.pem")
        chain = Path(work, "chain.pem")
        for legacy in ([], ["-legacy"]):
            read = _run(["openssl", "pkcs12", *legacy, "-in", str(pkcs12), "-passin", f"file:{password_file}",
                         "-clcerts", "-nokeys", "-out", str(leaf)])
            if read.returncode == 0:
                break
            if re.search(r"invalid password|mac verify (error|failure)", read.stderr, re.IGNORECASE):
                raise Refusal(f"PARDALOX_SIGN_PASSWORD_FILE: wrong password for {pkcs12}")
            if legacy or "unsupported" not in read.stderr.lower():
                raise Refusal(f"PARDALOX_SIGN_PKCS12: {pkcs12} cannot be read: {_first_line(read.stderr)}")
        _run(["openssl", "pkcs12", *legacy, "-in", str(pkcs12), "-passin", f"file:{password_file}",
              "-cacerts", "-nokeys", "-out", str(chain)])
        leaf_pem = leaf.read_text() if leaf.exists() else ""
        der = _run(["openssl", "x509", "-outform", "DER"], input=leaf_pem.encode(), text=False)
        if der.returncode != 0 or not der.stdout:
            raise Refusal(f"PARDALOX_SIGN_PKCS12: {pkcs12} holds no certificate of its own")
        eku = _run(["openssl", "x509", "-noout", "-ext", "extendedKeyUsage"], input=leaf_pem).stdout
        if "Code Signing" not in eku:
            raise Refusal(f"PARDALOX_SIGN_PKCS12: the certificate in {pkcs12} is not for code signing "
                          "(no extendedKeyUsage codeSigning)")
        not_before = parse_openssl_time(_x509_field(leaf_pem, "-startdate"))
        not_after = parse_openssl_time(_x509_field(leaf_pem, "-enddate"))
        now = datetime.datetime.now(datetime.timezone.utc)
        if not valid_at(not_before, not_after, now):
            state = "expired" if now > not_after else "is not valid yet"
            raise Refusal(f"PARDALOX_SIGN_PKCS12: the certificate in {pkcs12} {state} (valid "
                          f"{not_before.isoformat()} to {not_after.isoformat()}); it would sign now")
        untrusted = ["-untrusted", str(chain)] if chain.exists() and chain.stat().st_size else []
        verify = _run(["openssl", "verify", "-CAfile", str(ca_file), *untrusted, str(leaf)])
        if verify.returncode != 0:
            raise Refusal(f"PARDALOX_SIGN_PKCS12: the certificate in {pkcs12} does not chain to the CAs of "
                          f"{ca_file}: {_first_line(verify.stderr + verify.stdout)}")
        return Signer(pkcs12, password_file, ca_file, tsa_url, tsa_ca_file, leaf_pem,
                      hashlib.sha256(der.stdout).hexdigest(), not_before, not_after,
                      _x509_field(leaf_pem, "-subject"), _x509_field(leaf_pem, "-issuer"),
                      _x509_field(leaf_pem, "-serial"))


def verify(signer: Signer, signed: Path) -> datetime.datetime | None:
    """Verifies the signature (and its time stamp when signing uses one);
    returns the time stamp's time, or None when there is no time stamp."""
    return verify_file(signed, signer.ca_file, signer.leaf_sha256, signer.tsa_ca_file if signer.tsa_url else None,
                       signer.tsa_url)


def verify_file(signed: Path, ca_file: Path, leaf_sha256: str, tsa_ca_file: Path | None,
                tsa_url: str | None = None) -> datetime.datetime | None:
    """Verifies that SIGNED carries one signature, by the certificate of
    SHA-256 LEAF_SHA256, chaining to CA_FILE, over the file as it is; with
    TSA_CA_FILE, that it carries a time stamp that verifies against it, at
    whose time the chain was checked. Returns the time stamp's time."""
    return _verified(signed, ca_file, leaf_sha256, tsa_ca_file, tsa_url)[0]


def _verified(signed: Path, ca_file: Path, leaf_sha256: str, tsa_ca_file: Path | None,
              tsa_url: str | None = None) -> tuple[datetime.datetime | None, str]:
    """verify_file(), also returning osslsigncode's report."""
    if not signed.is_file():
        raise Refusal(f"{signed} is missing")
    args = ["osslsigncode", "verify", "-in", str(signed), "-CAfile", str(ca_file),
            "-require-leaf-hash", f"sha256:{leaf_sha256}"]
    if tsa_ca_file:
        args += ["-TSA-CAfile", str(tsa_ca_file)]
    result = _run(args)
    output = result.stdout + result.stderr
    other = re.search(r"Leaf hash value mismatch: ([0-9A-Fa-f]{64}) computed", output)
    if other:
        raise Refusal(f"{signed.name} is signed by the certificate of SHA-256 {other.group(1).lower()}, not by "
                      f"{leaf_sha256}")
    if result.returncode != 0 or "\nSignature verification: ok\n" not in f"\n{output}\n":
        raise Refusal(f"the signature of {signed.name} does not verify: {_first_line(output)}")
    stamps = STAMP_TIME.findall(output)
    if len(stamps) > 1:
        raise Refusal(f"{signed.name} carries {len(stamps)} time stamps; a release has one signature with one")
    if tsa_ca_file and not stamps:
        raise Refusal(f"the signature of {signed.name} carries no time stamp"
                      + (f" from {tsa_url}" if tsa_url else ""))
    if not tsa_ca_file:
        return None, output
    # osslsigncode exits 0 when the time stamp fails to verify (it then
    # checks the certificate at the current time instead), so its verdict on
    # the time stamp is read from its own line, and the time at which it
    # checked the signer's chain must be the time stamp's.
    if "\nTimestamp Server Signature verification: ok\n" not in f"\n{output}\n":
        raise Refusal(f"the time stamp of {signed.name} does not verify against {tsa_ca_file}: "
                      f"{_first_line(output, r'Error:|failed')}")
    stamp = parse_openssl_time(stamps[0])
    checked_at = VERIFICATION_TIME.findall(output)
    if [parse_openssl_time(when) for when in checked_at] != [stamp]:
        raise Refusal(f"osslsigncode did not check the signature of {signed.name} at its time stamp's time "
                      f"{stamp.isoformat()} (it reports {', '.join(checked_at) or 'no verification time'})")
    return stamp, output


def pinned(repo: Path) -> str | None:
    """The SHA-256 of the release certificate that REPO's release/signer.sha256
    names, or None while it names none. The file holds comment lines ("#")
    and at most one line of 64 lower-case hex digits."""
    try:
        lines = (repo / PIN_FILE).read_text(encoding="ascii").splitlines()
    except (OSError, UnicodeDecodeError) as error:
        raise Refusal(f"{PIN_FILE} cannot be read: {error}") from None
    values = [line.strip() for line in lines if line.strip() and not line.lstrip().startswith("#")]
    if not values:
        return None
    if len(values) > 1 or not _HEX64.fullmatch(values[0]):
        raise Refusal(f"{PIN_FILE}: the certificate's SHA-256 is one line of 64 lower-case hex digits")
    return values[0]


def certificate_sha256(text: str) -> str:
    """The SHA-256 of a certificate as --signer gives it: 64 hex digits."""
    value = text.strip().lower()
    if not _HEX64.fullmatch(value):
        raise Refusal(f"--signer takes the certificate's SHA-256, 64 hex digits, not {text!r}")
    return value


class UnreadableSignature(Refusal):
    """A signature that verifies by the expected certificate, whose facts
    still cannot be read from it: never a reason to take the manifest's."""


def signed_data(detached: bytes) -> bytes:
    """The PKCS#7 SignedData (DER) of a detached signature. osslsigncode
    2.5, Debian 12's, writes it as a WIN_CERTIFICATE: a 4-byte length, then
    revision 2.0 (0x0200) and type PKCS_SIGNED_DATA (0x0002), each little-
    endian, before the DER; 2.9 writes the DER alone, which starts with a
    SEQUENCE tag."""
    if detached[4:8] == b"\x00\x02\x02\x00" and detached[8:9] == b"\x30":
        return detached[8:]
    return detached


def signature_facts(signed: Path, leaf_sha256: str, ca_file: Path, tsa_ca_file: Path) -> dict:
    """What the time-stamped signature of SIGNED, made by the certificate of
    SHA-256 LEAF_SHA256, says of itself, in the terms of sign()'s result: the
    certificate's subject, issuer, serial and validity (read from the
    certificate inside the signature), the digest, the time stamp's time.
    A Refusal when it does not verify so; an UnreadableSignature when it
    does and the certificate is not found in it."""
    stamp, output = _verified(signed, ca_file, leaf_sha256, tsa_ca_file)
    digest = re.search(r"^Message digest algorithm\s*:\s*(\S+)\s*$", output, re.MULTILINE)
    with tempfile.TemporaryDirectory(prefix="pardalox-signature-") as work:
        detached = Path(work, "signature")
        extract(signed, detached)
        certs = _run(["openssl", "pkcs7", "-inform", "DER", "-print_certs"],
                     input=signed_data(detached.read_bytes()), text=False)
    pems = re.findall(rb"-----BEGIN CERTIFICATE-----.+?-----END CERTIFICATE-----\n?", certs.stdout, re.DOTALL)
    for pem in pems:
        der = _run(["openssl", "x509", "-outform", "DER"], input=pem, text=False)
        if der.returncode == 0 and hashlib.sha256(der.stdout).hexdigest() == leaf_sha256:
            text = pem.decode()
            field = lambda option: _x509_field(text, option)  # noqa: E731
            return {"subject": field("-subject"), "issuer": field("-issuer"), "serial": field("-serial"),
                    "not_before": parse_openssl_time(field("-startdate")).isoformat(),
                    "not_after": parse_openssl_time(field("-enddate")).isoformat(),
                    "certificate_sha256": leaf_sha256,
                    "digest": "SHA-256" if digest and digest.group(1) == "SHA256" else
                    (digest.group(1) if digest else None),
                    "signing_time": stamp.isoformat() if stamp else None, "time_stamped": stamp is not None}
    raise UnreadableSignature(f"the signature of {signed.name} verifies, yet its certificate of SHA-256 "
                              f"{leaf_sha256} cannot be read from it")


def extract(signed: Path, signature: Path) -> None:
    """Writes the Authenticode signature of SIGNED, detached, to SIGNATURE."""
    signature.unlink(missing_ok=True)
    result = _run(["osslsigncode", "extract-signature", "-in", str(signed), "-out", str(signature)])
    if result.returncode != 0 or not signature.is_file():
        raise Refusal(f"extracting the signature of {signed.name} failed: "
                      f"{_first_line(result.stdout + result.stderr)}")


def attach(unsigned: Path, signature: Path, out: Path, ca_file: Path, tsa_ca_file: Path) -> str | None:
    """Writes UNSIGNED with the detached SIGNATURE attached to OUT. osslsigncode
    verifies the result and fails when it does not verify, yet still writes
    it; that verdict is returned (None when it verified) and the caller
    compares bytes and verifies on its own."""
    out.unlink(missing_ok=True)
    result = _run(["osslsigncode", "attach-signature", "-sigin", str(signature), "-CAfile", str(ca_file),
                   "-TSA-CAfile", str(tsa_ca_file), "-in", str(unsigned), "-out", str(out)])
    if not out.is_file():
        raise Refusal(f"attaching {signature.name} to {unsigned.name} failed: "
                      f"{_first_line(result.stdout + result.stderr)}")
    return None if result.returncode == 0 else _first_line(result.stdout + result.stderr)


def remove(signed: Path, out: Path) -> None:
    """Writes SIGNED without its signature to OUT: the bytes that were signed."""
    out.unlink(missing_ok=True)
    result = _run(["osslsigncode", "remove-signature", "-in", str(signed), "-out", str(out)])
    if result.returncode != 0 or not out.is_file():
        raise Refusal(f"removing the signature of {signed.name} failed: {_first_line(result.stdout + result.stderr)}")


def sign(signer: Signer, unsigned: Path, signed: Path) -> dict:
    """Signs UNSIGNED into SIGNED and verifies it; returns what the manifest
    records of the signature. Leaves no SIGNED behind on failure."""
    if not unsigned.is_file():
        raise Refusal(f"{unsigned} is missing")
    args = ["osslsigncode", "sign", "-pkcs12", str(signer.pkcs12), "-readpass", str(signer.password_file),
            "-h", "sha256", "-n", NAME, "-in", str(unsigned), "-out", str(signed)]
    if signer.tsa_url:
        args += ["-ts", signer.tsa_url]
    signed.unlink(missing_ok=True)
    signing_time = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    try:
        result = _run(args, timeout=300)
        if result.returncode != 0:
            raise Refusal(f"signing {unsigned.name} failed: {_first_line(result.stdout + result.stderr)}")
        stamp = verify(signer, signed)
        when = stamp or signing_time
        if not valid_at(signer.not_before, signer.not_after, when):
            raise Refusal(f"the signing certificate was not valid at the signing time {when.isoformat()} (valid "
                          f"{signer.not_before.isoformat()} to {signer.not_after.isoformat()})")
    except subprocess.TimeoutExpired:
        signed.unlink(missing_ok=True)
        raise Refusal(f"signing {unsigned.name} took more than 300 s (time-stamp authority {signer.tsa_url})") \
            from None
    except Refusal:
        signed.unlink(missing_ok=True)
        raise
    return {**signer.facts(), "signing_time": when.isoformat(), "time_stamped": stamp is not None}
