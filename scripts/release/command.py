"""The release of the Windows executable (python3 -m release, run through
scripts/release.sh): making a release, --verify and --rebuild, as
docs/release.md says (its usage and its release folder at the top,
"Checking and rebuilding a release").
"""

from __future__ import annotations

import argparse
import ctypes
import datetime
import fcntl
import logging
import os
import shutil
import tempfile
from pathlib import Path

from . import build_in_root, documents, lockfile, shipped, signing, source
from . import settings as settings_file
from .common import Parser, execute, file_facts, main as run_main, sha256_file
from .config import Config
from .errors import Refusal

LOG = logging.getLogger(__name__)

REPO = Path(__file__).resolve().parents[2]
NAME = shipped.NAME
MAX_SIZE = shipped.MAX_SIZE
LOCK_NAME = ".release.lock"


def stage(built: Path, staged: Path) -> dict:
    """Copies the built executable to STAGED, the file then signed, and
    gives its facts: the manifest's unsigned SHA-256 is that of STAGED."""
    shutil.copyfile(built, staged)
    staged.chmod(0o444)
    return file_facts(staged)


def exchange(new: Path, final: Path) -> None:
    """Puts NEW in place of FINAL in one step: a rename when FINAL does not
    exist, an atomic exchange of the two names (renameat2 RENAME_EXCHANGE)
    when it does; the earlier release, now under NEW's name, is removed."""
    if not final.exists():
        os.rename(new, final)
        return
    libc = ctypes.CDLL(None, use_errno=True)
    at_fdcwd, rename_exchange = -100, 2
    if libc.renameat2(at_fdcwd, os.fsencode(new), at_fdcwd, os.fsencode(final), rename_exchange) != 0:
        error = ctypes.get_errno()
        raise Refusal(f"replacing {final} failed: {os.strerror(error)}")
    shutil.rmtree(new)


def _signing_of(certificate: str | None, tsa_url: str | None) -> str:
    return f"signed by the certificate {certificate}, time stamps {tsa_url}" if certificate else "unsigned"


def replacement(final: Path, commit: str, settings_sha: str, signer: signing.Signer | None, replace: bool) -> None:
    """Refuses to replace a release of the same version made from another
    commit, other settings, unsigned or signed by another certificate or
    time-stamped by another authority, unless REPLACE."""
    if not final.exists() or replace:
        return
    try:
        old = shipped.load_json((final / shipped.MANIFEST).read_text())
        if old["executable"]["signed"] is None:
            old_signing = _signing_of(None, None)
        else:
            signature = old.get("signature") or {}
            old_signing = _signing_of(signature.get("certificate_sha256") or "(none named)",
                                      signature.get("timestamp_url"))
        new_signing = _signing_of(signer.leaf_sha256, signer.tsa_url) if signer else _signing_of(None, None)
        same = (old["source"]["commit"] == commit and old["settings"]["sha256"] == settings_sha
                and old_signing == new_signing)
        what = f"commit {old['source']['commit']}, settings SHA-256 {old['settings']['sha256']}, {old_signing}"
    except (OSError, ValueError, KeyError, TypeError, AttributeError):
        same, what = False, "no readable manifest"
    if not same:
        raise Refusal(f"{final} holds another release of this version ({what}); --replace replaces it")


def take_lock(dist: Path):
    """An exclusive lock on dist/.release.lock for the run, or a Refusal."""
    dist.mkdir(exist_ok=True)
    handle = (dist / LOCK_NAME).open("a")
    try:
        fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        handle.close()
        raise Refusal(f"another release is running ({dist / LOCK_NAME} is locked)") from None
    return handle


