"""Tests of the Windows inputs: the lock, fetching and checking its files,
the archive's mirror setting and apt's failures, upstream signatures and the
OpenSSL CVE table. Servers run on 127.0.0.1 only.

    /usr/bin/python3 -m unittest discover -s tests/release
"""
from __future__ import annotations

import copy
import functools
import hashlib
import http.server
import io
import subprocess
import tarfile
import tempfile
import threading
import unittest
from unittest import mock
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]

import programs

from release import archive, config, cves, inputs, lockfile, update_lock
from release.errors import Refusal


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args) -> None:
        pass


class Loopback:
    """An HTTP server on 127.0.0.1 serving FOLDER (404 for anything else)."""

    def __init__(self, folder: Path) -> None:
        handler = functools.partial(Quiet, directory=str(folder))
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


class MirrorTest(unittest.TestCase):
    def test_mirror_values(self):
        good = {
            "http://deb.debian.org/debian": "http://deb.debian.org/debian",
            "https://mirror.example.org:8443/debian/": "https://mirror.example.org:8443/debian",
            "http://127.0.0.1:3142/debian-security": "http://127.0.0.1:3142/debian-security",
        }
        for value, expected in good.items():
            with self.subTest(value=value):
                self.assertEqual(config.check_mirror(value, "PARDALOX_DEBIAN_MIRROR"), expected)
        bad = [
            "http://deb.debian.org/debian\nTrusted: yes",
            "http://deb.debian.org/debian\n",
            "http://deb.debian.org/debian Trusted: yes",
            "ftp://deb.debian.org/debian",
            "file:///srv/debian",
            "http://user@deb.debian.org/debian",
            "http://deb.debian.org/debian?x=1",
            "http://deb.debian.org:0/debian",
            "http://deb.debian.org:65536/debian",
            "http:///debian",
            "deb.debian.org/debian",
        ]
        for value in bad:
            with self.subTest(value=value):
                with self.assertRaises(Refusal):
                    config.check_mirror(value, "PARDALOX_DEBIAN_MIRROR")

    def test_the_settings_are_checked_as_they_are_read(self):
        for variable in config.MIRROR_VARIABLES.values():
            with self.subTest(variable), self.assertRaisesRegex(Refusal, f"^{variable}: "):
                config.of({variable: "http://x.test/debian\nTrusted: yes"})
        self.assertEqual(dict(config.of({}).mirrors), config.DEFAULT_MIRRORS)
        self.assertEqual(dict(config.of({"PARDALOX_DEBIAN_SECURITY_MIRROR": "http://127.0.0.1:9/s/"}).mirrors),
                         {"debian": config.DEFAULT_MIRRORS["debian"], "debian-security": "http://127.0.0.1:9/s"})


class AptUpdateTest(unittest.TestCase):
    def test_a_failing_update_stops(self):
        # A mirror on loopback that serves nothing: apt-get update fails, and
        # the update must stop rather than go on with whatever lists exist.
        with tempfile.TemporaryDirectory() as tmp, Loopback(Path(tmp)) as server:
            mirrors = {"debian": server.url + "/debian", "debian-security": server.url + "/debian-security"}
            apt = archive.PrivateApt(Path(tmp) / "apt", mirrors, {})
            with self.assertRaises(Refusal) as caught:
                apt.update()
            self.assertIn("apt-get update", str(caught.exception))
            # apt was given the loopback mirrors (it fetched from nothing else).
            sources = (Path(tmp) / "apt/etc/apt/sources.list.d/debian.sources").read_text()
            self.assertIn(f"URIs: {mirrors['debian']}\n", sources)


