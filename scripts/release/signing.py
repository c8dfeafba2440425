"""Authenticode signing of the release executable with osslsigncode (SHA-256),
and the reading of a signature's form: docs/release.md, "Signing and time
stamps" (the keys, config.Keys; what check() refuses before the build; what
sign() and verify_file() verify) and "Checking and rebuilding a release" (the
expected signer and time-stamp authority, PIN_FILE and AUTHORITY_PIN_FILE).
Certificates and the PKCS#12 file are read with python3-cryptography, a
signature's DER with python3-asn1crypto.
"""

from __future__ import annotations

import datetime
import re
import subprocess
import tempfile
from dataclasses import dataclass
from pathlib import Path

from asn1crypto import cms, tsp
from asn1crypto import pkcs12 as pkcs12_asn1
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.serialization import pkcs12

from .build_in_root import NAME
from .common import execute
from .config import Keys, readable as _readable
from .errors import Refusal

# The SHA-256 of the release certificate (its DER bytes), beside the lock,
# and of the time-stamp authority's certificate.
PIN_FILE = "release/signer.sha256"
AUTHORITY_PIN_FILE = "release/tsa.sha256"
_HEX64 = re.compile(r"[0-9a-f]{64}")
# Authenticode's unauthenticated attribute that holds an RFC 3161 time-stamp
# token (a nested countersignature, as osslsigncode -ts writes it).
RFC3161_STAMP = "1.3.6.1.4.1.311.3.3.1"


def certificate_facts(certificate: x509.Certificate) -> dict:
    """What the manifest records of a certificate: its names (RFC 4514),
    serial (hex, as openssl prints it), validity and SHA-256 (of its DER)."""
    serial = f"{certificate.serial_number:X}"
    return {"subject": certificate.subject.rfc4514_string(), "issuer": certificate.issuer.rfc4514_string(),
            "serial": serial.zfill(len(serial) + len(serial) % 2),
            "not_before": _utc(certificate.not_valid_before).isoformat(),
            "not_after": _utc(certificate.not_valid_after).isoformat(),
            "certificate_sha256": certificate.fingerprint(hashes.SHA256()).hex()}


def _utc(when: datetime.datetime) -> datetime.datetime:
    return when.replace(tzinfo=datetime.timezone.utc)


@dataclass(frozen=True)
class Signer:
    pkcs12: Path
    password_file: Path
    ca_file: Path
    tsa_url: str | None
    tsa_ca_file: Path
    certificate: x509.Certificate

    @property
    def leaf_sha256(self) -> str:
        return self.certificate.fingerprint(hashes.SHA256()).hex()

    @property
    def subject(self) -> str:
        return self.certificate.subject.rfc4514_string()


def _first_line(text: str, pattern: str = r"fail|error|mismatch|invalid") -> str:
    for line in text.splitlines():
        if re.search(pattern, line, re.IGNORECASE):
            return line.strip()
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    return lines[-1] if lines else "no output"


def _password(path: Path) -> bytes:
    """The password, the one line of PATH. osslsigncode reads the first line
    only: a file of more lines would open the PKCS#12 file here and fail at
    signing, after the whole build."""
    data = path.read_bytes()
    password = data[:-1] if data.endswith(b"\n") else data
    if b"\n" in password or b"\r" in password:
        raise Refusal(f"PARDALOX_SIGN_PASSWORD_FILE: {path} has more than one line; it holds the password alone")
    if not password:
        raise Refusal(f"PARDALOX_SIGN_PASSWORD_FILE: {path} is empty")
    return password


def valid_at(certificate: x509.Certificate, when: datetime.datetime) -> bool:
    return _utc(certificate.not_valid_before) <= when <= _utc(certificate.not_valid_after)


def _validity(certificate: x509.Certificate) -> str:
    return (f"valid {_utc(certificate.not_valid_before).isoformat()} "
            f"to {_utc(certificate.not_valid_after).isoformat()}")


