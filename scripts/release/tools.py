"""The tools that make the Windows executable and its libraries, as the
Debian packages that own the files that really run.

Each program the build calls is looked up in the PATH the build runs with
(and each file the compiler links in, and the Python modules the release
program imports) and resolved to the one file that runs; `dpkg -S` names
the package that owns it. The lock records, per package, the installed
version, the programs it answered for, and its .deb as the signed Packages
index lists it (pool path, size, SHA-256). Before a build, check():

  - every program resolves to a file of the package the lock names for it
    (a cmake from pip or pyenv earlier on PATH belongs to no package: refused);
  - every locked package is installed at the locked version;
  - `dpkg --verify` finds every installed file of those packages as dpkg
    unpacked it (same MD5 as the package's md5sums; conffiles excepted).
"""
from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

from errors import Refusal

TRIPLET = "x86_64-w64-mingw32"

# The programs the build and the release call, by the name they are called by.
PROGRAMS = (
    "cmake", "ninja", "make", "perl", "meson", "bash", "sh", "tar", "xz", "gzip", "patch", "pkg-config",
    "dpkg-source", "dpkg-deb", "osslsigncode", "openssl",
    *(f"{TRIPLET}-{tool}" for tool in ("gcc-posix", "g++-posix", "ar", "ranlib", "windres", "nm", "objdump",
                                       "ld", "as", "strip")),
)
# What the cross compilers run and link in without a PATH lookup: the
# compiler proper, and the runtime libraries linked statically into the
# executable ("gcc -print-prog-name" / "-print-file-name").
COMPILER_PARTS = (("prog", "cc1"), ("prog", "cc1plus"), ("file", "libstdc++.a"), ("file", "libgcc.a"),
                  ("file", "libgcc_eh.a"))
# Python modules of Debian packages that the release program imports.
MODULES = ("debian",)
# Packages that own no program above but whose files the build reads: the
# MinGW-w64 gcc runtime and specs, Perl's modules (OpenSSL's Configure) and
# Python's standard library (meson, the release program).
EXTRA_PACKAGES = ("gcc-mingw-w64-base", "gcc-mingw-w64-x86-64-posix-runtime", "perl", "perl-modules-5.36",
                  "python3.11", "libpython3.11-stdlib")


def _spellings(path: str) -> list[str]:
    """PATH and, on a merged-/usr system where dpkg knows /bin/tar while the
    file is /usr/bin/tar, its other spelling."""
    spellings = [path]
    for short in ("/bin/", "/sbin/", "/lib/", "/lib64/"):
        if path.startswith("/usr" + short):
            spellings.append(path[len("/usr"):])
        elif path.startswith(short):
            spellings.append("/usr" + path)
    return spellings


def _dpkg_owners(paths) -> dict[str, str]:
    """Path -> the one package that owns it by dpkg's database, for those of
    PATHS that one package owns, asked in a single `dpkg-query -S` (it exits
    1 when some path has no owner and still lists the others)."""
    asked = {spelling: path for path in paths for spelling in _spellings(path)}
    if not asked:
        return {}
    done = subprocess.run(["dpkg-query", "-S", *asked], capture_output=True, text=True)
    owners: dict[str, str] = {}
    for line in done.stdout.splitlines():
        if line.startswith("diversion by") or ": " not in line:
            continue
        packages, owned = line.split(": ", 1)
        if owned in asked and "," not in packages:
            owners.setdefault(asked[owned], packages.split(":")[0])
    return owners


def resolve(path_variable: str | None = None) -> dict[str, dict]:
    """What -> {"file": the file that runs, "package": its owner or None},
    for every program (in PATH_VARIABLE, default the environment's PATH),
    compiler part and module."""
    search = os.environ.get("PATH", "") if path_variable is None else path_variable
    files: dict[str, str | None] = {}

    def add(what: str, path: str | None) -> None:
        files[what] = os.path.realpath(path) if path else None

    for program in PROGRAMS:
        add(program, shutil.which(program, path=search))
    compiler = shutil.which(f"{TRIPLET}-g++-posix", path=search)
    for kind, name in COMPILER_PARTS:
        path = None
        if compiler:
            done = subprocess.run([compiler, f"-print-{kind}-name={name}"], capture_output=True, text=True)
            path = done.stdout.strip() if done.returncode == 0 and done.stdout.strip().startswith("/") else None
        add(f"{TRIPLET}-g++-posix -print-{kind}-name={name}", path)
    add("python3 (this interpreter)", sys.executable)
    for module in MODULES:
        spec = __import__(module)
        add(f"python3 module {module}", getattr(spec, "__file__", None))
    owners = _dpkg_owners(sorted({f for f in files.values() if f}))
    return {what: {"file": real, "package": owners.get(real) if real else None} for what, real in files.items()}


