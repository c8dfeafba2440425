"""What a release folder claims, checked (docs/release.md, "Checking and
rebuilding a release"; the folder's files are listed above that section).
The checks read a private copy of the folder (copy_in), never the folder
again. Each check returns the lines that say what differs; no line means the
claim holds.
"""
from __future__ import annotations

import difflib
import json
import os
import re
import stat
import tempfile
from pathlib import Path

from . import compare, lockfile, signing
from .build_in_root import NAME
from .common import sha256_file
from .errors import Refusal

EXE = f"{NAME}.exe"
# What the signed executable may weigh: a guard against a library or a
# setting that bloats it. (The stack protector and the delay-load stubs took
# it from under 4 MiB to 4,254,800 bytes.)
MAX_SIZE = 5 * 1024 * 1024
# What any other file at the top of a release may weigh before it is read
# (the documents, the manifest and SHA256SUMS of a release are some KiB).
FILE_LIMIT = 4 * 1024 * 1024
SIGNATURE = f"{EXE}.p7s"
SETTINGS = "release.settings"
MANIFEST = "manifest.json"
SUMS = "SHA256SUMS"
INPUTS = "inputs"
# The licence notices, the SPDX bill of materials and the OpenVEX document (documents.py).
DOCUMENTS = ("THIRD-PARTY-NOTICES.txt", "sbom.spdx.json", "build-tools.spdx.json", "vex.openvex.json")
# The files at the top of a release folder.
TOP = (EXE, SIGNATURE, SETTINGS, MANIFEST, SUMS, *DOCUMENTS)
_COMMIT = re.compile(r"[0-9a-f]{40}")


def _unique(pairs: list) -> dict:
    """A JSON object whose keys are each given once (json's object_pairs_hook)."""
    found = {}
    for key, value in pairs:
        if key in found:
            raise ValueError(f"the key {key!r} is given twice")
        found[key] = value
    return found


def load_json(text: str):
    """TEXT as JSON, refusing an object that gives a key twice: a reader that
    keeps the first would see another document than one that keeps the last."""
    return json.loads(text, object_pairs_hook=_unique)


def read_manifest(folder: Path, shown: Path | None = None) -> dict:
    """The manifest of the release in FOLDER, with the names it holds checked.
    SHOWN is the folder that lines name (FOLDER when not given)."""
    shown = shown or folder
    try:
        manifest = load_json((folder / MANIFEST).read_text())
        executable = manifest["executable"]
        name, unsigned, signed = executable["name"], executable["unsigned"]["sha256"], executable["signed"]
        commit = manifest["source"]["commit"]
    except OSError as error:
        raise Refusal(f"{shown} holds no readable release manifest: {MANIFEST}: {error.strerror}") from None
    except (ValueError, KeyError, TypeError) as error:
        raise Refusal(f"{shown} holds no readable release manifest: {error}") from None
    if name != EXE:
        raise Refusal(f"{shown / MANIFEST} names the executable {name!r}; a release holds {EXE} and no other")
    if not isinstance(commit, str) or not _COMMIT.fullmatch(commit):
        raise Refusal(f"{shown / MANIFEST} names the commit {commit!r}, not 40 lower-case hex digits")
    if not isinstance(unsigned, str) or (signed is not None and not isinstance(signed, dict)):
        raise Refusal(f"{shown / MANIFEST}: the executable's facts are not a release manifest's")
    if signed is not None and executable.get("signature") != SIGNATURE:
        raise Refusal(f"{shown / MANIFEST} names the signature {executable.get('signature')!r}; a signed release "
                      f"holds {SIGNATURE} and no other")
    return manifest


def listing(folder: Path) -> dict[str, str]:
    """What FOLDER holds, never following a link: name -> "file", "folder",
    "link" or "other", for its entries and those of its inputs/ folder (the
    entries of any other folder are not listed: the folder is named)."""
    found = {}
    for entry in os.scandir(folder):
        found[entry.name] = _kind(entry)
        if entry.name == INPUTS and found[entry.name] == "folder":
            for inner in os.scandir(entry.path):
                found[f"{INPUTS}/{inner.name}"] = _kind(inner)
    return found


