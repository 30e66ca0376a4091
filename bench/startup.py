#!/usr/bin/env python3
"""Start-up time to the first answered request, and resident memory when idle.

Usage: bench/startup.py [path/to/quillmark] [runs]
Starts the executable in browser mode with HOME in a fresh temporary folder, polls the home page
until it answers 200, and reports the median and worst start-up time over the runs; then leaves
one instance idle for two seconds and reads its resident set size from /proc.
"""
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get_home(port):
    with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % port)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
        return data.split(b"\r\n", 1)[0]


def start(exe, home, port):
    env = dict(os.environ, HOME=home)
    env.pop("WEXMOOR_PORTABLE", None)
    env.pop("QUILLMARK_PORTABLE", None)
    return subprocess.Popen([exe, "--serve", "--no-browser", "--port", str(port)], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main():
    exe = sys.argv[1] if len(sys.argv) > 1 else "build/release/quillmark"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    times = []
    for first_start in (True, False):
        with tempfile.TemporaryDirectory() as home:
            for _ in range(runs if not first_start else 1):
                port = free_port()
                t0 = time.perf_counter()
                proc = start(exe, home, port)
                while True:
                    try:
                        if get_home(port).endswith(b"200 OK"):
                            break
                    except OSError:
                        pass
                    if time.perf_counter() - t0 > 10:
                        raise SystemExit("no answer within 10 s")
                    time.sleep(0.0005)
                elapsed = (time.perf_counter() - t0) * 1000
                if not first_start:
                    times.append(elapsed)
                else:
                    print(f"first start (seeding the inventory): {elapsed:.1f} ms")
                proc.terminate()
                proc.wait()
    print(f"start-up to first answered request: median {statistics.median(times):.1f} ms, "
          f"worst {max(times):.1f} ms over {len(times)} runs")
    with tempfile.TemporaryDirectory() as home:
        port = free_port()
        proc = start(exe, home, port)
        time.sleep(0.5)
        get_home(port)
        time.sleep(2)
        with open(f"/proc/{proc.pid}/status") as f:
            rss = next(line for line in f if line.startswith("VmRSS")).split()[1]
        print(f"resident memory when idle: {int(rss) / 1024:.1f} MiB")
        proc.terminate()
        proc.wait()


if __name__ == "__main__":
    main()
