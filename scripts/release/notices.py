"""THIRD-PARTY-NOTICES.txt of a release: every component linked statically
into the executable, its version, licence and licence text, as
docs/release.md, "Licences, SBOM, VEX", says.
"""
from __future__ import annotations

import contextlib
import tarfile
from dataclasses import dataclass, field
from pathlib import Path
from typing import Iterable

from debian.arfile import ArError
from debian.copyright import Copyright, NotMachineReadableError
from debian.debfile import DebError, DebFile
from debian.debian_support import Version

from . import purl
from .errors import Refusal

GCC_PACKAGE = "g++-mingw-w64-x86-64-posix"
MINGW = "ZPL-2.1 AND MIT AND BSD-3-Clause AND LicenseRef-mingw-w64-other"
# The licence of each locked input, by role: its component's here, its
# packages' in sbom.spdx.json.
LICENCES = {"openssl": "Apache-2.0", "libpsl": "MIT AND BSD-3-Clause", "publicsuffix": "MPL-2.0",
            "boost": "BSL-1.0", "mingw-dev": MINGW, "mingw-common": MINGW}


@dataclass
class Component:
    name: str
    package: str        # the locked Debian package it comes from
    version: str
    licence: str        # SPDX licence expression
    text_from: str      # which file the licence text comes from
    text: str
    source: str = ""    # where its source is to be had, when the licence asks for it
    purl: str = ""      # the purl of the package it is built or taken from
    files: list = field(default_factory=list)   # (file name, SHA-256) of what is linked, or of the .deb it comes from


def members(path: Path, names: Iterable[str]) -> dict[str, bytes]:
    """The regular files NAMES of the tarball PATH, or of the .deb PATH's
    data (read by python3-debian's debfile), by name; a name that PATH does
    not hold is not among them."""
    wanted, found = set(names), {}
    try:
        with contextlib.ExitStack() as stack:
            if path.suffix == ".deb":
                tar = stack.enter_context(DebFile(path)).data.tgz()
            else:
                tar = stack.enter_context(tarfile.open(path))
            for member in tar:
                name = member.name.removeprefix("./")
                if member.isfile() and name in wanted:
                    found.setdefault(name, tar.extractfile(member).read())
    except (ArError, DebError, tarfile.TarError) as error:
        raise Refusal(f"{path.name} cannot be read: {error}") from error
    return found


def member(path: Path, name: str) -> str:
    """The text of the file NAME of the tarball or .deb PATH."""
    found = members(path, [name])
    if name not in found:
        raise Refusal(f"{path.name} holds no {name}")
    return found[name].decode("utf-8", "replace")


def dep5(path: Path, name: str) -> Copyright:
    """The machine-readable Debian copyright file NAME of the tarball or .deb
    PATH, parsed by python3-debian."""
    try:
        return Copyright(member(path, name).splitlines(), strict=False)
    except NotMachineReadableError as error:
        raise Refusal(f"{name} of {path.name} is no machine-readable copyright file: {error}") from error


def dep5_licence(path: Path, name: str, licence: str) -> str:
    """The full text of the stand-alone "License: LICENCE" paragraph of the
    copyright file NAME of PATH."""
    for paragraph in dep5(path, name).all_license_paragraphs():
        if paragraph.license.synopsis == licence and paragraph.license.text:
            return paragraph.license.text + "\n"
    raise Refusal(f"{name} of {path.name} has no stand-alone licence text of {licence}")


def chromium_licensed(psl_copyright: Copyright) -> None:
    """Stops unless libpsl's debian/copyright gives the file that libpsl.a
    compiles from Chromium's code the Chromium licence (BSD-3-Clause), whose
    text upstream ships as src/LICENSE.chromium."""
    paragraph = psl_copyright.find_files_paragraph("src/lookup_string_in_fixed_set.c")
    if paragraph is None or paragraph.license is None or paragraph.license.synopsis != "Chromium":
        raise Refusal("libpsl's debian/copyright no longer gives src/lookup_string_in_fixed_set.c the Chromium "
                      "licence: read it again and update the notices")


