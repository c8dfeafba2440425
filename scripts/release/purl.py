"""Package URLs (purl, github.com/package-url/purl-spec) in their canonical
form, the check of one, and the purls of the lock's packages (docs/release.md,
"Licences, SBOM, VEX"):

    pkg:TYPE/NAMESPACE/NAME@VERSION?KEY=VALUE&...

The type and the qualifier keys are lower case, the qualifiers sorted by key,
each key once with a value that is not empty; the name and version are
percent-encoded where they hold other than unreserved characters, and so
are the values, but for ":" and "/" (as purls commonly carry them:
checksum=sha256:..., download_url=https://...). No purl of a release has a
subpath.
"""
from __future__ import annotations

import re
import urllib.parse

from debian.debian_support import Version

from .archive import DEFAULT_MIRRORS
from .errors import Refusal

_TYPE = re.compile(r"[a-z][a-z0-9.+-]*")
_KEY = re.compile(r"[a-z][a-z0-9._-]*")
# The types whose purls name a namespace (the distribution, the vendor).
_NAMESPACED = ("deb", "rpm", "apk", "github")
# Debian's code names and the purl distro of their releases.
DISTROS = {"bookworm": "debian-12", "trixie": "debian-13"}


def _quote(text: str, safe: str = "") -> str:
    return urllib.parse.quote(text, safe=safe)


def make(kind: str, namespace: str, name: str, version: str, qualifiers: dict[str, str]) -> str:
    """The canonical purl; empty qualifiers are left out."""
    path = "/".join(_quote(s) for s in namespace.split("/") if s) + "/" if namespace else ""
    text = f"pkg:{kind}/{path}{_quote(name)}"
    if version:
        text += "@" + _quote(version)
    pairs = [f"{k}={_quote(v, safe=':/')}" for k, v in sorted(qualifiers.items()) if v]
    return text + ("?" + "&".join(pairs) if pairs else "")


def problem(text: str) -> str:
    """"" when TEXT is a canonical purl, else what is wrong with it. TEXT is
    read by urllib.parse and made again by make(), which must give TEXT back;
    what make() takes as it is (the type, the name, the keys) is checked
    first."""
    if not isinstance(text, str) or not text.startswith("pkg:"):
        return "does not start with pkg:"
    parts = urllib.parse.urlsplit(text)
    path, _, version = parts.path.partition("@")
    segments = path.split("/")
    kind, namespace, name = segments[0].lower(), segments[1:-1], segments[-1]
    if not _TYPE.fullmatch(kind) or len(segments) < 2 or not name:
        return "has no type or no name"
    if kind in _NAMESPACED and not namespace:
        return f"a {kind} purl needs a namespace"
    qualifiers = urllib.parse.parse_qsl(parts.query, keep_blank_values=True)
    if not all(_KEY.fullmatch(key.lower()) for key, _ in qualifiers):
        return "has a qualifier key of other than letters, digits, '.', '_', '-'"
    canonical = make(kind, "/".join(urllib.parse.unquote(s) for s in namespace), urllib.parse.unquote(name),
                     urllib.parse.unquote(version), {key.lower(): value for key, value in qualifiers})
    return "" if canonical == text else f"is not the canonical form {canonical!r}"


def pool_url(archive: str, path: str) -> str:
    """The address of the file PATH of the pool of the Debian ARCHIVE."""
    return f"{DEFAULT_MIRRORS[archive]}/{path}"


def debian(package: str, version: str, arch: str, suite: str) -> str:
    """The purl of a Debian package; its distro is the Debian release of
    SUITE (bookworm-security is debian-12)."""
    code = str(suite).split("-")[0].split("/")[0]
    if code not in DISTROS:
        raise Refusal(f"no Debian release is known for the suite {suite!r}")
    return make("deb", "debian", package, version, {"arch": arch, "distro": DISTROS[code]})


def binary(entry: dict) -> str:
    """The purl of a locked binary package ENTRY (one .deb)."""
    name = entry["files"][0]["name"]
    arch = re.fullmatch(r"[^_]+_[^_]+_([a-z0-9-]+)\.deb", name)
    if not arch:
        raise Refusal(f"{name} is not named PACKAGE_VERSION_ARCH.deb")
    return debian(entry["package"], entry["version"], arch.group(1), entry["suite"])


def tool(package: str, locked: dict) -> str:
    """The purl of the locked tool PACKAGE, LOCKED its entry."""
    return debian(package, locked["version"], locked["architecture"], locked["suite"])


def source(entry: dict) -> str:
    """The purl of a locked source ENTRY of the lock's inputs. Debian's
    version names its patches too, so a source built from the upstream
    tarball alone (no .dsc locked) is named by the upstream version and the
    tarball's address instead: a scanner must not take Debian's fixes for it."""
    tarballs = [f for f in entry["files"] if ".orig.tar." in f["name"] and not f["name"].endswith(".asc")]
    if not tarballs or any(f["name"].endswith(".dsc") for f in entry["files"]):
        return debian(entry["package"], entry["version"], "source", entry["suite"])
    location = pool_url(entry["archive"], tarballs[0]["path"])
    return make("generic", "", entry["package"], Version(entry["version"]).upstream_version,
                {"download_url": location})


def executable(name: str, version: str, exe_sha256: str) -> str:
    """The executable's purl: a generic package, the shipped file's SHA-256
    as its checksum."""
    return make("generic", "", name, version, {"checksum": f"sha256:{exe_sha256}"})