class FetchTest(unittest.TestCase):
    def test_fetch_checks_what_it_downloads(self):
        with tempfile.TemporaryDirectory() as tmp:
            tmp = Path(tmp)
            (tmp / "pool").mkdir()
            data = b"the locked bytes\n"
            (tmp / "pool" / "good.deb").write_bytes(data)
            (tmp / "pool" / "changed.deb").write_bytes(b"other bytes!!!!!\n")
            out = tmp / "out"
            with Loopback(tmp) as server:
                self.assertTrue(inputs.fetch(f"{server.url}/pool/good.deb", out / "good.deb", len(data), sha(data), "t"))
                self.assertEqual((out / "good.deb").read_bytes(), data)
                self.assertFalse(inputs.fetch(f"{server.url}/pool/gone.deb", out / "gone.deb", 1, sha(b"x"), "t"))
                with self.assertRaisesRegex(Refusal, "SHA-256"):
                    inputs.fetch(f"{server.url}/pool/changed.deb", out / "changed.deb", len(data), sha(data), "t")
                with self.assertRaisesRegex(Refusal, "bytes"):
                    inputs.fetch(f"{server.url}/pool/good.deb", out / "short.deb", len(data) + 1, sha(data), "t")
                # A copy that checks is kept without asking the server; one that does not is fetched again.
                (out / "kept.deb").write_bytes(data)
                self.assertTrue(inputs.fetch(f"{server.url}/pool/gone.deb", out / "kept.deb", len(data), sha(data), "t"))
                (out / "kept.deb").write_bytes(b"other bytes!!!!!\n")
                self.assertTrue(inputs.fetch(f"{server.url}/pool/good.deb", out / "kept.deb", len(data), sha(data), "t"))
                self.assertEqual((out / "kept.deb").read_bytes(), data)
            self.assertEqual(sorted(p.name for p in out.iterdir()), ["good.deb", "kept.deb"])

    def test_the_locked_files_come_from_the_callers_mirror_into_the_cache(self):
        files = {f"{r}.deb": f"bytes of {r}\n".encode() for r in lockfile.ROLES}
        lock = tiny_lock(files)
        with tempfile.TemporaryDirectory() as tmp:
            tmp = Path(tmp)
            pool = tmp / "served/debian/pool/main/x"
            pool.mkdir(parents=True)
            for name, data in files.items():
                (pool / name).write_bytes(data)
            cache = tmp / "cache"
            with Loopback(tmp / "served") as server:
                settings = config.of({"PARDALOX_DEBIAN_MIRROR": f"{server.url}/debian/",
                                      "PARDALOX_WIN_DEPS_CACHE": str(cache)})
                found = inputs.obtain(lock, settings.win_deps(REPO), mirrors=settings.mirrors)
            self.assertEqual(found, {name: cache / "downloads" / name for name in files})
            self.assertEqual({n: p.read_bytes() for n, p in found.items()}, files)

    def test_the_update_downloads_what_the_index_lists(self):
        served = {"pkg_1.dsc": b"dsc\n", "pkg_1.orig.tar.gz": b"tarball\n"}
        with tempfile.TemporaryDirectory() as tmp:
            tmp = Path(tmp)
            (tmp / "debian/pool/main/p").mkdir(parents=True)
            for name, data in served.items():
                (tmp / "debian/pool/main/p" / name).write_bytes(data)
            files = [{"name": n, "path": f"pool/main/p/{n}", "size": len(d), "sha256": sha(d)}
                     for n, d in {**served, "pkg_1.debian.tar.xz": b"patches\n"}.items()]
            entry = {"package": "pkg", "version": "1", "archive": "debian", "suite": "bookworm",
                     "index": {"index": "Sources"}, "files": files}
            with Loopback(tmp) as server:
                arc = object.__new__(update_lock.Archive)
                arc.mirrors, arc.downloads = {"debian": f"{server.url}/debian"}, tmp / "downloads"
                self.assertEqual(arc.download(entry, whole=False), ["pkg_1.debian.tar.xz"])
                with self.assertRaisesRegex(Refusal, "^pkg 1: the archive does not serve pkg_1.debian.tar.xz$"):
                    arc.download(entry)
            self.assertEqual({p.name: p.read_bytes() for p in arc.downloads.iterdir()}, served)


def tiny_lock(files: dict[str, bytes]) -> dict:
    """A lock whose six inputs each hold one of FILES."""
    names = list(files)
    entries = {}
    for i, role in enumerate(lockfile.ROLES):
        name = names[i % len(names)] if i < len(names) else f"{role}.deb"
        data = files.get(name, role.encode())
        entries[role] = {"package": role, "version": "1", "archive": "debian", "suite": "bookworm",
                         "index": {}, "files": [{"name": name, "path": f"pool/main/x/{name}",
                                                 "size": len(data), "sha256": sha(data)}]}
    return {"format": 1, "inputs": entries, "tools": {"perl": {
        "version": "1", "programs": ["perl"],
        "deb": {"name": "perl_1_amd64.deb", "path": "pool/main/p/perl/perl_1_amd64.deb", "size": 1, "sha256": "0" * 64}}},
            "root": {"suite": "bookworm", "packages": [{"name": "perl", "version": "1", "architecture": "amd64", "size": 1, "sha256": "0" * 64}]}, "openssl": {"configure_options": []}}


