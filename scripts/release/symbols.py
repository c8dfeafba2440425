"""The CVE table's claims about the built code, checked with the symbol
tables (x86_64-w64-mingw32-nm) as docs/release.md says under "The CVE
table". The shipped executable is stripped, so its check reads an unstripped
twin: the executable's own link command run again without -s, from the same
objects and libraries, into another file.
"""
from __future__ import annotations

import shlex
from pathlib import Path

from .common import execute
from .errors import Refusal

NM = "x86_64-w64-mingw32-nm"
# Defined by every build of the libraries and by every link of the tool: a
# symbol table without it is not one that can show an absence.
WITNESS = "SSL_CTX_new"


def defined(paths: list[Path], absent: str) -> set[str]:
    """The names of the symbols that PATHS (objects, archives, executables)
    define; a Refusal when WITNESS is not among them, which says that the
    tables cannot show what is ABSENT (compiled out, not linked in)."""
    names: set[str] = set()
    for path in paths:
        done = execute([NM, "--defined-only", path])
        if done.returncode != 0:
            raise Refusal(f"{NM} {path.name} failed: {done.stderr.strip().splitlines()[-1:] or done.returncode}")
        for line in done.stdout.splitlines():
            parts = line.split()
            if len(parts) == 3:
                names.add(parts[2])
    if WITNESS not in names:
        raise Refusal(f"{NM} shows no {WITNESS} in {', '.join(p.name for p in paths)}: "
                      f"its symbol table cannot show what is {absent}")
    return names


def symbols_of(row: dict) -> list[str]:
    return [s for s in row.get("symbols", "").split(",") if s]


def named_in_source(tree: Path, wanted: set[str]) -> set[str]:
    """Those of WANTED that appear as a word in the C sources and headers of TREE."""
    if not wanted:
        return set()
    done = execute(["grep", "-rhowaF", "--include=*.c", "--include=*.h", *(f"--regexp={w}" for w in sorted(wanted)),
                    tree])
    if done.returncode not in (0, 1):  # 1: none of them is named
        raise Refusal(f"grep in {tree} failed: {done.stderr.strip()}")
    return set(done.stdout.split())


def check_libraries(rows: list[dict], libraries: list[Path], source: Path) -> int:
    """Stops unless every compiled-out row's symbols are named in SOURCE and
    defined by none of LIBRARIES. Returns the count of symbols checked."""
    have = defined(libraries, "compiled out")
    wanted = {s for r in rows if r["status"] == "compiled-out" for s in symbols_of(r)}
    named = named_in_source(source, wanted)
    problems = []
    for row in rows:
        if row["status"] != "compiled-out":
            continue
        for symbol in symbols_of(row):
            if symbol not in named:
                problems.append(f"{row['id']}: {symbol} is named nowhere in the OpenSSL source")
            elif symbol in have:
                problems.append(f"{row['id']} is compiled out by {row['detail']}, but the libraries define {symbol}")
    if problems:
        raise Refusal("the CVE table does not hold for the built libraries: " + "; ".join(problems))
    return len(wanted)


def unstripped_twin(tree: Path, exe: Path) -> Path:
    """Runs the link command of EXE (from the Ninja build TREE) again without
    -s, into <exe>.unstripped; returns that file."""
    relative = exe.relative_to(tree).as_posix()
    done = execute(["ninja", "-C", tree, "-t", "commands", relative])
    lines = [line for line in done.stdout.splitlines() if f"-o {relative} " in line + " "]
    if done.returncode != 0 or len(lines) != 1:
        raise Refusal(f"ninja shows no single link command of {relative} in {tree}")
    twin = exe.with_name(exe.name + ".unstripped")
    words = [w for w in shlex.split(lines[0]) if w != "-s"]
    command = []
    for w in words:
        if w == relative:
            w = twin.relative_to(tree).as_posix()
        elif w.startswith("-Wl,--out-implib,"):
            w = f"-Wl,--out-implib,{twin.name}.dll.a"
        command.append(w)
    if command.count(twin.relative_to(tree).as_posix()) != 1:
        raise Refusal(f"the link command of {relative} names its output more than once")
    # The command is "cd ... && : && g++ ... && :" in a shell; rejoin it as one.
    # CMake names the compiler by its absolute path; the shell gets the
    # allow-listed environment (execute's), its PATH the system folders alone.
    if not words or not any(w.startswith("/") and w.endswith(("-g++-posix", "-gcc-posix")) for w in words):
        raise Refusal(f"the link command of {relative} names no compiler by its absolute path")
    run = execute(["sh", "-c", shlex.join(command).replace("'&&'", "&&")], cwd=tree)
    if run.returncode != 0 or not twin.is_file():
        raise Refusal(f"linking the unstripped twin of {exe.name} failed: {(run.stdout + run.stderr).strip()[-400:]}")
    return twin


def check_executable(rows: list[dict], twin: Path) -> int:
    """Stops unless no not-reachable row's functions are in TWIN. Returns the
    count of functions checked."""
    have = defined([twin], "not linked in")
    problems, checked = [], set()
    for row in rows:
        if row["status"] != "not-reachable":
            continue
        for symbol in symbols_of(row):
            checked.add(symbol)
            if symbol in have:
                problems.append(f"{row['id']} is called not reachable, but the executable contains {symbol}")
    if problems:
        raise Refusal("the CVE table does not hold for the executable: " + "; ".join(problems))
    return len(checked)