def _kind(entry: os.DirEntry) -> str:
    mode = entry.stat(follow_symlinks=False).st_mode
    if stat.S_ISLNK(mode):
        return "link"
    return "file" if stat.S_ISREG(mode) else "folder" if stat.S_ISDIR(mode) else "other"


def escaped(name: str) -> str:
    """NAME, a name from the folder, as printed: as it is when each of its
    characters is printable, else as a Python string literal, so that no
    control character or terminal escape code reaches the output."""
    return name if name.isprintable() else repr(name)


def shape_problems(found: dict[str, str], expected: set[str]) -> list[str]:
    """FOUND (listing()) holds exactly the plain files EXPECTED and the
    folder inputs/; every other entry is named."""
    problems = []
    for name in sorted(found):
        kind = found[name]
        if (name in expected and kind == "file") or (name == INPUTS and kind == "folder"):
            continue
        name = escaped(name)
        if kind == "link":
            problems.append(f"{name}: a symbolic link; a release holds plain files only")
        elif kind == "folder":
            problems.append(f"{name}/: a folder a release does not hold")
        elif name in expected:
            problems.append(f"{name}: not a plain file")
        elif name.startswith(f"{INPUTS}/"):
            problems.append(f"{name}: not a file of {lockfile.PATH}")
        else:
            problems.append(f"{name}: not a file a release holds")
    problems += [f"{name}: missing" for name in sorted(expected - set(found))]
    return problems


def signed_problems(manifest: dict, signer: str | None) -> list[str]:
    """The release is signed when SIGNER (the expected certificate's SHA-256)
    is given, unsigned when it is None (--unsigned)."""
    signed = manifest["executable"]["signed"] is not None
    if signer and not signed:
        return [f"{MANIFEST}: the release is unsigned; a release is signed by the certificate of SHA-256 {signer} "
                "(--unsigned accepts an unsigned one)"]
    if not signer and signed:
        return [f"{MANIFEST}: the release is signed; --unsigned checks an unsigned release"]
    return []


def expected_names(lock: dict, signed: bool) -> set[str]:
    """The files of a release made from LOCK, signed or not."""
    names = set(TOP) - (set() if signed else {SIGNATURE})
    return names | {f"{INPUTS}/{f['name']}" for _, _, f in lockfile.files(lock)}


def top_limits(names) -> dict[str, int]:
    """The most bytes each of NAMES, files at the top of a release, may hold."""
    return {name: MAX_SIZE if name in (EXE, SIGNATURE) else FILE_LIMIT for name in names}


def copy_in(folder: Path, limits: dict[str, int], private: Path) -> None:
    """Copies the plain files of FOLDER that LIMITS names (name -> the most
    bytes it may hold) into PRIVATE, never through a link; every later check
    reads the copies, so that the folder cannot change between a check and a use."""
    for name, limit in sorted(limits.items()):
        target = private / name
        target.parent.mkdir(parents=True, exist_ok=True)
        try:
            handle = _open_unfollowed(folder / name)
        except OSError as error:
            raise Refusal(f"{folder / name} cannot be opened as a plain file: {error.strerror}") from None
        with os.fdopen(handle, "rb") as source:
            facts = os.fstat(source.fileno())
            _refuse_unless_plain(folder / name, facts)
            size = facts.st_size
            with target.open("xb") as out:
                left = limit + 1 if size <= limit else 0
                while left and (block := source.read(min(left, 1 << 20))):
                    out.write(block)
                    left -= len(block)
                size = max(size, out.tell())
            _refuse_above(folder / name, size, limit)


def _open_unfollowed(path: Path) -> int:
    """A descriptor of PATH opened for reading, never through a link (a
    link is refused, OSError)."""
    return os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)


def _refuse_unless_plain(path: Path, facts: os.stat_result) -> None:
    """Refuses PATH unless FACTS, those of what was opened, are a plain file's."""
    if not stat.S_ISREG(facts.st_mode):
        raise Refusal(f"{path} is not a plain file")


def _refuse_above(path: Path, size: int, limit: int) -> None:
    """Refuses PATH when its SIZE is above LIMIT, the most bytes it may hold."""
    if size > limit:
        raise Refusal(f"{path} holds more than the {limit} bytes it may hold")


