"""The environment every build step runs in: allow-listed, never the
caller's shell passed through (docs/release.md says which variables, and
why). A compiler, CMake, OpenSSL's Configure and meson read many variables;
any of them would change the bytes without a trace.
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
