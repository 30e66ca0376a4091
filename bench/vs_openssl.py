#!/usr/bin/env python3
"""Quillmark against the openssl tool for the tasks operators do with it today.

Usage: bench/vs_openssl.py [--exe build/release/quillmark] [--rounds 20] [only...]
where `only` names some of: inspect, convert, scan.

Each comparison measures both sides in the same run and prints the ratio openssl / quillmark
(above 1: Quillmark is faster):
  inspect  a three-certificate bundle through the inspection page, vs `openssl x509 -noout -text`
           run once per certificate;
  convert  a PEM bundle of 1,000 certificates to PKCS#7 through the conversion page (the file
           lands in the exports folder), vs `openssl crl2pkcs7 -nocrl -certfile`;
  scan     one monitor scan pass over 50 loopback TLS servers (the monitor page's "scan all"), vs
           a loop of `openssl s_client` handshakes over the same servers.
The page figures include the HTTP round trip on loopback; the openssl figures include starting
the process, as an operator's shell loop would. Medians over the rounds. Standard library only.
"""
import argparse
import http.client
import os
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIXTURES = os.path.join(ROOT, "tests", "fixtures", "certs")


def fixture_path(name):
    return os.path.join(FIXTURES, name)


def fixture(name):
    with open(fixture_path(name), "rb") as f:
        return f.read()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def multipart(fields):
    boundary = uuid.uuid4().hex
    parts = []
    for name, value, filename in fields:
        disposition = f'form-data; name="{name}"'
        if filename is not None:
            disposition += f'; filename="{filename}"'
        head = f"--{boundary}\r\nContent-Disposition: {disposition}\r\n"
        if filename is not None:
            head += "Content-Type: application/octet-stream\r\n"
        parts.append(head.encode() + b"\r\n" + value + b"\r\n")
    return f"multipart/form-data; boundary={boundary}", b"".join(parts) + f"--{boundary}--\r\n".encode()


class App:
    """The executable in browser mode with HOME in a temporary folder."""

    def __init__(self, exe):
        self.home = tempfile.TemporaryDirectory()
        self.port = free_port()
        env = dict(os.environ, HOME=self.home.name, BROWSER="true")
        env.pop("WEXMOOR_PORTABLE", None)
        env.pop("QUILLMARK_PORTABLE", None)
        self.proc = subprocess.Popen([exe, "--serve", "--no-browser", "--port", str(self.port)],
                                     env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(400):
            try:
                if self.request("GET", "/")[0] == 200:
                    break
            except OSError:
                time.sleep(0.025)
        self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)

    def request(self, method, path, payload=None, conn=None):
        own = conn is None
        conn = conn or http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        headers, body = {}, None
        if payload is not None:
            headers["Content-Type"], body = payload
        conn.request(method, path, body=body, headers=headers)
        res = conn.getresponse()
        data = res.read()
        if own:
            conn.close()
        return res.status, data

    def post(self, path, payload):
        try:
            status, data = self.request("POST", path, payload, self.conn)
        except (OSError, http.client.HTTPException):
            # The server closes a keep-alive connection idle for 5 s: open a new one.
            self.conn.close()
            self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
            status, data = self.request("POST", path, payload, self.conn)
        if status not in (200, 302) or b'<div class="banner error" role="alert">' in data:
            raise SystemExit(f"{path} answered {status} with an error")
        return data

    def close(self):
        self.conn.close()
        self.proc.terminate()
        self.proc.wait()
        self.home.cleanup()


