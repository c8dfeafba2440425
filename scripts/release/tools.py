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
    unpacked it (same MD5 as the package's md5sums; conffiles excepted);
  - no file in a folder the tools search (the PATH folders, python3's and
    perl's module folders, /usr/local ones included, the cross compiler's
    include and library folders) is one that no installed package owns: a
    module or header added there would shadow the packaged one unseen by
    dpkg --verify.

check() then hands the checked paths to common.use_programs(): every program
the release runs, runs by that path (common.execute). check_debs() compares
the locked .deb files themselves with the lock (SHA-256, size, name, version,
architecture) and the installed files with the md5sums inside them.
"""
from __future__ import annotations

import hashlib
import os
import shutil
import subprocess
import sys
from pathlib import Path

from . import environment
from .common import execute, sha256_file, use_programs
from .errors import Refusal

TRIPLET = "x86_64-w64-mingw32"

# The programs the build and the release call, by the name they are called by.
PROGRAMS = (
    "cmake", "ninja", "make", "perl", "meson", "bash", "sh", "tar", "xz", "gzip", "patch", "pkg-config",
    "dpkg-source", "dpkg-deb", "osslsigncode", "openssl",
    *(f"{TRIPLET}-{tool}" for tool in ("gcc-posix", "g++-posix", "ar", "ranlib", "windres", "nm", "objdump",
                                       "ld", "as", "strip")),
)
# Programs the release runs that are resolved and owned by a package like
# those above, but that the lock does not name yet.
UNLOCKED = ("git", "diffoscope")
# The lock's update also reads the Debian archive: these too, for it alone.
ARCHIVE_PROGRAMS = ("apt-get", "gpg", "gpgv")
# dpkg's own queries, which the check itself runs: by these paths only.
DPKG_QUERY, DPKG = "/usr/bin/dpkg-query", "/usr/bin/dpkg"
# dpkg's database, named here and never taken from the caller's environment
# (DPKG_ADMINDIR there would point the check at another database).
ADMINDIR = "/var/lib/dpkg"
# Where the build takes the locked tools' .debs from, to compare the
# installed files with them (check_debs): apt's cache, which the install
# fills (build.sh and ci.py fetch what is missing, with absent_debs()).
DEB_FOLDERS = [Path("/var/cache/apt/archives")]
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


def _system(args: list[str]) -> subprocess.CompletedProcess:
    """Runs ARGS, a program the check itself runs by a fixed or resolved
    path, in the allow-listed environment, capturing its output as text."""
    return subprocess.run(args, capture_output=True, text=True, check=False, env=environment.build(None, None))


def _dpkg_owners(paths) -> dict[str, str]:
    """Path -> the one package that owns it by dpkg's database, for those of
    PATHS that one package owns, asked in a single `dpkg-query -S` (it exits
    1 when some path has no owner and still lists the others)."""
    asked = {spelling: path for path in paths for spelling in _spellings(path)}
    if not asked:
        return {}
    done = _system([DPKG_QUERY, "-S", *asked])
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
    search = (environment.caller("PATH") or "") if path_variable is None else path_variable
    files: dict[str, str | None] = {}

    def add(what: str, path: str | None) -> None:
        files[what] = os.path.realpath(path) if path else None

    for program in PROGRAMS:
        add(program, shutil.which(program, path=search))
    compiler = shutil.which(f"{TRIPLET}-g++-posix", path=search)
    for kind, name in COMPILER_PARTS:
        path = None
        if compiler:
            done = _system([os.path.realpath(compiler), f"-print-{kind}-name={name}"])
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
    run = _system([DPKG_QUERY, "-W", "-f", "${Package}\t${Version}\t${Architecture}\t${db:Status-Abbrev}\n",
                   *packages])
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
    where = [f"--root={root}"] if root else [f"--admindir={ADMINDIR}"]
    done = _system([DPKG, *where, "--verify", *packages])
    problems = [line for line in (done.stdout + done.stderr).splitlines()
                if line.strip() and not (len(line) > 11 and line[10] == "c" and line[11] == " ")]
    if done.returncode not in (0, 1) and not problems:
        problems.append(f"dpkg --verify exit status {done.returncode}")
    return problems


def programs_of(resolved: dict[str, dict]) -> dict[str, str]:
    """Program name -> its resolved file, for the programs (not the compiler
    parts or modules) of RESOLVED."""
    named = {what: r["file"] for what, r in resolved.items() if what in PROGRAMS and r["file"]}
    if resolved.get("python3 (this interpreter)", {}).get("file"):
        named["python3"] = resolved["python3 (this interpreter)"]["file"]
    return named


def use_system(also: tuple[str, ...] = ()) -> dict[str, str]:
    """Resolves the programs in the system folders alone and hands those
    that a Debian package owns to common.use_programs(); what resolves to
    no package's file is refused. For the runs that build nothing (--verify,
    --check); a build runs check() against the lock as well. ALSO names
    further programs to resolve as UNLOCKED's are."""
    resolved = resolve(environment.SYSTEM_PATH)
    found = {what: r for what, r in resolved.items() if r["file"]}
    strays = [f"{what} ({r['file']})" for what, r in found.items() if not r["package"]]
    if strays:
        raise Refusal("these resolve to no installed Debian package: " + ", ".join(strays))
    named = {**programs_of(found), **_unlocked(environment.SYSTEM_PATH, UNLOCKED + also)}
    use_programs(named)
    return named


