"""The release of the Windows executable (run through scripts/release.sh).

    release.sh [--check] [--allow-dirty] [--jobs N] SETTINGS
    release.sh --rebuild [--jobs N] dist/TestPardaloxConnection-<version>

One way through: the settings and the signing setup are checked before
anything is built; the inputs are built from the lock (deps.build); the
executable is cross-built in a clean tree with the settings as -D values and
SOURCE_DATE_EPOCH of the commit; it is signed (and time-stamped) and
verified; the manifest records what went in. The release folder takes its
final name in one exchange of names, so that a failed run leaves an earlier
release as it was and no half-made one.

--rebuild takes a release folder, needs no network, and builds again from the
inputs and the settings file in it and from the commit its manifest names
(the checkout's HEAD must be that commit, with no changes); it prints
"identical" when the unsigned executable has the manifest's SHA-256, or where
the bytes differ, and exits 1 then.
"""

from __future__ import annotations

import argparse
import ctypes
import datetime
import hashlib
import json
import os
import platform
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import compare  # noqa: E402
import settings as settings_file  # noqa: E402
import signing  # noqa: E402
from errors import Refusal  # noqa: E402

REPO = Path(__file__).resolve().parents[2]
NAME = "TestPardaloxConnection"
SETTINGS_NAME = "release.settings"
INPUTS_NAME = "inputs"
MAX_SIZE = 4 * 1024 * 1024


def log(text: str) -> None:
    print(f"==> {text}", flush=True)


def run(args: list[str], cwd: Path | None = None, what: str = "") -> str:
    result = subprocess.run(args, cwd=cwd, capture_output=True, text=True, check=False)
    if result.returncode != 0:
        tail = "\n".join((result.stdout + result.stderr).splitlines()[-30:])
        print(tail, file=sys.stderr)
        raise Refusal(f"{what or args[0]} failed (exit status {result.returncode})")
    return result.stdout


def git(*args: str) -> str:
    return run(["git", "-C", str(REPO), *args], what=f"git {args[0]}").strip()


def project_version() -> str:
    match = re.search(r"^project\(TestPardaloxConnection VERSION ([0-9.]+)", (REPO / "CMakeLists.txt").read_text(),
                      re.MULTILINE)
    if not match:
        raise Refusal("no project version in CMakeLists.txt")
    return match.group(1)


def source_state() -> tuple[str, bool, int]:
    """The commit, whether the tree is clean, and the commit's time."""
    if subprocess.run(["git", "-C", str(REPO), "rev-parse", "--verify", "-q", "HEAD"], capture_output=True,
                      check=False).returncode != 0:
        raise Refusal(f"{REPO} is not a git checkout with a commit; a release is built from a commit")
    commit = git("rev-parse", "HEAD")
    clean = git("status", "--porcelain") == ""
    return commit, clean, int(git("log", "-1", "--format=%ct"))


def file_facts(path: Path) -> dict:
    return {"size": path.stat().st_size, "sha256": hashlib.sha256(path.read_bytes()).hexdigest()}


def reproducible_environment(epoch: int) -> None:
    """What the builds below (the inputs' and the tool's) inherit. The job
    count, TZ, locale and umask are left as they are: the output must not
    depend on them, and CI varies them between its two builds."""
    os.environ["SOURCE_DATE_EPOCH"] = str(epoch)
    os.environ["PYTHONHASHSEED"] = "0"
    os.environ["PERL_HASH_SEED"] = "0"
    os.environ["PERL_PERTURB_KEYS"] = "0"


def build_dependencies(folder: Path | None, jobs: int):
    """The libraries built from the locked inputs (from FOLDER when given, with
    no network), in the cache PARDALOX_WIN_DEPS_CACHE names or the default."""
    import deps
    import inputs
    return deps.build(REPO, inputs.default_cache(REPO), inputs=folder, jobs=jobs)


def build_executable(values: settings_file.Settings, built, tree: Path, jobs: int) -> Path:
    log(f"building in a clean tree: {tree}")
    shutil.rmtree(tree, ignore_errors=True)
    run(["cmake", "-S", str(REPO), "-B", str(tree), "-G", "Ninja",
         "--toolchain", str(REPO / "cmake/toolchain-mingw64.cmake"),
         "-DCMAKE_BUILD_TYPE=MinSizeRel", "-DPARDALOX_BUILD_TESTS=OFF",
         *values.cmake_args(), *built.cmake_args], what=f"configuring {tree}")
    run(["cmake", "--build", str(tree), "--target", NAME, "-j", str(jobs)], what=f"building {NAME}.exe")
    exe = tree / "testpardaloxconn" / f"{NAME}.exe"
    if not exe.is_file():
        raise Refusal(f"the build made no {exe}")
    # The CVE table's not-reachable rows, checked against what was linked.
    import symbols
    count = symbols.check_executable(built.cves, symbols.unstripped_twin(tree, exe))
    log(f"CVE table: the {count} functions of its not-reachable rows are absent from the executable")
    return exe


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


