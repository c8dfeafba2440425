"""The tools that change the bytes of the Windows executable and its
libraries, named by their Debian packages. The lock records their versions;
the build stops when the host's differ."""
from __future__ import annotations

import subprocess

from errors import Refusal

PACKAGES = (
    "gcc-mingw-w64-x86-64-posix",         # the cross C compiler
    "g++-mingw-w64-x86-64-posix",         # the cross C++ compiler and libstdc++
    "gcc-mingw-w64-x86-64-posix-runtime", # libgcc, libstdc++ runtime files
    "gcc-mingw-w64-base",
    "binutils-mingw-w64-x86-64",          # assembler, linker, ar, windres
    "perl",                               # OpenSSL's Configure and generated sources
    "python3.11",                         # meson, and libpsl's built-in list generator
    "meson",
    "ninja-build",
    "make",
    "cmake",
    "dpkg-dev",                           # dpkg-source applies Debian's patches
)


def versions(packages) -> dict[str, str]:
    """Package -> installed version, for those of PACKAGES that are installed."""
    run = subprocess.run(["dpkg-query", "-W", "-f", "${Package}\t${Version}\t${db:Status-Abbrev}\n", *packages],
                         capture_output=True, text=True)
    found = {}
    for line in run.stdout.splitlines():
        name, version, status = line.split("\t")
        if status.startswith("ii"):
            found[name.split(":")[0]] = version
    return found


def installed() -> dict[str, str]:
    """Package -> installed version, for every tool. Stops when one is missing."""
    found = versions(PACKAGES)
    missing = [p for p in PACKAGES if p not in found]
    if missing:
        raise Refusal(f"not installed: {', '.join(missing)} (bash scripts/windows/build.sh installs them)")
    return {p: found[p] for p in PACKAGES}


def check(locked: dict[str, str]) -> None:
    """Stops with one line at the first tool whose version differs from LOCKED."""
    have = versions(PACKAGES)
    for name in PACKAGES:
        if name not in locked:
            raise Refusal(f"the lock names no version of {name}: update it (bash scripts/update-lock.sh)")
        if have.get(name) != locked[name]:
            raise Refusal(f"{name} {have.get(name, '(not installed)')} is installed, but the lock names "
                          f"{locked[name]}: install that version, or update the lock (bash scripts/update-lock.sh)")


if __name__ == "__main__":
    # The packages at their locked versions, NAME=VERSION one a line, for
    # scripts/ensure-packages.sh, which installs exactly those versions.
    from pathlib import Path

    import lockfile

    locked = lockfile.load(Path(__file__).resolve().parents[2])["tools"]
    print("\n".join(f"{name}={locked[name]}" if name in locked else name for name in PACKAGES))
