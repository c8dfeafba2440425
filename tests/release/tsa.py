"""A throwaway RFC 3161 time-stamp authority on loopback, for tests of signing.

    /usr/bin/python3 -I tests/release/tsa.py DIR PORT

makes DIR/tsa-ca.pem (the CA to verify time stamps against) and a TSA
certificate under it (extendedKeyUsage critical timeStamping; its SHA-256,
what release/tsa.sha256 holds of a release's authority, in DIR/tsa.sha256),
then answers
time-stamp queries POSTed to http://127.0.0.1:PORT/ with `openssl ts -reply`,
until it is terminated. PORT 0 takes a free port. Once it listens it prints
one line on standard output, "ready http://127.0.0.1:PORT/", with the port it
listens on. The tests and CI's release stage (scripts/release/ci.py) start it
with start(DIR).
Never for a release: the keys live in DIR and the certificates for two days.
"""

from __future__ import annotations

import hashlib
import http.server
import ssl
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

CONFIG = """\
[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
dir = {dir}
serial = $dir/tsa-serial
crypto_device = builtin
signer_cert = $dir/tsa.pem
certs = $dir/tsa-ca.pem
signer_key = $dir/tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
other_policies = 1.2.3.4.5
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


def openssl(*args: str, cwd: Path) -> None:
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_authority(folder: Path) -> Path:
    folder.mkdir(parents=True, exist_ok=True)
    if not (folder / "tsa.pem").exists():
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", "tsa-ca.key", "-out", "tsa-ca.pem", "-days", "2",
                "-subj", "/O=Pardalox test/CN=Pardalox throwaway time-stamp CA",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                cwd=folder)
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "tsa.key",
                "-out", "tsa.csr", "-subj", "/O=Pardalox test/CN=Pardalox throwaway time-stamp authority", cwd=folder)
        (folder / "tsa.ext").write_text("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                        "extendedKeyUsage=critical,timeStamping\nsubjectKeyIdentifier=hash\n"
                                        "authorityKeyIdentifier=keyid\n")
        openssl("x509", "-req", "-in", "tsa.csr", "-CA", "tsa-ca.pem", "-CAkey", "tsa-ca.key", "-CAcreateserial",
                "-out", "tsa.pem", "-days", "1", "-extfile", "tsa.ext", cwd=folder)
        (folder / "tsa-serial").write_text("01\n")
    der = ssl.PEM_cert_to_DER_cert((folder / "tsa.pem").read_text())
    (folder / "tsa.sha256").write_text(hashlib.sha256(der).hexdigest() + "\n")
    config = folder / "tsa.cnf"
    config.write_text(CONFIG.format(dir=folder))
    return config


def serve(folder: Path, port: int) -> None:
    config = make_authority(folder)
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self) -> None:  # noqa: N802 (the name http.server calls)
            length = int(self.headers.get("Content-Length") or 0)
            if not 0 < length <= 65536:
                self.send_error(400, "a time-stamp query of 1 to 65536 bytes")
                return
            query = self.rfile.read(length)
            with lock, tempfile.TemporaryDirectory() as work:
                Path(work, "query.tsq").write_bytes(query)
                reply = subprocess.run(["openssl", "ts", "-reply", "-config", str(config),
                                        "-queryfile", f"{work}/query.tsq", "-out", f"{work}/reply.tsr"],
                                       capture_output=True, check=False, timeout=30)
                if reply.returncode != 0:
                    self.send_error(500, "openssl ts -reply failed")
                    return
                body = Path(work, "reply.tsr").read_bytes()
            self.send_response(200)
            self.send_header("Content-Type", "application/timestamp-reply")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args: object) -> None:
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    print(f"ready http://127.0.0.1:{server.server_address[1]}/", flush=True)
    server.serve_forever()


def start(folder: Path) -> tuple[subprocess.Popen, str]:
    """This authority in a process of its own, on a free port: the process
    (the caller terminates it) and its URL, once it listens."""
    process = subprocess.Popen([sys.executable, str(Path(__file__).resolve()), str(folder), "0"],
                               stdout=subprocess.PIPE, text=True)
    assert process.stdout is not None
    ready = process.stdout.readline().split()
    if len(ready) != 2 or ready[0] != "ready":
        process.kill()
        process.wait()
        raise RuntimeError(f"the time-stamp authority did not start (exit status {process.returncode})")
    return process, ready[1]


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: tsa.py DIR PORT")
    serve(Path(sys.argv[1]).resolve(), int(sys.argv[2]))
