"""The commit a release is built from, and its files as `git archive` gives
them: never the working tree, whose ignored, untracked or assume-unchanged
files would otherwise reach the build."""
from __future__ import annotations

import re
import subprocess
from pathlib import Path

from common import run
from errors import Refusal


def git(repo: Path, *args: str) -> str:
    return run(["git", "-C", str(repo), *args], what=f"git {args[0]}").strip()


def state(repo: Path) -> tuple[str, bool, int]:
    """The checkout's commit, whether its tree is clean, and the commit's time."""
    if subprocess.run(["git", "-C", str(repo), "rev-parse", "--verify", "-q", "HEAD"], capture_output=True,
                      check=False).returncode != 0:
        raise Refusal(f"{repo} is not a git checkout with a commit; a release is built from a commit")
    commit = git(repo, "rev-parse", "HEAD")
    clean = git(repo, "status", "--porcelain") == ""
    return commit, clean, int(git(repo, "log", "-1", "--format=%ct", commit))


def export(repo: Path, commit: str, dest: Path) -> Path:
    """The files of COMMIT, from `git archive`, unpacked into the new folder DEST."""
    dest.mkdir(parents=True)
    archive = dest.with_name(dest.name + ".tar")
    try:
        with archive.open("wb") as out:
            done = subprocess.run(["git", "-C", str(repo), "archive", "--format=tar", commit], stdout=out,
                                  stderr=subprocess.PIPE, text=True, check=False)
        if done.returncode != 0:
            raise Refusal(f"git archive {commit} failed: {done.stderr.strip()}")
        run(["tar", "-x", "--no-same-owner", "-f", archive, "-C", dest], what=f"unpacking git archive {commit}")
    finally:
        archive.unlink(missing_ok=True)
    return dest


def project_version(tree: Path) -> str:
    return _version((tree / "CMakeLists.txt").read_text())


def _version(text: str) -> str:
    match = re.search(r"^project\(TestPardaloxConnection VERSION ([0-9.]+)", text, re.MULTILINE)
    if not match:
        raise Refusal("no project version in CMakeLists.txt")
    return match.group(1)


def has_commit(repo: Path, commit: str) -> bool:
    return subprocess.run(["git", "-C", str(repo), "cat-file", "-e", f"{commit}^{{commit}}"], capture_output=True,
                          check=False).returncode == 0


def file_at(repo: Path, commit: str, path: str) -> bytes:
    """The bytes of PATH in COMMIT (never the working tree's)."""
    done = subprocess.run(["git", "-C", str(repo), "show", f"{commit}:{path}"], capture_output=True, check=False)
    if done.returncode != 0:
        raise Refusal(f"the commit {commit} holds no {path}")
    return done.stdout


def version_at(repo: Path, commit: str) -> str:
    """The project version of COMMIT, from its CMakeLists.txt."""
    return _version(file_at(repo, commit, "CMakeLists.txt").decode("utf-8", "replace"))


def commit_time(repo: Path, commit: str) -> int:
    return int(git(repo, "log", "-1", "--format=%ct", commit))