def timed(action, rounds):
    action()  # warm caches and the first connection
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        action()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def openssl(*args, stdin=None):
    subprocess.run(["openssl", *args], check=True, stdin=stdin or subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def print_ratio(name, ours, theirs, ours_what, theirs_what):
    print(f"{name}: quillmark {ours * 1000:.1f} ms ({ours_what}), openssl {theirs * 1000:.1f} ms "
          f"({theirs_what}); ratio openssl/quillmark {theirs / ours:.2f}")


def bench_inspect(app, rounds, work):
    names = ["rsa-leaf.pem", "rsa-int.pem", "rsa-root.pem"]
    bundle = b"".join(fixture(n) for n in names)
    payload = multipart([("cert_file", bundle, "bundle.pem")])
    ours = timed(lambda: app.post("/inspect", payload), rounds)
    theirs = timed(lambda: [openssl("x509", "-noout", "-text", "-in", fixture_path(n)) for n in names], rounds)
    print_ratio("inspect a 3-certificate bundle", ours, theirs, "one page request",
                "3 x openssl x509 -noout -text")


def make_bundle(work, count):
    """A PEM bundle of `count` distinct self-signed P-256 certificates, made by the openssl tool."""
    path = os.path.join(work, f"bundle-{count}.pem")
    key = os.path.join(work, "bundle.key")
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key)
    procs = []
    for n in range(count):
        out = os.path.join(work, f"c{n}.pem")
        procs.append((out, subprocess.Popen(
            ["openssl", "req", "-x509", "-new", "-key", key, "-subj", f"/CN=bench-{n}.example.test",
             "-days", "365", "-out", out], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)))
        if len(procs) >= 8:
            procs.pop(0)[1].wait()
    for _, p in procs:
        p.wait()
    with open(path, "wb") as bundle:
        for n in range(count):
            part = os.path.join(work, f"c{n}.pem")
            with open(part, "rb") as f:
                bundle.write(f.read())
            os.remove(part)
    return path


def bench_convert(app, rounds, work):
    path = make_bundle(work, 1000)
    with open(path, "rb") as f:
        pem = f.read()
    payload = multipart([("cert_file", pem, "bundle.pem"), ("output_format", b"p7b", None)])
    out = os.path.join(work, "bundle.p7b")
    ours = timed(lambda: app.post("/convert", payload), rounds)
    theirs = timed(lambda: openssl("crl2pkcs7", "-nocrl", "-certfile", path, "-out", out), rounds)
    print_ratio("convert 1,000 PEM certificates to PKCS#7", ours, theirs, "one page request",
                "openssl crl2pkcs7 -nocrl -certfile")


class TlsServers:
    """`count` TLS servers on loopback, each answering handshakes with the fixture leaf."""

    def __init__(self, count):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(fixture_path("rsa-leaf.pem"), fixture_path("rsa-leaf.key"))
        self.sockets = []
        self.stop = threading.Event()
        for _ in range(count):
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            s.listen(16)
            s.settimeout(0.2)
            self.sockets.append(s)
            threading.Thread(target=self.serve, args=(s,), daemon=True).start()
        self.ports = [s.getsockname()[1] for s in self.sockets]

    def serve(self, listener):
        while not self.stop.is_set():
            try:
                conn, _ = listener.accept()
            except (socket.timeout, OSError):
                continue
            threading.Thread(target=self.handshake, args=(conn,), daemon=True).start()

    def handshake(self, conn):
        conn.settimeout(5)
        try:
            with self.context.wrap_socket(conn, server_side=True) as tls:
                tls.recv(1)
        except (OSError, ssl.SSLError):
            pass

    def close(self):
        self.stop.set()
        for s in self.sockets:
            s.close()


def bench_scan(app, rounds, work):
    servers = TlsServers(50)
    try:
        for n, port in enumerate(servers.ports):
            app.post("/monitor/add", multipart([("host", b"127.0.0.1", None),
                                                ("port", str(port).encode(), None),
                                                ("label", f"tls {n:02d}".encode(), None)]))
        ours = timed(lambda: app.post("/monitor/scan-all", ("application/x-www-form-urlencoded", b"")), rounds)

        def s_client_loop():
            for port in servers.ports:
                openssl("s_client", "-connect", f"127.0.0.1:{port}", stdin=subprocess.DEVNULL)
        theirs = timed(s_client_loop, rounds)
    finally:
        servers.close()
    print_ratio("monitor scan pass over 50 loopback TLS servers", ours, theirs, "scan all",
                "50 x openssl s_client")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--exe", default=os.path.join(ROOT, "build", "release", "quillmark"))
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("only", nargs="*", default=["inspect", "convert", "scan"])
    args = parser.parse_args()
    benches = {"inspect": bench_inspect, "convert": bench_convert, "scan": bench_scan}
    app = App(args.exe)
    try:
        with tempfile.TemporaryDirectory() as work:
            for name in args.only:
                benches[name](app, args.rounds, work)
    finally:
        app.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
