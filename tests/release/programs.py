"""The programs a release test calls, checked before it calls them.

A missing program fails the test with one line that names the Debian package
to install, found in scripts/packages.tsv (the list scripts/setup.sh installs).
"""

from __future__ import annotations

import shutil
from pathlib import Path

PACKAGES = Path(__file__).resolve().parents[2] / "scripts/packages.tsv"


class MissingProgram(Exception):
    pass


def package_of(program: str) -> str | None:
    for line in PACKAGES.read_text().splitlines():
        if not line or line.startswith("#"):
            continue
        columns = line.split("\t")
        if len(columns) >= 2 and program in columns[1].split(","):
            return columns[0]
    return None


def require(*programs: str) -> None:
    for program in programs:
        if shutil.which(program):
            continue
        package = package_of(program)
        if package is None:
            raise MissingProgram(f"missing program {program}, which no package of scripts/packages.tsv names")
        raise MissingProgram(f"missing program {program}: install the Debian package {package} (bash scripts/setup.sh)")
