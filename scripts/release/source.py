"""The commit a release is built from, and its files as the commit's tree
holds them: docs/release.md, "The export is the commit's tree alone". No tar
runs: each blob is read with `git cat-file` and written here.
"""
from __future__ import annotations

import io
import os
import re
from pathlib import Path

from . import environment
from .common import execute, run
from .errors import Refusal

# Git reads no configuration but the repository's own and no replace refs.
GIT_ENV = {"GIT_CONFIG_NOSYSTEM": "1", "GIT_CONFIG_GLOBAL": "/dev/null", "GIT_NO_REPLACE_OBJECTS": "1",
           "GIT_ATTR_NOSYSTEM": "1"}


def _env() -> dict[str, str]:
    return environment.build(None, None, GIT_ENV)


def git(repo: Path, *args: str) -> str:
    return run(["git", "-C", str(repo), *args], what=f"git {args[0]}", env=_env()).strip()


def state(repo: Path) -> tuple[str, bool, int]:
    """The checkout's commit, whether its tree is clean, and the commit's time."""
    if execute(["git", "-C", str(repo), "rev-parse", "--verify", "-q", "HEAD"], env=_env()).returncode != 0:
        raise Refusal(f"{repo} is not a git checkout with a commit; a release is built from a commit")
    commit = git(repo, "rev-parse", "HEAD")
    clean = git(repo, "status", "--porcelain") == ""
    return commit, clean, commit_time(repo, commit)


def export(repo: Path, commit: str, dest: Path) -> Path:
    """The files of COMMIT's tree, byte for byte as its blobs hold them, in
    the new folder DEST, every file dated at the commit's time."""
    dest.mkdir(parents=True)
    listing = execute(["git", "-C", str(repo), "ls-tree", "-r", "-z", "--full-tree", f"{commit}^{{tree}}"],
                      env=_env(), text=False)
    if listing.returncode != 0:
        raise Refusal(f"git ls-tree {commit} failed: {listing.stderr.decode(errors='replace').strip()}")
    entries = []
    for record in filter(None, listing.stdout.split(b"\0")):
        head, name = record.split(b"\t", 1)
        mode, kind, oid = head.decode().split()
        path = os.fsdecode(name)
        parts = path.split("/")
        if path.startswith("/") or any(p in ("", ".", "..", ".git") for p in parts):
            raise Refusal(f"the commit {commit} holds the path {path!r}, which is not exported")
        entries.append((mode, kind, oid, path))
    blobs = [e for e in entries if e[1] == "blob"]
    batch = execute(["git", "-C", str(repo), "cat-file", "--batch"], env=_env(), text=False,
                    input=b"".join(f"{oid}\n".encode() for _, _, oid, _ in blobs))
    if batch.returncode != 0:
        raise Refusal(f"git cat-file {commit} failed: {batch.stderr.decode(errors='replace').strip()}")
    out = io.BytesIO(batch.stdout)
    when = commit_time(repo, commit)
    for mode, _, oid, path in blobs:
        got, kind, size = out.readline().decode().split()
        if got != oid or kind != "blob":
            raise Refusal(f"git cat-file gave {got} {kind} for {path} ({oid})")
        data = out.read(int(size))
        out.read(1)  # the line feed after each blob
        target = dest / path
        target.parent.mkdir(parents=True, exist_ok=True)
        if mode == "120000":
            target.symlink_to(os.fsdecode(data))
        elif mode in ("100644", "100755"):
            target.write_bytes(data)
            target.chmod(0o755 if mode == "100755" else 0o644)
        else:
            raise Refusal(f"{path} in {commit} has the mode {mode}, which is not exported")
        os.utime(target, (when, when), follow_symlinks=False)
    for _, kind, _, path in entries:
        if kind == "commit":
            (dest / path).mkdir(parents=True, exist_ok=True)
    return dest


def project_version(tree: Path) -> str:
    return _version((tree / "CMakeLists.txt").read_text())


def _version(text: str) -> str:
    match = re.search(r"^project\(TestPardaloxConnection VERSION ([0-9.]+)", text, re.MULTILINE)
    if not match:
        raise Refusal("no project version in CMakeLists.txt")
    return match.group(1)


def has_commit(repo: Path, commit: str) -> bool:
    return execute(["git", "-C", str(repo), "cat-file", "-e", f"{commit}^{{commit}}"], env=_env()).returncode == 0


def file_at(repo: Path, commit: str, path: str) -> bytes:
    """The bytes of PATH in COMMIT (never the working tree's)."""
    done = execute(["git", "-C", str(repo), "cat-file", "blob", f"{commit}:{path}"], env=_env(), text=False)
    if done.returncode != 0:
        raise Refusal(f"the commit {commit} holds no {path}")
    return done.stdout


def version_at(repo: Path, commit: str) -> str:
    """The project version of COMMIT, from its CMakeLists.txt."""
    return _version(file_at(repo, commit, "CMakeLists.txt").decode("utf-8", "replace"))


def commit_time(repo: Path, commit: str) -> int:
    return int(git(repo, "log", "-1", "--format=%ct", commit))
