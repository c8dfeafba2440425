"""The release's build, run in the build root (root.py; docs/release.md,
"The build root"): the libraries from the locked inputs and the executable,
from the commit's exported tree. build() runs on the host and runs this
module's main() in the root, which builds, records the build's facts (its
tools' versions are the root's) and writes what the host needs as JSON into
the work folder.
"""
from __future__ import annotations

import dataclasses
import json
import logging
import platform
import sys
from pathlib import Path
from types import SimpleNamespace

from . import deps, environment, root, symbols
from . import settings as settings_file
from .config import PASSED, Config
from .common import Parser, main as run_main, run
from .errors import Refusal

LOG = logging.getLogger(__name__)

RESULT = "built.json"
REPO = Path(__file__).resolve().parents[2]
# The executable the build makes (the CMake target), and the release's name.
NAME = "TestPardaloxConnection"


def build(values: settings_file.Settings, tree: Path, cache: Path, inputs: Path | None, work: Path, epoch: int,
          jobs: int, config: Config) -> tuple[SimpleNamespace, Path, dict]:
    """Builds in the root (kept in CONFIG's build_roots), the caller's LC_ALL
    and TZ (CONFIG's passed) given to the build; returns what deps.build()
    returns (as a namespace of its fields), the executable and the build's
    facts. Without INPUTS the locked files are fetched from CONFIG's mirrors
    into CACHE first."""
    if inputs is None:
        inputs = deps.fetch(tree, cache, config.mirrors)
    cache.mkdir(parents=True, exist_ok=True)
    request = work / "build-request.json"
    request.write_text(json.dumps({"values": values.values, "sha256": values.sha256, "tree": str(tree),
                                   "cache": str(cache), "inputs": str(inputs), "build_tree": str(work / "build"),
                                   "epoch": epoch, "jobs": jobs, "passed": dict(config.passed)}))
    status = root.enter(rw=[work, cache], ro=[tree, inputs], env=[], cd=tree,
                        command=["bash", tree / "scripts/release/run.sh", "release.build_in_root", request],
                        lock_repo=tree, folder=config.build_roots(REPO), caller=config.caller)
    if status != 0 or not (work / RESULT).is_file():
        raise Refusal(f"the build in the build root failed (exit status {status})")
    result = json.loads((work / RESULT).read_text())
    built = result["built"]
    built["prefix"] = Path(built["prefix"])
    built["files"] = {name: Path(path) for name, path in built["files"].items()}
    return SimpleNamespace(**built), Path(result["exe"]), result["build"]


def build_executable(values: settings_file.Settings, built, tree: Path, build_tree: Path, epoch: int,
                     jobs: int, passed: dict[str, str]) -> tuple[Path, dict[str, str]]:
    """Cross-builds the executable from the source folder TREE in BUILD_TREE,
    with the caller's LC_ALL and TZ (PASSED, config.Config.passed); returns
    it and the environment the build ran in."""
    LOG.info(f"building in a clean tree: {build_tree}")
    env = environment.build(None, epoch, passed=passed)
    run(["cmake", "-S", tree, "-B", build_tree, "-G", "Ninja", "--toolchain", tree / "cmake/toolchain-mingw64.cmake",
         "-DCMAKE_BUILD_TYPE=MinSizeRel", "-DPARDALOX_BUILD_TESTS=OFF", *values.cmake_args(), *built.cmake_args],
        what=f"configuring {build_tree}", env=env)
    run(["cmake", "--build", build_tree, "--target", NAME, "-j", str(jobs)], what=f"building {NAME}.exe", env=env)
    exe = build_tree / "testpardaloxconn" / f"{NAME}.exe"
    if not exe.is_file():
        raise Refusal(f"the build made no {exe}")
    # The CVE table's not-reachable rows, checked against what was linked.
    count = symbols.check_executable(built.cves, symbols.unstripped_twin(build_tree, exe))
    LOG.info(f"CVE table: the {count} functions of its not-reachable rows are absent from the executable")
    return exe, env


def tool_versions(env: dict[str, str]) -> dict:
    first = lambda args: run(args, env=env).splitlines()[0].strip()  # noqa: E731
    return {"cmake": first(["cmake", "--version"]), "ninja": first(["ninja", "--version"]),
            "osslsigncode": first(["osslsigncode", "--version"]), "python": platform.python_version()}


def build_facts(env: dict[str, str]) -> dict:
    """What the manifest records of the build: the tools, and the build's
    environment but for the caller's locale and time zone (on which no byte
    depends, config.PASSED)."""
    recorded = dict(sorted((k, v) for k, v in env.items() if k not in PASSED))
    return {**tool_versions(env), "build_type": "MinSizeRel", "toolchain": "cmake/toolchain-mingw64.cmake",
            "environment": recorded}


def request_of(path: Path) -> dict:
    """The build request in the file PATH (what build() wrote)."""
    try:
        return json.loads(path.read_text())
    except ValueError as error:
        raise Refusal(f"{path} is not a build request: {error}") from None


def main() -> int:
    parser = Parser(prog="run.sh release.build_in_root", description="The release's build, in the build root.")
    parser.add_argument("request", type=Path)

    def body(_: Config) -> int:
        args = parser.parse_args()
        ask = request_of(args.request)
        values = settings_file.Settings(values=ask["values"], sha256=ask["sha256"], data=b"")
        tree = Path(ask["tree"])
        built = deps.build(tree, Path(ask["cache"]), inputs=Path(ask["inputs"]), jobs=ask["jobs"])
        exe, env = build_executable(values, built, tree, Path(ask["build_tree"]), ask["epoch"], ask["jobs"],
                                            ask["passed"])
        result = {"built": dataclasses.asdict(built), "exe": exe, "build": build_facts(env)}
        (args.request.parent / RESULT).write_text(json.dumps(result, default=str))  # a path as its text
        return 0

    return run_main(body)


if __name__ == "__main__":
    sys.exit(main())