class LockAndInputsTest(unittest.TestCase):
    def write_lock(self, repo: Path, lock: dict) -> None:
        (repo / "release").mkdir(parents=True, exist_ok=True)
        (repo / lockfile.PATH).write_text(lockfile.dumps(lock))

    def test_malformed_entries_are_refused(self):
        def file_field(key, value):
            return lambda lock: lock["inputs"]["openssl"]["files"][0].update({key: value})

        openssl_file = r"^release/windows-inputs.lock: \$\.inputs\.openssl\.files\[0\]\."
        cases = {
            "path outside the pool": (file_field("path", "../../etc/passwd"), openssl_file + "path: "),
            "pool path with ..": (file_field("path", "pool/main/../../x/a.deb"), openssl_file + "path: "),
            "name with a folder": (file_field("name", "sub/a.deb"), openssl_file + "name: "),
            "short hash": (file_field("sha256", "abc"), openssl_file + "sha256: "),
            "hash and a line feed": (file_field("sha256", sha(b"a") + "\n"), openssl_file + "sha256: "),
            "size as text": (file_field("size", "1"), openssl_file + "size: "),
            "pool path of another file": (file_field("path", "pool/main/x/b.deb"),
                                          r"openssl: the pool path pool/main/x/b.deb is not that of a\.deb$"),
            "one name twice": (lambda lock: lock["inputs"]["libpsl"].update(files=lock["inputs"]["openssl"]["files"]),
                               r"the file name a\.deb appears twice$"),
            "a role missing": (lambda lock: lock["inputs"].pop("boost"),
                               r"\$\.inputs: 'boost' is a required property$"),
            "a role more": (lambda lock: lock["inputs"].update(extra=lock["inputs"]["boost"]),
                            r"\$\.inputs: .* has too many properties$"),
            "changelogs' package outside the pool": (
                lambda lock: lock["openssl"].update(news={**lock["inputs"]["boost"], "files": [
                    {**lock["inputs"]["boost"]["files"][0], "name": "n.deb", "path": "../n.deb"}]}),
                r"\$\.openssl\.news\.files\[0\]\.path: "),
            "unknown archive": (lambda lock: lock["inputs"]["boost"].update(archive="ubuntu"), r"\.boost\.archive: "),
            "tool without its .deb's hash": (lambda lock: lock["tools"]["perl"]["deb"].pop("sha256"),
                                             r"\.tools\.perl\.deb: 'sha256' is a required property$"),
            "root package with a folder": (lambda lock: lock["root"]["packages"][0].update(version="1/2"),
                                           r"\.root\.packages\[0\]\.version: "),
        }
        for label, (change, expected) in cases.items():
            with self.subTest(label), tempfile.TemporaryDirectory() as tmp:
                lock = tiny_lock({"a.deb": b"a"})
                lockfile.check(copy.deepcopy(lock))
                change(lock)
                self.write_lock(Path(tmp), lock)
                with self.assertRaisesRegex(Refusal, expected):
                    lockfile.load(Path(tmp))

    def test_a_lock_the_build_would_refuse_is_never_written(self):
        files = {"a.deb": b"a"}
        with tempfile.TemporaryDirectory() as tmp:
            repo = Path(tmp)
            good = tiny_lock(files)
            self.write_lock(repo, good)
            before = (repo / lockfile.PATH).read_bytes()
            bad = tiny_lock(files)
            bad["inputs"]["openssl"]["files"][0]["path"] = "../../etc/passwd"
            with self.assertRaisesRegex(Refusal, r"\.files\[0\]\.path: '\.\./\.\./etc/passwd' does not match"):
                lockfile.write(repo, bad)
            self.assertEqual((repo / lockfile.PATH).read_bytes(), before)
            good["inputs"]["openssl"]["version"] = "2"
            lockfile.write(repo, good)
            self.assertEqual(lockfile.load(repo)["inputs"]["openssl"]["version"], "2")
            self.assertEqual(sorted(p.name for p in (repo / "release").iterdir()), ["windows-inputs.lock"])

    def test_the_committed_lock_is_written_back_byte_for_byte(self):
        with tempfile.TemporaryDirectory() as tmp:
            (Path(tmp) / "release").mkdir()
            lockfile.write(Path(tmp), lockfile.load(REPO))
            self.assertEqual((Path(tmp) / lockfile.PATH).read_bytes(), (REPO / lockfile.PATH).read_bytes())

    def test_inputs_folder_export_and_check(self):
        files = {f"{r}.deb": f"bytes of {r}\n".encode() for r in lockfile.ROLES}
        with tempfile.TemporaryDirectory() as tmp:
            tmp = Path(tmp)
            repo, source, dest = tmp / "repo", tmp / "source", tmp / "dest"
            lock = tiny_lock(files)
            self.write_lock(repo, lock)
            source.mkdir()
            for name, data in files.items():
                (source / name).write_bytes(data)
            inputs.copy(lock, inputs.obtain(lock, tmp / "cache", source), dest)
            self.assertEqual(sorted(p.name for p in dest.iterdir()), sorted(files))
            found = inputs.obtain(lockfile.load(repo), tmp / "cache", dest)
            self.assertEqual(found["boost.deb"], dest / "boost.deb")
            (dest / "boost.deb").write_bytes(b"bytes of boosT\n")
            with self.assertRaisesRegex(Refusal, "boost.deb: SHA-256"):
                inputs.obtain(lock, tmp / "cache", dest)
            (dest / "boost.deb").unlink()
            with self.assertRaisesRegex(Refusal, "boost.deb is not in the inputs folder"):
                inputs.obtain(lock, tmp / "cache", dest)