def release(args: argparse.Namespace) -> None:
    values = settings_file.load(REPO, Path(args.settings))
    if args.keys.requested and args.unsigned:
        raise Refusal("--unsigned, and PARDALOX_SIGN_PKCS12 names a certificate: say one or the other")
    if not args.keys.requested and not args.unsigned:
        raise Refusal("PARDALOX_SIGN_PKCS12 is not set: a release is signed (an unsigned one needs --unsigned)")
    signer = None if args.unsigned else signing.check(args.keys)
    if signer and not signer.tsa_url:
        raise Refusal("PARDALOX_SIGN_TIMESTAMP_URL is not set: a signed release is time-stamped, or its signature "
                      "dies with the certificate")
    commit, clean, epoch = source.state(REPO)
    if not clean and not args.allow_dirty:
        raise Refusal(f"{REPO} has uncommitted changes; a release is built from a commit (--allow-dirty builds "
                      "the commit anyway and the manifest says so)")
    version = source.version_at(REPO, commit)
    dist = REPO / "dist"
    final = dist / f"{NAME}-{version}"
    replacement(final, commit, values.sha256, signer, args.replace)
    v = values.values
    LOG.info(f"release {NAME} {version} of commit {commit}{'' if clean else ' (uncommitted changes are not in it)'}")
    LOG.info(f"settings {args.settings} (SHA-256 {values.sha256}): {v['PARDALOX_SERVER_URL']}, pin "
             f"{v['PARDALOX_SERVER_PIN']}, {v['PARDALOX_SUPPORT_EMAIL']}, {v['PARDALOX_SUPPORT_HOST']}")
    LOG.info(f"signing as {signer.subject}, time stamps {signer.tsa_url}" if signer else "not signing (--unsigned)")
    if args.check:
        LOG.info(f"settings{' and signing setup' if signer else ''} checked; nothing built (--check)")
        return

    from . import inputs
    config = args.config
    lock = take_lock(dist)
    # Another run may have finished a release between the check and the lock.
    replacement(final, commit, values.sha256, signer, args.replace)
    work = Path(tempfile.mkdtemp(prefix=f"pardalox-release-{version}."))
    staging = None
    try:
        tree = source.export(REPO, commit, work / "source")
        built, exe_built, build = build_in_root.build(values, tree, config.win_deps(REPO), None, work, epoch,
                                                      args.jobs, config)
        unsigned = work / f"{NAME}.unsigned.exe"
        unsigned_facts = stage(exe_built, unsigned)

        staging = Path(tempfile.mkdtemp(prefix=f".{NAME}-{version}.", dir=dist))
        exe = staging / shipped.EXE
        signature = None
        if signer:
            LOG.info("signing")
            signature = signing.sign(signer, unsigned, exe)
            signing.extract(exe, staging / shipped.SIGNATURE)
            # The rebuild attaches the detached signature to its own bytes;
            # it must give back this very file.
            if problems := shipped.rebuild_problems(staging, unsigned, (signer.ca_file, signer.tsa_ca_file),
                                                    unsigned.name):
                raise Refusal("; ".join(problems))
        else:
            shutil.copyfile(unsigned, exe)
        refuse_oversized(exe)
        (staging / shipped.SETTINGS).write_bytes(values.data)
        LOG.info("copying the locked inputs into the release")
        input_sums = inputs.copy(built.lock, built.files, staging / shipped.INPUTS)
        # Licence notices, SPDX bill of materials, OpenVEX (documents.py).
        documents.write(staging, built.lock, staging / shipped.INPUTS, built.cves, exe, epoch, NAME, version,
                        built.libraries)
        manifest = manifest_of(version=version, values=values, commit=commit, clean=clean,
                               epoch=epoch, inputs_facts=built.facts,
                               libraries=built.libraries, build=build, unsigned=unsigned_facts,
                               signed=file_facts(exe) if signer else None, signature=signature)
        (staging / shipped.MANIFEST).write_bytes(shipped.manifest_bytes(manifest))
        shipped.write_sums(staging, {f"{shipped.INPUTS}/{name}": digest for name, digest in input_sums.items()})
        staging.chmod(0o755)
        exchange(staging, final)
    finally:
        if staging:
            shutil.rmtree(staging, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)
        lock.close()
    print(f"{final}:")
    for entry in sorted(final.iterdir()):
        print(f"    {entry.name}")
    print(f"    unsigned SHA-256 {unsigned_facts['sha256']} ({unsigned_facts['size']} bytes)")
    if signer:
        print(f"    signed SHA-256   {manifest['executable']['signed']['sha256']} "
              f"({manifest['executable']['signed']['size']} bytes)")


def refuse_oversized(exe: Path) -> None:
    """Refuses EXE, the executable a release would ship, when it is above MAX_SIZE."""
    size = exe.stat().st_size
    if size > MAX_SIZE:
        raise Refusal(f"{exe.name} is {size} bytes, above the limit of 5 MiB ({MAX_SIZE})")