def _unlocked(path_variable: str, names: tuple[str, ...] = UNLOCKED) -> dict[str, str]:
    """NAMES -> their files in PATH_VARIABLE, each owned by a Debian
    package."""
    found = {}
    for what in names:
        path = shutil.which(what, path=path_variable)
        real = os.path.realpath(path) if path else None
        if not real or not _dpkg_owners([real]):
            raise Refusal(f"{what} resolves to {real or 'nothing'}, which no Debian package owns")
        found[what] = real
    return found


def search_folders() -> list[str]:
    """The folders the checked programs search: the system PATH, python3's
    module path (as python3 -I sees it), perl's @INC and the cross
    compiler's include and library folders."""
    folders = environment.SYSTEM_PATH.split(":")
    done = execute(["python3", "-I", "-c", "import sys; print('\\n'.join(p for p in sys.path if p))"])
    folders += done.stdout.splitlines()
    done = execute(["perl", "-e", 'print join("\\n", grep { !ref } @INC), "\\n"'])
    folders += done.stdout.splitlines()
    compiler = f"{TRIPLET}-g++-posix"
    done = execute([compiler, "-xc++", "-E", "-v", "-"], input="")
    lines = done.stderr.splitlines()
    if "#include <...> search starts here:" in lines and "End of search list." in lines:
        folders += [line.strip() for line in
                    lines[lines.index("#include <...> search starts here:") + 1:lines.index("End of search list.")]]
    for line in execute([compiler, "-print-search-dirs"]).stdout.splitlines():
        if line.startswith("libraries: ="):
            folders += line[len("libraries: ="):].split(":")
    seen: dict[str, None] = {}
    for folder in folders:
        if folder.startswith("/"):
            seen.setdefault(os.path.normpath(folder))
    return list(seen)


def owned_files(root: Path = Path("/")) -> set[str]:
    """Every path that an installed package's file list names, under ROOT's
    dpkg database, in both spellings of a merged-/usr system."""
    owned: set[str] = set()
    for listing in (root / "var/lib/dpkg/info").glob("*.list"):
        for line in listing.read_text(errors="surrogateescape").splitlines():
            if line.startswith("/"):
                owned.update(_spellings(os.path.normpath(line)))
    # A diverted file keeps its package's bytes under the name it was moved
    # to (the diversions file: from, to, package; three lines each).
    diversions = root / "var/lib/dpkg/diversions"
    lines = diversions.read_text(errors="surrogateescape").splitlines() if diversions.is_file() else []
    for start in range(0, len(lines) - 2, 3):
        if lines[start] in owned:
            owned.update(_spellings(lines[start + 1]))
    return owned


def unowned(folders, root: Path = Path("/")) -> list[str]:
    """The files (as paths under ROOT) in FOLDERS and below them that no
    installed package owns. A link is owned when its target is (the
    alternatives' links); Python's byte code in __pycache__ is only ever
    used for a source file beside it, which is then checked itself."""
    owned = owned_files(root)
    found: list[str] = []

    def is_owned(path: str) -> bool:
        if path in owned:
            return True
        real = os.path.realpath(root / path.lstrip("/"))
        inside = os.path.relpath(real, root)
        return os.path.islink(root / path.lstrip("/")) and not inside.startswith("..") and \
            "/" + inside in owned

    for folder in folders:
        top = Path(os.path.realpath(root / folder.lstrip("/")))
        if not top.is_dir() or os.path.relpath(top, root).startswith(".."):
            continue
        for here, dirs, names in os.walk(top):
            at = os.path.normpath("/" + os.path.relpath(here, os.path.realpath(root)))
            if os.path.basename(at) == "__pycache__":
                names = [n for n in names if not n.endswith(".pyc")]
            for name in names + [d for d in dirs if os.path.islink(os.path.join(here, d))]:
                path = os.path.join(at, name)
                if not is_owned(path):
                    found.append(path)
            dirs[:] = [d for d in dirs if not os.path.islink(os.path.join(here, d))]
    return sorted(set(found))


