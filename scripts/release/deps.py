#!/usr/bin/python3
"""Builds the third-party libraries of the Windows executable from the files
that release/windows-inputs.lock names, into one prefix that
cmake/toolchain-mingw64.cmake uses, and prints the prefix:

    bash scripts/release/run.sh release.deps [--inputs DIR] [--jobs N] [--fetch]

docs/release.md says where each file comes from and what the prefix holds
("The Windows inputs"), and why the libraries come out the same byte for byte
(under "Checking and rebuilding a release"). A step whose inputs, recipe and
tools are unchanged is skipped (cache/stamps).
"""
from __future__ import annotations

import datetime
import hashlib
import json
import logging
import os
import shlex
import shutil
import sys
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Mapping

from debian.debian_support import Version

from . import cves, environment, lockfile, symbols
from . import inputs as input_files
from .common import Parser, execute, main as run_main, program, run, sha256_file
from .config import Config
from .errors import Refusal

LOG = logging.getLogger(__name__)

TRIPLET = "x86_64-w64-mingw32"
RECIPES = "scripts/windows/recipes"
HOST_MINGW = Path("/usr") / TRIPLET
# The file that marks a folder as this program's cache: without it, nothing
# in the folder is deleted.
MARKER = ".pardalox-win-deps-cache"
# What a cache holds; a folder of these names alone, from before the marker,
# is used as it is (it gets no marker), but not deleted in.
CACHE_NAMES = {".gitignore", "apt", "build", "downloads", "prefix", "src", "stamps"}
LIBRARIES = ("libssl.a", "libcrypto.a", "libpsl.a", "libboost_url.a")


@dataclass
class Built:
    prefix: Path
    cmake_args: list[str] = field(default_factory=list)
    facts: dict = field(default_factory=dict)       # the lock's facts, as checked (facts_of)
    libraries: dict = field(default_factory=dict)   # lib/<name> -> SHA-256, as built
    lock: dict = field(default_factory=dict)        # the lock as loaded and checked
    files: dict = field(default_factory=dict)       # each locked file's name -> its checked copy
    cves: list = field(default_factory=list)        # the chosen OpenSSL's CVE table, re-checked (cves.validate)


def step(stamps: Path, name: str, key: str, product: Path, label: str, doing: str,
         body: Callable[[], None]) -> None:
    """A step of the build, stamped by the file STAMPS/NAME, which holds the
    key of what the step was built from: "LABEL: up to date" when the stamp
    holds KEY and PRODUCT is there; otherwise "LABEL: DOING" and BODY, the
    stamp removed before and written only once BODY is done."""
    stamp = stamps / name
    if stamp.is_file() and stamp.read_text() == key and product.exists():
        LOG.info(f"{label}: up to date")
        return
    stamp.unlink(missing_ok=True)
    LOG.info(f"{label}: {doing}")
    body()
    stamps.mkdir(parents=True, exist_ok=True)
    stamp.write_text(key)


def key_of(*parts) -> str:
    return hashlib.sha256(json.dumps(parts, sort_keys=True).encode()).hexdigest()


def recipe(repo: Path, name: str) -> tuple[Path, str]:
    path = repo / RECIPES / name
    return path, sha256_file(path)


def standard_includes(compiler: str, language: str) -> list[str]:
    """The compiler's own #include <...> folders, in order, without the
    host's MinGW headers (COMPILER: the checked program's name)."""
    done = execute([compiler, f"-x{language}", "-E", "-v", "-"], input="")
    lines = done.stderr.splitlines()
    try:
        start = lines.index("#include <...> search starts here:") + 1
        end = lines.index("End of search list.")
    except ValueError:
        raise Refusal(f"{compiler} -v shows no include search list") from None
    folders = []
    for line in lines[start:end]:
        folder = os.path.realpath(line.strip())
        if folder == str(HOST_MINGW / "include"):
            continue
        if not folder.startswith(f"/usr/lib/gcc/{TRIPLET}/"):
            raise Refusal(f"{compiler} searches {folder}, which is neither its own folder nor the MinGW headers")
        folders.append(folder)
    return folders