def input_problems(folder: Path, lock: dict) -> list[str]:
    """Each file of FOLDER's inputs/ has the size and SHA-256 that the lock holds."""
    problems = []
    for _, _, f in lockfile.files(lock):
        path = folder / INPUTS / f["name"]
        if not path.is_file():
            problems.append(f"{INPUTS}/{f['name']}: missing")
        elif path.stat().st_size != f["size"]:
            problems.append(f"{INPUTS}/{f['name']}: {path.stat().st_size} bytes; {lockfile.PATH} says {f['size']}")
        elif (digest := sha256_file(path)) != f["sha256"]:
            problems.append(f"{INPUTS}/{f['name']}: SHA-256 {digest}; {lockfile.PATH} says {f['sha256']}")
    return problems


def write_sums(folder: Path, known: dict[str, str] | None = None) -> None:
    """Writes FOLDER's SHA256SUMS (for sha256sum -c) of every file in it,
    taking the digests of KNOWN (name -> SHA-256, already checked) as given."""
    known = dict(known or {})
    for path in sorted(folder.rglob("*")):
        name = str(path.relative_to(folder))
        if path.is_file() and name != SUMS and name not in known:
            known[name] = sha256_file(path)
    (folder / SUMS).write_bytes(sums_bytes(known))


def sums_bytes(digests: dict[str, str]) -> bytes:
    """SHA256SUMS of DIGESTS (name -> SHA-256): one line per file, by name."""
    return "".join(f"{digests[name]}  {name}\n" for name in sorted(digests)).encode()


def sums_problems(folder: Path, expected: set[str]) -> list[str]:
    """SHA256SUMS is, byte for byte, what the release writes of the files
    EXPECTED (SHA256SUMS aside) as FOLDER holds them."""
    again = sums_bytes({name: sha256_file(folder / name) for name in expected - {SUMS}})
    return bytes_problems(SUMS, (folder / SUMS).read_bytes(), again)


def bytes_problems(name: str, got: bytes, want: bytes, most: int = 20) -> list[str]:
    """Nothing when GOT, the shipped bytes of the file NAME, are WANT, what
    the release writes; else a line that says so, and for text the lines
    that differ (at most MOST), each printed escaped."""
    if got == want:
        return []
    problems = [f"{name}: not what the release writes"]
    try:
        diff = difflib.unified_diff(want.decode().split("\n"), got.decode().split("\n"), lineterm="", n=0)
    except UnicodeDecodeError:
        return problems
    lines = [f"  {line[0]} {escaped(line[1:])}" for line in diff if line[:1] in "+-" and line[:3] not in ("---", "+++")]
    if len(lines) > most:
        lines[most:] = [f"  ... and {len(lines) - most} more lines"]
    return problems + lines


def manifest_bytes(manifest: dict) -> bytes:
    """The bytes of a release's manifest.json: what the release writes, and
    what --verify and --rebuild write again to compare: keys sorted, so that
    no byte depends on the order in which a value was put together."""
    return (json.dumps(manifest, indent=2, sort_keys=True) + "\n").encode()


# Where the build puts what the executable is (testpardaloxconn/settings.cpp.in,
# resources/version.rc.in): its version block; the user agent
# "TestPardaloxConnection/<version>" and the packet-inspection article's
# address on the support host, each a string of its own in the read-only data.
_AGENT = re.compile(rb"\0" + NAME.encode() + rb"/([^\0]*)\0")
_ARTICLE = re.compile(rb"\0https://([^\0/]*)/article/60-packetinspection\0")


def executable_problems(exe: Path, version: str, values: dict[str, str] | None) -> list[str]:
    """The executable EXE itself is VERSION and holds the settings VALUES
    (None: not to be had), as its version block and its read-only data say."""
    import pefile  # python3-pefile

    try:
        pe = pefile.PE(str(exe), fast_load=True)
        pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    except (OSError, pefile.PEFormatError) as error:
        return [f"{EXE}: not a Windows executable ({error})"]
    said = {}
    for fixed in getattr(pe, "VS_FIXEDFILEINFO", [])[:1]:
        for field in ("FileVersion", "ProductVersion"):
            high, low = getattr(fixed, f"{field}MS"), getattr(fixed, f"{field}LS")
            said[f"fixed {field}"] = f"{high >> 16}.{high & 0xFFFF}.{low >> 16}.{low & 0xFFFF}"
    for info in getattr(pe, "FileInfo", []):
        for table in (t for entry in info for t in getattr(entry, "StringTable", [])):
            for field in ("FileVersion", "ProductVersion"):
                said[field] = table.entries.get(field.encode(), b"").decode(errors="replace")
    # The initialized data that is not code, each section between NULs; and every section.
    data = b"\0" + b"\0".join(s.get_data() for s in pe.sections if s.Characteristics & 0x40
                               and not s.Characteristics & 0x20000000) + b"\0"
    image = b"\0".join(s.get_data() for s in pe.sections)
    return version_problems(said, data, version) + ([] if values is None else settings_problems(data, image, values))


