"""The release's build, run in the build root (root.py): the libraries from
the locked inputs and the executable, from the commit's exported tree.

build() runs on the host: it takes the locked inputs into the cache (the
root has no network; a rebuild gives its folder of inputs) and runs this
module's main() in the root, with the tree and the inputs read-only and
the cache and the work folder writable, each at its own path. main() builds
(command.build_dependencies, command.build_executable), records the build's
facts (its tools' versions are the root's) and writes what the host needs
as JSON into the work folder. Nothing else comes out: the signing, the
documents and the manifest are the host's.
"""
from __future__ import annotations

import json
import sys
from pathlib import Path
from types import SimpleNamespace

from . import lockfile, root
from . import settings as settings_file
from .config import Config
from .common import Parser, main as run_main
from .errors import Refusal

RESULT = "built.json"
REPO = Path(__file__).resolve().parents[2]


def build(values: settings_file.Settings, tree: Path, cache: Path, inputs: Path | None, work: Path, epoch: int,
          jobs: int, config: Config) -> tuple[SimpleNamespace, Path, dict]:
    """Builds in the root (kept in CONFIG's build_roots), the caller's LC_ALL
    and TZ (CONFIG's passed) given to the build; returns what deps.build()
    returns (as a namespace of its fields), the executable and the build's
    facts. Without INPUTS the locked files are fetched from CONFIG's mirrors
    into CACHE first."""
    from . import deps
    from . import inputs as input_files
    if inputs is None:
        deps.claim(cache)
        input_files.obtain(lockfile.load(tree), cache, mirrors=config.mirrors)
        inputs = cache / "downloads"
    cache.mkdir(parents=True, exist_ok=True)
    request = work / "build-request.json"
    request.write_text(json.dumps({"values": values.values, "sha256": values.sha256, "tree": str(tree),
                                   "cache": str(cache), "inputs": str(inputs), "build_tree": str(work / "build"),
                                   "epoch": epoch, "jobs": jobs, "passed": dict(config.passed)}))
    status = root.enter(rw=[work, cache], ro=[tree, inputs], env=[], cd=tree,
                        command=["bash", tree / "scripts/release/run.sh", "release.build_in_root", request],
                        lock_repo=tree, folder=config.build_roots(REPO))
    if status != 0 or not (work / RESULT).is_file():
        raise Refusal(f"the build in the build root failed (exit status {status})")
    result = json.loads((work / RESULT).read_text())
    built = result["built"]
    built["prefix"] = Path(built["prefix"])
    built["files"] = {name: Path(path) for name, path in built["files"].items()}
    return SimpleNamespace(**built), Path(result["exe"]), result["build"]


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
        from . import command
        args = parser.parse_args()
        ask = request_of(args.request)
        values = settings_file.Settings(values=ask["values"], sha256=ask["sha256"], data=b"")
        tree = Path(ask["tree"])
        built = command.build_dependencies(tree, Path(ask["cache"]), Path(ask["inputs"]), ask["jobs"])
        exe, env = command.build_executable(values, built, tree, Path(ask["build_tree"]), ask["epoch"], ask["jobs"],
                                            ask["passed"])
        fields = {k: getattr(built, k) for k in ("cmake_args", "facts", "libraries", "lock", "cves")}
        fields.update(prefix=str(built.prefix), files={n: str(p) for n, p in built.files.items()})
        result = {"built": fields, "exe": str(exe), "build": command.build_facts(env)}
        (args.request.parent / RESULT).write_text(json.dumps(result))
        return 0

    return run_main(body)


if __name__ == "__main__":
    sys.exit(main())