def write_wrappers(prefix: Path, cache: Path) -> str:
    """prefix/bin/<triplet>-gcc-posix and -g++-posix, as docs/release.md
    describes them, with CACHE mapped to /win-deps in what they record;
    returns their text, which every library's build depends on."""
    sysroot = prefix / "mingw" / "usr" / TRIPLET
    (prefix / "bin").mkdir(parents=True, exist_ok=True)
    texts = []
    for tool, language in (("gcc-posix", "c"), ("g++-posix", "c++")):
        real = program(f"{TRIPLET}-{tool}")
        flags = ["-nostdinc"]
        for folder in standard_includes(f"{TRIPLET}-{tool}", language):
            flags += ["-isystem", folder]
        flags += ["-isystem", f"{sysroot}/include", f"-B{sysroot}/lib/", f"-L{sysroot}/lib",
                  f"-ffile-prefix-map={cache}=/win-deps"]
        text = ("#!/bin/sh\n# Written by scripts/release/deps.py: the host's cross compiler with the\n"
                "# locked MinGW headers and runtime in place of the host's.\n"
                f"exec {shlex.quote(real)} {' '.join(shlex.quote(f) for f in flags)} \"$@\"\n")
        path = prefix / "bin" / f"{TRIPLET}-{tool}"
        if not path.is_file() or path.read_text() != text:
            path.write_text(text)
        path.chmod(0o755)
        texts.append(text)
    _wrappers_alone(prefix / "bin", {f"{TRIPLET}-gcc-posix", f"{TRIPLET}-g++-posix"})
    return "".join(texts)


def _wrappers_alone(folder: Path, wrappers: set[str]) -> None:
    """Removes from FOLDER all but WRAPPERS: the folder comes first on every
    build step's PATH, and holds nothing that a recipe, an earlier run or
    anyone else left there."""
    for entry in sorted(folder.iterdir()):
        if entry.name not in wrappers:
            LOG.info(f"removing {entry} from the wrappers' folder, which comes first on the build's PATH")
            if entry.is_dir() and not entry.is_symlink():
                shutil.rmtree(entry)
            else:
                entry.unlink()


def claim(cache: Path) -> None:
    """Makes CACHE this program's cache, the one set-up of every program
    that writes into it: an empty or new folder gets the marker; a folder
    with other things and no marker is refused; git ignores what it holds."""
    cache.mkdir(parents=True, exist_ok=True)
    names = {entry.name for entry in cache.iterdir()}
    _refuse_unmarked(cache, names)
    if not names:
        (cache / MARKER).write_text("The Windows dependency cache of scripts/release/deps.py; it deletes in here.\n")
    if not (cache / ".gitignore").exists():
        (cache / ".gitignore").write_text("*\n")


def _refuse_unmarked(cache: Path, names: set[str]) -> None:
    """Refuses CACHE, which holds NAMES, unless it has the marker or holds
    only what a cache holds."""
    if MARKER not in names and not names <= CACHE_NAMES:
        raise Refusal(f"{cache} holds files and no {MARKER}: it is not a dependency cache this program made, and "
                      "the build deletes in its cache; name an empty or new folder (PARDALOX_WIN_DEPS_CACHE)")


def fetch(repo: Path, cache: Path, mirrors: Mapping[str, str]) -> Path:
    """The locked files of REPO's lock, fetched from MIRRORS into CACHE (made
    this program's cache first) and checked; returns their folder."""
    claim(cache)
    input_files.obtain(lockfile.load(repo), cache, mirrors=mirrors)
    return cache / "downloads"


def fresh(folder: Path) -> Path:
    """FOLDER emptied; only ever inside a marked cache."""
    if not any((parent / MARKER).is_file() for parent in folder.parents):
        raise Refusal(f"{folder} is not inside a dependency cache with the marker {MARKER}; nothing is deleted "
                      "there (add the marker to a cache this program made, or use a new folder)")
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    return folder