def version_problems(said: dict[str, str], data: bytes, version: str) -> list[str]:
    """The versions of the version block SAID (field -> version) and the
    user agent in DATA name VERSION."""
    problems = []
    for field in ("fixed FileVersion", "fixed ProductVersion", "FileVersion", "ProductVersion"):
        if (got := said.get(field)) != (f"{version}.0" if field.startswith("fixed") else version):
            problems.append(f"{EXE}: its version block's {field} is {escaped(got or '(none)')}; the commit's "
                            f"version is {version}")
    return problems + agent_problems(data, version)


def agent_problems(data: bytes, version: str) -> list[str]:
    """The user agent in DATA names VERSION, and no other version."""
    agents = sorted({a.decode(errors="replace") for a in _AGENT.findall(data)})
    if agents != [version]:
        return [f"{EXE}: its user agent names the version{'s' * (len(agents) != 1)} "
                f"{', '.join(map(escaped, agents)) or '(none)'}; the commit's version is {version}"]
    return []


def settings_problems(data: bytes, image: bytes, values: dict[str, str]) -> list[str]:
    """DATA, the executable's read-only data, and IMAGE, all its sections,
    hold the settings VALUES as the build compiles them in."""
    return host_problems(data, values) + strings_problems(data, values) + pin_problems(image, values)


def host_problems(data: bytes, values: dict[str, str]) -> list[str]:
    """The article's address in DATA names the support host of VALUES and no other."""
    hosts = sorted({h.decode(errors="replace") for h in _ARTICLE.findall(data)})
    if hosts != [values["PARDALOX_SUPPORT_HOST"]]:
        return [f"{EXE}: its support host is {', '.join(map(escaped, hosts)) or '(none)'}; {SETTINGS} "
                f"says {values['PARDALOX_SUPPORT_HOST']}"]
    return []


def strings_problems(data: bytes, values: dict[str, str]) -> list[str]:
    """DATA holds the server URL and the support address of VALUES, each a string of its own."""
    problems = []
    for key, what in (("PARDALOX_SERVER_URL", "server URL"), ("PARDALOX_SUPPORT_EMAIL", "support address")):
        if b"\0" + values[key].encode() + b"\0" not in data:
            problems.append(f"{EXE}: holds no {what} {values[key]} ({SETTINGS}'s {key})")
    return problems


def pin_problems(image: bytes, values: dict[str, str]) -> list[str]:
    """IMAGE holds each 8-byte quarter of the pin of VALUES."""
    pin = bytes.fromhex(values["PARDALOX_SERVER_PIN"])
    if not all(pin[at:at + 8] in image for at in range(0, 32, 8)):
        return [f"{EXE}: holds no pin {values['PARDALOX_SERVER_PIN'].lower()} ({SETTINGS}'s "
                "PARDALOX_SERVER_PIN)"]
    return []


def read_signature(folder: Path, manifest: dict, signer: str | None, trust: tuple[Path, Path] | None,
                   authority: str | None) -> signing.Form | Refusal | None:
    """The signature of the shipped executable, read and verified once
    (signing.verify_file) by the certificate of SHA-256 SIGNER and the
    time-stamp authority's of SHA-256 AUTHORITY, against TRUST, the CAs of
    the signature and of its time stamp (signing.Keys.trust); the Refusal
    that says why it does not verify; None for an unsigned release."""
    if manifest["executable"]["signed"] is None or signer is None:
        return None
    ca_file, tsa_ca_file = trust
    try:
        return signing.verify_file(folder / EXE, ca_file, _signer_expected(manifest, signer), tsa_ca_file,
                                   _authority_expected(manifest, authority))
    except Refusal as refusal:
        return refusal