def _read_pkcs12(pkcs12_file: Path, password: bytes) -> tuple[x509.Certificate | None, list]:
    """The certificate of PKCS12_FILE and the other certificates of its chain."""
    data = pkcs12_file.read_bytes()
    try:
        pkcs12_asn1.Pfx.load(data, strict=True)["auth_safe"]["content"].native
    except (ValueError, TypeError, KeyError) as error:
        raise Refusal(f"PARDALOX_SIGN_PKCS12: {pkcs12_file} cannot be read: not a PKCS#12 file ({error})") from None
    try:
        _, certificate, chain = pkcs12.load_key_and_certificates(data, password)
    except ValueError:
        # A well-formed PKCS#12 file that the password does not open.
        raise Refusal(f"PARDALOX_SIGN_PASSWORD_FILE: wrong password for {pkcs12_file}") from None
    return certificate, chain


def _for_code_signing(certificate: x509.Certificate, pkcs12_file: Path) -> None:
    """The certificate's extendedKeyUsage names codeSigning."""
    usages = [e.value for e in certificate.extensions if isinstance(e.value, x509.ExtendedKeyUsage)]
    if not any(x509.oid.ExtendedKeyUsageOID.CODE_SIGNING in usage for usage in usages):
        raise Refusal(f"PARDALOX_SIGN_PKCS12: the certificate in {pkcs12_file} is not for code signing "
                      "(no extendedKeyUsage codeSigning)")


def _valid_now(certificate: x509.Certificate, pkcs12_file: Path) -> None:
    """The certificate is valid now, the time it would sign at."""
    now = datetime.datetime.now(datetime.timezone.utc)
    if not valid_at(certificate, now):
        state = "expired" if now > _utc(certificate.not_valid_after) else "is not valid yet"
        raise Refusal(f"PARDALOX_SIGN_PKCS12: the certificate in {pkcs12_file} {state} "
                      f"({_validity(certificate)}); it would sign now")


def _chains(certificate: x509.Certificate, chain: list, ca_file: Path, pkcs12_file: Path) -> None:
    """The certificate chains to the CAs of CA_FILE through CHAIN (openssl verify)."""
    with tempfile.TemporaryDirectory() as work:
        leaf, untrusted = Path(work, "leaf.pem"), Path(work, "chain.pem")
        leaf.write_bytes(certificate.public_bytes(serialization.Encoding.PEM))
        untrusted.write_bytes(b"".join(c.public_bytes(serialization.Encoding.PEM) for c in chain))
        verify = execute(["openssl", "verify", "-CAfile", ca_file, *(["-untrusted", untrusted] * bool(chain)), leaf])
    if verify.returncode != 0:
        raise Refusal(f"PARDALOX_SIGN_PKCS12: the certificate in {pkcs12_file} does not chain to the CAs of "
                      f"{ca_file}: {_first_line(verify.stderr + verify.stdout)}")


def check(keys: Keys) -> Signer:
    if not keys.pkcs12:
        raise Refusal("PARDALOX_SIGN_PKCS12 is not set")
    pkcs12_file = _readable("PARDALOX_SIGN_PKCS12", keys.pkcs12)
    if not keys.password_file:
        raise Refusal(f"PARDALOX_SIGN_PASSWORD_FILE is not set; it names the file with the password of {pkcs12_file}")
    password_file = _readable("PARDALOX_SIGN_PASSWORD_FILE", keys.password_file)
    ca_file, tsa_ca_file = keys.trust()
    tsa_url = keys.tsa_url
    if tsa_url is not None and not re.fullmatch(r"https?://[^\s]+", tsa_url):
        raise Refusal(f"PARDALOX_SIGN_TIMESTAMP_URL: '{tsa_url}' is not an http or https URL")
    certificate, chain = _read_pkcs12(pkcs12_file, _password(password_file))
    if certificate is None:
        raise Refusal(f"PARDALOX_SIGN_PKCS12: {pkcs12_file} holds no certificate of its own")
    _for_code_signing(certificate, pkcs12_file)
    _valid_now(certificate, pkcs12_file)
    _chains(certificate, chain, ca_file, pkcs12_file)
    return Signer(pkcs12_file, password_file, ca_file, tsa_url, tsa_ca_file, certificate)


