"""What the release program takes from its caller: one frozen Config, made
once by of() at the start of an entry (common.main) and passed down as a
value. No other module reads the environment.

    PARDALOX_SIGN_*                  the signing keys (Keys)
    PARDALOX_WIN_DEPS_CACHE          the Windows libraries' cache (default .cache/win-deps)
    PARDALOX_BUILD_ROOT_CACHE        the build roots and their .debs (default .cache/build-root)
    PARDALOX_DEBIAN_MIRROR           the mirrors the lock's update and the fetch of
    PARDALOX_DEBIAN_SECURITY_MIRROR    the locked files read (default deb.debian.org)
    http_proxy, https_proxy          the proxy apt-get takes the lock's update through
    LC_ALL, TZ                       passed on to the executable's build (no byte depends on them)

Nothing else of the caller's environment reaches the program or what it runs,
but the build root's mmdebstrap and apt-get: they read the archive as the
host's apt does, in the caller's environment (Config.caller, root.py).
"""
from __future__ import annotations

import os
import re
from dataclasses import dataclass, field
from pathlib import Path
from types import MappingProxyType
from typing import Mapping

from .archive import DEFAULT_MIRRORS
from .errors import Refusal

# The signing keys' variables, in the order of Keys' fields.
SIGN_VARIABLES = ("PARDALOX_SIGN_PKCS12", "PARDALOX_SIGN_PASSWORD_FILE", "PARDALOX_SIGN_CA_FILE",
                  "PARDALOX_SIGN_TIMESTAMP_URL", "PARDALOX_SIGN_TSA_CA_FILE")
PASSED = ("LC_ALL", "TZ")
SYSTEM_CAS = "/etc/ssl/certs/ca-certificates.crt"
PROXIES = ("http_proxy", "https_proxy")
MIRROR_VARIABLES = {
    "debian": "PARDALOX_DEBIAN_MIRROR",
    "debian-security": "PARDALOX_DEBIAN_SECURITY_MIRROR",
}
# A mirror is a plain http(s) URL: a host name or IPv4 address, an optional
# port and an optional path of plain segments. Nothing else may reach the apt
# sources file, where a newline would start a new field.
_MIRROR_RE = re.compile(
    r"https?://"
    r"(?P<host>[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?)*)"
    r"(?::(?P<port>[0-9]{1,5}))?"
    r"(?P<path>(?:/[A-Za-z0-9._~-]+)*)/?"
)


@dataclass(frozen=True)
class Keys:
    """The PARDALOX_SIGN_* variables as the caller gave them (None: unset)."""
    pkcs12: str | None
    password_file: str | None
    ca_file: str | None
    tsa_url: str | None
    tsa_ca_file: str | None

    @property
    def requested(self) -> bool:
        """Whether the caller asked for a signed release."""
        return bool(self.pkcs12 or self.password_file)

    def trust(self) -> tuple[Path, Path]:
        """The CAs a signature and its time stamp are checked against:
        PARDALOX_SIGN_CA_FILE and PARDALOX_SIGN_TSA_CA_FILE, or the system's."""
        return (readable("PARDALOX_SIGN_CA_FILE", self.ca_file or SYSTEM_CAS),
                readable("PARDALOX_SIGN_TSA_CA_FILE", self.tsa_ca_file or SYSTEM_CAS))


def keys_of(environ: Mapping[str, str]) -> Keys:
    """The Keys that ENVIRON (the caller's environment) gives."""
    return Keys(*(environ.get(name) or None for name in SIGN_VARIABLES))


def readable(variable: str, value: str) -> Path:
    """VALUE as the path of a readable file, or a Refusal naming VARIABLE."""
    path = Path(value)
    if not path.is_file() or not os.access(path, os.R_OK):
        raise Refusal(f"{variable}: {value} is not a readable file")
    return path


def _frozen(values: Mapping[str, str] | None = None) -> Mapping[str, str]:
    return MappingProxyType(dict(values or {}))


@dataclass(frozen=True)
class Config:
    keys: Keys = field(default_factory=lambda: keys_of({}))
    win_deps_cache: Path | None = None
    build_root_cache: Path | None = None
    mirrors: Mapping[str, str] = field(default_factory=lambda: _frozen(DEFAULT_MIRRORS))
    proxies: Mapping[str, str] = field(default_factory=_frozen)
    passed: Mapping[str, str] = field(default_factory=_frozen)
    caller: Mapping[str, str] = field(default_factory=_frozen)

    def win_deps(self, repo: Path) -> Path:
        """The Windows libraries' cache of the checkout REPO."""
        return self.win_deps_cache or repo / ".cache" / "win-deps"

    def build_roots(self, repo: Path) -> Path:
        """The folder of the kept build roots and .debs of the checkout REPO."""
        return self.build_root_cache or repo / ".cache" / "build-root"


def check_mirror(value: str, variable: str) -> str:
    """VALUE as a mirror URL without a trailing slash, or a Refusal."""
    match = _MIRROR_RE.fullmatch(value)
    if not match:
        raise Refusal(f"{variable}: {value!r} is not a plain http:// or https:// URL "
                      "(host, optional port, path of letters, digits and ._~-)")
    port = match.group("port")
    if port is not None and not 1 <= int(port) <= 65535:
        raise Refusal(f"{variable}: port {port} is outside 1-65535")
    return value.rstrip("/")


def _passed(environ: Mapping[str, str]) -> dict[str, str]:
    """The caller's variables that a build gets: PASSED alone."""
    return {name: environ[name] for name in PASSED if name in environ}


def of(environ: Mapping[str, str]) -> Config:
    """The Config that ENVIRON (the caller's environment) gives; a Refusal
    names a value that cannot be used."""
    def folder(name: str) -> Path | None:
        return Path(environ[name]) if environ.get(name) else None

    mirrors = {archive: check_mirror(environ[variable], variable) if environ.get(variable)
               else DEFAULT_MIRRORS[archive] for archive, variable in MIRROR_VARIABLES.items()}
    return Config(keys=keys_of(environ), win_deps_cache=folder("PARDALOX_WIN_DEPS_CACHE"),
                  build_root_cache=folder("PARDALOX_BUILD_ROOT_CACHE"), mirrors=_frozen(mirrors),
                  proxies=_frozen({name: environ[name] for name in PROXIES if environ.get(name)}),
                  passed=_frozen(_passed(environ)), caller=_frozen(environ))


def of_process() -> Config:
    """The Config of this process's environment, from which the two
    variables that run.sh started Python with go first (a program the
    release runs, a Python script among them, must not get them)."""
    for name in ("PYTHONPATH", "PYTHONSAFEPATH"):
        os.environ.pop(name, None)
    return of(os.environ)
