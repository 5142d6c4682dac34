#!/usr/bin/env python3
"""Times the cached plan limits, the login slot and /api/config of the real server, and
counts what they cost besides time: CLI processes started and requests to the vendor.

    bench/cli/bench.py [--bin build/mossdeck] [--fake build/fake_bin/claude] [--n 2000]

Starts build/mossdeck in a temporary HOME with a copy of the fake CLI first on PATH
(FAKE_CLAUDE_LOG records every start), a credentials file, and MOSSDECK_VENDOR_API
pointing at a mock of the vendor's usage endpoint on loopback that counts its requests.
After one /api/limits that fills the cache (and one /api/login-url), it sends --n
requests of each route on one kept-alive connection and prints p50/p90/p99 (from just
before the request to the last byte of the answer), then the CLI starts and vendor
requests that the timed requests caused (both should be 0). Last, it touches the CLI's
executable and asks /api/config once more: that one request probes the CLI again (one
`--version` start), because the version is cached by the executable's path, time of
change and size.
"""
import argparse
import http.client
import http.server
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Usage(http.server.BaseHTTPRequestHandler):
    hits = 0
    body = json.dumps({"five_hour": {"utilization": 30, "resets_at": "2026-12-21T12:00:00Z"},
                       "seven_day": {"utilization": 55, "resets_at": "2026-12-25T00:00:00Z"}}).encode()

    def do_GET(self):
        Usage.hits += 1
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(self.body)))
        self.end_headers()
        self.wfile.write(self.body)

    def log_message(self, *a):
        pass


def starts(log_dir):
    return len([f for f in os.listdir(log_dir) if f.endswith(".json")])


def timed(conn, path, n):
    out = []
    for _ in range(n):
        t = time.perf_counter()
        conn.request("GET", path)
        r = conn.getresponse()
        body = r.read()
        out.append((time.perf_counter() - t) * 1000)
        if r.status != 200:
            sys.exit(f"{path}: {r.status} {body[:200]!r}")
    return out


def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(p / 100 * (len(xs) - 1))))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "mossdeck"))
    ap.add_argument("--fake", default=os.path.join(ROOT, "build", "fake_bin", "claude"))
    ap.add_argument("--n", type=int, default=2000)
    a = ap.parse_args()

    mock = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Usage)
    threading.Thread(target=mock.serve_forever, daemon=True).start()
    root = tempfile.mkdtemp(prefix="mossdeck-clibench-")
    home, log, fakebin = (os.path.join(root, d) for d in ("home", "log", "bin"))
    for d in (home, log, fakebin, os.path.join(home, ".claude")):
        os.makedirs(d, exist_ok=True)
    cli = os.path.join(fakebin, "claude")
    shutil.copy2(a.fake, cli)
    with open(os.path.join(home, ".claude", ".credentials.json"), "w") as f:
        json.dump({"claudeAiOauth": {"accessToken": "bench-token", "expiresAt": 0}}, f)
    port = free_port()
    env = dict(os.environ, HOME=home, MOSSDECK_DATA=os.path.join(root, "data"), MOSSDECK_PORT=str(port),
               FAKE_CLAUDE_LOG=log, PATH=fakebin + ":/usr/local/bin:/usr/bin:/bin",
               MOSSDECK_VENDOR_API=f"http://127.0.0.1:{mock.server_address[1]}")
    for k in ("CLAUDE_CONFIG_DIR", "CLAUDE_HOME"):
        env.pop(k, None)
    srv = subprocess.Popen([a.bin], cwd=root, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        conn = None
        for _ in range(200):
            try:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                conn.request("GET", "/api/config")
                conn.getresponse().read()
                break
            except OSError:
                conn = None
                time.sleep(0.05)
        if conn is None:
            sys.exit("the server did not answer")
        timed(conn, "/api/limits", 1)
        timed(conn, "/api/login-url", 1)
        rows = []
        for path in ("/api/limits", "/api/login-url", "/api/config"):
            s0, h0 = starts(log), Usage.hits
            xs = timed(conn, path, a.n)
            rows.append((path, statistics.median(xs), pct(xs, 90), pct(xs, 99), starts(log) - s0, Usage.hits - h0))
        print(f"{'route':<16} {'p50 ms':>8} {'p90 ms':>8} {'p99 ms':>8} {'CLI starts':>11} {'vendor reqs':>12}  (n={a.n})")
        for path, p50, p90, p99, st, vh in rows:
            print(f"{path:<16} {p50:8.3f} {p90:8.3f} {p99:8.3f} {st:11d} {vh:12d}")
        s0 = starts(log)
        os.utime(cli, None)
        st = os.stat(cli)
        os.utime(cli, ns=(st.st_atime_ns, st.st_mtime_ns + 1_000_000_000))
        timed(conn, "/api/config", 1)
        timed(conn, "/api/config", 1)
        print(f"after the executable changed: two /api/config started {starts(log) - s0} CLI process(es)")
    finally:
        srv.terminate()
        srv.wait(timeout=10)
        mock.shutdown()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