def manifest_of(*, version: str, values: settings_file.Settings, commit: str, clean: bool, epoch: int,
                inputs_facts: dict, libraries: dict, build: dict, unsigned: dict, signed: dict | None,
                signature: dict | None) -> dict:
    """The manifest of a release: what release() writes, and what --verify
    and --rebuild write again to compare (as bytes: shipped.manifest_bytes)."""
    return {
        "name": NAME, "version": version,
        "settings": {"file": shipped.SETTINGS, "sha256": values.sha256, "values": values.values},
        "source": {"commit": commit, "tree_clean": clean,
                   "built_from": "the blobs of the commit's tree (git ls-tree, git cat-file)",
                   "source_date_epoch": epoch,
                   "commit_date": datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).isoformat()},
        "inputs": {"folder": shipped.INPUTS, **inputs_facts, "libraries": libraries},
        "build": build,
        "executable": {"name": shipped.EXE, "signature": shipped.SIGNATURE if signed is not None else None,
                       "unsigned": unsigned, "signed": signed},
        "signature": signature,
    }


# What a signature's record in the manifest says of the release machine,
# which neither the signature nor any file holds: the CA files it verified
# against and the time-stamp authority's URL. --verify and --rebuild take
# them as the manifest says, and say so.
RELEASE_MACHINE = ("verified_against", "timestamp_url", "timestamp_verified_against")
# What --verify takes as the manifest says besides, since only a build
# knows it.
BUILT = ("inputs.libraries", "build", "source.tree_clean")


def expected(args: argparse.Namespace) -> tuple[str | None, str | None, tuple[Path, Path] | None]:
    """What a checked release must be: the SHA-256 of the certificate it is
    signed by, that of the time-stamp authority whose time stamp it carries,
    and the CAs both are verified against (signing.Keys.trust); all None
    with --unsigned."""
    if args.unsigned and args.signer:
        raise Refusal("--unsigned and --signer: say one or the other")
    if args.unsigned:
        return None, None, None
    signer = _pin(args.signer, "--signer", signing.PIN_FILE, "release certificate yet: give its SHA-256 with "
                  "--signer SHA256 (or check an unsigned release with --unsigned)")
    authority = _pin(args.tsa, "--tsa", signing.AUTHORITY_PIN_FILE, "time-stamp authority yet: give its "
                     "certificate's SHA-256 with --tsa SHA256")
    return signer, authority, args.keys.trust()


def _pin(given: str | None, option: str, path: str, none_yet: str) -> str:
    """The SHA-256 that OPTION gives (GIVEN), else the one the pin file PATH
    names; a Refusal that it names NONE_YET while it names none."""
    if given:
        return signing.certificate_sha256(given, option)
    pinned = signing.pinned(REPO, path)
    if pinned is None:
        raise Refusal(f"{path} names no {none_yet}")
    return pinned


class Opened:
    """A release folder as --verify and --rebuild see it: what it must be
    (expected(): signer, authority, trust), what it holds, and a private
    copy of its files; the inputs are copied by copy_inputs()."""

    def __init__(self, args: argparse.Namespace, folder: Path, work: Path) -> None:
        self.signer, self.authority, self.trust = expected(args)
        if not folder.is_dir():
            raise Refusal(f"{folder} is not a release folder")
        self.folder, self.work = folder, work
        self.found = shipped.listing(folder)
        self.private = work / "release"
        self.private.mkdir()
        shipped.copy_in(folder, shipped.top_limits(n for n in shipped.TOP if self.found.get(n) == "file"),
                        self.private)
        self.manifest = shipped.read_manifest(self.private, folder)
        self.commit = self.manifest["source"]["commit"]

    def shape(self) -> tuple[dict, Path, set[str], list[str]]:
        """The lock of the manifest's commit, from the checkout's history, in
        a folder of its own; the names the release holds, and what in the
        folder is not them."""
        if not source.has_commit(REPO, self.commit):
            raise Refusal(f"the release names the commit {self.commit}, which the checkout {REPO} does not hold "
                          "(fetch it)")
        tree = self.work / "lock-of-commit"
        (tree / lockfile.PATH).parent.mkdir(parents=True)
        (tree / lockfile.PATH).write_bytes(source.file_at(REPO, self.commit, lockfile.PATH))
        lock = lockfile.load(tree)
        names = shipped.expected_names(lock, self.signer is not None)
        return lock, tree, names, (shipped.signed_problems(self.manifest, self.signer)
                                   + shipped.shape_problems(self.found, names))

    def copy_inputs(self, lock: dict) -> Path:
        """Copies the inputs, each at most the size the lock names."""
        shipped.copy_in(self.folder, {f"{shipped.INPUTS}/{f['name']}": f["size"] for _, _, f in lockfile.files(lock)},
                        self.private)
        (self.private / shipped.INPUTS).mkdir(exist_ok=True)
        return self.private / shipped.INPUTS