def make_key(home: Path, uid: bytes = b"Upstream Test <upstream@pardalox.test>") -> bytes:
    programs.require("gpg", "gpg-agent")
    subprocess.run([b"gpg", b"--homedir", bytes(home), b"--batch", b"--passphrase", b"", b"--quick-gen-key",
                    uid, b"ed25519", b"sign", b"never"],
                   check=True, capture_output=True)
    return subprocess.run(["gpg", "--homedir", str(home), "--armor", "--export"], check=True,
                          capture_output=True).stdout


class SignatureTest(unittest.TestCase):
    def test_upstream_signatures(self):
        with tempfile.TemporaryDirectory() as tmp:
            tmp = Path(tmp)
            home, other = tmp / "home", tmp / "other"
            home.mkdir(mode=0o700)
            other.mkdir(mode=0o700)
            key = make_key(home)
            stranger = make_key(other)
            tarball = tmp / "pkg_1.0.orig.tar.gz"
            tarball.write_bytes(b"upstream release\n")
            asc = tmp / "pkg_1.0.orig.tar.gz.asc"
            subprocess.run(["gpg", "--homedir", str(home), "--batch", "--armor", "--detach-sign", "-o", str(asc),
                            str(tarball)], check=True, capture_output=True)
            scratch = tmp / "scratch"
            scratch.mkdir()
            old = tempfile.tempdir
            tempfile.tempdir = str(scratch)
            try:
                self.assertRegex(update_lock.upstream_signature(tarball, asc, [key]), r"^verified [0-9A-F]{40}$")
                self.assertRegex(update_lock.upstream_signature(tarball, asc, [stranger]),
                                 r"^not checked: the signing key \w+ is in no Debian keyring")
                with self.assertRaisesRegex(Refusal, "^a signing key for pkg_1.0.orig.tar.gz is not a readable "
                                                     "OpenPGP key$"):
                    update_lock.upstream_signature(tarball, asc, [key, b"no key at all\n"])
                tarball.write_bytes(b"upstream releasE\n")
                with self.assertRaisesRegex(Refusal, "BAD upstream signature"):
                    update_lock.upstream_signature(tarball, asc, [key])
                # A signer whose user ID is not UTF-8 (gpgv's status lines carry it as it is).
                latin = tmp / "latin"
                latin.mkdir(mode=0o700)
                latin_key = make_key(latin, "Upstream T\u00e9st <latin@pardalox.test>".encode("latin-1"))
                subprocess.run(["gpg", "--homedir", str(latin), "--batch", "--armor", "--detach-sign", "--yes",
                                "-o", str(asc), str(tarball)], check=True, capture_output=True)
                self.assertRegex(update_lock.upstream_signature(tarball, asc, [latin_key]),
                                 r"^verified [0-9A-F]{40}$")
            finally:
                tempfile.tempdir = old
            # No GnuPG folder is left behind, whatever the outcome.
            self.assertEqual(list(scratch.iterdir()), [])

    def test_a_key_that_expired_since_is_judged_by_the_signing_time(self):
        # A key made in 2020 that expires on 2020-06-01 signs in March; its
        # expiry is then moved on, and it signs again in September. Against
        # the key as first published, the first signature was made before the
        # expiry, the second after it.
        with tempfile.TemporaryDirectory() as tmp:
            tmp = Path(tmp)
            (tmp / "home").mkdir(mode=0o700)
            gpg = ["gpg", "--homedir", str(tmp / "home"), "--batch", "--pinentry-mode", "loopback", "--passphrase", ""]

            def at(day: str, *args: str) -> bytes:
                return subprocess.run([*gpg, "--faked-system-time", f"{day}T000000", *args], check=True,
                                      capture_output=True).stdout

            at("20200101", "--quick-gen-key", "Expiring <expiring@pardalox.test>", "ed25519", "sign", "2020-06-01")
            key = at("20200102", "--export")
            fingerprint = at("20200102", "--with-colons", "--list-keys").decode().split("fpr:::::::::")[1][:40]
            for name, day in (("march", "20200301"), ("september", "20200901")):
                if name == "september":
                    at("20200115", "--quick-set-expire", fingerprint, "2020-12-01")
                (tmp / f"{name}.tar.gz").write_bytes(f"released in {name}\n".encode())
                at(day, "--detach-sign", "-o", str(tmp / f"{name}.tar.gz.sig"), str(tmp / f"{name}.tar.gz"))
            self.assertEqual(update_lock.upstream_signature(tmp / "march.tar.gz", tmp / "march.tar.gz.sig", [key]),
                             f"verified {fingerprint} (a key that expired on 2020-06-01, after signing)")
            with self.assertRaisesRegex(Refusal, "^september.tar.gz: the upstream signature was made after its key "
                                                 "expired on 2020-06-01$"):
                update_lock.upstream_signature(tmp / "september.tar.gz", tmp / "september.tar.gz.sig", [key])
            subprocess.run(["gpgconf", "--homedir", str(tmp / "home"), "--kill", "gpg-agent"], capture_output=True)

    def test_which_key_checks_which_source(self):
        with tempfile.TemporaryDirectory() as tmp:
            tmp = Path(tmp)
            (tmp / "home").mkdir(mode=0o700)
            key = make_key(tmp / "home")
            (tmp / "pkg_1.0.orig.tar.gz").write_bytes(b"upstream release\n")
            subprocess.run(["gpg", "--homedir", str(tmp / "home"), "--batch", "--armor", "--detach-sign",
                            str(tmp / "pkg_1.0.orig.tar.gz")], check=True, capture_output=True)
            for name, members in (("keyed", {"debian/upstream/signing-key.asc": key}),
                                  ("keyless", {"debian/upstream/metadata": b"Name: pkg\n"})):
                with tarfile.open(tmp / f"{name}.debian.tar.xz", "w:xz") as tar:
                    for member, data in members.items():
                        info = tarfile.TarInfo(member)
                        info.size = len(data)
                        tar.addfile(info, io.BytesIO(data))
            self.assertEqual(update_lock.signing_key(tmp / "keyed.debian.tar.xz"), key)
            self.assertIsNone(update_lock.signing_key(tmp / "keyless.debian.tar.xz"))
            served = ["pkg_1.0-1.dsc", "pkg_1.0.orig.tar.gz", "pkg_1.0-1.debian.tar.xz"]
            cases = [
                (served + ["pkg_1.0.orig.tar.gz.asc"], [key], r"^verified [0-9A-F]{40}$"),
                (served + ["pkg_1.0.orig.tar.gz.asc"], [], r"^not checked: the source package has no debian/upstream"),
                (served, [key], r"^not checked: no upstream signature is served$"),
            ]
            for names, keys, expected in cases:
                with self.subTest(names=names, keys=len(keys)):
                    self.assertRegex(update_lock.signature_of(tmp, names, keys), expected)


