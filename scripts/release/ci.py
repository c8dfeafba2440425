"""CI's release path, on a fresh machine (run by .ci/run):

    bash scripts/release/run.sh release.ci [--schemas DIR] [release | wine | prove]

release, in order:
  1. Build one: the release of the test-server settings from this checkout,
     signed with a throwaway code-signing CA and time-stamped by a throwaway
     RFC 3161 authority on 127.0.0.1 (tests/release/tsa.py); TZ UTC, locale C.UTF-8,
     umask 022, 3 jobs. Its SPDX and VEX documents must follow the rules of
     their formats (release.sh checks them as it writes them), and with
     --schemas DIR (.ci/run passes ../shared/schemas) the JSON schemas in DIR
     too.
  2. `release.sh --verify --signer SHA256`, with the throwaway certificate's
     SHA-256 as the expected signer: the folder's shape, SHA256SUMS, the
     inputs, the signature and the time stamp verify against those
     throwaway CAs, and the manifest is the one written again; a copy with
     one byte changed does not verify.
  3. Build two: `release.sh --rebuild --signer SHA256` of that release
     folder, from a fresh clone, in a network namespace with no network
     (unshare --net); TZ Pacific/Chatham, locale C, umask 027, 2 jobs, its
     libraries in a fresh temporary cache. It must say "identical: ...".
  4. The signed executable: at most 5 MiB, its icon, version block and
     manifest intact (scripts/windows/check-exe.sh).
wine: the Windows end-to-end table under Wine with the signed executable of
that release (PARDALOX_WINE_EXE); the release must be of this commit.
prove: every check of the release taken out in turn, in a scratch clone of
this commit, must turn its tests red (tests/release/prove.py, with the table
tests/release/check_table.py).
Without an argument, release and wine. The release tests themselves (tests/release) run
with the README's test command, not here.

Needs the Linux debug tree's test anchor key (build/debug/tests/
test-anchor-key.pem), which the test-server settings pin and the stand-in
server presents; configures that tree when the key is missing. Each step
prints its start time; the first failure ends the run with one "error:" line
and exit status 1. Non-interactive; run as root on Debian 12.
"""
from __future__ import annotations

import importlib.util
import json
import logging
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from . import config, documents, shipped, source
from .common import main as run_main, sha256_file
from .errors import Refusal

LOG = logging.getLogger(__name__)

REPO = Path(__file__).resolve().parents[2]
SCHEMAS: Path | None = None     # --schemas DIR: the public JSON schemas, when given
TEST_KEY = REPO / "build/debug/tests/test-anchor-key.pem"
START = time.monotonic()


def step(text: str) -> None:
    LOG.info(f"{text} ({time.monotonic() - START:.0f} s)")


def call(args: list, what: str, **kwargs) -> None:
    """Runs ARGS with its output on ours; a failure is a Refusal naming WHAT."""
    done = subprocess.run([str(a) for a in args], check=False, **kwargs)
    if done.returncode != 0:
        raise Refusal(f"{what} failed (exit status {done.returncode})")


def quiet(args: list, **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, check=False, **kwargs)


def first_lines(done: subprocess.CompletedProcess, count: int = 3) -> str:
    return " / ".join((done.stdout + done.stderr).strip().splitlines()[:count])


def last_line(done: subprocess.CompletedProcess) -> str:
    lines = done.stdout.strip().splitlines()
    return lines[-1] if lines else "(no output)"


def release_folder() -> Path:
    return REPO / "dist" / f"{shipped.NAME}-{source.version_at(REPO, 'HEAD')}"


def install_host_programs() -> None:
    """What the release runs on this machine: the schema check, and what
    makes and enters the build root (the builds themselves run in it)."""
    call(["bash", REPO / "scripts/ensure-packages.sh", "python3-jsonschema", "util-linux", "mmdebstrap", "dpkg-dev"],
         "installing the release's host programs")


def test_server_settings(work: Path) -> Path:
    if not TEST_KEY.is_file():
        step("configuring the Linux debug tree for its test anchor key")
        call(["bash", REPO / "scripts/setup.sh"], "scripts/setup.sh", stdout=subprocess.DEVNULL)
        call(["cmake", "--preset", "debug", "-DPARDALOX_BUILD_TESTS=ON"], "cmake --preset debug", cwd=REPO,
             stdout=subprocess.DEVNULL)
    settings = work / "test-server.settings"
    call(["bash", REPO / "scripts/release/test-server-settings.sh", settings, TEST_KEY], "the test-server settings")
    return settings


