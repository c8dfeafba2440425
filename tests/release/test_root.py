"""The build root (scripts/release/root.py): a .deb that is not the one the
lock names stops the root before anything is unpacked, and no partial root
is left behind.

    /usr/bin/python3 -m unittest discover -s tests/release -p test_root.py
"""
from __future__ import annotations

import tempfile
import unittest
from pathlib import Path

import programs
from release import lockfile, root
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
                root.ensure(repo, folder)
            self.assertEqual(list((folder / "roots").iterdir()), [])


if __name__ == "__main__":
    unittest.main()