def reachable_problems(commit: str, ref: str | None) -> list[str]:
    """COMMIT is REF's commit (HEAD when None) or one of its ancestors in the
    checkout; else the line that says it is not."""
    ref = ref or "HEAD"
    env = source._env()
    named = execute(["git", "-C", str(REPO), "rev-parse", "--verify", "-q", "--end-of-options", f"{ref}^{{commit}}"],
                    env=env)
    if named.returncode != 0:
        raise Refusal(f"--ref {ref} names no commit of the checkout {REPO}")
    done = execute(["git", "-C", str(REPO), "merge-base", "--is-ancestor", commit, named.stdout.strip()], env=env)
    if done.returncode == 1:
        return [f"the commit {commit} is not reachable from {ref} ({named.stdout.strip()})"]
    if done.returncode != 0:
        raise Refusal(f"git merge-base {commit} {ref} failed: {done.stderr.strip()}")
    return []


def settings_of(private: Path) -> tuple[settings_file.Settings | None, list[str]]:
    """The settings file of the private copy, or the line that says why it
    cannot be read."""
    try:
        return settings_file.load(REPO, private / shipped.SETTINGS), []
    except Refusal as refusal:
        return None, [f"{shipped.SETTINGS}: {refusal}"]


def signature_of(opened: Opened, read: signing.Form | Refusal | None) -> dict | None:
    """The manifest's record of the shipped signature, from READ
    (shipped.read_signature; what the release machine used taken as the
    manifest says, RELEASE_MACHINE); the manifest's own when it does not
    verify (shipped.signature_problems names why)."""
    if not opened.signer:
        return None
    claimed = opened.manifest.get("signature")
    claimed = claimed if isinstance(claimed, dict) else {}
    if not isinstance(read, signing.Form):
        return claimed
    return signing.signature_facts(read) | {key: claimed.get(key) for key in RELEASE_MACHINE}


def written_again(opened: Opened, version: str, epoch: int, values: settings_file.Settings | None,
                  signature: dict | None, **facts) -> list[str]:
    """The manifest written again from the commit's VERSION and EPOCH, the
    settings VALUES, the SIGNATURE read from the executable and FACTS
    (manifest_of's other arguments), against the shipped bytes; nothing to
    compare when the settings cannot be read (a line says so already)."""
    if values is None:
        return []
    want = manifest_of(version=version, values=values, commit=opened.commit, epoch=epoch, signature=signature,
                       **facts)
    return shipped.bytes_problems(shipped.MANIFEST, (opened.private / shipped.MANIFEST).read_bytes(),
                                  shipped.manifest_bytes(want))


def _claimed(manifest: dict, path: str, kind: type):
    """The value at PATH of the shipped MANIFEST, taken as it says, when it
    is of KIND (else KIND's empty value)."""
    value = manifest
    for part in path.split("."):
        value = value.get(part) if isinstance(value, dict) else None
    return value if isinstance(value, kind) else kind()


def documents_again(work: Path, private: Path, lock: dict, rows: list[dict], exe: Path, epoch: int,
                    version: str, libraries: dict) -> list[str]:
    """The documents written again into WORK/documents from the commit's
    LOCK, the copied inputs, the CVE table's ROWS, EXE (the shipped file, or
    what a rebuild would ship), EPOCH, VERSION and LIBRARIES, against the
    shipped ones in PRIVATE."""
    again = work / "documents"
    again.mkdir()
    documents.write(again, lock, private / shipped.INPUTS, rows, exe, epoch, NAME, version, libraries)
    return [f"{name}: not what the release writes" for name in documents.compare(private, again)]


def verdict(problems: list[str], good: str, what: str | None = None, taken: tuple[str, ...] = ()) -> int:
    """Prints PROBLEMS, the fields of the manifest TAKEN as it says, and
    "different", or GOOD and WHAT was checked."""
    for line in problems:
        print(line)
    if taken:
        print(f"taken as {shipped.MANIFEST} says: {', '.join(taken)}")
    print("different" if problems else f"{good}: {what}" if what else good)
    return 1 if problems else 0