def build_one(work: Path, settings: Path) -> tuple[Path, dict[str, str], str, float]:
    """The signed, time-stamped release; returns its folder, the signing
    variables that verify it, the SHA-256 of the certificate that signed it
    (the expected signer of --verify and --rebuild) and its build time."""
    step("build one: signed and time-stamped release from this checkout")
    call(["bash", REPO / "tests/release/make-test-signer.sh", work / "signer"], "make-test-signer.sh",
         stdout=subprocess.DEVNULL)
    authority, url = time_stamp_authority(work / "tsa")
    verifying = {"PARDALOX_SIGN_CA_FILE": str(work / "signer/ca.pem"),
                 "PARDALOX_SIGN_TSA_CA_FILE": str(work / "tsa/tsa-ca.pem")}
    signing = {**verifying, "PARDALOX_SIGN_PKCS12": str(work / "signer/signer.p12"),
               "PARDALOX_SIGN_PASSWORD_FILE": str(work / "signer/password"), "PARDALOX_SIGN_TIMESTAMP_URL": url}
    began = time.monotonic()
    try:
        call(["bash", REPO / "scripts/release.sh", "--replace", "--jobs", "3", *schemas_option(), settings], "build one",
             env={**os.environ, **signing, "TZ": "UTC", "LC_ALL": "C.UTF-8"}, umask=0o022)
    finally:
        authority.terminate()
        authority.wait(timeout=10)
    signer = (work / "signer/signer.sha256").read_text().strip()
    return release_folder(), verifying, signer, time.monotonic() - began


def time_stamp_authority(folder: Path) -> tuple[subprocess.Popen, str]:
    """The tests' throwaway time-stamp authority (tests/release/tsa.py, by
    its path: the tests are no package), started as the tests start it."""
    spec = importlib.util.spec_from_file_location("tsa", REPO / "tests/release/tsa.py")
    tsa = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(tsa)
    try:
        return tsa.start(folder)
    except RuntimeError as failure:
        raise Refusal(str(failure)) from None


def schemas_option() -> list[str]:
    return ["--schemas", str(SCHEMAS)] if SCHEMAS else []


def check_documents(folder: Path) -> None:
    against = f"their formats' rules and the schemas in {SCHEMAS}" if SCHEMAS else "their formats' rules"
    step(f"the release's SPDX and VEX documents against {against}")
    for document in documents.RULES:
        found = documents.problems(document, json.loads((folder / document).read_text()), SCHEMAS)
        if found:
            raise Refusal(f"{document}: {found[0]}")
        print(f"{document}: valid" + (f" (and against {documents.SCHEMA_FILES[document]})" if SCHEMAS else ""))
    # The notices' list of components, "N. name version (package): licence".
    notices = (folder / "THIRD-PARTY-NOTICES.txt").read_text().splitlines()
    print("\n".join(line for line in notices if re.match(r"\d+\. .+\): ", line)))


def check_verify(work: Path, folder: Path, verifying: dict[str, str], signer: str) -> None:
    """The release verifies, signed by the certificate SIGNER; a copy with
    one byte of the executable changed does not."""
    step(f"the release program's own verify, expecting the signer {signer}")
    env = {**os.environ, **verifying}
    done = quiet(["bash", REPO / "scripts/release.sh", "--verify", folder, "--signer", signer,
                  "--tsa", (work / "tsa/tsa.sha256").read_text().strip()], env=env)
    if done.returncode != 0:
        raise Refusal(f"the release does not verify: {first_lines(done)}")
    print(last_line(done))
    changed = work / "changed" / folder.name
    shutil.copytree(folder, changed)
    exe = changed / shipped.EXE
    data = bytearray(exe.read_bytes())
    offset = len(data) // 2
    data[offset] = (data[offset] + 1) % 256
    exe.write_bytes(data)
    done = quiet(["bash", REPO / "scripts/release.sh", "--verify", changed, "--signer", signer,
                  "--tsa", (work / "tsa/tsa.sha256").read_text().strip()], env=env)
    if done.returncode == 0:
        raise Refusal(f"a copy with the byte at offset {offset} changed still verifies")
    print(f"a copy with the byte at offset {offset} changed: {last_line(done)}")
    print("\n".join(f"    {line}" for line in (done.stdout + done.stderr).strip().splitlines()[:5]))
    shutil.rmtree(work / "changed")