class IndexTest(unittest.TestCase):
    """A loopback mirror whose indexes list exactly what the committed lock
    recorded, signed by a key of the test's own in place of the archive's,
    read by apt-get update with the private configuration."""

    def mirror(self, served: Path, home: Path, lock: dict) -> None:
        listed: dict[tuple, list[str]] = {}
        dates: dict[tuple, str] = {}

        def add(entry: dict, lines: list[str]) -> None:
            listed.setdefault((entry["archive"], entry["suite"], entry["index"]["index"]), []).append("\n".join(lines))
            dates[(entry["archive"], entry["suite"])] = entry["index"]["date"]

        sources = [lock["inputs"]["openssl"], lock["inputs"]["libpsl"]]
        for e in sources:
            add(e, [f"Package: {e['package']}", f"Version: {e['version']}",
                    f"Directory: {e['files'][0]['path'].rsplit('/', 1)[0]}", "Checksums-Sha256:",
                    *(f" {f['sha256']} {f['size']} {f['name']}" for f in e["files"])])
        binaries = [e for e in lock["inputs"].values() if e not in sources] + [lock["openssl"]["news"]]
        held = {e["name"]: e["architecture"] for e in lock["root"]["packages"]}
        debs = [(e["package"], e, e["files"][0], "all" if e["files"][0]["name"].endswith("_all.deb") else "amd64")
                for e in binaries] + [(n, e, e["deb"], held[n]) for n, e in lock["tools"].items()]
        for name, e, deb, architecture in debs:
            add(e, [f"Package: {name}", f"Version: {e['version']}", f"Architecture: {architecture}",
                    f"Filename: {deb['path']}", f"Size: {deb['size']}", f"SHA256: {deb['sha256']}"])
        for archive_name, suites in archive.SUITES.items():
            for suite in suites:
                dists = served / archive_name / "dists" / suite
                sums = []
                for kind, path in (("Packages", "main/binary-amd64/Packages"), ("Sources", "main/source/Sources")):
                    data = "".join(f"{p}\n\n" for p in listed.get((archive_name, suite, kind), [])).encode()
                    (dists / path).parent.mkdir(parents=True)
                    (dists / path).write_bytes(data)
                    sums.append(f" {sha(data)} {len(data)} {path}")
                date = dates.get((archive_name, suite), "Thu, 01 Jan 2026 00:00:00 UTC")
                (dists / "Release").write_text("\n".join([
                    "Origin: Debian", f"Suite: {suite}", f"Codename: {suite}", f"Date: {date}",
                    "Architectures: amd64", "Components: main", "SHA256:", *sums]) + "\n")
                subprocess.run(["gpg", "--homedir", str(home), "--batch", "--clearsign", "-o", str(dists / "InRelease"),
                                str(dists / "Release")], check=True, capture_output=True)

    def test_the_indexes_give_back_the_locked_entries_byte_for_byte(self):
        lock = lockfile.load(REPO)
        with tempfile.TemporaryDirectory() as tmp:
            tmp = Path(tmp)
            (tmp / "home").mkdir(mode=0o700)
            make_key(tmp / "home")
            keyring = tmp / "keyring.gpg"
            keyring.write_bytes(subprocess.run(["gpg", "--homedir", str(tmp / "home"), "--export"], check=True,
                                               capture_output=True).stdout)
            signer = subprocess.run(["gpg", "--homedir", str(tmp / "home"), "--with-colons", "--list-keys"],
                                    check=True, capture_output=True, text=True).stdout.split("fpr:::::::::")[1][:40]
            self.mirror(tmp / "served", tmp / "home", lock)
            with Loopback(tmp / "served") as server, mock.patch.object(archive, "KEYRING", keyring):
                settings = config.of({"PARDALOX_DEBIAN_MIRROR": f"{server.url}/debian",
                                      "PARDALOX_DEBIAN_SECURITY_MIRROR": f"{server.url}/debian-security"})
                arc = update_lock.Archive(tmp / "cache", settings)
                inputs_read = {role: arc.entry(*arc.newest(lock["inputs"][role]["package"], "Packages"))
                               for role in ("publicsuffix", "boost", "mingw-dev", "mingw-common")}
                inputs_read["libpsl"] = arc.entry(*arc.newest("libpsl", "Sources"))
                inputs_read["openssl"] = arc.entry(*arc.all("openssl", "Sources")[0])
                news = arc.entry(*arc.listed("openssl", lock["openssl"]["newest_of_line"]))
                tools = update_lock.tool_packages(arc, lock)
            # apt kept its state in the private folder alone.
            self.assertEqual(sorted(p.name for p in (tmp / "cache/apt").iterdir()),
                             ["apt.conf", "etc", "update.log", "var"])
            # What the update adds to the entries it reads (the signature checks, which source) stays.
            for role, entry in inputs_read.items():
                entry.update({k: v for k, v in lock["inputs"][role].items() if k in ("source", "upstream_signature")})
            rebuilt = {**lock, "inputs": inputs_read, "tools": tools, "openssl": {**lock["openssl"], "news": news}}
            expected = lockfile.dumps(lock)
            for before in {e["index"]["signer"] for e in [*lock["inputs"].values(), *lock["tools"].values(),
                                                          lock["openssl"]["news"]]}:
                expected = expected.replace(f'"signer": "{before}"', f'"signer": "{signer}"')
            self.assertEqual(lockfile.dumps(rebuilt), expected)