@dataclass(frozen=True)
class Form:
    """What a signature's DER says of itself (form())."""
    certificate: x509.Certificate   # the signer's, as the signature holds it
    digest: str                     # the SignerInfo's digest algorithm, as asn1crypto names it
    stamp_time: datetime.datetime   # the time stamp's genTime
    authority_sha256: str           # the SHA-256 of the certificate that signed the time stamp


def _one_value(der: bytes, what: str) -> cms.ContentInfo:
    """DER as one ContentInfo, and nothing after it but what pads a
    WIN_CERTIFICATE to 8 bytes (fewer than 8 zero bytes)."""
    content = cms.ContentInfo.load(der)
    rest = der[len(content.dump()):]
    if len(rest) >= 8 or rest.strip(b"\0"):
        raise Refusal(f"{what}: {len(rest)} bytes after its DER")
    return content


def _one_signer(signed_data: cms.SignedData, what: str) -> cms.SignerInfo:
    infos = signed_data["signer_infos"]
    if len(infos) != 1:
        raise Refusal(f"{what} has {len(infos)} SignerInfos; a release's has one")
    return infos[0]


def _certificate(signed_data: cms.SignedData, info: cms.SignerInfo) -> cms.Certificate:
    """The certificate of SIGNED_DATA that INFO names (ValueError when it
    names none, or two that differ)."""
    sid = info["sid"].chosen
    certificates = [c.chosen for c in signed_data["certificates"] if c.name == "certificate"]
    if info["sid"].name == "issuer_and_serial_number":
        named = {c.dump(): c for c in certificates
                 if c.issuer == sid["issuer"] and c.serial_number == sid["serial_number"].native}
    else:
        named = {c.dump(): c for c in certificates if c.key_identifier == sid.native}
    if len(named) != 1:
        raise ValueError(f"it holds {len(named)} certificates by the name of its signer")
    return named.popitem()[1]


def _by_expected(got: str, expected: str, who: str, verb: str) -> None:
    """The certificate of SHA-256 GOT that WHO is VERB by is the EXPECTED one."""
    if got != expected:
        raise Refusal(f"{who} is {verb} by the certificate of SHA-256 {got}, not by {expected}")


def _stamp_token(info: cms.SignerInfo, what: str) -> cms.ContentInfo:
    """The one RFC 3161 time-stamp token that INFO's unauthenticated
    attributes are."""
    attributes = list(info["unsigned_attrs"]) if info["unsigned_attrs"].native else []
    kinds = [a["type"].dotted for a in attributes]
    if kinds != [RFC3161_STAMP] or len(attributes[0]["values"]) != 1:
        raise Refusal(f"{what} carries the unauthenticated attributes {', '.join(sorted(kinds)) or 'none'}; "
                      f"a release's carries one RFC 3161 time stamp ({RFC3161_STAMP}) and nothing else")
    return attributes[0]["values"][0]


def form(der: bytes, name: str, leaf_sha256: str, authority_sha256: str | None) -> Form:
    """What the signature DER (signed_data()) of the file NAME says, when it
    has a release's form, by the certificate of SHA-256 LEAF_SHA256 and
    time-stamped by the one of AUTHORITY_SHA256 (any one when None); else a
    Refusal that names what differs. Whether it verifies is osslsigncode's
    to say."""
    what = f"the signature of {name}"
    try:
        content = _one_value(der, what)
        if content["content_type"].native != "signed_data":
            raise ValueError(f"a {content['content_type'].native}, not a SignedData")
        info = _one_signer(content["content"], what)
        certificate = _certificate(content["content"], info)
        _by_expected(certificate.sha256.hex(), leaf_sha256, name, "signed")
        token = _stamp_token(info, what)
        stamp = token["content"]
        authority = _certificate(stamp, _one_signer(stamp, f"the time stamp of {name}")).sha256.hex()
        _by_expected(authority, authority_sha256 or authority, what, "time-stamped")
        tst = stamp["encap_content_info"]["content"].parsed
        if not isinstance(tst, tsp.TSTInfo):
            raise ValueError("its time stamp holds no TSTInfo")
        return Form(x509.load_der_x509_certificate(certificate.dump()), info["digest_algorithm"]["algorithm"].native,
                    tst["gen_time"].native, authority)
    except (ValueError, TypeError, KeyError, AttributeError) as error:
        raise Refusal(f"{what} cannot be read: {error}") from None