def build_two(work: Path, folder: Path, verifying: dict[str, str], signer: str) -> None:
    """The offline rebuild from a fresh clone, which must be identical; its
    signature check trusts the throwaway CAs (VERIFYING) and expects the
    certificate SIGNER."""
    step("build two: --rebuild from a fresh clone, with no network")
    clone = work / "second-clone/of" / shipped.NAME
    commit = shipped.read_manifest(folder)["source"]["commit"]
    call(["git", "clone", "--quiet", "--no-hardlinks", REPO, clone], "git clone")
    call(["git", "-C", clone, "checkout", "--quiet", "--detach", commit], "git checkout")
    # The build root of build one, keyed by the lock, is the rebuild's too.
    env = {key: value for key, value in os.environ.items() if key != "PARDALOX_WIN_DEPS_CACHE"}
    env["PARDALOX_BUILD_ROOT_CACHE"] = str(config.of(os.environ).build_roots(REPO))
    began = time.monotonic()
    with subprocess.Popen(["unshare", "--net", "--", "bash", str(clone / "scripts/release.sh"), "--rebuild",
                           str(folder), "--signer", signer, "--tsa", (work / "tsa/tsa.sha256").read_text().strip(),
                           "--jobs", "2", *schemas_option()],
                          stdout=subprocess.PIPE, text=True,
                          env={**env, **verifying, "TZ": "Pacific/Chatham", "LC_ALL": "C"},
                          umask=0o027) as rebuild:
        assert rebuild.stdout is not None
        lines = []
        for line in rebuild.stdout:
            print(line, end="", flush=True)
            lines.append(line.rstrip("\n"))
    took = time.monotonic() - began
    shutil.rmtree(work / "second-clone")
    sha = next((line.split()[-1] for line in lines if line.startswith("rebuild:")), "(none)")
    verdict = lines[-1] if lines else "(no output)"
    print(f"build two ({clone}, offline rebuild): {sha}, {took:.0f} s")
    print(f"verdict: {verdict}")
    if rebuild.returncode != 0 or not verdict.startswith("identical: "):
        raise Refusal(f"the offline rebuild differs from the release (exit status {rebuild.returncode}, "
                      f"verdict {verdict})")


def check_signed(signed: Path) -> None:
    step("the signed executable")
    size = signed.stat().st_size
    if size > shipped.MAX_SIZE:
        raise Refusal(f"the signed executable is {size} bytes, above 5 MiB ({shipped.MAX_SIZE})")
    print(f"size: {size} bytes (at most {shipped.MAX_SIZE})")
    call(["bash", REPO / "scripts/windows/check-exe.sh", signed], "check-exe.sh")


def release_path() -> None:
    commit, clean, _ = source.state(REPO)
    if not clean:
        raise Refusal("the checkout has uncommitted changes; the rebuild from a fresh clone would not have them")
    install_host_programs()
    work = Path(tempfile.mkdtemp(prefix="pardalox-ci-release."))
    try:
        folder, verifying, signer, one_time = build_one(work, test_server_settings(work))
        manifest = shipped.read_manifest(folder)
        sha_one = manifest["executable"]["unsigned"]["sha256"]
        signed = folder / shipped.EXE
        print(f"build one ({REPO}, signed and time-stamped): unsigned {sha_one}, signed {sha256_file(signed)}, "
              f"{one_time:.0f} s")
        check_documents(folder)
        check_verify(work, folder, verifying, signer)
        build_two(work, folder, verifying, signer)
        check_signed(signed)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    step(f"done: reproducible ({sha_one}), signed, time-stamped and verified, commit {commit}")


def wine_table() -> None:
    """The end-to-end table under Wine, with the release's signed executable."""
    folder = release_folder()
    commit, _, _ = source.state(REPO)
    made_from = shipped.read_manifest(folder)["source"]["commit"]
    if made_from != commit:
        raise Refusal(f"the release in {folder} is of commit {made_from}, not of the checkout's {commit}: make it "
                      "first (bash scripts/release/run.sh release.ci release)")
    step(f"Windows end-to-end scenarios with the signed executable of {folder}")
    if not (REPO / f"build/windows/testpardaloxconn/{shipped.NAME}_e2e_nxdomain.exe").is_file():
        call(["bash", REPO / "scripts/windows/build.sh"], "scripts/windows/build.sh")
    call(["cmake", "--preset", "wine"], "cmake --preset wine", cwd=REPO, stdout=subprocess.DEVNULL)
    call(["cmake", "--build", "--preset", "wine"], "cmake --build --preset wine", cwd=REPO)
    call(["ctest", "--preset", "wine"], "the Wine table", cwd=REPO,
         env={**os.environ, "PARDALOX_WINE_EXE": str(folder / shipped.EXE)})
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
    call(["/usr/bin/python3", REPO / "tests/release/prove.py"], "tests/release/prove.py")


def main(argv: list[str]) -> int:
    parts = {"release": [release_path], "wine": [wine_table], "prove": [prove_checks],
             "": [release_path, wine_table]}

    # Our lines and those of the programs we run, in the order they happen.
    sys.stdout.reconfigure(line_buffering=True)

    def body(_: config.Config) -> None:
        global SCHEMAS
        rest = list(argv)
        if rest[:1] == ["--schemas"] and len(rest) > 1:
            SCHEMAS = Path(rest[1]).resolve()
            if not SCHEMAS.is_dir():
                raise Refusal(f"--schemas {rest[1]}: no such folder")
            rest = rest[2:]
        if len(rest) > 1 or (rest and rest[0] not in parts):
            raise Refusal("usage: run.sh release.ci [--schemas DIR] [release | wine | prove]")
        for part in parts[rest[0] if rest else ""]:
            part()

    return run_main(body)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
