"""The Debian archive as the lock update, and nothing else, reads it: a
private apt configuration, the signed indexes it fetched, and the paragraphs
of those indexes (docs/release.md, "Updating the lock").
"""
from __future__ import annotations

import functools
import re
import subprocess
import tempfile
from dataclasses import dataclass
from pathlib import Path
from typing import Mapping

from debian import deb822

from . import environment
from .common import execute
from .errors import Refusal

KEYRING = Path("/usr/share/keyrings/debian-archive-keyring.gpg")

# Where the archives are served (another mirror: config.MIRROR_VARIABLES), and
# the suites read from each (Debian 12 and Debian 13, main only).
DEFAULT_MIRRORS = {
    "debian": "http://deb.debian.org/debian",
    "debian-security": "http://deb.debian.org/debian-security",
}
SUITES = {
    "debian": ["bookworm", "bookworm-updates", "trixie", "trixie-updates"],
    "debian-security": ["bookworm-security", "trixie-security"],
}
# Debian 12's suites: the host's release, where the packages that must agree
# with the host's cross compiler come from.
STABLE_SUITES = ("bookworm", "bookworm-updates", "bookworm-security")

def index_signer(path: Path) -> str:
    """The fingerprint of the archive key that signed the InRelease file PATH."""
    with tempfile.TemporaryDirectory(prefix="pardalox-gpgv-") as home:
        run = execute(["gpgv", "--homedir", home, "--status-fd", "1", "--keyring", KEYRING, path])
    signers = [line.split()[2] for line in run.stdout.splitlines() if line.startswith("[GNUPG:] VALIDSIG ")]
    if run.returncode != 0 or not signers:
        raise Refusal(f"{path.name}: no valid signature by the Debian archive keyring")
    return ",".join(signers)


@dataclass(frozen=True)
class Index:
    """One signed index file: where it came from and what signed it."""
    archive: str          # "debian" or "debian-security"
    suite: str
    kind: str             # "Sources" or "Packages"
    path: Path            # the uncompressed index in the private lists folder
    release: Path         # its InRelease

    @functools.cache
    def describe(self) -> dict:
        release = deb822.Release(self.release.read_text(encoding="utf-8"))
        return {"archive": self.archive, "suite": self.suite, "index": self.kind,
                "date": release["Date"], "signer": index_signer(self.release)}


class PrivateApt:
    """apt-get with a configuration of its own in FOLDER, reading MIRRORS
    (archive -> URL, config.Config.mirrors) through PROXIES (http_proxy,
    https_proxy: config.Config.proxies)."""

    def __init__(self, folder: Path, mirrors: Mapping[str, str], proxies: Mapping[str, str]) -> None:
        self.folder = folder
        self.config = folder / "apt.conf"
        self.mirrors, self.proxies = mirrors, proxies

    def _write_config(self) -> None:
        if not KEYRING.is_file():
            raise Refusal(f"{KEYRING} is missing (package debian-archive-keyring)")
        etc = self.folder / "etc/apt"
        for sub in ("etc/apt/apt.conf.d", "etc/apt/preferences.d", "etc/apt/sources.list.d", "etc/apt/trusted.gpg.d",
                    "var/lib/apt/lists/partial"):
            (self.folder / sub).mkdir(parents=True, exist_ok=True)
        stanzas = [deb822.Deb822({"Types": "deb deb-src", "URIs": self.mirrors[archive], "Suites": " ".join(suites),
                                  "Components": "main", "Architectures": "amd64", "Signed-By": str(KEYRING)})
                   for archive, suites in SUITES.items()]
        (etc / "sources.list.d/debian.sources").write_text("\n".join(stanza.dump() for stanza in stanzas))
        # Read through APT_CONFIG before anything else: with Dir set, every
        # file apt reads or writes (apt.conf.d, sources, trusted keys, lists,
        # dpkg's status) is under FOLDER, none of the system's. The indexes
        # are kept uncompressed so that they can be read as they are.
        self.config.write_text(f"""\
Dir "{self.folder}/";
APT::Architecture "amd64";
APT::Architectures {{ "amd64"; }};
Acquire::Languages "none";
Acquire::GzipIndexes "false";
Acquire::Retries "3";
Acquire::http::Timeout "60";
Acquire::https::Timeout "60";
Debug::NoLocking "true";
""")

    def _apt(self, *args: str) -> subprocess.CompletedProcess:
        env = environment.build(None, None, {"APT_CONFIG": str(self.config), **self.proxies})
        try:
            return execute(["apt-get", *args], env=env, timeout=1800)
        except subprocess.TimeoutExpired:
            raise Refusal(f"apt-get {args[0]} did not finish within 30 min") from None

    def update(self) -> None:
        """Writes the configuration and fetches the indexes. Any failure of
        apt-get update stops (docs/release.md, "Updating the lock"), but its
        notice that it downloads as root."""
        self._write_config()
        run = self._apt("update", "-q")
        (self.folder / "update.log").write_text(run.stdout + run.stderr)
        problems = [line for line in (run.stdout + run.stderr).splitlines()
                    if re.match(r"^(W|E|Err):?", line) and "Download is performed unsandboxed" not in line]
        if run.returncode != 0 or problems:
            first = problems[0] if problems else f"exit status {run.returncode}"
            raise Refusal(f"apt-get update with the private configuration in {self.folder} failed: {first}")

    def indexes(self) -> list[Index]:
        """The Sources and Packages indexes that apt-get update fetched."""
        run = self._apt("indextargets", "--format",
                        "$(FILENAME)\t$(SITE)\t$(RELEASE)\t$(CREATED_BY)\t$(TARGET_OF)")
        if run.returncode != 0:
            raise Refusal(f"apt-get indextargets failed: {run.stderr.strip()}")
        found = []
        sites = {self.mirrors[a]: a for a in SUITES}
        for line in run.stdout.splitlines():
            filename, site, suite, created_by, _ = line.split("\t")
            if created_by not in ("Sources", "Packages"):
                continue
            path = Path(filename)
            archive = sites.get(site.rstrip("/"))
            if archive is None:
                raise Refusal(f"apt lists an index from {site}, which is no configured mirror")
            if not path.is_file():
                raise Refusal(f"apt-get update left no {path.name}")
            release = path.parent / (path.name.split(f"_dists_{suite}_")[0] + f"_dists_{suite}_InRelease")
            if not release.is_file():
                raise Refusal(f"no InRelease beside {path.name}")
            found.append(Index(archive, suite, created_by, path, release))
        if not found:
            raise Refusal("apt-get update fetched no index")
        return found


def paragraphs(index: Index, package: str):
    """The paragraphs of INDEX whose Package is PACKAGE (deb822 objects)."""
    wanted = f"Package: {package}\n"
    text = index.path.read_text(encoding="utf-8")
    for chunk in text.split("\n\n"):
        # Package is the first field of every paragraph of both kinds.
        if chunk.startswith(wanted):
            yield (deb822.Sources if index.kind == "Sources" else deb822.Packages)(chunk)