class SummaryTest(unittest.TestCase):
    def test_the_summary_marks_what_changed(self):
        old = lockfile.load(REPO)
        new = copy.deepcopy(old)
        new["inputs"]["boost"]["version"] = "99-1"
        new["tools"]["bash"]["version"] = "98-1"
        marked = [line for line in update_lock.summary(old, new, []).splitlines() if "(was " in line]
        boost, bash = old["inputs"]["boost"], old["tools"]["bash"]["version"]
        self.assertEqual(len(marked), 2, marked)
        self.assertTrue(marked[0].startswith(f"boost         {boost['package']} 99-1 "), marked[0])
        self.assertTrue(marked[0].endswith(f"  (was {boost['package']} {boost['version']})"), marked[0])
        self.assertTrue(marked[1].startswith("  bash 98-1 ") and marked[1].endswith(f"  (was {bash})"), marked[1])

DEBIAN_CHANGELOG = """\
openssl (3.5.9-1~deb13u1) trixie; urgency=medium

  * Import 3.5.9

 -- Maintainer <m@pardalox.test>  Mon, 02 Nov 2026 10:00:00 +0000

openssl (3.5.7-1~deb13u2) trixie; urgency=medium

  * CVE-2026-1001 (Bad thing in X)

 -- Maintainer <m@pardalox.test>  Mon, 05 Oct 2026 10:00:00 +0000

openssl (3.5.7-1~deb13u1) trixie; urgency=medium

  * Import 3.5.7

 -- Maintainer <m@pardalox.test>  Mon, 07 Sep 2026 10:00:00 +0000
"""

