"""CI's release path, on a fresh machine (.ci/run runs its stages):

    .ci/release.py [release | wine | prove]

release, in order:
  1. Build one: the release of the Windows tree's test-server settings
     (build/windows/test-server.settings, the settings of its test build
     TestPardaloxConnection_e2e), signed with a throwaway code-signing CA and
     time-stamped by a throwaway RFC 3161 authority on 127.0.0.1 (the
     fixtures of tests/release); TZ UTC, locale C.UTF-8, umask 022, 3 jobs.
  2. `release.sh --verify --signer SHA256 --tsa SHA256`, the throwaway
     certificate and authority as the expected signer and authority,
     verifies; a copy with one byte of the executable changed does not.
  3. Build two: `release.sh --rebuild --signer SHA256 --tsa SHA256` of that release
     folder, from a fresh clone, in a network namespace with no network
     (unshare --net); TZ Pacific/Chatham, locale C, umask 027, 2 jobs, its
     libraries in a fresh temporary cache. It must say "identical: ...".
  4. The signed executable's icon, version block and manifest are intact
     (scripts/windows/check-exe.sh).
wine: the Windows end-to-end table under Wine with the signed executable of
that release (PARDALOX_WINE_EXE); the release must be of this commit.
prove: every check of the release taken out in turn, in a scratch clone of
this commit, must turn its tests red (tests/release/prove.py, 6 rows at a
time).
Without an argument, release and wine. The release tests themselves run with
the README's test command, not here.

Every program runs as the release runs its own (release.common.execute: by
its path in the system folders, in the allow-listed environment), and its
output is shown once it ends. Each step prints its start time; the first
failure ends the run with one "error:" line and exit status 1.
Non-interactive; run as root on Debian 12 with the test and windows sets of
scripts/packages.tsv installed (.ci/run's set-up and windows stages install
them), scripts/ and tests/release on PYTHONPATH (.ci/run sets them).
"""
from __future__ import annotations

import logging
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from fixtures import MAKE_SIGNER, tsa
from release import config, environment, shipped, source
from release.common import execute, main as run_main, program, sha256_file
from release.errors import Refusal

LOG = logging.getLogger(__name__)

REPO = Path(__file__).resolve().parents[1]
WINDOWS = REPO / "build/windows"
START = time.monotonic()
# What the caller gives the release besides the signing setup CI makes: its
# caches, mirrors and proxy (config.py reads them).
PASSED_ON = ("PARDALOX_WIN_DEPS_CACHE", "PARDALOX_BUILD_ROOT_CACHE", *config.MIRROR_VARIABLES.values(),
             *config.PROXIES)


def step(text: str) -> None:
    LOG.info(f"{text} ({time.monotonic() - START:.0f} s)")


def env_with(values: dict[str, str]) -> dict[str, str]:
    """The allow-listed environment, with what the caller passes on and VALUES."""
    passed = {name: os.environ[name] for name in PASSED_ON if os.environ.get(name)}
    return environment.build(None, None, {**passed, **values})


def call(args: list, what: str, values: dict[str, str] | None = None, **kwargs) -> subprocess.CompletedProcess:
    """Runs ARGS by execute() in env_with(VALUES) and shows its output; a
    failure is a Refusal naming WHAT."""
    done = execute(args, env=env_with(values or {}), **kwargs)
    sys.stdout.write(done.stdout)
    sys.stderr.write(done.stderr)
    if done.returncode != 0:
        raise Refusal(f"{what} failed (exit status {done.returncode})")
    return done


def release_folder() -> Path:
    return REPO / "dist" / f"{shipped.NAME}-{source.version_at(REPO, 'HEAD')}"


def windows_tree() -> None:
    """The Windows tree, with its test builds and test-server settings."""
    if not (WINDOWS / "test-server.settings").is_file():
        step("building the Windows tree for its test-server settings and test builds")
        call(["bash", REPO / "scripts/windows/build.sh"], "scripts/windows/build.sh")