def checked(version: str, commit: str, signature: dict | None) -> str:
    """What a folder that passed is: the version and commit, and the signer
    and time read from its signature."""
    what = f"{NAME} {version} of commit {commit}"
    return f"{what}, signed by {signature['subject']} at {signature['signing_time']}" if signature else what


def verify(args: argparse.Namespace) -> int:
    from . import deps
    with tempfile.TemporaryDirectory(prefix="pardalox-verify-") as name:
        work = Path(name)
        opened = Opened(args, Path(args.verify).resolve(), work)
        manifest, private, signer = opened.manifest, opened.private, opened.signer
        good = "verified" if signer else "unsigned"
        lock, lock_tree, names, problems = opened.shape()
        if problems:
            return verdict(problems, good)
        opened.copy_inputs(lock)
        read = shipped.read_signature(private, manifest, signer, opened.trust, opened.authority)
        problems = shipped.input_problems(private, lock) + shipped.signature_problems(private, manifest, read)
        exe, unsigned = private / shipped.EXE, private / shipped.EXE
        if signer:
            # The shipped executable is its own unsigned bytes with the shipped signature.
            try:
                unsigned = work / "unsigned.exe"
                signing.remove(exe, unsigned)
                problems += shipped.rebuild_problems(private, unsigned, opened.trust,
                                                     f"{shipped.EXE} without its signature")
            except Refusal as refusal:
                problems.append(f"{shipped.EXE}: {refusal}")
        epoch, version = source.commit_time(REPO, opened.commit), source.version_at(REPO, opened.commit)
        problems += reachable_problems(opened.commit, args.ref)
        values, unreadable = settings_of(private)
        problems += unreadable + shipped.executable_problems(exe, version, values and values.values)
        # What only a build knows, taken as the manifest says (BUILT).
        libraries, build = _claimed(manifest, "inputs.libraries", dict), _claimed(manifest, "build", dict)
        inputs_facts = deps.facts_of(lock_tree, lock)
        # The lock's CVE table, which the release checked against the locked changelogs (deps.build).
        problems += documents_again(work, private, lock, inputs_facts["openssl"]["cves"], exe, epoch, version,
                                    libraries)
        signature = signature_of(opened, read)
        problems += written_again(
            opened, version, epoch, values, signature, clean=_claimed(manifest, "source.tree_clean", bool),
            inputs_facts=inputs_facts, libraries=libraries, build=build,
            unsigned=file_facts(unsigned) if unsigned.is_file() else {}, signed=file_facts(exe) if signer else None)
        problems += shipped.sums_problems(private, names)
    taken = BUILT + tuple(f"signature.{key}" for key in RELEASE_MACHINE if signer)
    return verdict(problems, good, checked(version, opened.commit, signature), taken)


