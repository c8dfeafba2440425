"""The build root (scripts/release/root.py): a .deb that is not the one the
lock names stops the root before anything is unpacked, and no partial root
is left behind; what runs in the root needs no Python package that the
root does not hold.

    /usr/bin/python3 -m unittest discover -s tests/release -p test_root.py
"""
from __future__ import annotations

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import programs
from release import lockfile, root

REPO = Path(__file__).resolve().parents[2]
from release.common import sha256_file
from release.errors import Refusal
from test_release_claims import make_deb
from test_windows_inputs import tiny_lock


class RootTest(unittest.TestCase):
    def test_a_changed_deb_stops_the_root_before_anything_is_unpacked(self):
        programs.require("dpkg-deb")
        with tempfile.TemporaryDirectory() as tmp:
            repo = Path(tmp) / "repo"
            deb = make_deb(Path(tmp), "pardalox-fake", "1:1.0-1", "amd64", {"usr/share/fake": b"packaged\n"})
            lock = tiny_lock({"a.deb": b"a"})
            entry = {"name": "pardalox-fake", "version": "1:1.0-1", "architecture": "amd64",
                     "size": deb.stat().st_size, "sha256": sha256_file(deb)}
            lock["root"] = {"suite": "bookworm", "packages": [entry]}
            (repo / "release").mkdir(parents=True)
            (repo / lockfile.PATH).write_text(lockfile.dumps(lock))
            folder = Path(tmp) / "build-root"
            debs = folder / "debs"
            debs.mkdir(parents=True)
            kept = debs / root.deb_name(entry)
            self.assertEqual(kept.name, "pardalox-fake_1%3a1.0-1_amd64.deb")
            data = bytearray(deb.read_bytes())
            data[-1] ^= 1
            kept.write_bytes(bytes(data))
            with self.assertRaisesRegex(Refusal, rf"^{kept.name}: SHA-256 \w+ does not match {entry['sha256']} "
                                                 rf"from {lockfile.PATH} \(root\)$"):
                root.ensure(repo, folder, {})
            self.assertEqual(list((folder / "roots").iterdir()), [])

    def test_the_modules_that_run_in_the_root_need_only_its_packages(self):
        # The Python packages the release program may use on the host that
        # the lock's root does not hold: importing one of them from a module
        # that runs in the root would stop every build there.
        held = {entry["name"] for entry in lockfile.load(REPO)["root"]["packages"]}
        listed = [line.split("\t")[0] for line in (REPO / "scripts/packages.tsv").read_text().splitlines()
                  if line.startswith("python3-")]
        absent = sorted(name.removeprefix("python3-") for name in listed if name not in held)
        code = ("import sys\n"
                "class Absent:\n"
                "    def find_spec(self, name, path=None, target=None):\n"
                f"        if name.partition('.')[0] in {absent!r}: raise ImportError('not in the root: ' + name)\n"
                "sys.meta_path.insert(0, Absent())\n"
                "import release.build_in_root, release.deps\n")
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=False,
                              env={"PYTHONPATH": str(REPO / "scripts"), "PATH": "/usr/bin:/bin"})
        self.assertEqual((done.returncode, done.stderr), (0, ""), absent)


if __name__ == "__main__":
    unittest.main()
