"""Authenticode signing of the release executable with osslsigncode (SHA-256).

What the operator gives (config.Keys, made by config.keys_of() from the
caller's environment, read once at the start of a run):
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
and the time stamp, and that the certificate was valid at the time stamp's
time.
Certificates and the PKCS#12 file are read with python3-cryptography.

The certificate a release must be signed by is not the folder's to say:
release/signer.sha256 names it (pinned()), or the operator does (--signer);
release/tsa.sha256 (or --tsa) names the time-stamp authority's certificate
likewise. form() reads the signature's DER with python3-asn1crypto: one
SignerInfo, by the expected certificate, whose unauthenticated attributes are
exactly one RFC 3161 time-stamp token, by the expected authority, and nothing
after the DER. signature_facts() reads what a signature says of its
certificate and time from the signature itself.
"""

from __future__ import annotations

import datetime
import hashlib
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

from . import environment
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


def _check_password_file(path: Path) -> None:
    # osslsigncode reads the first line only; a file of more lines would pass
    # here and fail at signing, after the whole build.
    data = path.read_bytes()
    body = data[:-1] if data.endswith(b"\n") else data
    if b"\n" in body or b"\r" in body:
        raise Refusal(f"PARDALOX_SIGN_PASSWORD_FILE: {path} has more than one line; it holds the password alone")
    if not body:
        raise Refusal(f"PARDALOX_SIGN_PASSWORD_FILE: {path} is empty")


def valid_at(certificate: x509.Certificate, when: datetime.datetime) -> bool:
    return _utc(certificate.not_valid_before) <= when <= _utc(certificate.not_valid_after)


def _validity(certificate: x509.Certificate) -> str:
    facts = certificate_facts(certificate)
    return f"valid {facts['not_before']} to {facts['not_after']}"


def _read_pkcs12(pkcs12_file: Path, password_file: Path) -> tuple[x509.Certificate | None, list]:
    """The certificate of PKCS12_FILE and the other certificates of its chain."""
    data = pkcs12_file.read_bytes()
    try:
        pkcs12_asn1.Pfx.load(data, strict=True)["auth_safe"]["content"].native
    except (ValueError, TypeError, KeyError) as error:
        raise Refusal(f"PARDALOX_SIGN_PKCS12: {pkcs12_file} cannot be read: not a PKCS#12 file ({error})") from None
    password = password_file.read_bytes().rstrip(b"\n")
    try:
        _, certificate, chain = pkcs12.load_key_and_certificates(data, password)
    except ValueError:
        # A well-formed PKCS#12 file that the password does not open.
        raise Refusal(f"PARDALOX_SIGN_PASSWORD_FILE: wrong password for {pkcs12_file}") from None
    return certificate, chain


