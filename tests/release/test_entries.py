"""Every entry of the release program, run as a user runs it, answers what
it cannot use (a missing settings file or build request, a signing key or CA
file that cannot be read, a folder that is not a release, a mirror setting
that is no plain URL, arguments it does not take) with one "error: ..." line
on standard error and exit status 1, never a traceback.

    bash scripts/release.sh ...                        (release.command)
    bash scripts/release/run.sh release.build_in_root REQUEST
    bash scripts/release/run.sh release.deps [--inputs DIR] ...
    bash scripts/release/run.sh release.root lock | path | run ...
    bash scripts/release/run.sh release.update_lock ...

    /usr/bin/python3 -m unittest discover -s tests/release -p test_entries.py
"""
from __future__ import annotations

import subprocess
import tempfile
import unittest
from pathlib import Path

import programs
from release import command, lockfile

REPO = Path(__file__).resolve().parents[2]
RELEASE = ["bash", str(REPO / "scripts/release.sh")]
RUN = ["bash", str(REPO / "scripts/release/run.sh")]
SETTINGS = (b"PARDALOX_SERVER_URL=https://connect.pardalox.example\n"
            b"PARDALOX_SERVER_PIN=5d3e2bd5b6b7e7d2a3f1c6a0e9b8d7c6f5e4d3c2b1a09f8e7d6c5b4a39281706\n"
            b"PARDALOX_SUPPORT_EMAIL=support@pardalox.example\nPARDALOX_SUPPORT_HOST=support.pardalox.example\n")
BAD_MIRROR = "ftp://127.0.0.1/debian"
MIRROR_LINE = (f"error: PARDALOX_DEBIAN_MIRROR: {BAD_MIRROR!r} is not a plain http:// or https:// URL "
               "(host, optional port, path of letters, digits and ._~-)")


class EntryRefusalTest(unittest.TestCase):
    def test_each_entry_refuses_in_one_line(self) -> None:
        programs.require("cmake")
        with tempfile.TemporaryDirectory() as name:
            tmp = Path(name)
            settings, empty, missing = tmp / "settings.env", tmp / "empty", tmp / "missing"
            settings.write_bytes(SETTINGS)
            empty.mkdir()
            first = next(f["name"] for _, _, f in lockfile.files(lockfile.load(REPO)))
            signer = "0" * 63 + "1"
            signing = {"PARDALOX_SIGN_PKCS12": str(settings), "PARDALOX_SIGN_PASSWORD_FILE": str(settings)}
            # (what, the command, its environment, the one line)
            rows = [
                ("release: a missing settings file", [*RELEASE, "--check", "--unsigned", missing], {},
                 f"error: settings file {missing} does not exist"),
                ("release: a folder as the settings file", [*RELEASE, "--check", "--unsigned", empty], {},
                 f"error: settings file {empty} is not a readable file"),
                ("release: a missing PKCS#12 file", [*RELEASE, "--check", settings],
                 {**signing, "PARDALOX_SIGN_PKCS12": str(missing)},
                 f"error: PARDALOX_SIGN_PKCS12: {missing} is not a readable file"),
                ("release: a folder as the password file", [*RELEASE, "--check", settings],
                 {**signing, "PARDALOX_SIGN_PASSWORD_FILE": str(empty)},
                 f"error: PARDALOX_SIGN_PASSWORD_FILE: {empty} is not a readable file"),
                ("verify: a missing CA file", [*RELEASE, "--verify", empty, "--signer", signer, "--tsa", signer],
                 {"PARDALOX_SIGN_CA_FILE": str(missing)},
                 f"error: PARDALOX_SIGN_CA_FILE: {missing} is not a readable file"),
                ("verify: a folder without a manifest", [*RELEASE, "--verify", empty, "--unsigned"], {},
                 f"error: {empty} holds no readable release manifest: manifest.json: No such file or directory"),
                ("verify: a file, not a folder", [*RELEASE, "--verify", settings, "--unsigned"], {},
                 f"error: {settings} is not a release folder"),
                ("rebuild: no such folder", [*RELEASE, "--rebuild", missing, "--unsigned"], {},
                 f"error: {missing} is not a release folder"),
                ("build in the root: a missing request", [*RUN, "release.build_in_root", missing], {},
                 f"error: {missing}: No such file or directory"),
                ("build in the root: a request that is no JSON", [*RUN, "release.build_in_root", settings], {},
                 f"error: {settings} is not a build request: Expecting value: line 1 column 1 (char 0)"),
                ("libraries: a folder that holds no locked inputs", [*RUN, "release.deps", "--inputs", empty],
                 {"PARDALOX_WIN_DEPS_CACHE": str(tmp / "cache")},
                 f"error: {first} is not in the inputs folder {empty}"),
            ]
            # Arguments an entry does not take.
            rows += [
                ("release: an unknown option", [*RELEASE, "--bogus"], {},
                 f"error: unrecognized arguments: --bogus (usage: {command.USAGE})"),
                ("root: no action", [*RUN, "release.root"], {},
                 "error: the following arguments are required: action "
                 "(usage: run.sh release.root [-h] {lock,path,run} ...)"),
                ("libraries: a count of jobs that is no number", [*RUN, "release.deps", "--jobs", "x"], {},
                 "error: argument --jobs: invalid int value: 'x' "
                 "(usage: run.sh release.deps [-h] [--inputs INPUTS] [--jobs JOBS] [--fetch])"),
                ("lock update: an unknown option", [*RUN, "release.update_lock", "--bogus"], {},
                 "error: unrecognized arguments: --bogus (usage: run.sh release.update_lock [-h] [--openssl VERSION] [--because TEXT])"),
                ("build in the root: no request", [*RUN, "release.build_in_root"], {},
                 "error: the following arguments are required: request "
                 "(usage: run.sh release.build_in_root [-h] request)"),
            ]
            # The settings are read, and checked, as every entry starts.
            for entry in (RELEASE, [*RUN, "release.build_in_root", missing], [*RUN, "release.deps", "--fetch"],
                          [*RUN, "release.root", "path"], [*RUN, "release.update_lock"]):
                rows.append((f"{' '.join(Path(a).name for a in entry[1:3])}: a bad mirror", entry,
                             {"PARDALOX_DEBIAN_MIRROR": BAD_MIRROR}, MIRROR_LINE))
            for what, argv, env, line in rows:
                with self.subTest(what):
                    done = subprocess.run([str(a) for a in argv], capture_output=True, text=True, cwd=tmp,
                                          env={"PATH": "/usr/bin:/bin", "HOME": str(tmp), **env}, timeout=120)
                    self.assertEqual((done.returncode, done.stdout, done.stderr), (1, "", line + "\n"))


if __name__ == "__main__":
    unittest.main()
