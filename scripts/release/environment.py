"""The environment every build step runs in: allow-listed, never the
caller's shell passed through.

A compiler, CMake, OpenSSL's Configure and meson read many variables
(CFLAGS, CXXFLAGS, LDFLAGS, CC, CPATH, PERL5OPT, PKG_CONFIG_PATH, ...); any
of them would change the bytes without a trace. A build sees only

    PATH               /usr/bin:/bin (after the compiler wrappers' folder)
    LC_ALL, TZ         what the caller passes (config.Config.passed: the
                       output must not depend on them), else C.UTF-8 and UTC
    SOURCE_DATE_EPOCH  the commit's time, or a library's own date

and the fixed hash seeds of Python and Perl, which are constants.
"""
from __future__ import annotations

from pathlib import Path
from typing import Mapping

SYSTEM_PATH = "/usr/bin:/bin"
FIXED = {"PYTHONHASHSEED": "0", "PERL_HASH_SEED": "0", "PERL_PERTURB_KEYS": "0"}


def build(first: Path | None, epoch: int | None, overrides: Mapping[str, str] | None = None, *,
          passed: Mapping[str, str] | None = None) -> dict[str, str]:
    """The environment of a build step: PASSED (the caller's LC_ALL and TZ,
    config.Config.passed), FIRST (a folder of wrappers) before the system
    PATH, SOURCE_DATE_EPOCH when EPOCH is given, then OVERRIDES."""
    env = {"LC_ALL": "C.UTF-8", "TZ": "UTC", **(passed or {})}
    env["PATH"] = f"{first}:{SYSTEM_PATH}" if first else SYSTEM_PATH
    env.update(FIXED)
    if epoch is not None:
        env["SOURCE_DATE_EPOCH"] = str(epoch)
    env.update(overrides or {})
    return env


def recorded(env: dict[str, str]) -> dict[str, str]:
    """What the manifest records of an environment: every variable."""
    return dict(sorted(env.items()))