def build(repo: Path, cache: Path, inputs: Path | None = None, jobs: int | None = None,
          mirrors: Mapping[str, str] | None = None) -> Built:
    """The libraries of REPO's lock built in CACHE, from the folder INPUTS of
    the locked files, else from CACHE/downloads (fetched from MIRRORS)."""
    repo, cache = repo.resolve(), cache.resolve()
    lock = lockfile.load(repo)
    chosen = lock["openssl"]
    claim(cache)
    files = input_files.obtain(lock, cache, inputs.resolve() if inputs else None, mirrors)
    cve_rows = cves.validate_locked(repo, lock, files)
    jobs = jobs or os.cpu_count() or 1
    prefix, src, work = cache / "prefix", cache / "src", cache / "build"
    stamps = cache / "stamps"
    entries = lock["inputs"]

    def unpack(roles: tuple[str, ...], folder: Path) -> Path:
        """The .debs of ROLES unpacked into FOLDER, emptied first."""
        target = fresh(folder)
        for role in roles:
            for deb in entries[role]["files"]:
                run(["dpkg-deb", "-x", files[deb["name"]], target])
        return target

    def unpack_source(role: str, tree: Path) -> int:
        """The Debian source package of ROLE unpacked into TREE (dpkg-source
        checks its files against the .dsc and applies Debian's patches);
        returns the time of the newest entry of its changelog."""
        dsc = next(files[f["name"]] for f in entries[role]["files"] if f["name"].endswith(".dsc"))
        run(["dpkg-source", "--no-copy", "-x", dsc, tree], cwd=tree.parent)
        return int(run(["dpkg-parsechangelog", "-l", tree / "debian" / "changelog", "-STimestamp"]))

    # The MinGW-w64 headers and runtime, and the compilers that use them.
    mingw_key = key_of(entries["mingw-dev"]["files"], entries["mingw-common"]["files"])

    def unpack_mingw() -> None:
        target = unpack(("mingw-common", "mingw-dev"), prefix / "mingw")
        for needed in ("include/windows.h", "lib/crt2.o", "lib/libwinpthread.a"):
            if not (target / "usr" / TRIPLET / needed).is_file():
                raise Refusal(f"the locked MinGW packages hold no {needed}")

    step(stamps, "mingw", mingw_key, prefix / "mingw", "MinGW-w64 headers and runtime", "unpacking", unpack_mingw)
    wrappers = write_wrappers(prefix, cache)
    base_key = [lock["tools"], mingw_key, wrappers]
    # Nothing passed of the caller's: the libraries' bytes must not depend on
    # their locale or zone.
    env = environment.build(prefix / "bin", None)

    # OpenSSL.
    entry = entries["openssl"]
    upstream = Version(entry["version"]).upstream_version
    script, script_sha = recipe(repo, "openssl.sh")
    key = key_of(base_key, entry["files"], chosen["configure_options"], script_sha)

    def build_openssl() -> None:
        # Nothing of an earlier OpenSSL stays in the prefix.
        shutil.rmtree(prefix / "include" / "openssl", ignore_errors=True)
        for name in ("libssl.a", "libcrypto.a", "pkgconfig/openssl.pc", "pkgconfig/libssl.pc",
                     "pkgconfig/libcrypto.pc"):
            (prefix / "lib" / name).unlink(missing_ok=True)
        shutil.rmtree(prefix / "lib" / "cmake" / "OpenSSL", ignore_errors=True)
        tree = fresh(src / "openssl") / f"openssl-{upstream}"
        if chosen["kind"] == "whole":
            epoch = unpack_source("openssl", tree)
        else:
            tree.mkdir()
            run(["tar", "-xzf", files[f"openssl_{upstream}.orig.tar.gz"], "-C", tree, "--strip-components=1"])
            epoch = int((tree / "CHANGES.md").stat().st_mtime)
        run(["bash", script, tree, fresh(work / "openssl"), prefix, jobs, *chosen["configure_options"]],
            env=dict(env, SOURCE_DATE_EPOCH=str(epoch)))

    step(stamps, "openssl", key, prefix / "lib" / "libssl.a", f"OpenSSL {entry['version']}",
                "unpacking and building (the longest step)", build_openssl)
    count = symbols.check_libraries(cve_rows, [prefix / "lib" / "libssl.a", prefix / "lib" / "libcrypto.a"],
                                    src / "openssl" / f"openssl-{upstream}")
    LOG.info(f"CVE table: the {count} symbols of its compiled-out rows are absent from libssl.a and libcrypto.a")

    # libpsl, with the public suffix list of the publicsuffix package, dated
    # by the list's own version (20230209.2326 is 2023-02-09 23:26 UTC): the
    # built-in data, its time and its file name (relative to the build tree)
    # are then the same on every machine.
    entry, psl = entries["libpsl"], entries["publicsuffix"]
    script, script_sha = recipe(repo, "libpsl.sh")
    key = key_of(base_key, entry["files"], psl["files"], script_sha)

    def build_libpsl() -> None:
        version = psl["version"]
        try:
            list_time = datetime.datetime.strptime(version[:13], "%Y%m%d.%H%M").replace(tzinfo=datetime.timezone.utc)
        except ValueError:
            raise Refusal(f"publicsuffix {version}: no date in the version") from None
        unpacked = unpack(("publicsuffix",), src / "publicsuffix")
        tree = fresh(src / "libpsl") / "libpsl"
        epoch = unpack_source("libpsl", tree)
        (tree / "list").mkdir(exist_ok=True)
        listed = tree / "list" / "public_suffix_list.dat"
        shutil.copyfile(unpacked / "usr/share/publicsuffix/public_suffix_list.dat", listed)
        os.utime(listed, (list_time.timestamp(), list_time.timestamp()))
        run(["bash", script, tree, fresh(work / "libpsl"), prefix, jobs],
            env=dict(env, SOURCE_DATE_EPOCH=str(epoch)))

    step(stamps, "libpsl", key, prefix / "lib" / "libpsl.a", f"libpsl {entry['version']}",
                f"building, with publicsuffix {psl['version']}", build_libpsl)

    # Boost's headers and Boost.URL.
    entry = entries["boost"]
    script, script_sha = recipe(repo, "boost-url.sh")
    templates = [sha256_file(repo / RECIPES / n)
                 for n in ("BoostConfig.cmake.in", "BoostConfigVersion.cmake.in")]
    key = key_of(base_key, entry["files"], script_sha, templates)

    def build_boost() -> None:
        unpacked = unpack(("boost",), src / "boost")
        target = prefix / "include" / "boost"
        if target.is_symlink() or target.is_file():
            target.unlink()
        shutil.rmtree(target, ignore_errors=True)
        target.parent.mkdir(parents=True, exist_ok=True)
        (unpacked / "usr/include/boost").rename(target)
        run(["bash", script, fresh(work / "boost"), prefix], env=env)

    step(stamps, "boost", key, prefix / "lib" / "libboost_url.a", f"Boost ({entry['package']} {entry['version']})",
                "unpacking the headers, building Boost.URL", build_boost)

    libraries = {}
    for name in LIBRARIES:
        if not (prefix / "lib" / name).is_file():
            raise Refusal(f"the build made no {prefix / 'lib' / name}")
        libraries[f"lib/{name}"] = sha256_file(prefix / "lib" / name)
    return Built(prefix=prefix, cmake_args=[f"-DPARDALOX_WIN_DEPS={prefix}"], facts=facts_of(repo, lock),
                 libraries=libraries, lock=lock, files=files, cves=cve_rows)