UPSTREAM_CHANGELOG = """\
OpenSSL 3.5
-----------

### Changes between 3.5.8 and 3.5.9 [2 Nov 2026]

 * Fixed a flaw in QUIC streams.

   ([CVE-2026-2002])

 * Fixed a flaw in certificate parsing.

   ([CVE-2026-2003])

### Changes between 3.5.7 and 3.5.8 [1 Oct 2026]

 * Fixed a flaw in CMP.

   ([CVE-2026-1001])

### Changes between 3.5.6 and 3.5.7 [1 Sep 2026]

 * Fixed an old flaw.

   ([CVE-2026-0007])
"""


class CveTest(unittest.TestCase):
    def candidate(self, own=""):
        return cves.Candidate("3.5.7-1~deb13u1", "whole", cves.Own(changes=own), ["no-quic", "no-cmp"])

    def test_upstream_changelog_names_what_an_import_entry_does_not(self):
        news = cves.LineNews("3.5.9-1~deb13u1", DEBIAN_CHANGELOG, UPSTREAM_CHANGELOG)
        found = {c["id"]: c for c in cves.named_after(self.candidate(), news)}
        self.assertEqual(sorted(found), ["CVE-2026-1001", "CVE-2026-2002", "CVE-2026-2003"])
        self.assertEqual(found["CVE-2026-2003"]["named_in"], "upstream changelog 3.5.9")
        self.assertEqual(found["CVE-2026-1001"]["named_in"], "Debian changelog 3.5.7-1~deb13u2")

    def test_the_committed_lock_is_consistent(self):
        lock = lockfile.load(REPO)
        chosen = lock["openssl"]
        self.assertEqual(cves.configure_options(REPO, chosen["line"]), chosen["configure_options"])
        self.assertEqual(chosen["counts"]["unclassified"], 0)
        self.assertEqual(lock["inputs"]["openssl"]["version"], chosen["version"])


if __name__ == "__main__":
    unittest.main()