def check(keys: Keys) -> Signer:
    if not keys.pkcs12:
        raise Refusal("PARDALOX_SIGN_PKCS12 is not set")
    pkcs12_file = _readable("PARDALOX_SIGN_PKCS12", keys.pkcs12)
    if not keys.password_file:
        raise Refusal(f"PARDALOX_SIGN_PASSWORD_FILE is not set; it names the file with the password of {pkcs12_file}")
    password_file = _readable("PARDALOX_SIGN_PASSWORD_FILE", keys.password_file)
    _check_password_file(password_file)
    ca_file, tsa_ca_file = keys.trust()
    tsa_url = keys.tsa_url
    if tsa_url is not None and not re.fullmatch(r"https?://[^\s]+", tsa_url):
        raise Refusal(f"PARDALOX_SIGN_TIMESTAMP_URL: '{tsa_url}' is not an http or https URL")
    certificate, chain = _read_pkcs12(pkcs12_file, password_file)
    if certificate is None:
        raise Refusal(f"PARDALOX_SIGN_PKCS12: {pkcs12_file} holds no certificate of its own")
    try:
        usage = certificate.extensions.get_extension_for_class(x509.ExtendedKeyUsage).value
    except x509.ExtensionNotFound:
        usage = []
    if x509.oid.ExtendedKeyUsageOID.CODE_SIGNING not in usage:
        raise Refusal(f"PARDALOX_SIGN_PKCS12: the certificate in {pkcs12_file} is not for code signing "
                      "(no extendedKeyUsage codeSigning)")
    now = datetime.datetime.now(datetime.timezone.utc)
    if not valid_at(certificate, now):
        state = "expired" if now > _utc(certificate.not_valid_after) else "is not valid yet"
        raise Refusal(f"PARDALOX_SIGN_PKCS12: the certificate in {pkcs12_file} {state} "
                      f"({_validity(certificate)}); it would sign now")
    with tempfile.TemporaryDirectory() as work:
        leaf, untrusted = Path(work, "leaf.pem"), Path(work, "chain.pem")
        leaf.write_bytes(certificate.public_bytes(serialization.Encoding.PEM))
        untrusted.write_bytes(b"".join(c.public_bytes(serialization.Encoding.PEM) for c in chain))
        verify = _run(["openssl", "verify", "-CAfile", str(ca_file), *(["-untrusted", str(untrusted)] * bool(chain)),
                       str(leaf)])
    if verify.returncode != 0:
        raise Refusal(f"PARDALOX_SIGN_PKCS12: the certificate in {pkcs12_file} does not chain to the CAs of "
                      f"{ca_file}: {_first_line(verify.stderr + verify.stdout)}")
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


def _certificate_sha256(signed_data: cms.SignedData, info: cms.SignerInfo) -> tuple[str, bytes]:
    """The SHA-256 and DER of the certificate of SIGNED_DATA that INFO names
    (ValueError when it names none, or two that differ)."""
    sid = info["sid"].chosen
    certificates = [c.chosen for c in signed_data["certificates"] if c.name == "certificate"]
    if info["sid"].name == "issuer_and_serial_number":
        named = {c.dump() for c in certificates
                 if c.issuer == sid["issuer"] and c.serial_number == sid["serial_number"].native}
    else:
        named = {c.dump() for c in certificates if c.key_identifier == sid.native}
    if len(named) != 1:
        raise ValueError(f"it holds {len(named)} certificates by the name of its signer")
    der = named.pop()
    return hashlib.sha256(der).hexdigest(), der


def _by_signer(got: str, expected: str, name: str) -> None:
    if got != expected:
        raise Refusal(f"{name} is signed by the certificate of SHA-256 {got}, not by {expected}")


def _stamp_token(info: cms.SignerInfo, what: str) -> cms.ContentInfo:
    """The one RFC 3161 time-stamp token that INFO's unauthenticated
    attributes are."""
    attributes = list(info["unsigned_attrs"]) if info["unsigned_attrs"].native else []
    kinds = [a["type"].dotted for a in attributes]
    if kinds != [RFC3161_STAMP] or len(attributes[0]["values"]) != 1:
        raise Refusal(f"{what} carries the unauthenticated attributes {', '.join(sorted(kinds)) or 'none'}; "
                      f"a release's carries one RFC 3161 time stamp ({RFC3161_STAMP}) and nothing else")
    return attributes[0]["values"][0]


def _by_authority(got: str, expected: str | None, what: str) -> None:
    if expected and got != expected:
        raise Refusal(f"{what} is time-stamped by the certificate of SHA-256 {got}, not by {expected}")