def versions(packages) -> dict[str, dict]:
    """Package -> {"version", "architecture"} for those of PACKAGES that are installed."""
    run = subprocess.run(["dpkg-query", "-W", "-f", "${Package}\t${Version}\t${Architecture}\t${db:Status-Abbrev}\n",
                          *packages], capture_output=True, text=True)
    found = {}
    for line in run.stdout.splitlines():
        name, version, architecture, status = line.split("\t")
        if status.startswith("ii"):
            found[name.split(":")[0]] = {"version": version, "architecture": architecture}
    return found


def installed(path_variable: str | None = None) -> dict[str, dict]:
    """Package -> {"version", "architecture", "programs"}: the packages that
    own what the build runs. Stops when something resolves to no package."""
    resolved = resolve(path_variable)
    strays = [f"{what} ({r['file'] or 'not found'})" for what, r in resolved.items() if not r["package"]]
    if strays:
        raise Refusal("these resolve to no installed Debian package: " + ", ".join(strays)
                      + " (bash scripts/windows/build.sh installs the tools; a PATH folder ahead of /usr/bin can "
                        "hide them)")
    packages: dict[str, dict] = {name: {"programs": []} for name in EXTRA_PACKAGES}
    for what, r in resolved.items():
        packages.setdefault(r["package"], {"programs": []})["programs"].append(what)
    have = versions(sorted(packages))
    missing = sorted(set(packages) - set(have))
    if missing:
        raise Refusal(f"not installed: {', '.join(missing)} (bash scripts/windows/build.sh installs them)")
    for name, entry in packages.items():
        entry.update(have[name])
        entry["programs"].sort()
    return dict(sorted(packages.items()))


def verify(packages, root: Path | None = None) -> list[str]:
    """`dpkg --verify` of PACKAGES (installed under ROOT, default /): the
    lines about files that differ from what dpkg unpacked (conffiles, which an
    administrator may edit and which no build reads, are left out)."""
    done = subprocess.run(["dpkg", *([f"--root={root}"] if root else []), "--verify", *packages],
                          capture_output=True, text=True)
    problems = [line for line in (done.stdout + done.stderr).splitlines()
                if line.strip() and not (len(line) > 11 and line[10] == "c" and line[11] == " ")]
    if done.returncode not in (0, 1) and not problems:
        problems.append(f"dpkg --verify exit status {done.returncode}")
    return problems


def check(locked: dict[str, dict], path_variable: str | None = None) -> dict:
    """Stops with one line unless what runs is what LOCKED names (see the
    module text). Returns what was checked: {"packages", "programs",
    "verified_files"}."""
    resolved = resolve(path_variable)
    owner_of = {what: name for name, entry in locked.items() for what in entry.get("programs", [])}
    for what, r in resolved.items():
        want = owner_of.get(what)
        if want is None:
            raise Refusal(f"the lock names no package for {what}: update it (bash scripts/update-lock.sh)")
        if r["package"] != want:
            raise Refusal(f"{what} resolves to {r['file'] or 'nothing'}, "
                          f"{'of ' + r['package'] if r['package'] else 'which no Debian package owns'}; the lock "
                          f"names {want}: put /usr/bin first on PATH, or update the lock")
    have = versions(sorted(locked))
    for name, entry in locked.items():
        now = have.get(name, {}).get("version")
        if now != entry["version"]:
            raise Refusal(f"{name} {now or '(not installed)'} is installed, but the lock names {entry['version']}: "
                          "install the locked versions (bash scripts/ensure-packages.sh $(/usr/bin/python3 "
                          "scripts/release/tools.py)), or update the lock (bash scripts/update-lock.sh)")
    problems = verify(sorted(locked))
    if problems:
        raise Refusal(f"dpkg --verify: installed files differ from their packages: {'; '.join(problems[:5])}")
    files = 0
    for name in locked:
        md5sums = Path(f"/var/lib/dpkg/info/{name}.md5sums")
        if not md5sums.is_file():
            md5sums = Path(f"/var/lib/dpkg/info/{name}:{have[name]['architecture']}.md5sums")
        if md5sums.is_file():
            files += sum(1 for line in md5sums.read_text(errors="replace").splitlines() if line.strip())
    return {"packages": len(locked), "programs": len(resolved), "verified_files": files}


def pinned(locked: dict[str, dict]) -> list[str]:
    """The locked packages as NAME=VERSION, for scripts/ensure-packages.sh,
    which installs exactly those versions."""
    return [f"{name}={entry['version']}" for name, entry in locked.items()]


if __name__ == "__main__":
    # One a line, for shell scripts.
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    import lockfile

    print("\n".join(pinned(lockfile.load(Path(__file__).resolve().parents[2])["tools"])))
