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


def installed() -> dict[str, str]:
    """Package -> installed version, for every tool. Stops when one is missing."""
    run = subprocess.run(["dpkg-query", "-W", "-f", "${Package}\t${Version}\t${db:Status-Abbrev}\n", *PACKAGES],
                         capture_output=True, text=True)
    found = {}
    for line in run.stdout.splitlines():
        name, version, status = line.split("\t")
        if status.startswith("ii"):
            found[name.split(":")[0]] = version
    missing = [p for p in PACKAGES if p not in found]
    if missing:
        raise Refusal(f"not installed: {', '.join(missing)} (bash scripts/windows/build.sh installs them)")
    return {p: found[p] for p in PACKAGES}


def check(locked: dict[str, str]) -> None:
    """Stops with one line at the first tool whose version differs from LOCKED."""
    have = installed()
    for name, version in locked.items():
        if have.get(name) != version:
            raise Refusal(f"{name} {have.get(name, '(not installed)')} is installed, but the lock names {version}: "
                          f"install that version, or update the lock (bash scripts/update-lock.sh)")
    extra = set(have) - set(locked)
    if extra:
        raise Refusal(f"the lock names no version of {', '.join(sorted(extra))}: update it (bash scripts/update-lock.sh)")