def build_one(work: Path) -> tuple[Path, dict[str, str], list[str], float]:
    """The signed, time-stamped release; returns its folder, the signing
    variables that verify it, the options that name the certificate that
    signed it and the authority that time-stamped it (the expected signer
    and authority of --verify and --rebuild) and its build time."""
    step("build one: signed and time-stamped release from this checkout")
    call(["bash", MAKE_SIGNER, work / "signer"], "make-test-signer.sh")
    try:
        authority, url = tsa.start(work / "tsa")
    except RuntimeError as failure:
        raise Refusal(str(failure)) from None
    verifying = {"PARDALOX_SIGN_CA_FILE": str(work / "signer/ca.pem"),
                 "PARDALOX_SIGN_TSA_CA_FILE": str(work / "tsa/tsa-ca.pem")}
    signing = {**verifying, "PARDALOX_SIGN_PKCS12": str(work / "signer/signer.p12"),
               "PARDALOX_SIGN_PASSWORD_FILE": str(work / "signer/password"), "PARDALOX_SIGN_TIMESTAMP_URL": url}
    began = time.monotonic()
    try:
        call(["bash", REPO / "scripts/release.sh", "--replace", "--jobs", "3",
              WINDOWS / "test-server.settings"], "build one",
             {**signing, "TZ": "UTC", "LC_ALL": "C.UTF-8"}, umask=0o022)
    finally:
        authority.terminate()
        authority.wait(timeout=10)
    expected = ["--signer", (work / "signer/signer.sha256").read_text().strip(),
                "--tsa", (work / "tsa/tsa.sha256").read_text().strip()]
    return release_folder(), verifying, expected, time.monotonic() - began


def check_verify(work: Path, folder: Path, verifying: dict[str, str], expected: list[str]) -> None:
    """The release verifies, signed and time-stamped as EXPECTED says; a
    copy with one byte of the executable changed does not."""
    step(f"the release program's own verify, expecting {' '.join(expected)}")
    call(["bash", REPO / "scripts/release.sh", "--verify", folder, *expected], "the verify", verifying)
    changed = work / "changed" / folder.name
    shutil.copytree(folder, changed)
    exe = changed / shipped.EXE
    data = bytearray(exe.read_bytes())
    offset = len(data) // 2
    data[offset] = (data[offset] + 1) % 256
    exe.write_bytes(data)
    done = execute(["bash", REPO / "scripts/release.sh", "--verify", changed, *expected],
                   env=env_with(verifying))
    if done.returncode == 0:
        raise Refusal(f"a copy with the byte at offset {offset} changed still verifies")
    print(f"a copy with the byte at offset {offset} changed, exit status {done.returncode}:")
    print("\n".join(f"    {line}" for line in (done.stdout + done.stderr).strip().splitlines()[:6]))
    shutil.rmtree(work / "changed")


def build_two(work: Path, folder: Path, verifying: dict[str, str], expected: list[str],
              settings: config.Config) -> None:
    """The offline rebuild from a fresh clone, which must be identical; its
    signature check trusts the throwaway CAs (VERIFYING) and expects the
    signer and authority EXPECTED names; it takes build one's build root
    (SETTINGS, the caller's)."""
    step("build two: --rebuild from a fresh clone, with no network")
    clone = work / "second-clone/of" / shipped.NAME
    commit = shipped.read_manifest(folder)["source"]["commit"]
    call(["git", "clone", "--quiet", "--no-hardlinks", REPO, clone], "git clone")
    call(["git", "-C", clone, "checkout", "--quiet", "--detach", commit], "git checkout")
    began = time.monotonic()
    # The build root of build one, keyed by the lock, is the rebuild's too;
    # the libraries are built again in a fresh cache.
    values = {**verifying, "TZ": "Pacific/Chatham", "LC_ALL": "C", "PARDALOX_BUILD_ROOT_CACHE": str(settings.build_roots(REPO))}
    env = {name: value for name, value in env_with(values).items() if name != "PARDALOX_WIN_DEPS_CACHE"}
    done = execute(["unshare", "--net", "--", program("bash"), clone / "scripts/release.sh", "--rebuild", folder,
                    *expected, "--jobs", "2"], env=env, umask=0o027)
    sys.stdout.write(done.stdout)
    sys.stderr.write(done.stderr)
    shutil.rmtree(work / "second-clone")
    lines = done.stdout.strip().splitlines()
    verdict = lines[-1] if lines else "(no output)"
    if done.returncode != 0 or not verdict.startswith("identical: "):
        raise Refusal(f"the offline rebuild differs from the release (exit status {done.returncode}, "
                      f"verdict {verdict})")
    unsigned = shipped.read_manifest(folder)["executable"]["unsigned"]["sha256"]
    print(f"build two ({clone}, offline rebuild, {time.monotonic() - began:.0f} s): the manifest's unsigned "
          f"{unsigned}, {verdict}")