def signature_problems(folder: Path, manifest: dict, read: signing.Form | Refusal | None) -> list[str]:
    """The shipped executable's SHA-256 is the manifest's, and its signature
    verifies: READ is read_signature()'s."""
    signed, exe = manifest["executable"]["signed"], folder / EXE
    if read is None:
        return []
    problems = []
    if exe.is_file() and sha256_file(exe) != signed.get("sha256"):
        problems.append(f"{EXE}: SHA-256 {sha256_file(exe)}; the manifest's signed SHA-256 is {signed.get('sha256')}")
    if isinstance(read, Refusal):
        problems.append(f"{EXE}: {read}")
    return problems


def _signer_expected(manifest: dict, signer: str) -> str:
    """The SHA-256 of the certificate the signature must be by: SIGNER, the
    caller's, never the one MANIFEST names."""
    return signer


def _authority_expected(manifest: dict, authority: str | None) -> str | None:
    """The SHA-256 of the certificate the time stamp must be by: AUTHORITY,
    the caller's, never the one MANIFEST names."""
    return authority


def rebuild_problems(folder: Path, rebuilt: Path, trust: tuple[Path, Path] | None,
                     label: str = "the rebuild", attached: Path | None = None) -> list[str]:
    """The executable of FOLDER is REBUILT (the unsigned bytes of a build)
    with the signature of FOLDER attached, byte for byte, verified against
    TRUST (None: the release is unsigned, and it is REBUILT); else what
    differs. LABEL names REBUILT in what is printed; ATTACHED, when given,
    keeps REBUILT with the signature attached (signed releases only). (That the manifest names
    REBUILT's SHA-256 the manifest written again says.)"""
    exe, signature = folder / EXE, folder / SIGNATURE
    names = ("shipped", "rebuilt" if label == "the rebuild" else "its own unsigned bytes")
    if not exe.is_file():
        return [f"{EXE}: missing"]
    if trust is None:
        if exe.read_bytes() == rebuilt.read_bytes():
            return []
        return [f"{EXE}: not {label}", *_described(exe, rebuilt, names)]
    if not signature.is_file():
        return [f"{SIGNATURE}: missing"]
    with tempfile.TemporaryDirectory(prefix="pardalox-shipped-") as name:
        work, attached = Path(name), attached or Path(name, EXE)
        try:
            signing.attach(rebuilt, signature, attached, *trust)
            unattached = []
        except Refusal as refusal:
            unattached = [f"{SIGNATURE}: {refusal}"]
        try:
            # The detached signature is what the release writes of the shipped
            # file, byte for byte: no byte after it, no other encoding of it.
            signing.extract(exe, work / SIGNATURE)
            problems = extracted_problems(work / SIGNATURE, signature)
        except Refusal as refusal:
            return [f"{EXE}: {refusal}"]
        if unattached:
            return problems + unattached
        if attached.read_bytes() == exe.read_bytes():
            return problems
        try:
            signing.remove(exe, work / "shipped-unsigned.exe")
        except Refusal as refusal:
            return problems + [f"{EXE}: not {label} with {SIGNATURE} attached; {refusal}"]
        stripped = work / "shipped-unsigned.exe"
        if stripped.read_bytes() != rebuilt.read_bytes():
            return problems + [f"{EXE}: not {label} with {SIGNATURE} attached; without its signature it differs "
                               f"from {label}", *_described(stripped, rebuilt, names)]
    return problems + [f"{EXE}: its signature is not {SIGNATURE}"
                       + (f" (without it, it is {label})" if label == "the rebuild" else "")]


def _described(shipped: Path, rebuilt: Path, names: tuple[str, str]) -> list[str]:
    """Where SHIPPED and REBUILT differ (compare.describe), two spaces in."""
    return ["  " + line for line in compare.describe(shipped, rebuilt, names).splitlines()]


def extracted_problems(extracted: Path, signature: Path) -> list[str]:
    """SIGNATURE, the shipped .p7s, is EXTRACTED, the signature that
    extract-signature takes from the shipped executable, byte for byte."""
    if extracted.read_bytes() != signature.read_bytes():
        return [f"{SIGNATURE}: not the signature of {EXE} as the release writes it (osslsigncode extract-signature)"]
    return []
