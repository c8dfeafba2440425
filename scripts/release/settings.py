"""The release's settings file: four KEY=VALUE lines, read as data.

Its format and what is refused: docs/release.md, at its start. parse() reads
the lines; check_values() checks the values as a developer build does
(cmake/PardaloxSettings.cmake in script mode) and refuses the placeholder pin.
"""

from __future__ import annotations

import hashlib
from dataclasses import dataclass
from pathlib import Path

from .common import execute
from .errors import Refusal

KEYS = ("PARDALOX_SERVER_URL", "PARDALOX_SERVER_PIN", "PARDALOX_SUPPORT_EMAIL", "PARDALOX_SUPPORT_HOST")
MAX_SIZE = 64 * 1024
# What CMake removes around a -D value: blanks, and a pair of quotes.
TRIMMED = " \t\v\f"
QUOTES = "\"'"


@dataclass(frozen=True)
class Settings:
    values: dict[str, str]
    sha256: str
    data: bytes  # the file's bytes as they were checked, for the release to keep

    def cmake_args(self) -> list[str]:
        # -DNAME:STRING=value: the typed form keeps a value that looks like a
        # path from being rewritten by cmake.
        return [f"-D{key}:STRING={self.values[key]}" for key in KEYS]


def parse(data: bytes, name: str) -> dict[str, str]:
    """The four values of a settings file's bytes, or a Refusal."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise Refusal(f"settings file {name}: not UTF-8 text (byte {error.start})") from None
    values: dict[str, str] = {}
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    for number, line in enumerate(lines, start=1):
        where = f"settings file {name}, line {number}"
        if "\r" in line or "\0" in line:
            raise Refusal(f"{where}: a carriage return or NUL; lines are KEY=VALUE ending in a line feed")
        if line == "" or line.startswith("#"):
            continue
        key, equals, value = line.partition("=")
        if not equals:
            raise Refusal(f"{where}: not KEY=VALUE")
        if key not in KEYS:
            raise Refusal(f"{where}: unknown key '{key}'; the keys are {', '.join(KEYS)}")
        if key in values:
            raise Refusal(f"{where}: {key} is set a second time")
        if value != value.strip(TRIMMED) or value[:1] in QUOTES or value[-1:] in QUOTES:
            raise Refusal(f"{where}: {key}'s value starts or ends with a blank or a quote, which CMake would drop "
                          "from a -D value; the executable would then hold another value than this file")
        values[key] = value
    missing = [key for key in KEYS if key not in values]
    if missing:
        raise Refusal(f"settings file {name}: {', '.join(missing)} not set; a settings file sets all four of "
                      f"{', '.join(KEYS)}")
    return values


def check_values(repo: Path, values: dict[str, str]) -> None:
    """Refuses values that a developer build would refuse, and the placeholder pin."""
    args = ["cmake", *(f"-D{key}={values[key]}" for key in KEYS), "-P", str(repo / "cmake/PardaloxSettings.cmake")]
    result = execute(args)
    report = (result.stdout + result.stderr).strip()
    if result.returncode != 0 or "\n" in report or not report:
        raise Refusal(f"checking the settings with cmake failed: {report.splitlines()[0] if report else result.returncode}")
    if report != "ok":
        raise Refusal(report)
    if set(values["PARDALOX_SERVER_PIN"]) == {"0"}:
        raise Refusal("PARDALOX_SERVER_PIN: the placeholder of zeros matches no server; every user would read "
                      "\"Certificate mismatch\". Set the pin of the server's chain (scripts/pin.sh)")


def load(repo: Path, path: Path) -> Settings:
    if not path.exists():
        raise Refusal(f"settings file {path} does not exist")
    if not path.is_file():
        raise Refusal(f"settings file {path} is not a readable file")
    try:
        with path.open("rb") as file:
            data = file.read(MAX_SIZE + 1)
    except OSError as error:
        raise Refusal(f"settings file {path} is not a readable file: {error.strerror}") from None
    if len(data) > MAX_SIZE:
        raise Refusal(f"settings file {path} is larger than {MAX_SIZE} bytes")
    values = parse(data, str(path))
    check_values(repo, values)
    return Settings(values, hashlib.sha256(data).hexdigest(), data)