def tool_versions() -> dict:
    first = lambda args: run(args).splitlines()[0].strip()  # noqa: E731
    return {"cmake": first(["cmake", "--version"]), "ninja": first(["ninja", "--version"]),
            "python": platform.python_version()}


def release(args: argparse.Namespace) -> None:
    values = settings_file.load(REPO, Path(args.settings))
    signer = signing.check() if signing.requested() else None
    commit, clean, epoch = source_state()
    if not clean and not args.allow_dirty:
        raise Refusal(f"{REPO} has uncommitted changes; a release is built from a commit (--allow-dirty builds "
                      "anyway and the manifest says so)")
    version = project_version()
    final = REPO / "dist" / f"{NAME}-{version}"
    v = values.values
    log(f"release {NAME} {version} of commit {commit}{'' if clean else ' (uncommitted changes, --allow-dirty)'}")
    log(f"settings {args.settings} (SHA-256 {values.sha256}): {v['PARDALOX_SERVER_URL']}, pin "
        f"{v['PARDALOX_SERVER_PIN']}, {v['PARDALOX_SUPPORT_EMAIL']}, {v['PARDALOX_SUPPORT_HOST']}")
    if signer:
        log(f"signing as {signer.subject}, time stamps {signer.tsa_url or 'none'}")
    else:
        log("not signing: PARDALOX_SIGN_PKCS12 is not set")
    if args.check:
        log(f"settings{' and signing setup' if signer else ''} checked; nothing built (--check)")
        return

    reproducible_environment(epoch)
    built = build_dependencies(None, args.jobs)
    unsigned = build_executable(values, built, REPO / "build/release-windows", args.jobs)

    (REPO / "dist").mkdir(exist_ok=True)
    staging = Path(tempfile.mkdtemp(prefix=f".{NAME}-{version}.", dir=REPO / "dist"))
    try:
        import deps
        import inputs
        exe = staging / f"{NAME}.exe"
        signature = None
        if signer:
            log("signing")
            signature = signing.sign(signer, unsigned, exe)
        else:
            shutil.copyfile(unsigned, exe)
        size = exe.stat().st_size
        if size > MAX_SIZE:
            raise Refusal(f"{exe.name} is {size} bytes, above the limit of 4 MiB ({MAX_SIZE})")
        (staging / SETTINGS_NAME).write_bytes(values.data)
        log("copying the locked inputs into the release")
        inputs.export(REPO, staging / INPUTS_NAME)
        # Licence notices, SPDX bill of materials, OpenVEX (documents.py).
        import documents
        import lockfile
        written = documents.write(staging, lockfile.load(REPO), staging / INPUTS_NAME, built.cves, exe, epoch,
                                  NAME, version)
        manifest = {
            "name": NAME, "version": version,
            "settings": {"file": SETTINGS_NAME, "sha256": values.sha256, "values": values.values},
            "source": {"commit": commit, "tree_clean": clean, "allow_dirty": bool(args.allow_dirty),
                       "source_date_epoch": epoch,
                       "commit_date": datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).isoformat()},
            "inputs": {"folder": INPUTS_NAME, **deps.facts(REPO)},
            "build": {**tool_versions(), "build_type": "MinSizeRel", "toolchain": "cmake/toolchain-mingw64.cmake"},
            "executable": {"name": exe.name, "unsigned": file_facts(unsigned),
                           "signed": file_facts(exe) if signer else None},
            "signature": signature,
        }
        (staging / "manifest.json").write_text(json.dumps(manifest, indent=2) + "\n")
        sums = [exe, staging / "manifest.json", staging / SETTINGS_NAME, *written,
                *sorted(p for p in (staging / INPUTS_NAME).rglob("*") if p.is_file())]
        (staging / "SHA256SUMS").write_text("".join(
            f"{file_facts(p)['sha256']}  {p.relative_to(staging)}\n" for p in sums))
        staging.chmod(0o755)
        exchange(staging, final)
    finally:
        shutil.rmtree(staging, ignore_errors=True)
    log(f"{final}:")
    for entry in sorted(final.iterdir()):
        print(f"    {entry.name}")
    print(f"    unsigned SHA-256 {manifest['executable']['unsigned']['sha256']} "
          f"({manifest['executable']['unsigned']['size']} bytes)")