def form(der: bytes, name: str, leaf_sha256: str, authority_sha256: str | None) -> Form:
    """Reads the signature DER (SignedData, signed_data()) of the file NAME:
    one DER value and nothing after it; one SignerInfo, by the certificate
    of SHA-256 LEAF_SHA256; whose unauthenticated attributes are exactly one
    RFC 3161 time-stamp token, signed by the certificate of SHA-256
    AUTHORITY_SHA256 (any one certificate when None). What it says, or a
    Refusal that names what differs. Whether it verifies is osslsigncode's
    to say."""
    what = f"the signature of {name}"
    try:
        content = _one_value(der, what)
        if content["content_type"].native != "signed_data":
            raise ValueError(f"a {content['content_type'].native}, not a SignedData")
        info = _one_signer(content["content"], what)
        leaf, certificate = _certificate_sha256(content["content"], info)
        _by_signer(leaf, leaf_sha256, name)
        token = _stamp_token(info, what)
        stamp = token["content"]
        authority, _ = _certificate_sha256(stamp, _one_signer(stamp, f"the time stamp of {name}"))
        _by_authority(authority, authority_sha256, what)
        tst = stamp["encap_content_info"]["content"].parsed
        if not isinstance(tst, tsp.TSTInfo):
            raise ValueError("its time stamp holds no TSTInfo")
        return Form(x509.load_der_x509_certificate(certificate), info["digest_algorithm"]["algorithm"].native,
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
    """Verifies that SIGNED carries one signature, by the certificate of
    SHA-256 LEAF_SHA256, chaining to CA_FILE, over the file as it is, with
    one time stamp, by the authority of SHA-256 AUTHORITY_SHA256 (form()),
    that verifies against TSA_CA_FILE, at whose time the certificate was
    valid. Returns the signature's form."""
    if not signed.is_file():
        raise Refusal(f"{signed} is missing")
    with tempfile.TemporaryDirectory(prefix="pardalox-signature-") as work:
        detached = Path(work, "signature")
        extract(signed, detached)
        read = form(signed_data(detached.read_bytes()), signed.name, leaf_sha256, authority_sha256)
    _valid_at_stamp(read, signed.name)
    result = _run(["osslsigncode", "verify", "-in", str(signed), "-CAfile", str(ca_file),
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
    """osslsigncode verify's verdict on the time stamp. It exits 0 when the
    time stamp fails to verify (it then checks the certificate at the
    current time instead), so the verdict is read from its own line."""
    output = result.stdout + result.stderr
    if "\nTimestamp Server Signature verification: ok\n" not in f"\n{output}\n":
        raise Refusal(f"the time stamp of {name} does not verify against {tsa_ca_file}: "
                      f"{_first_line(output, r'Error:|failed')}")


def pinned(repo: Path, path: str = PIN_FILE) -> str | None:
    """The SHA-256 of the certificate that REPO's PATH names (the release
    certificate's, release/signer.sha256; the time-stamp authority's,
    release/tsa.sha256), or None while it names none. The file holds comment
    lines ("#") and at most one line of 64 lower-case hex digits."""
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


def certificate_sha256(text: str, option: str = "--signer") -> str:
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


def _facts(read: Form) -> dict:
    """What the manifest records of a signature of form READ."""
    return {**certificate_facts(read.certificate), "digest": {"sha256": "SHA-256"}.get(read.digest, read.digest),
            "signing_time": read.stamp_time.isoformat(), "time_stamped": True,
            "timestamp_certificate_sha256": read.authority_sha256}


def signature_facts(signed: Path, leaf_sha256: str, ca_file: Path, tsa_ca_file: Path) -> dict:
    """What the time-stamped signature of SIGNED, made by the certificate of
    SHA-256 LEAF_SHA256, says of itself, in the terms of sign()'s result: the
    certificate's subject, issuer, serial and validity (read from the
    certificate inside the signature), the digest, the time stamp's time and
    authority. A Refusal when it does not verify so."""
    return _facts(verify_file(signed, ca_file, leaf_sha256, tsa_ca_file, None))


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
    try:
        result = _run(args, timeout=300)
        if result.returncode != 0:
            raise Refusal(f"signing {unsigned.name} failed: {_first_line(result.stdout + result.stderr)}")
        read = verify_file(signed, signer.ca_file, signer.leaf_sha256, signer.tsa_ca_file, None)
    except subprocess.TimeoutExpired:
        signed.unlink(missing_ok=True)
        raise Refusal(f"signing {unsigned.name} took more than 300 s (time-stamp authority {signer.tsa_url})") \
            from None
    except Refusal:
        signed.unlink(missing_ok=True)
        raise
    return {**_facts(read), "verified_against": str(signer.ca_file), "timestamp_url": signer.tsa_url,
            "timestamp_verified_against": str(signer.tsa_ca_file)}
