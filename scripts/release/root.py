"""The build root: a throwaway Debian 12 root made from exactly the .debs
that the lock's "root" names, in which the Windows build runs with no
network (docs/release.md, "The build root").

    bash scripts/release/run.sh release.root lock      # record the root's packages in the lock (online)
    bash scripts/release/run.sh release.root path      # make the root unless it is there; print it
    bash scripts/release/run.sh release.root run [--rw DIR]... [--ro DIR]... [--env NAME=VALUE]... -- CMD...
"""
from __future__ import annotations

import json
import logging
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Mapping

from . import environment, inputs, lockfile
from .common import Parser, execute, file_facts, main as run_main, program, run
from .config import Config
from .deps import key_of
from .errors import Refusal

LOG = logging.getLogger(__name__)
REPO = Path(__file__).resolve().parents[2]
SUITE = "bookworm"
# What the build in the root runs besides the locked tools: the packages of
# these sets of scripts/packages.tsv (the Windows configure makes the test
# anchor key and its pin with openssl) and these.
ROOT_SETS = ("run", "test")
ROOT_EXTRA = ("icoutils", "git")
COMPLETE = ".pardalox-root-complete"


def deb_name(entry: dict) -> str:
    """The file name apt gives the .deb of ENTRY (an epoch's colon as %3a)."""
    return f"{entry['name']}_{entry['version'].replace(':', '%3a')}_{entry['architecture']}.deb"


def key(lock: dict) -> str:
    """The root's name: from the key of the lock's root packages, as the
    libraries' build steps are keyed (deps.key_of)."""
    return key_of(lock["root"]["packages"])[:16]


def includes(repo: Path, lock: dict) -> list[str]:
    """What a root is made of: the lock's tools (at the newest versions the
    archive serves) and the packages of ROOT_SETS and ROOT_EXTRA."""
    names = list(lock["tools"])
    for line in (repo / "scripts/packages.tsv").read_text().splitlines():
        fields = line.split("\t")
        if line and not line.startswith("#") and len(fields) > 2 and fields[2] in ROOT_SETS:
            names.append(fields[0])
    names += ROOT_EXTRA
    return sorted(set(names))


def _installed(root: Path) -> list[dict]:
    listed = run(["dpkg-query", f"--admindir={root}/var/lib/dpkg", "-W", "-f",
                  "${Package}\t${Version}\t${Architecture}\t${db:Status-Abbrev}\n"], "listing the root's packages")
    rows = [line.split("\t") for line in listed.splitlines()]
    return sorted(({"name": n, "version": v, "architecture": a} for n, v, a, s in rows if s.startswith("ii")),
                  key=lambda e: e["name"])


def _mmdebstrap(target: Path, include: list[str], sources: list[str], offline: bool, keep_debs: bool,
                caller: Mapping[str, str]) -> None:
    args = [program("mmdebstrap"), "--variant=apt", "--quiet", f"--include={','.join(include)}",
            *(["--skip=essential/unlink", "--skip=cleanup/apt/cache"] if keep_debs else []),
            SUITE, target, *sources]
    if offline:
        args = ["unshare", "--net", "--", *args]
    run(args, f"mmdebstrap of {target}", env=dict(caller))


def record(repo: Path, lock: dict, folder: Path, config: Config) -> dict:
    """Makes a root from CONFIG's mirrors for LOCK's tools and returns the
    lock's root entry; its .debs go to FOLDER/debs."""
    main, security = config.mirrors["debian"], config.mirrors["debian-security"]
    sources = [f"deb {main} {SUITE} main", f"deb {main} {SUITE}-updates main",
               f"deb {security} {SUITE}-security main"]
    include = includes(repo, lock)
    work = Path(tempfile.mkdtemp(prefix="pardalox-root-lock.", dir="/var/tmp"))
    try:
        LOG.info("making a root from the archive (mmdebstrap)")
        _mmdebstrap(work / "root", include, sources, offline=False, keep_debs=True, caller=config.caller)
        debs = folder / "debs"
        debs.mkdir(parents=True, exist_ok=True)
        packages = []
        for entry in _installed(work / "root"):
            deb = work / "root/var/cache/apt/archives" / deb_name(entry)
            if not deb.is_file():
                raise Refusal(f"the root holds {entry['name']} {entry['version']}, but mmdebstrap kept no {deb.name}")
            shutil.copyfile(deb, debs / deb.name)
            packages.append({**entry, **file_facts(deb)})
        return {"suite": SUITE, "includes": include, "packages": packages}
    finally:
        shutil.rmtree(work, ignore_errors=True)


