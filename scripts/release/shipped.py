"""What a release folder claims, checked: the names it may hold, SHA256SUMS,
the signature, and that its executable is a given rebuild with the shipped
detached signature attached.

A release folder holds exactly

    TestPardaloxConnection.exe        the executable, signed or not
    TestPardaloxConnection.exe.p7s    its detached Authenticode signature
                                      (osslsigncode extract-signature), when
                                      signed
    release.settings, manifest.json, inputs/<file>, SHA256SUMS

and the manifest names no other executable: a name from the folder is never
followed as a path. Each check returns the lines that say what differs; no
line means the claim holds.
"""
from __future__ import annotations

import json
import re
import tempfile
from pathlib import Path

import compare
import signing
from common import sha256_file
from errors import Refusal

NAME = "TestPardaloxConnection"
EXE = f"{NAME}.exe"
SIGNATURE = f"{EXE}.p7s"
SETTINGS = "release.settings"
MANIFEST = "manifest.json"
SUMS = "SHA256SUMS"
INPUTS = "inputs"
# The licence notices, the SPDX bill of materials and the OpenVEX document (documents.py).
DOCUMENTS = ("THIRD-PARTY-NOTICES.txt", "sbom.spdx.json", "build-tools.spdx.json", "vex.openvex.json")
_SUM_LINE = re.compile(r"([0-9a-f]{64})  (.+)")
_PLAIN_NAME = re.compile(r"[A-Za-z0-9+_.~-]+")


def read_manifest(folder: Path) -> dict:
    """The manifest of the release in FOLDER, with the names it holds checked."""
    try:
        manifest = json.loads((folder / MANIFEST).read_text())
        executable = manifest["executable"]
        name, unsigned, signed = executable["name"], executable["unsigned"]["sha256"], executable["signed"]
        manifest["source"]["commit"], manifest["settings"]["sha256"]
        int(manifest["source"]["source_date_epoch"])
    except (OSError, ValueError, KeyError, TypeError) as error:
        raise Refusal(f"{folder} holds no readable release manifest: {error}") from None
    if name != EXE:
        raise Refusal(f"{folder / MANIFEST} names the executable {name!r}; a release holds {EXE} and no other")
    if not isinstance(unsigned, str) or (signed is not None and not isinstance(signed, dict)):
        raise Refusal(f"{folder / MANIFEST}: the executable's facts are not a release manifest's")
    if signed is not None and executable.get("signature") != SIGNATURE:
        raise Refusal(f"{folder / MANIFEST} names the signature {executable.get('signature')!r}; a signed release "
                      f"holds {SIGNATURE} and no other")
    return manifest


def write_sums(folder: Path, known: dict[str, str] | None = None) -> None:
    """Writes FOLDER's SHA256SUMS (for sha256sum -c) of every file in it,
    taking the digests of KNOWN (name -> SHA-256, already checked) as given."""
    known = dict(known or {})
    for path in sorted(folder.rglob("*")):
        name = str(path.relative_to(folder))
        if path.is_file() and name != SUMS and name not in known:
            known[name] = sha256_file(path)
    (folder / SUMS).write_text("".join(f"{known[name]}  {name}\n" for name in sorted(known)))


def expected_files(folder: Path, manifest: dict) -> set[str]:
    names = {EXE, SETTINGS, MANIFEST, *DOCUMENTS}
    if manifest["executable"]["signed"] is not None:
        names.add(SIGNATURE)
    inputs = folder / INPUTS
    if inputs.is_dir():
        names |= {f"{INPUTS}/{p.name}" for p in inputs.iterdir()}
    return names