def rebuild(args: argparse.Namespace) -> int:
    folder = Path(args.rebuild).resolve()
    with tempfile.TemporaryDirectory(prefix="pardalox-rebuild.") as name:
        work = Path(name)
        opened = Opened(args, folder, work)
        manifest, private, commit, signer = opened.manifest, opened.private, opened.commit, opened.signer
        good = "identical" if signer else "identical (unsigned)"
        if not manifest["source"].get("tree_clean", False):
            raise Refusal(f"the release in {folder} was built from a tree with uncommitted changes; it names no "
                          "commit that holds its sources")
        head, clean, epoch = source.state(REPO)
        if head != commit:
            raise Refusal(f"the checkout {REPO} is at {head}; the release was built from {commit} (check it out, in "
                          "a clone of its own if need be)")
        if not clean:
            raise Refusal(f"{REPO} has uncommitted changes; the rebuild needs the commit {commit} as it is")
        lock, _, names, problems = opened.shape()
        if problems:
            return verdict(problems, good)
        inputs_folder = opened.copy_inputs(lock)
        # The build would refuse them; the lines say which.
        problems = shipped.input_problems(private, lock)
        values, unreadable = settings_of(private)
        if problems or values is None:
            return verdict(problems + unreadable, good)
        tree = source.export(REPO, commit, work / "source")
        version = source.project_version(tree)
        LOG.info(f"rebuilding {NAME} {version} of commit {commit} from {folder}, its libraries in a fresh temporary cache")
        built, exe, build = build_in_root.build(values, tree, work / "win-deps", inputs_folder, work, epoch,
                                                args.jobs, args.config)
        print(f"manifest: {manifest['executable']['unsigned']['sha256']}")
        print(f"rebuild:  {sha256_file(exe)}")
        # What the rebuild would ship: its own bytes with the shipped signature attached.
        shipping = work / "assembled" / shipped.EXE if signer else exe
        shipping.parent.mkdir(exist_ok=True)
        problems = shipped.rebuild_problems(private, exe, opened.trust, attached=shipping)
        problems += shipped.executable_problems(private / shipped.EXE, version, values.values)
        # The documents, written again from the rebuilt state, must be the shipped ones
        # (no signature attached: rebuild_problems names why).
        if shipping.is_file():
            problems += documents_again(work, private, built.lock, built.cves, shipping, epoch, version,
                                        built.libraries)
        read = shipped.read_signature(private, manifest, signer, opened.trust, opened.authority)
        problems += shipped.signature_problems(private, manifest, read)
        problems += reachable_problems(commit, args.ref)
        signature = signature_of(opened, read)
        problems += written_again(
            opened, version, epoch, values, signature, clean=True, inputs_facts=built.facts,
            libraries=built.libraries, build=build, unsigned=file_facts(exe),
            signed=file_facts(shipping) if signer and shipping.is_file() else None)
        problems += shipped.sums_problems(private, names)
    taken = tuple(f"signature.{key}" for key in RELEASE_MACHINE if signer)
    return verdict(problems, good, checked(version, commit, signature), taken)


USAGE = ("bash scripts/release.sh [--check] [--allow-dirty] [--unsigned] [--replace] SETTINGS | "
         "--rebuild RELEASE_DIR [--signer SHA256] [--tsa SHA256] [--unsigned] [--ref REF] | "
         "--verify RELEASE_DIR [--signer SHA256] [--tsa SHA256] [--unsigned] [--ref REF]")


def main(argv: list[str]) -> int:
    parser = Parser(prog="release.sh", usage=USAGE, description="Makes, rebuilds or verifies the Windows release.")
    parser.add_argument("--check", action="store_true", help="check the settings and signing setup; build nothing")
    parser.add_argument("--allow-dirty", action="store_true", help="release the commit while the tree has changes")
    parser.add_argument("--unsigned", action="store_true", help="make an unsigned release")
    parser.add_argument("--replace", action="store_true",
                        help="replace a release of the same version from another commit or other settings")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1, help="parallel build jobs")
    parser.add_argument("--rebuild", metavar="RELEASE_DIR", help="rebuild a release offline and compare")
    parser.add_argument("--verify", metavar="RELEASE_DIR", help="check a release folder without building")
    parser.add_argument("--signer", metavar="SHA256",
                        help="with --verify or --rebuild: the SHA-256 of the certificate the release must be signed "
                        "by (default: release/signer.sha256's)")
    parser.add_argument("--ref", metavar="REF",
                        help="with --verify or --rebuild: the release's commit must be REF's or one of its ancestors "
                        "(default: HEAD, the checked-out commit)")
    parser.add_argument("--tsa", metavar="SHA256",
                        help="with --verify or --rebuild: the SHA-256 of the certificate of the time-stamp authority "
                        "whose time stamp the release carries (default: release/tsa.sha256's)")
    parser.add_argument("settings", nargs="?", help="the settings file (four KEY=VALUE lines)")

    def body(config: Config) -> int:
        args = parser.parse_args(argv)
        args.config, args.keys = config, config.keys
        if args.jobs < 1:
            raise Refusal("--jobs takes a number of at least 1")
        making = args.settings or args.check or args.allow_dirty or args.replace
        if args.rebuild or args.verify:
            if making or (args.rebuild and args.verify):
                raise Refusal("--rebuild and --verify take only the release folder, --signer or --unsigned, --ref "
                              "(and --rebuild --jobs)")
            return rebuild(args) if args.rebuild else verify(args)
        for option, given in (("--signer", args.signer), ("--ref", args.ref), ("--tsa", args.tsa)):
            if given:
                raise Refusal(f"{option} goes with --verify or --rebuild")
        if not args.settings:
            raise Refusal(f"usage: {USAGE}")
        release(args)
        return 0

    return run_main(body)