def _valid_at_stamp(read: Form, name: str) -> None:
    """The certificate was valid at the time stamp's time."""
    if not valid_at(read.certificate, read.stamp_time):
        raise Refusal(f"{name} was signed at {read.stamp_time.isoformat()}, when its certificate was not "
                      f"valid ({_validity(read.certificate)})")


def verify_file(signed: Path, ca_file: Path, leaf_sha256: str, tsa_ca_file: Path,
                authority_sha256: str | None) -> Form:
    """The form() of SIGNED's signature, once it and its time stamp verify
    against CA_FILE and TSA_CA_FILE and its certificate was valid at the
    time stamp's time."""
    if not signed.is_file():
        raise Refusal(f"{signed} is missing")
    with tempfile.TemporaryDirectory(prefix="pardalox-signature-") as work:
        detached = Path(work, "signature")
        extract(signed, detached)
        read = form(signed_data(detached.read_bytes()), signed.name, leaf_sha256, authority_sha256)
    _valid_at_stamp(read, signed.name)
    # execute()'s environment holds TZ=UTC: osslsigncode 2.5 reads a time
    # stamp's time as local time (docs/release.md, "A signature's form").
    result = execute(["osslsigncode", "verify", "-in", str(signed), "-CAfile", str(ca_file),
                   "-TSA-CAfile", str(tsa_ca_file)])
    _signature_verifies(result, signed.name)
    _stamp_verifies(result, signed.name, tsa_ca_file)
    return read


def _signature_verifies(result: subprocess.CompletedProcess, name: str) -> None:
    """osslsigncode verify's verdict on the signature: its exit status and line."""
    output = result.stdout + result.stderr
    if result.returncode != 0 or "\nSignature verification: ok\n" not in f"\n{output}\n":
        raise Refusal(f"the signature of {name} does not verify: {_first_line(output)}")


def _stamp_verifies(result: subprocess.CompletedProcess, name: str, tsa_ca_file: Path) -> None:
    """osslsigncode verify's verdict on the time stamp, read from its own
    line: it exits 0 when the time stamp fails to verify."""
    output = result.stdout + result.stderr
    if "\nTimestamp Server Signature verification: ok\n" not in f"\n{output}\n":
        raise Refusal(f"the time stamp of {name} does not verify against {tsa_ca_file}: "
                      f"{_first_line(output, r'Error:|failed')}")


def pinned(repo: Path, path: str) -> str | None:
    """The SHA-256 of the certificate that REPO's PATH (PIN_FILE,
    AUTHORITY_PIN_FILE) names under its comment lines, or None while it
    names none."""
    try:
        lines = (repo / path).read_text(encoding="ascii").splitlines()
    except (OSError, UnicodeDecodeError) as error:
        raise Refusal(f"{path} cannot be read: {error}") from None
    values = [line.strip() for line in lines if line.strip() and not line.lstrip().startswith("#")]
    if not values:
        return None
    if len(values) > 1 or not _HEX64.fullmatch(values[0]):
        raise Refusal(f"{path}: the certificate's SHA-256 is one line of 64 lower-case hex digits")
    return values[0]


def certificate_sha256(text: str, option: str) -> str:
    """The SHA-256 of a certificate as OPTION gives it: 64 hex digits."""
    value = text.strip().lower()
    if not _HEX64.fullmatch(value):
        raise Refusal(f"{option} takes the certificate's SHA-256, 64 hex digits, not {text!r}")
    return value