def sums_problems(folder: Path, manifest: dict) -> list[str]:
    """SHA256SUMS lists every file of the release once, under a name a
    release holds, with the SHA-256 the file has."""
    try:
        lines = (folder / SUMS).read_text().splitlines()
    except (OSError, UnicodeDecodeError) as error:
        return [f"{SUMS}: cannot be read ({error})"]
    problems, listed = [], {}
    for number, line in enumerate(lines, start=1):
        match = _SUM_LINE.fullmatch(line)
        if not match:
            problems.append(f"{SUMS}, line {number}: not '<SHA-256>  <file>'")
            continue
        digest, name = match.groups()
        parts = name.split("/")
        plain = (len(parts) == 1 and name in (EXE, SIGNATURE, SETTINGS, MANIFEST, *DOCUMENTS)) or (
            len(parts) == 2 and parts[0] == INPUTS and _PLAIN_NAME.fullmatch(parts[1]) and parts[1] not in (".", ".."))
        if not plain:
            problems.append(f"{SUMS}, line {number}: {name!r} is not a file a release holds")
        elif name in listed:
            problems.append(f"{SUMS}, line {number}: {name} is listed twice")
        else:
            listed[name] = digest
    for name in sorted(expected_files(folder, manifest)):
        path = folder / name
        if name not in listed:
            problems.append(f"{name}: not in {SUMS}")
        elif not path.is_file() or path.is_symlink():
            problems.append(f"{name}: missing (or not a plain file); {SUMS} lists it")
        elif (actual := sha256_file(path)) != listed[name]:
            problems.append(f"{name}: SHA-256 {actual}; {SUMS} says {listed[name]}")
    for name in sorted(set(listed) - expected_files(folder, manifest)):
        problems.append(f"{name}: listed in {SUMS} but not in the release")
    return problems


def signature_problems(folder: Path, manifest: dict) -> list[str]:
    """The shipped executable's signature verifies, by the manifest's
    certificate, with a time stamp; its SHA-256 is the manifest's."""
    signed, exe = manifest["executable"]["signed"], folder / EXE
    if signed is None:
        return []
    problems = []
    if exe.is_file() and sha256_file(exe) != signed.get("sha256"):
        problems.append(f"{EXE}: SHA-256 {sha256_file(exe)}; the manifest's signed SHA-256 is {signed.get('sha256')}")
    signature = manifest.get("signature") or {}
    try:
        ca_file, tsa_ca_file = signing.trust()
        signing.verify_file(exe, ca_file, str(signature.get("certificate_sha256")),
                            tsa_ca_file if signature.get("time_stamped") else None)
        if not signature.get("time_stamped"):
            problems.append(f"{EXE}: the manifest says the signature carries no time stamp")
    except Refusal as refusal:
        problems.append(f"{EXE}: {refusal}")
    return problems


def rebuild_problems(folder: Path, manifest: dict, rebuilt: Path, label: str = "the rebuild") -> list[str]:
    """The shipped executable is REBUILT (the unsigned bytes of a build) with
    the shipped signature attached, byte for byte; else what differs. LABEL
    names REBUILT in what is printed."""
    exe = folder / EXE
    names = ("shipped", "rebuilt" if label == "the rebuild" else "its own unsigned bytes")
    problems = []
    got = sha256_file(rebuilt)
    if got != manifest["executable"]["unsigned"]["sha256"]:
        problems.append(f"{label}: SHA-256 {got}; the manifest's unsigned SHA-256 is "
                        f"{manifest['executable']['unsigned']['sha256']}")
    if not exe.is_file():
        return problems + [f"{EXE}: missing"]
    with tempfile.TemporaryDirectory(prefix="pardalox-shipped-") as work:
        if manifest["executable"]["signed"] is None:
            if exe.read_bytes() != rebuilt.read_bytes():
                problems.append(f"{EXE}: not {label}")
                problems += ["  " + line for line in compare.describe(exe, rebuilt, names).splitlines()]
            return problems
        signature = folder / SIGNATURE
        if not signature.is_file():
            return problems + [f"{SIGNATURE}: missing"]
        assembled = Path(work, EXE)
        try:
            signing.attach(rebuilt, signature, assembled, *signing.trust())
        except Refusal as refusal:
            return problems + [f"{SIGNATURE}: {refusal}"]
        if assembled.read_bytes() == exe.read_bytes():
            return problems
        stripped = Path(work, "shipped-unsigned.exe")
        try:
            signing.remove(exe, stripped)
        except Refusal as refusal:
            return problems + [f"{EXE}: not {label} with {SIGNATURE} attached; {refusal}"]
        if stripped.read_bytes() != rebuilt.read_bytes():
            problems.append(f"{EXE}: not {label} with {SIGNATURE} attached; without its signature it differs "
                            f"from {label}")
            problems += ["  " + line for line in compare.describe(stripped, rebuilt, names).splitlines()]
        else:
            problems.append(f"{EXE}: its signature is not {SIGNATURE}"
                            + (f" (without it, it is {label})" if label == "the rebuild" else ""))
    return problems
