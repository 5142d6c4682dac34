#!/usr/bin/env python3
"""Round trips through /api/x/ to a trivial plug-in, against the same server's /api/custom
(a route that never reaches the interpreter), side by side in one run.

    bench/custom/roundtrip.py build/mossdeck [calls]

Installs the server in a temporary packaged layout (bin/ beside share/mossdeck/) with one
feature whose backend.py answers at once, starts it on a free port with a temporary HOME,
then times `calls` GET requests (default 1,000) from one client, and the same number from
8 concurrent clients (processes, each with its own keep-alive connection). Prints the
median, 90th and 99th percentiles and the maximum in milliseconds.
"""
import http.client
import json
import multiprocessing
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

BACKEND = 'def handle(method, subpath, payload, query):\n    return 200, {"pong": subpath}\n'
CLIENTS = 8


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def timed_calls(port, path, n):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    out = []
    for _ in range(n):
        t0 = time.perf_counter()
        conn.request("GET", path, headers={"Host": "127.0.0.1:%d" % port})
        r = conn.getresponse()
        body = r.read()
        out.append((time.perf_counter() - t0) * 1000)
        if r.status != 200:
            raise SystemExit("%s answered %d: %r" % (path, r.status, body[:200]))
        if r.getheader("Connection", "").lower() == "close":
            conn.close()
    conn.close()
    return out


def _worker(args):
    return timed_calls(*args)


def concurrent_calls(port, path, n):
    per = [n // CLIENTS + (1 if i < n % CLIENTS else 0) for i in range(CLIENTS)]
    with multiprocessing.Pool(CLIENTS) as pool:
        parts = pool.map(_worker, [(port, path, k) for k in per])
    return [x for p in parts for x in p]


def summary(xs):
    xs = sorted(xs)
    q = lambda f: xs[min(len(xs) - 1, int(f * len(xs)))]
    return "median %6.3f  p90 %6.3f  p99 %6.3f  max %7.3f ms" % (statistics.median(xs), q(0.9), q(0.99), xs[-1])


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    binary = os.path.abspath(sys.argv[1])
    calls = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    root = tempfile.mkdtemp(prefix="mossdeck-bench-custom-")
    proc = None
    try:
        os.makedirs(os.path.join(root, "bin"))
        share = os.path.join(root, "share", "mossdeck")
        os.makedirs(os.path.join(share, "static"))
        with open(os.path.join(share, "static", "index.html"), "w") as f:
            f.write("<!doctype html><html><head></head><body></body></html>")
        feature = os.path.join(share, "custom_features", "bench")
        os.makedirs(feature)
        with open(os.path.join(feature, "meta.json"), "w") as f:
            json.dump({"name": "bench", "enabled": True}, f)
        with open(os.path.join(feature, "backend.py"), "w") as f:
            f.write(BACKEND)
        exe = os.path.join(root, "bin", "mossdeck")
        try:
            os.link(binary, exe)
        except OSError:
            shutil.copy2(binary, exe)
        home = os.path.join(root, "home")
        os.makedirs(home)
        port = free_port()
        env = {"HOME": home, "MOSSDECK_DATA": os.path.join(home, "data"), "MOSSDECK_PORT": str(port),
               "PATH": "/usr/bin:/bin"}
        log = open(os.path.join(root, "server.log"), "w")
        proc = subprocess.Popen([exe], env=env, cwd=home, stdout=log, stderr=log)
        for _ in range(200):
            try:
                timed_calls(port, "/api/config", 1)
                break
            except (OSError, SystemExit):
                time.sleep(0.05)
        # The first call loads the plug-in (and starts the interpreter); it is not counted.
        first = timed_calls(port, "/api/x/bench/ping", 1)[0]
        print("first call (starts the interpreter, loads the plug-in): %.1f ms" % first)
        for label, path in (("/api/x/bench/ping", "/api/x/bench/ping"), ("/api/custom (no plug-in)", "/api/custom")):
            timed_calls(port, path, 50)  # warm
            print("%-26s 1 client : %s" % (label, summary(timed_calls(port, path, calls))))
            print("%-26s %d clients: %s" % (label, CLIENTS, summary(concurrent_calls(port, path, calls))))
    finally:
        if proc:
            proc.send_signal(signal.SIGTERM)
            proc.wait(10)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