def rebuild(args: argparse.Namespace) -> int:
    folder = Path(args.rebuild).resolve()
    try:
        manifest = json.loads((folder / "manifest.json").read_text())
        commit = manifest["source"]["commit"]
        want = manifest["executable"]["unsigned"]["sha256"]
        settings_sha = manifest["settings"]["sha256"]
        epoch = int(manifest["source"]["source_date_epoch"])
    except (OSError, ValueError, KeyError, TypeError) as error:
        raise Refusal(f"{folder} holds no readable release manifest: {error}") from None
    if not manifest["source"].get("tree_clean", False):
        raise Refusal(f"the release in {folder} was built from a tree with uncommitted changes; it names no commit "
                      "that holds its sources")
    head, clean, head_epoch = source_state()
    if head != commit:
        raise Refusal(f"the checkout {REPO} is at {head}; the release was built from {commit} (check it out, in a "
                      "clone of its own if need be)")
    if not clean:
        raise Refusal(f"{REPO} has uncommitted changes; the rebuild needs the commit {commit} as it is")
    if head_epoch != epoch:
        raise Refusal(f"the manifest's SOURCE_DATE_EPOCH {epoch} is not the commit's time {head_epoch}")
    values = settings_file.load(REPO, folder / SETTINGS_NAME)
    if values.sha256 != settings_sha:
        raise Refusal(f"{folder / SETTINGS_NAME} has SHA-256 {values.sha256}; the manifest says {settings_sha}")
    log(f"rebuilding {NAME} {manifest.get('version')} of commit {commit} from {folder}")
    reproducible_environment(epoch)
    built = build_dependencies(folder / INPUTS_NAME, args.jobs)
    exe = build_executable(values, built, REPO / "build/rebuild-windows", args.jobs)
    got = file_facts(exe)["sha256"]
    # The documents, written again from the rebuilt state, must be the shipped ones.
    import documents
    import lockfile
    with tempfile.TemporaryDirectory() as again:
        documents.write(Path(again), lockfile.load(REPO), folder / INPUTS_NAME, built.cves,
                        folder / str(manifest["executable"]["name"]), epoch, NAME, str(manifest.get("version")))
        differ = documents.compare(folder, Path(again))
    if differ:
        print(f"documents that differ from the rebuild's: {', '.join(differ)}")
        print("different")
        return 1
    print(f"manifest: {want}")
    print(f"rebuild:  {got}")
    if got == want:
        print("identical")
        return 0
    shipped = folder / str(manifest["executable"]["name"])
    expected = shipped
    work = Path(tempfile.mkdtemp())
    try:
        if manifest["executable"].get("signed"):
            # Removing the signature gives back the bytes that were signed.
            expected = work / "unsigned.exe"
            run(["osslsigncode", "remove-signature", "-in", str(shipped), "-out", str(expected)],
                what=f"removing the signature of {shipped}")
        print(compare.describe(expected, exe))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("different")
    return 1


class Parser(argparse.ArgumentParser):
    """Usage errors are refusals too: one "error:" line."""

    def error(self, message: str):  # type: ignore[override]
        raise Refusal(f"{message} (usage: bash scripts/release.sh [--check] [--allow-dirty] SETTINGS | "
                      "--rebuild RELEASE_DIR)")


def main(argv: list[str]) -> int:
    parser = Parser(prog="release.sh", description="Makes or rebuilds the Windows release.")
    parser.add_argument("--check", action="store_true", help="check the settings and signing setup; build nothing")
    parser.add_argument("--allow-dirty", action="store_true", help="build from a tree with uncommitted changes")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1, help="parallel build jobs")
    parser.add_argument("--rebuild", metavar="RELEASE_DIR", help="rebuild a release offline and compare")
    parser.add_argument("settings", nargs="?", help="the settings file (four KEY=VALUE lines)")
    try:
        args = parser.parse_args(argv)
        if args.jobs < 1:
            raise Refusal("--jobs takes a number of at least 1")
        if args.rebuild:
            if args.settings or args.check or args.allow_dirty:
                raise Refusal("--rebuild takes only the release folder (and --jobs)")
            return rebuild(args)
        if not args.settings:
            raise Refusal("usage: bash scripts/release.sh [--check] [--allow-dirty] SETTINGS | --rebuild RELEASE_DIR")
        release(args)
        return 0
    except Refusal as refusal:
        print(f"error: {refusal}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
