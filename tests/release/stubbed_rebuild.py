"""release.sh --rebuild and --verify with their slow builds replaced, for
the table of tampered folders (test_shipped.py):

    PYTHONPATH=CHECKOUT/scripts /usr/bin/python3 stubbed_rebuild.py REBUILT LIBRARIES_JSON ARGUMENT...

runs CHECKOUT's release command (python3 -m release) with ARGUMENT...
(--rebuild FOLDER ... or --verify FOLDER ...), in which the third-party
libraries are not built (the locked inputs are still taken and checked, and
LIBRARIES_JSON gives each library's SHA-256), the executable is not built
(the file REBUILT is what the build made) and the documents are one line
each naming what they were written from: the executable and its SHA-256,
the version, the time and the libraries' SHA-256 (documents_text(), which
the table's release folders carry too: the real ones need the real locked
files). Everything else runs as it does for a user.
"""

from __future__ import annotations

import hashlib
import json
import shutil
import sys
from pathlib import Path
from types import SimpleNamespace

DOCUMENTS = ("THIRD-PARTY-NOTICES.txt", "sbom.spdx.json", "build-tools.spdx.json", "vex.openvex.json")


def documents_text(exe: Path, version: str, epoch: int, libraries: dict[str, str]) -> dict[str, str]:
    digest = hashlib.sha256(exe.read_bytes()).hexdigest()
    made_of = " ".join(f"{name}={libraries[name]}" for name in sorted(libraries))
    return {name: f"{name} of {exe.name} {digest} {version} at {epoch} from {made_of}\n" for name in DOCUMENTS}


def main(argv: list[str]) -> int:
    rebuilt, libraries = Path(argv[0]), json.loads(argv[1])
    from release import build_in_root, command, deps, documents, environment, inputs, lockfile

    def build(values, tree: Path, cache: Path, folder: Path | None, work: Path, epoch: int, jobs: int, config):
        lock = lockfile.load(tree)
        built = SimpleNamespace(lock=lock, files=inputs.obtain(lock, cache, folder, config.mirrors),
                                facts=deps.facts_of(tree, lock),
                                libraries=libraries, cves=[], cmake_args=[])
        (work / "build").mkdir(parents=True)
        exe = work / "build" / f"{command.NAME}.exe"
        shutil.copyfile(rebuilt, exe)
        return built, exe, build_in_root.build_facts(environment.build(None, epoch, passed=config.passed))

    def write(dest: Path, lock, folder: Path, rows, exe: Path, epoch: int, name: str, version: str,
              libraries: dict[str, str], *checks) -> None:
        for file_name, text in documents_text(exe, version, epoch, libraries).items():
            (dest / file_name).write_text(text)

    build_in_root.build = build
    documents.write = write
    return command.main(argv[2:])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