def release_path(settings: config.Config) -> None:
    commit, clean, _ = source.state(REPO)
    if not clean:
        raise Refusal("the checkout has uncommitted changes; the rebuild from a fresh clone would not have them")
    windows_tree()
    work = Path(tempfile.mkdtemp(prefix="pardalox-ci-release."))
    try:
        folder, verifying, expected, one_time = build_one(work)
        signed = folder / shipped.EXE
        unsigned = shipped.read_manifest(folder)["executable"]["unsigned"]["sha256"]
        print(f"build one ({REPO}, signed and time-stamped, {one_time:.0f} s): unsigned {unsigned}, "
              f"signed {sha256_file(signed)}")
        check_verify(work, folder, verifying, expected)
        build_two(work, folder, verifying, expected, settings)
        step("the signed executable")
        call(["bash", REPO / "scripts/windows/check-exe.sh", signed], "check-exe.sh")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    step(f"done: reproducible ({unsigned}), signed, time-stamped and verified, commit {commit}")


def wine_table() -> None:
    """The end-to-end table under Wine, with the release's signed executable."""
    folder = release_folder()
    commit, _, _ = source.state(REPO)
    made_from = shipped.read_manifest(folder)["source"]["commit"]
    if made_from != commit:
        raise Refusal(f"the release in {folder} is of commit {made_from}, not of the checkout's {commit}: make it "
                      "first (.ci/release.py release)")
    step(f"Windows end-to-end scenarios with the signed executable of {folder}")
    windows_tree()
    call(["cmake", "--preset", "wine"], "cmake --preset wine", cwd=REPO)
    call(["cmake", "--build", "--preset", "wine"], "cmake --build --preset wine", cwd=REPO)
    call(["ctest", "--preset", "wine"], "the Wine table", {"PARDALOX_WINE_EXE": str(folder / shipped.EXE)},
         cwd=REPO)
    # The planted-DLL row's outcomes, both the tool's and its control's, as it saw them.
    # (The row itself passed or failed above; these lines only show it.)
    log = REPO / "build/debug/Testing/Temporary/LastTest.log"
    text = log.read_text(errors="replace") if log.is_file() else ""
    seen = [line for line in text.splitlines() if line.startswith("planted: ")]
    for line in seen or [f"{log} shows no line of the planted-DLL row"]:
        print(line)


def prove_checks() -> None:
    """Each check of the release, taken out, turns the tests that the table
    names for it red."""
    step("every release check taken out in turn: its tests must fail (tests/release/prove.py)")
    call(["python3", REPO / "tests/release/prove.py", "--jobs", "6"], "tests/release/prove.py")


def main(argv: list[str]) -> int:
    # Our lines and those of the programs we run, in the order they happen.
    sys.stdout.reconfigure(line_buffering=True)

    def body(settings: config.Config) -> None:
        rest = list(argv)
        parts = {"release": [lambda: release_path(settings)], "wine": [wine_table], "prove": [prove_checks]}
        parts[""] = parts["release"] + parts["wine"]
        if len(rest) > 1 or (rest and rest[0] not in parts):
            raise Refusal("usage: .ci/release.py [release | wine | prove]")
        for part in parts[rest[0] if rest else ""]:
            part()

    return run_main(body)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