def check(locked: dict[str, dict], path_variable: str | None = None, search: list[str] | None = None,
          root: Path = Path("/")) -> dict:
    """Stops with one line unless what runs is what LOCKED names (see the
    module text), searching SEARCH (default: search_folders()) under ROOT for
    files no package owns. Returns what was checked: {"packages",
    "programs", "verified_files"}."""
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
                          "install the locked versions (bash scripts/ensure-packages.sh $(bash "
                          "scripts/release/run.sh release.tools)), or update the lock (bash scripts/update-lock.sh)")
        if entry.get("architecture") and have[name]["architecture"] != entry["architecture"]:
            raise Refusal(f"{name} {now} is installed for {have[name]['architecture']}, but the lock names "
                          f"{entry['architecture']}")
    problems = verify(sorted(locked))
    if problems:
        raise Refusal(f"dpkg --verify: installed files differ from their packages: {'; '.join(problems[:5])}")
    use_programs({**programs_of(resolved),
                  **_unlocked(environment.SYSTEM_PATH if path_variable is None else path_variable)})
    strays = unowned(search_folders() if search is None else search, root)
    if strays:
        raise Refusal(f"{strays[0]} is in a folder the build's tools search, and no installed package owns it"
                      + (f" ({len(strays) - 1} more such files)" if len(strays) > 1 else ""))
    files = 0
    for name in locked:
        md5sums = installed_md5sums(name, have[name]["architecture"])
        if md5sums is not None:
            files += sum(1 for line in md5sums.read_text(errors="replace").splitlines() if line.strip())
    return {"packages": len(locked), "programs": len(resolved), "verified_files": files}


def installed_md5sums(name: str, architecture: str) -> Path | None:
    """dpkg's md5sums file of the installed package NAME, or None."""
    info = Path(ADMINDIR) / "info"
    return next((p for p in (info / f"{name}.md5sums", info / f"{name}:{architecture}.md5sums") if p.is_file()),
                None)


def check_debs(locked: dict[str, dict], folders: list[Path], root: Path = Path("/")) -> int:
    """Stops with one line unless each locked package's .deb, found in one
    of FOLDERS by its name, is the one the lock names (SHA-256, size, and the
    package, version and architecture in its control file), and every file
    that its md5sums lists is installed under ROOT with that MD5. Returns the
    count of files compared."""
    compared = 0
    for name, entry in locked.items():
        deb_name = entry["deb"].get("name") or entry["deb"]["path"].rsplit("/", 1)[-1]
        deb = next((folder / deb_name for folder in folders if (folder / deb_name).is_file()), None)
        if deb is None:
            raise Refusal(f"the locked {deb_name} is in none of {', '.join(str(f) for f in folders)}: "
                          "its installed files cannot be compared with it (bash scripts/windows/build.sh "
                          "fetches the locked tools' .debs)")
        digest = sha256_file(deb)
        if digest != entry["deb"]["sha256"] or deb.stat().st_size != entry["deb"]["size"]:
            raise Refusal(f"{deb} has SHA-256 {digest} ({deb.stat().st_size} bytes); the lock names "
                          f"{entry['deb']['sha256']} ({entry['deb']['size']} bytes)")
        fields = execute(["dpkg-deb", "--field", deb, "Package", "Version", "Architecture"])
        control = dict(line.split(": ", 1) for line in fields.stdout.splitlines() if ": " in line)
        want = {"Package": name, "Version": entry["version"], "Architecture": entry.get("architecture")}
        for field, value in want.items():
            if value is not None and control.get(field) != value:
                raise Refusal(f"{deb.name} says {field} {control.get(field)}; the lock names {value}")
        md5sums = execute(["dpkg-deb", "--info", deb, "md5sums"])
        if md5sums.returncode != 0:
            raise Refusal(f"{deb.name} holds no md5sums")
        for line in md5sums.stdout.splitlines():
            if not line.strip():
                continue
            expected, path = line.split(None, 1)
            installed_file = root / path
            if not installed_file.is_file():
                raise Refusal(f"/{path} of {deb.name} is not installed")
            with installed_file.open("rb") as file:
                if hashlib.file_digest(file, "md5").hexdigest() != expected:
                    raise Refusal(f"/{path} differs from the file in {deb.name} (MD5 of its md5sums)")
            compared += 1
    return compared


def absent_debs(locked: dict[str, dict], folders: list[Path]) -> list[str]:
    """NAME=VERSION of the locked packages whose .deb is in none of FOLDERS."""
    return [f"{name}={entry['version']}" for name, entry in locked.items()
            if not any((folder / entry["deb"]["name"]).is_file() for folder in folders)]


def pinned(locked: dict[str, dict]) -> list[str]:
    """The locked packages as NAME=VERSION, for scripts/ensure-packages.sh,
    which installs exactly those versions."""
    return [f"{name}={entry['version']}" for name, entry in locked.items()]


if __name__ == "__main__":
    # One a line, for shell scripts: the locked tools as NAME=VERSION, or with
    # --absent-debs those whose .deb is not in apt's cache.
    from . import lockfile

    locked = lockfile.load(Path(__file__).resolve().parents[2])["tools"]
    lines = absent_debs(locked, DEB_FOLDERS) if sys.argv[1:] == ["--absent-debs"] else pinned(locked)
    if lines:
        print("\n".join(lines))