def facts_of(repo: Path, lock: dict) -> dict:
    """What a release manifest records about the inputs: all from the lock
    that build() loaded and checked."""
    entries, chosen = lock["inputs"], lock["openssl"]

    def package(role: str) -> dict:
        e = entries[role]
        signature = {"upstream_signature": e["upstream_signature"]} if "upstream_signature" in e else {}
        return {name: e[name] for name in ("package", "version", "archive", "suite", "index", "files")} | signature

    return {
        "lock": {"path": lockfile.PATH, "sha256": lockfile.sha256(repo)},
        "openssl": dict(package("openssl"), source=entries["openssl"].get("source", ""), line=chosen["line"],
                        reason=chosen["reason"], configure_options=chosen["configure_options"],
                        cves=chosen["cves"], cve_counts=chosen["counts"]),
        "libpsl": package("libpsl"),
        "public_suffix_list": package("publicsuffix"),
        "boost": package("boost"),
        "mingw": {"dev": package("mingw-dev"), "common": package("mingw-common")},
        "tools": lock["tools"],
    }


def main(config: Config) -> None:
    parser = Parser(prog="run.sh release.deps",
                    description="Builds the Windows libraries from the locked inputs; prints the prefix.")
    parser.add_argument("--inputs", type=Path, help="a folder of the locked files (no network)")
    parser.add_argument("--jobs", type=int)
    parser.add_argument("--fetch", action="store_true",
                        help="only fetch the locked files into the cache; print their folder")
    args = parser.parse_args()
    repo = Path(__file__).resolve().parents[2]
    cache = config.win_deps(repo)
    if args.fetch:
        print(fetch(repo, cache, config.mirrors))
        return
    print(build(repo, cache, args.inputs, args.jobs, config.mirrors).prefix)


if __name__ == "__main__":
    sys.exit(run_main(main))