def signed_data(detached: bytes) -> bytes:
    """The PKCS#7 SignedData (DER) of a detached signature. osslsigncode
    2.5, Debian 12's, writes it as a WIN_CERTIFICATE: a 4-byte length, then
    revision 2.0 (0x0200) and type PKCS_SIGNED_DATA (0x0002), each little-
    endian, before the DER (and its padding to 8 bytes); 2.9 writes the DER
    alone, which starts with a SEQUENCE tag."""
    if detached[4:8] == b"\x00\x02\x02\x00" and detached[8:9] == b"\x30":
        return detached[8:]
    return detached


def signature_facts(read: Form) -> dict:
    """What the manifest records of a signature, READ from it (verify_file())."""
    return {**certificate_facts(read.certificate), "digest": {"sha256": "SHA-256"}.get(read.digest, read.digest),
            "signing_time": read.stamp_time.isoformat(), "time_stamped": True,
            "timestamp_certificate_sha256": read.authority_sha256}


def _osslsigncode(what: str, out: Path, *args, strict: bool = True, timeout: float | None = None) -> str | None:
    """Runs osslsigncode ARGS writing OUT (removed first). A Refusal that
    names WHAT when it writes no OUT or, when STRICT, fails; else its line on
    why it failed (None: it did not)."""
    out.unlink(missing_ok=True)
    result = execute(["osslsigncode", *args, "-out", out], timeout=timeout)
    why = None if result.returncode == 0 else _first_line(result.stdout + result.stderr)
    if not out.is_file() or (strict and why):
        raise Refusal(f"{what} failed: {why or _first_line(result.stdout + result.stderr)}")
    return why


def extract(signed: Path, signature: Path) -> None:
    """Writes the Authenticode signature of SIGNED, detached, to SIGNATURE."""
    _osslsigncode(f"extracting the signature of {signed.name}", signature, "extract-signature", "-in", signed)


def attach(unsigned: Path, signature: Path, out: Path, ca_file: Path, tsa_ca_file: Path) -> str | None:
    """Writes UNSIGNED with the detached SIGNATURE attached to OUT. osslsigncode
    verifies the result and fails when it does not verify, yet still writes
    it; that verdict is returned (None when it verified) and the caller
    compares bytes and verifies on its own."""
    return _osslsigncode(f"attaching {signature.name} to {unsigned.name}", out, "attach-signature", "-sigin",
                         signature, "-CAfile", ca_file, "-TSA-CAfile", tsa_ca_file, "-in", unsigned, strict=False)


def remove(signed: Path, out: Path) -> None:
    """Writes SIGNED without its signature to OUT: the bytes that were signed."""
    _osslsigncode(f"removing the signature of {signed.name}", out, "remove-signature", "-in", signed)


def sign(signer: Signer, unsigned: Path, signed: Path) -> dict:
    """Signs UNSIGNED into SIGNED and verifies it; returns what the manifest
    records of the signature. Leaves no SIGNED behind on failure."""
    if not unsigned.is_file():
        raise Refusal(f"{unsigned} is missing")
    stamp = ["-ts", signer.tsa_url] if signer.tsa_url else []
    try:
        _osslsigncode(f"signing {unsigned.name}", signed, "sign", "-pkcs12", signer.pkcs12, "-readpass",
                      signer.password_file, "-h", "sha256", "-n", NAME, *stamp, "-in", unsigned, timeout=300)
        facts = signature_facts(verify_file(signed, signer.ca_file, signer.leaf_sha256, signer.tsa_ca_file, None))
    except subprocess.TimeoutExpired:
        signed.unlink(missing_ok=True)
        raise Refusal(f"signing {unsigned.name} took more than 300 s (time-stamp authority {signer.tsa_url})") \
            from None
    except Refusal:
        signed.unlink(missing_ok=True)
        raise
    return {**facts, "verified_against": str(signer.ca_file), "timestamp_url": signer.tsa_url,
            "timestamp_verified_against": str(signer.tsa_ca_file)}
