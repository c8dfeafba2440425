"""The environment every build step runs in: allow-listed, never the
caller's shell passed through.

A compiler, CMake, OpenSSL's Configure and meson read many variables
(CFLAGS, CXXFLAGS, LDFLAGS, CC, CPATH, PERL5OPT, PKG_CONFIG_PATH, ...); any
of them would change the bytes without a trace. A build sees only

    PATH               /usr/bin:/bin (after the compiler wrappers' folder)
    LC_ALL, TZ         the caller's (the output must not depend on them)
    SOURCE_DATE_EPOCH  the commit's time, or a library's own date

and the fixed hash seeds of Python and Perl, which are constants.

The caller's environment is read once, at the start of an entry point
(common.main calls take()); the modules ask caller() for the variables of
CALLER, the one list of what the release program reads from it. Outside an
entry point (the tests call the modules directly) caller() reads the live
environment, still only CALLER's variables.
"""
from __future__ import annotations

import os
from pathlib import Path
from typing import Mapping

SYSTEM_PATH = "/usr/bin:/bin"
PASSED = ("LC_ALL", "TZ")
FIXED = {"PYTHONHASHSEED": "0", "PERL_HASH_SEED": "0", "PERL_PERTURB_KEYS": "0"}
CALLER = (
    *PASSED,
    "PATH",                          # where the tool check looks when no folder is given
    "PARDALOX_WIN_DEPS_CACHE",       # the Windows libraries' cache (inputs.py)
    "PARDALOX_BUILD_ROOT_CACHE",     # the build roots and their .debs (root.py)
    "PARDALOX_DEBIAN_MIRROR", "PARDALOX_DEBIAN_SECURITY_MIRROR",  # the lock's update (archive.py)
    "http_proxy", "https_proxy",     # ... and the proxy apt-get takes it through
    "PARDALOX_SIGN_PKCS12", "PARDALOX_SIGN_PASSWORD_FILE", "PARDALOX_SIGN_TIMESTAMP_URL",  # signing.py
    "PARDALOX_SIGN_CA_FILE", "PARDALOX_SIGN_TSA_CA_FILE",
)
_taken: dict[str, str] | None = None


def take(environ: Mapping[str, str]) -> None:
    """Reads CALLER's variables from ENVIRON, once for the whole run."""
    global _taken
    _taken = {name: environ[name] for name in CALLER if name in environ}


def caller(name: str) -> str | None:
    """The caller's NAME (one of CALLER), or None."""
    if name not in CALLER:
        raise KeyError(f"{name} is not one of the variables the release program reads")
    return (os.environ if _taken is None else _taken).get(name)


def build(first: Path | None, epoch: int | None, overrides: dict[str, str] | None = None) -> dict[str, str]:
    """The environment of a build step: FIRST (a folder of wrappers) before
    the system PATH, SOURCE_DATE_EPOCH when EPOCH is given."""
    env = {name: value for name in PASSED if (value := caller(name)) is not None}
    env.setdefault("LC_ALL", "C.UTF-8")
    env.setdefault("TZ", "UTC")
    env["PATH"] = f"{first}:{SYSTEM_PATH}" if first else SYSTEM_PATH
    env.update(FIXED)
    if epoch is not None:
        env["SOURCE_DATE_EPOCH"] = str(epoch)
    env.update(overrides or {})
    return env


def recorded(env: dict[str, str]) -> dict[str, str]:
    """What the manifest records of an environment: every variable."""
    return dict(sorted(env.items()))
