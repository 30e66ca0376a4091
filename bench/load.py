#!/usr/bin/env python3
"""Load test: the running application under a mix of page requests at a fixed concurrency.

Usage: bench/load.py [--exe build/release/quillmark] [--concurrency 16] [--seconds 30]
                     [--warmup 5]
Starts the executable in browser mode with HOME in a fresh temporary folder, watches 20 loopback
endpoints (nothing listens there, so their scans fail at once), then sends the mix below from
`concurrency` threads, each request after the previous one's answer: first for the warm-up time,
then for the measured time. Reports throughput, latency percentiles per page and overall, the
errors (a status other than the expected one, an error banner on the page, a failed connection),
and the resident memory after warm-up and at the end. Exits 1 when there was any error or when
resident memory grew after warm-up by more than 10 % (allocator noise stays well below that).

The mix: home page, monitor page, inspection of a three-certificate bundle, conversion of that
bundle to PKCS#7 (written to the exports folder), and a CSR signed with an uploaded P-256 key.
Standard library only.
"""
import argparse
import http.client
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIXTURES = os.path.join(ROOT, "tests", "fixtures", "certs")
# The page-level error of the layout; a monitor row's own scan error is a normal answer here.
ERROR_BANNER = b'<div class="banner error" role="alert">'


def fixture(name):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        return f.read()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def multipart(fields):
    """fields: (name, value bytes, filename or None). Returns (content type, body)."""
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
    body = b"".join(parts) + f"--{boundary}--\r\n".encode()
    return f"multipart/form-data; boundary={boundary}", body


def build_mix():
    bundle = fixture("rsa-leaf.pem") + fixture("rsa-int.pem") + fixture("rsa-root.pem")
    inspect = multipart([("cert_file", bundle, "bundle.pem")])
    convert = multipart([("cert_file", bundle, "bundle.pem"), ("output_format", b"p7b", None)])
    csr = multipart([("cn", b"load.example.test", None), ("o", b"Wexmoor", None),
                     ("sans", b"DNS:load.example.test, IP:10.0.0.1", None),
                     ("ekus", b"serverAuth", None), ("key_file", fixture("ec-leaf.key"), "leaf.key")])
    return [
        ("home", "GET", "/", None),
        ("monitor", "GET", "/monitor", None),
        ("inspect", "POST", "/inspect", inspect),
        ("convert", "POST", "/convert", convert),
        ("csr", "POST", "/csr", csr),
    ]


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.latencies = {}
        self.errors = []

    def record(self, kind, seconds, error=None):
        with self.lock:
            self.latencies.setdefault(kind, []).append(seconds)
            if error:
                self.errors.append(f"{kind}: {error}")


def one_request(conn, method, path, payload):
    headers = {}
    body = None
    if payload is not None:
        headers["Content-Type"], body = payload
    conn.request(method, path, body=body, headers=headers)
    res = conn.getresponse()
    data = res.read()
    if res.status != 200:
        return f"status {res.status}"
    if ERROR_BANNER in data:
        return "error banner on the page"
    return None


def worker(port, mix, offset, stop, stats):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    i = offset
    while not stop.is_set():
        kind, method, path, payload = mix[i % len(mix)]
        i += 1
        t0 = time.perf_counter()
        try:
            error = one_request(conn, method, path, payload)
        except (OSError, http.client.HTTPException) as e:
            error = f"{type(e).__name__}: {e}"
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        stats.record(kind, time.perf_counter() - t0, error)
    conn.close()


def run_phase(port, mix, concurrency, seconds):
    stats = Stats()
    stop = threading.Event()
    threads = [threading.Thread(target=worker, args=(port, mix, n, stop, stats))
               for n in range(concurrency)]
    t0 = time.perf_counter()
    for t in threads:
        t.start()
    time.sleep(seconds)
    stop.set()
    for t in threads:
        t.join()
    return stats, time.perf_counter() - t0


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS"):
                return int(line.split()[1]) / 1024
    return float("nan")


def percentile(sorted_values, q):
    return sorted_values[min(len(sorted_values) - 1, int(q * len(sorted_values)))]


def report_line(name, values, elapsed):
    values = sorted(values)
    ms = [v * 1000 for v in values]
    return (f"  {name:8} {len(values):7d} req {len(values) / elapsed:8.1f}/s   "
            f"p50 {percentile(ms, 0.50):7.1f}  p90 {percentile(ms, 0.90):7.1f}  "
            f"p99 {percentile(ms, 0.99):7.1f}  max {ms[-1]:7.1f} ms")


def wait_serving(port, proc):
    for _ in range(400):
        if proc.poll() is not None:
            raise SystemExit("the application ended at start")
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=1)
            conn.request("GET", "/")
            if conn.getresponse().status == 200:
                return
        except OSError:
            pass
        time.sleep(0.025)
    raise SystemExit("the application did not answer within 10 s")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--exe", default=os.path.join(ROOT, "build", "release", "quillmark"))
    parser.add_argument("--concurrency", type=int, default=16)
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--warmup", type=float, default=5)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home, BROWSER="true")
        env.pop("WEXMOOR_PORTABLE", None)
        env.pop("QUILLMARK_PORTABLE", None)
        port = free_port()
        proc = subprocess.Popen([args.exe, "--serve", "--no-browser", "--port", str(port)], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_serving(port, proc)
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            for n in range(20):
                ctype, body = multipart([("host", b"127.0.0.1", None), ("port", str(n + 1).encode(), None),
                                         ("label", f"loopback {n + 1:02d}".encode(), None)])
                conn.request("POST", "/monitor/add", body=body, headers={"Content-Type": ctype})
                conn.getresponse().read()
            conn.close()
            mix = build_mix()
            rss_start = rss_mib(proc.pid)
            warm, _ = run_phase(port, mix, args.concurrency, args.warmup)
            rss_warm = rss_mib(proc.pid)
            stats, elapsed = run_phase(port, mix, args.concurrency, args.seconds)
            rss_end = rss_mib(proc.pid)
            alive = proc.poll() is None
        finally:
            proc.terminate()
            proc.wait()

    everything = [v for values in stats.latencies.values() for v in values]
    print(f"quillmark load: concurrency {args.concurrency}, {args.seconds:g} s measured after "
          f"{args.warmup:g} s warm-up")
    for kind, *_ in build_mix():
        if kind in stats.latencies:
            print(report_line(kind, stats.latencies[kind], elapsed))
    print(report_line("all", everything, elapsed))
    errors = warm.errors + stats.errors
    print(f"  errors: {len(errors)}" + ("" if not errors else f" (first: {errors[0]})"))
    print(f"  resident memory: {rss_start:.1f} MiB at start, {rss_warm:.1f} MiB after warm-up, "
          f"{rss_end:.1f} MiB at the end")
    grew = rss_end > rss_warm * 1.10
    if not alive:
        print("  the application ended during the run")
    if errors or grew or not alive:
        print("  FAILED" + (" (resident memory grew after warm-up)" if grew else ""))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