def components(lock: dict, files: dict[str, Path], libraries: dict[str, str]) -> list[Component]:
    """LIBRARIES: lib/<name> -> SHA-256 of the static libraries built from
    the locked sources."""
    entries = lock["inputs"]

    def built(*names: str) -> list[tuple[str, str]]:
        missing = [n for n in names if f"lib/{n}" not in libraries]
        if missing:
            raise Refusal(f"no SHA-256 of the built {', '.join(missing)}")
        return [(n, libraries[f"lib/{n}"]) for n in names]

    def debs(*roles: str) -> list[tuple[str, str]]:
        return [(f["name"], f["sha256"]) for role in roles for f in entries[role]["files"]]

    def path(role: str, suffix: str) -> Path:
        for f in entries[role]["files"]:
            if f["name"].endswith(suffix):
                return files[f["name"]]
        raise Refusal(f"the lock holds no {suffix} file of {role}")

    openssl, psl, suffixes = entries["openssl"], entries["libpsl"], entries["publicsuffix"]
    boost, dev, common = entries["boost"], entries["mingw-dev"], entries["mingw-common"]
    o_up, p_up = Version(openssl["version"]).upstream_version, Version(psl["version"]).upstream_version
    if GCC_PACKAGE not in lock["tools"]:
        raise Refusal(f"the lock names no {GCC_PACKAGE}, whose runtime the executable links")
    gcc_copyright = Path("/usr/share/doc") / GCC_PACKAGE / "copyright"
    psl_tar = path("libpsl", ".orig.tar.xz")
    chromium_licensed(dep5(path("libpsl", ".debian.tar.xz"), "debian/copyright"))
    psl_text = (member(psl_tar, f"libpsl-{p_up}/COPYING").rstrip("\n")
                + f"\n\n--- libpsl-{p_up}/src/LICENSE.chromium (src/lookup_string_in_fixed_set.c, "
                  "compiled into libpsl.a) ---\n\n"
                + member(psl_tar, f"libpsl-{p_up}/src/LICENSE.chromium"))
    gcc = lock["tools"][GCC_PACKAGE]
    return [
        Component("OpenSSL", "openssl (source)", openssl["version"], LICENCES["openssl"],
                  f"openssl-{o_up}/LICENSE.txt of {path('openssl', '.orig.tar.gz').name}",
                  member(path("openssl", ".orig.tar.gz"), f"openssl-{o_up}/LICENSE.txt"),
                  purl=purl.source(openssl), files=built("libcrypto.a", "libssl.a")),
        Component("libpsl", "libpsl (source)", psl["version"], LICENCES["libpsl"],
                  f"libpsl-{p_up}/COPYING and libpsl-{p_up}/src/LICENSE.chromium of {psl_tar.name}",
                  psl_text, purl=purl.source(psl), files=built("libpsl.a")),
        Component("Public Suffix List (compiled into libpsl)", "publicsuffix", suffixes["version"], LICENCES["publicsuffix"],
                  f"the MPL-2.0 paragraph of usr/share/doc/publicsuffix/copyright in {path('publicsuffix', '.deb').name}",
                  dep5_licence(path("publicsuffix", ".deb"), "usr/share/doc/publicsuffix/copyright", "MPL-2.0"),
                  source=("the list as compiled in is usr/share/publicsuffix/public_suffix_list.dat of "
                          f"{path('publicsuffix', '.deb').name}, shipped in this release's inputs/ folder; its "
                          f"Debian source package is publicsuffix {suffixes['version']} "
                          "(https://deb.debian.org/debian/pool/main/p/publicsuffix/), and upstream's is "
                          "https://github.com/publicsuffix/list"),
                  purl=purl.binary(suffixes), files=debs("publicsuffix")),
        Component("Boost (headers, Boost.URL)", boost["package"], boost["version"], LICENCES["boost"],
                  f"the BSL-1.0 paragraph of usr/share/doc/libboost1.81-dev/copyright in {path('boost', '.deb').name}",
                  dep5_licence(path("boost", ".deb"), "usr/share/doc/libboost1.81-dev/copyright", "BSL-1.0"),
                  purl=purl.binary(boost), files=built("libboost_url.a") + debs("boost")),
        Component("MinGW-w64 runtime (C runtime, winpthreads)", f"{dev['package']}, {common['package']}",
                  dev["version"], LICENCES["mingw-dev"],
                  f"usr/share/doc/mingw-w64-x86-64-dev/copyright in {path('mingw-dev', '.deb').name}",
                  member(path("mingw-dev", ".deb"), "usr/share/doc/mingw-w64-x86-64-dev/copyright"),
                  purl=purl.binary(dev), files=debs("mingw-dev", "mingw-common")),
        Component("GCC runtime (libstdc++, libgcc)", GCC_PACKAGE, gcc["version"],
                  "GPL-3.0-or-later WITH GCC-exception-3.1",
                  f"{gcc_copyright} of {GCC_PACKAGE}, as installed where this file was written",
                  gcc_copyright.read_text(encoding="utf-8", errors="replace"),
                  purl=purl.tool(GCC_PACKAGE, gcc), files=[(gcc["deb"]["name"], gcc["deb"]["sha256"])]),
    ]


def text(parts: list[Component], executable: str) -> str:
    out = [f"Third-party software in {executable}",
           "",
           f"{executable} links the following components statically. Each is listed with its",
           "version, its licence and the licence text, taken from the locked input it was built from.",
           ""]
    for n, c in enumerate(parts, 1):
        out.append(f"{n}. {c.name} {c.version} ({c.package}): {c.licence}")
    for n, c in enumerate(parts, 1):
        out += ["", "=" * 78, f"{n}. {c.name}", f"   version: {c.version} (Debian package {c.package})",
                f"   licence: {c.licence}", f"   licence text from: {c.text_from}"]
        if c.source:
            out.append(f"   source: {c.source}")
        out += ["=" * 78, "", c.text.rstrip("\n")]
    return "\n".join(out) + "\n"
