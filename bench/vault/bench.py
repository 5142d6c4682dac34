#!/usr/bin/env python3
"""Times GET /api/connected of the real server with 30 vault keys and 20 MCP connectors.

    bench/vault/bench.py [--bin build/mossdeck] [--keys 30] [--connectors 20] [--runs 200]

Starts a private session bus with an unlocked keyring (tests/support/keyring.sh), then
build/mossdeck with a fresh HOME, MOSSDECK_DATA and port, that bus as its credential
store, and the keyring's address in DBUS_SESSION_BUS_ADDRESS. Adds the keys through
POST /api/connected/key (their values go to the keyring), writes the connectors into
~/.claude.json (user and local scope, half with a token) and .mcp.json (project scope),
checks one answer against what it wrote, and then times warm requests: a few first to
warm the server and the keyring's session, then --runs requests, each on a new loopback
connection from just before connecting to the last byte of the body. The answer is the
local one, so every key's value is read from the keyring on each request.
"""
import argparse
import http.client
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
KEYRING = os.path.join(ROOT, "tests", "support", "keyring.sh")
WARMUP = 10
GOAL_MS = 100


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def request(port, method, path, body=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    headers = {"Host": f"127.0.0.1:{port}"}
    data = None
    if body is not None:
        data = json.dumps(body).encode()
        headers["Content-Type"] = "application/json"
    c.request(method, path, body=data, headers=headers)
    r = c.getresponse()
    text = r.read()
    c.close()
    return r.status, text


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "mossdeck"))
    ap.add_argument("--keys", type=int, default=30)
    ap.add_argument("--connectors", type=int, default=20)
    ap.add_argument("--runs", type=int, default=200)
    a = ap.parse_args()

    root = tempfile.mkdtemp(prefix="mossdeck-vault-bench-")
    home, data, work = (os.path.join(root, d) for d in ("home", "data", "home/work"))
    for d in (home, data, work):
        os.makedirs(d, exist_ok=True)
    with open(os.path.join(data, "console_config.json"), "w") as f:
        json.dump({"workdir": work, "acct_confirmed": True}, f)
    out = subprocess.run([KEYRING, "start", os.path.join(root, "keyring")], capture_output=True, text=True, check=True).stdout
    bus = next(line.split("=", 1)[1] for line in out.splitlines() if line.startswith("DBUS_SESSION_BUS_ADDRESS="))

    # Connectors: a third in each scope, every other one with a credential.
    user, local, project = {}, {}, {}
    for i in range(a.connectors):
        d = {"url": f"https://mcp{i}.example/mcp"} if i % 2 else {"command": "npx", "args": [f"server-{i}"]}
        if i % 2 == 0:
            d["env"] = {"SERVICE_API_KEY": f"connector-secret-{i:04d}-abcdef"}
        [user, local, project][i % 3][f"conn{i:02d}"] = d
    with open(os.path.join(home, ".claude.json"), "w") as f:
        json.dump({"numStartups": 5, "mcpServers": user, "projects": {work: {"mcpServers": local}}}, f, indent=2)
    with open(os.path.join(work, ".mcp.json"), "w") as f:
        json.dump({"mcpServers": project}, f, indent=2)

    port = free_port()
    env = dict(os.environ, HOME=home, MOSSDECK_DATA=data, MOSSDECK_PORT=str(port), DBUS_SESSION_BUS_ADDRESS=bus)
    env.pop("CLAUDE_HOME", None)
    proc = subprocess.Popen([a.bin], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                if request(port, "GET", "/api/config")[0] == 200:
                    break
            except OSError:
                pass
            time.sleep(0.1)
        for i in range(a.keys):
            status, text = request(port, "POST", "/api/connected/key",
                                   {"name": f"BENCH_KEY_{i:02d}", "provider": "Google", "value": f"bench-value-{i:04d}-0123456789"})
            if status != 200 or not json.loads(text).get("ok"):
                sys.exit(f"adding a key failed: {status} {text!r}")
        status, text = request(port, "GET", "/api/connected")
        got = json.loads(text)
        assert status == 200 and len(got["keys"]) == a.keys and len(got["mcp"]) == a.connectors, (status, len(got["keys"]), len(got["mcp"]))
        assert got["keys"][7]["value"] == "bench-value-0007-0123456789", got["keys"][7]
        for _ in range(WARMUP):
            request(port, "GET", "/api/connected")
        times = []
        for _ in range(a.runs):
            t0 = time.perf_counter()
            status, _ = request(port, "GET", "/api/connected")
            times.append((time.perf_counter() - t0) * 1000)
            assert status == 200
        times.sort()
        q = lambda p: times[min(len(times) - 1, int(p * len(times)))]
        print(f"GET /api/connected, {a.keys} keys in the keyring, {a.connectors} connectors, {a.runs} warm requests")
        print(f"  median {statistics.median(times):.2f} ms   p90 {q(0.9):.2f} ms   p99 {q(0.99):.2f} ms   max {times[-1]:.2f} ms"
              f"   (goal: under {GOAL_MS} ms)")
    finally:
        proc.terminate()
        proc.wait(timeout=10)
        subprocess.run([KEYRING, "stop", os.path.join(root, "keyring")], check=False)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
