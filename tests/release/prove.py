"""Every check of the release has a test that fails without it.

    /usr/bin/python3 tests/release/prove.py [--jobs N] [WORD...]

For the rows of check_table.py (those whose name contains one of the WORDs,
when given): the tests of all rows first run in a scratch clone of the
checkout's commit, as it is, and must pass. Then, for each row, a scratch
clone of its own gets that row's check taken out (check_table.Check.without)
and committed, and the row's tests run
there, up to their first failure, and must fail, as failures of their own
assertions: a test that cannot even be loaded proves nothing. Rows run N at a
time (default 2). A WORD that starts with "-" goes after "--".

Prints one line per row and a last line

    prove: N checks, each disabled turned its tests red

or names the rows that stayed green, with exit status 1. Only committed
files are used: uncommitted changes are not in what is proved.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import os
import py_compile
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

TESTS = Path(__file__).resolve().parent
REPO = TESTS.parents[1]
import check_table


# A test module or name that unittest could not load.
UNLOADABLE = re.compile(r"^ERROR: \S+ \(unittest\.loader\._FailedTest", re.MULTILINE)


class Stop(Exception):
    """The proof cannot be made (a row that no longer fits the code, a
    scratch copy that cannot be made, tests that fail as they are)."""


def git(*args: str, cwd: Path) -> str:
    done = subprocess.run(["git", *args], cwd=cwd, capture_output=True, text=True)
    if done.returncode != 0:
        raise Stop(f"git {' '.join(args)} in {cwd}: {done.stderr.strip()}")
    return done.stdout.strip()


def scratch(commit: str, where: Path) -> Path:
    """A clone of the checkout at COMMIT in WHERE (the objects are shared)."""
    git("clone", "--quiet", "--shared", "--no-checkout", str(REPO), str(where), cwd=REPO)
    git("checkout", "--quiet", "--detach", commit, cwd=where)
    return where


def disable(tree: Path, check: check_table.Check) -> None:
    """Takes CHECK out of TREE and commits that."""
    path = tree / check.file
    path.write_text(taken_out(check, path))
    if path.suffix == ".py":
        try:
            py_compile.compile(str(path), cfile=str(tree / "compiled.pyc"), doraise=True)
        except py_compile.PyCompileError as error:
            raise Stop(f"{check.name}: {check.file} without the check does not compile: {error.msg}") from None
        (tree / "compiled.pyc").unlink()
    git("-c", "user.name=prove", "-c", "user.email=prove@pardalox.invalid", "commit", "--quiet", "-am",
        f"without: {check.name}", cwd=tree)


def taken_out(check: check_table.Check, path: Path) -> str:
    """The text of PATH without CHECK; Stop when the row does not fit it."""
    try:
        return check.without(path.read_text() if path.is_file() else "")
    except (ValueError, SyntaxError) as error:
        raise Stop(f"{check.name}: {error}") from None


def run_tests(tree: Path, tests: list[str], failfast: bool = False) -> subprocess.CompletedProcess:
    """TESTS run in TREE; with FAILFAST, up to the first failure (of a test
    or of one row of a table of subtests)."""
    env = {key: value for key, value in os.environ.items() if not key.startswith("PARDALOX_")}
    env["PYTHONPATH"] = str(tree / "scripts")
    return subprocess.run(["/usr/bin/python3", "-m", "unittest", *(["-f"] if failfast else []), *tests],
                          cwd=tree / "tests/release", capture_output=True, text=True, env=env)


def summary(done: subprocess.CompletedProcess) -> str:
    """unittest's last line ("OK", "FAILED (failures=2)") and the first test
    that failed."""
    lines = done.stderr.strip().splitlines()
    first = next((line for line in lines if line.startswith(("FAIL: ", "ERROR: "))), "")
    return (lines[-1] if lines else f"exit status {done.returncode}") + (f"; {first}" if first else "")


def prove(check: check_table.Check, commit: str, work: Path) -> tuple[bool, str]:
    """(whether the row's tests failed without its check, the line to print)."""
    began = time.monotonic()
    tree = scratch(commit, work / f"row-{check_table.CHECKS.index(check)}")
    try:
        disable(tree, check)
        done = run_tests(tree, list(check.tests), failfast=True)
    finally:
        shutil.rmtree(tree, ignore_errors=True)
    took = f"{time.monotonic() - began:.0f} s"
    if done.returncode == 0:
        return False, f"prove: STILL GREEN without {check.name} ({check.file}): {', '.join(check.tests)} ({took})"
    if UNLOADABLE.search(done.stderr):
        raise Stop(f"{check.name}: without it, its tests cannot be loaded: {summary(done)}")
    return True, f"prove: red without {check.name} ({check.file}): {summary(done)} ({took})"


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description="Proves that each release check has a test that fails without it.")
    parser.add_argument("--jobs", type=int, default=2, help="rows proved at a time")
    parser.add_argument("words", nargs="*", help="only the rows whose name contains one of these")
    args = parser.parse_args(argv)
    rows = [c for c in check_table.CHECKS if not args.words or any(w in c.name for w in args.words)]
    if not rows:
        print("error: no row of check_table.py matches", file=sys.stderr)
        return 1
    commit = git("rev-parse", "HEAD", cwd=REPO)
    if git("status", "--porcelain", "--untracked-files=no", cwd=REPO):
        print(f"prove: of the commit {commit}; the uncommitted changes of {REPO} are not in it", flush=True)
    work = Path(tempfile.mkdtemp(prefix="pardalox-prove."))
    try:
        # Every row fits its file, before anything runs.
        for check in rows:
            taken_out(check, REPO / check.file)
        tests = sorted({t for c in rows for t in c.tests})
        began = time.monotonic()
        tree = scratch(commit, work / "as-it-is")
        done = run_tests(tree, tests)
        shutil.rmtree(tree, ignore_errors=True)
        if done.returncode != 0:
            raise Stop(f"the tests fail with every check in place: {summary(done)}\n{done.stderr[-3000:]}")
        print(f"prove: with every check in place, the {len(tests)} tests pass ({time.monotonic() - began:.0f} s)",
              flush=True)
        green = []
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            futures = [pool.submit(prove, check, commit, work) for check in rows]
            for check, future in zip(rows, futures):
                red, line = future.result()
                print(line, flush=True)
                if not red:
                    green.append(check.name)
    except Stop as stop:
        print(f"error: {stop}", file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if green:
        print(f"prove: {len(green)} of {len(rows)} checks stayed green when disabled: {'; '.join(green)}")
        return 1
    print(f"prove: {len(rows)} checks, each disabled turned its tests red")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