def _fetch(entries: list[dict], debs: Path, caller: Mapping[str, str]) -> None:
    """apt-get download of ENTRIES into DEBS, with the host's apt sources."""
    LOG.info(f"fetching {len(entries)} locked .debs of the build root")
    if execute(["apt-get", "update", "-qq"], env=dict(caller)).returncode != 0:
        raise Refusal(f"{deb_name(entries[0])} and {len(entries) - 1} more .debs of the build root are not in "
                      f"{debs}, and apt-get update failed (no network?): put them there from a folder that "
                      "kept them")
    with tempfile.TemporaryDirectory(dir=debs) as part:
        wanted = [f"{e['name']}={e['version']}" for e in entries]
        done = execute(["apt-get", "download", "-qq", *wanted], cwd=part, env=dict(caller))
        if done.returncode != 0:
            gone = [e for e in entries if f"'{e['version']}' for '{e['name']}'" in done.stderr]
            what = ", ".join(f"{e['name']} {e['version']}" for e in gone) or done.stderr.strip().splitlines()[-1]
            raise Refusal(f"the archive no longer serves {what} of the build root (a point or security release "
                          "replaced it): take the .debs from a folder that kept them (.cache/build-root/debs), or "
                          "move the lock on with bash scripts/update-lock.sh")
        for deb in Path(part).iterdir():
            deb.replace(debs / deb.name)


def _check_served(served: Path, entry: dict) -> None:
    """SERVED, the .deb of the lock's root ENTRY that mmdebstrap is to be
    served, has the lock's size and SHA-256; else Refusal."""
    inputs.check(served, entry["size"], entry["sha256"], f"{lockfile.PATH} (root)")


def ensure(repo: Path, folder: Path, caller: Mapping[str, str]) -> Path:
    """The root of the lock of REPO, made from the locked .debs unless it is
    there already, kept in FOLDER (config.Config.build_roots)."""
    lock = lockfile.load(repo)
    entries = lock["root"]["packages"]
    roots, debs = folder / "roots", folder / "debs"
    root = roots / key(lock)
    if (root / COMPLETE).is_file():
        return root
    debs.mkdir(parents=True, exist_ok=True)
    absent = [e for e in entries if not (debs / deb_name(e)).is_file()]
    if absent:
        _fetch(absent, debs, caller)
    roots.mkdir(parents=True, exist_ok=True)
    for other in roots.iterdir():
        execute(["rm", "-rf", "--one-file-system", other])
    part = roots / (root.name + ".part")
    try:
        repository = part / "repository"
        repository.mkdir(parents=True)
        for e in entries:
            served = repository / deb_name(e)
            os.link(debs / deb_name(e), served)
            _check_served(served, e)
        LOG.info(f"making the build root from the {len(entries)} locked .debs, with no network: {root}")
        index = run(["dpkg-scanpackages", "-m", "."], "dpkg-scanpackages", cwd=repository)
        (repository / "Packages").write_text(index)
        _mmdebstrap(part / "root", [f"{e['name']}={e['version']}" for e in entries],
                    [f"deb [trusted=yes] copy://{repository} ./"], offline=True, keep_debs=False, caller=caller)
        os.rename(part / "root", root)
        (root / COMPLETE).write_text(f"{lockfile.PATH} root {key(lock)}\n")
    finally:
        execute(["rm", "-rf", "--one-file-system", part])
    return root


def enter(rw: list, ro: list, env: list[str], cd: Path, command: list, lock_repo: Path, folder: Path,
          caller: Mapping[str, str]) -> int:
    """Runs COMMAND in the root of LOCK_REPO's lock (kept in FOLDER), in CD,
    with the folders RW and RO bound in and ENV (NAME=VALUE) set; returns
    its exit status."""
    root = ensure(lock_repo, folder, caller)
    args = [program("unshare"), "--mount", "--pid", "--net", "--fork", "--propagation", "private", "--",
            "/bin/bash", REPO / "scripts/release/enter-root.sh", root]
    for folder in rw:
        args += ["--rw", Path(folder).resolve()]
    for folder in ro:
        args += ["--ro", Path(folder).resolve()]
    for pair in env:
        args += ["--env", pair]
    args += ["--cd", Path(cd).resolve(), "--", *command]
    # Its output streams through; it runs, as every program does, in the
    # allow-listed environment.
    return subprocess.run([str(a) for a in args], check=False, env=environment.build(None, None)).returncode


def main() -> int:
    parser = Parser(prog="run.sh release.root", description="The build root made from the lock's .debs.")
    sub = parser.add_subparsers(dest="action", required=True)
    sub.add_parser("lock", help="record the root's packages in the lock (reads the archive)")
    sub.add_parser("path", help="make the root unless it is there; print its folder")
    runner = sub.add_parser("run", help="run a command in the root")
    runner.add_argument("--rw", action="append", default=[], metavar="DIR")
    runner.add_argument("--ro", action="append", default=[], metavar="DIR")
    runner.add_argument("--env", action="append", default=[], metavar="NAME=VALUE")
    runner.add_argument("command", nargs="+")

    def body(config) -> int:
        args = parser.parse_args()
        folder = config.build_roots(REPO)
        if args.action == "lock":
            # The entry this writes is the one a lock needs to load.
            lock = json.loads((REPO / lockfile.PATH).read_text(encoding="utf-8"))
            lock["root"] = record(REPO, lock, folder, config)
            lockfile.write(REPO, lock)
            LOG.info(f"{lockfile.PATH}: the root holds {len(lock['root']['packages'])} packages")
            return 0
        if args.action == "path":
            print(ensure(REPO, folder, config.caller))
            return 0
        return enter(args.rw, args.ro, args.env, Path.cwd(), args.command, REPO, folder, config.caller)

    return run_main(body)


if __name__ == "__main__":
    sys.exit(main())
