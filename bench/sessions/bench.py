#!/usr/bin/env python3
"""Times the session routes of the real server over a generated CLI home.

    bench/sessions/bench.py [--bin build/mossdeck] [--runs 10] [--cold-runs 5] [--drop-caches]
                            [--baseline OLD/build/mossdeck] [--sessions 5000] [--size-mb 2048]
                            [--seed 11] [--tree DIR] [--json FILE]

Generates the tree once (gen_sessions.py) under $MOSSDECK_BENCH_CACHE/trees (default
/var/cache/mossdeck-bench), then starts build/mossdeck with HOME pointing at the tree's
home, the tree's working folder as CLAUDE_HOME, a fresh MOSSDECK_DATA and a free
MOSSDECK_PORT, and times over HTTP (one new loopback connection per request, from just
before connecting to the last byte of the body):

  list     GET /api/sessions
  search   GET /api/sessions?q=<a word found only deep inside a few transcripts>
  artifacts GET /api/artifacts?session=<the session of about 50 MB>

"first" is the first such request in a fresh process, sent as soon as the server
answers /api/config: its start-up pass over the usage transcripts is still running on
every core, as it would be for a user who opens the page at once. Page cache warm:
every transcript was read just before the process started. With --drop-caches, also
with the page cache dropped (echo 3 > /proc/sys/vm/drop_caches, as root) before the
process started, so that the transcripts come from the disk while the start-up pass
reads them too ("caches dropped"), and dropped once the fresh server had gone idle
("caches dropped, idle": the route alone against the disk). "repeat" is the same
request again in the same process, once the server has gone idle (its start-up pass
done). Every answer is checked against what the generator put in the tree.

With --baseline, a second build (an older one) runs the same schedule in the same run,
each of its fresh processes right after ours, and the table adds its means and the
speed-up; these machines are noisy, so only such side-by-side ratios compare.
"""
import argparse
import http.client
import json
import os
import platform
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
GOALS_MS = {"list first": 1500, "list repeat": 30, "search first": 2000, "search repeat": 2000,
            "artifacts first": 300, "artifacts repeat": 300}


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def get(port, path, timeout=120):
    """(status, body, seconds) of one GET over a new connection."""
    t0 = time.perf_counter()
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    c.request("GET", path, headers={"Host": "127.0.0.1:%d" % port})
    r = c.getresponse()
    body = r.read()
    dt = time.perf_counter() - t0
    c.close()
    return r.status, body, dt


class Server:
    def __init__(self, binary, meta):
        self.dir = tempfile.mkdtemp(prefix="mossdeck-sessions-bench-")
        self.port = free_port()
        env = {k: v for k, v in os.environ.items()
               if k not in ("MOSSDECK_DATA", "CLAUDE_HOME", "CLAUDE_CONFIG_DIR", "MOSSDECK_BROKER_URL")}
        fake = os.path.join(os.path.dirname(binary), "fake_bin")
        env.update(HOME=meta["home"], CLAUDE_HOME=meta["workdir"], MOSSDECK_DATA=os.path.join(self.dir, "data"),
                   MOSSDECK_PORT=str(self.port), PATH=fake + ":/usr/local/bin:/usr/bin:/bin")
        self.log = open(os.path.join(self.dir, "server.out"), "wb")
        self.proc = subprocess.Popen([binary], env=env, cwd=self.dir, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + 60
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("server exited: " + open(self.log.name, errors="replace").read()[-2000:])
            try:
                if get(self.port, "/api/config", timeout=5)[0] == 200:
                    return
            except OSError:
                pass
            time.sleep(0.02)
        raise RuntimeError("server did not answer")

    def cpu_ticks(self):
        fields = open("/proc/%d/stat" % self.proc.pid).read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime + stime

    def wait_idle(self, timeout=60):
        """Until the process uses less than a few percent of one core (its start-up work done)."""
        tick = os.sysconf("SC_CLK_TCK")
        quiet, last, deadline = 0, self.cpu_ticks(), time.time() + timeout
        while quiet < 3 and time.time() < deadline:
            time.sleep(0.1)
            now = self.cpu_ticks()
            quiet = quiet + 1 if now - last <= max(1, tick // 50) else 0
            last = now

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def transcripts(home):
    for d, _, fs in os.walk(os.path.join(home, ".claude", "projects")):
        for f in fs:
            if f.endswith(".jsonl"):
                yield os.path.join(d, f)


def warm_page_cache(home):
    for p in transcripts(home):
        with open(p, "rb") as f:
            while f.read(1 << 20):
                pass


def drop_page_cache():
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


class Checks:
    """What each route must answer on this tree."""

    def __init__(self, meta):
        self.meta = meta
        self.expect_search = sorted(meta["rare_sessions"]["inside"])

    def list(self, body):
        got = json.loads(body)
        assert len(got) == 200, "list answered %d entries" % len(got)
        return "%d entries" % len(got)

    def search(self, body):
        got = sorted(e["id"] for e in json.loads(body))
        assert got == self.expect_search, "search answered %s, expected %s" % (got, self.expect_search)
        return "%d sessions" % len(got)

    def artifacts(self, body):
        got = json.loads(body)
        assert len(got) > 0, "no artifacts"
        return "%d artifacts" % len(got)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "mossdeck"))
    ap.add_argument("--runs", type=int, default=10, help="repeats per route in one process")
    ap.add_argument("--cold-runs", type=int, default=5, help="fresh processes per route, page cache warm")
    ap.add_argument("--drop-caches", action="store_true", help="also fresh processes with the page cache dropped")
    ap.add_argument("--disk-runs", type=int, default=3, help="fresh processes per route with --drop-caches")
    ap.add_argument("--sessions", type=int, default=5000)
    ap.add_argument("--size-mb", type=float, default=2048)
    ap.add_argument("--seed", type=int, default=11)
    ap.add_argument("--tree", help="tree folder (default: in the benchmark cache)")
    ap.add_argument("--baseline", help="another server binary timed in the same run, interleaved (an older build)")
    ap.add_argument("--baseline-runs", type=int, default=3, help="repeats per route for the baseline")
    ap.add_argument("--json", help="write every sample to this file")
    a = ap.parse_args()

    cache = os.environ.get("MOSSDECK_BENCH_CACHE", "/var/cache/mossdeck-bench")
    tree = a.tree or os.path.join(cache, "trees", "sessions-%d-%g-%d" % (a.sessions, a.size_mb, a.seed))
    if not os.path.exists(os.path.join(tree, ".complete")):
        print("== generating %s" % tree, flush=True)
        shutil.rmtree(tree, ignore_errors=True)
        subprocess.check_call([sys.executable, os.path.join(HERE, "gen_sessions.py"), "--out", tree,
                               "--sessions", str(a.sessions), "--size-mb", str(a.size_mb), "--seed", str(a.seed)])
        open(os.path.join(tree, ".complete"), "w").close()
    meta = json.load(open(os.path.join(tree, "tree.json")))
    a.bin = os.path.abspath(a.bin)
    binaries = {"ours": a.bin}
    if a.baseline:
        binaries["baseline"] = os.path.abspath(a.baseline)
    for b in binaries.values():
        if not os.access(b, os.X_OK):
            sys.exit("no server binary at %s (build it, or pass --bin)" % b)
    checks = Checks(meta)
    routes = {
        "list": ("/api/sessions", checks.list),
        "search": ("/api/sessions?q=" + urllib.parse.quote(meta["rare_word"]), checks.search),
        "artifacts": ("/api/artifacts?session=" + urllib.parse.quote(meta["big_session"]["id"]), checks.artifacts),
    }
    cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
    print("== %s, %d cores, %s; tree: %d sessions, %d files, %.2f GB (%s); working folder: %d sessions; "
          "big session %.1f MB" % (cpu, os.cpu_count(), platform.release(), meta["sessions"], meta["files"],
                                    meta["bytes"] / 1e9, tree, meta["working_folder_sessions"],
                                    meta["big_session"]["bytes"] / 1e6), flush=True)
    samples = {b: {} for b in binaries}
    notes = {}
    loads = [os.getloadavg()[0]]

    def record(binary, key, dt, body, check):
        notes[key.split()[0]] = check(body)
        samples[binary].setdefault(key, []).append(dt * 1000)

    def first_in_fresh_process(name, label, before, after_idle=None):
        for binary in binaries:
            one_process(binary, name, label, before, after_idle)

    def one_process(binary, name, label, before, after_idle):
        path, check = routes[name]
        before()
        s = Server(binaries[binary], meta)
        try:
            if after_idle:
                s.wait_idle()
                after_idle()
            status, body, dt = get(s.port, path)
            assert status == 200, "%s answered %d" % (path, status)
            record(binary, "%s %s" % (name, label), dt, body, check)
            if label == "first":
                s.wait_idle()
                for _ in range(a.runs if binary == "ours" else a.baseline_runs):
                    status, body, dt = get(s.port, path)
                    record(binary, "%s repeat" % name, dt, body, check)
        finally:
            s.stop()
        loads.append(os.getloadavg()[0])

    for r in range(a.cold_runs):
        for name in routes:
            first_in_fresh_process(name, "first", lambda: warm_page_cache(meta["home"]))
        print("  page cache warm, run %d/%d done" % (r + 1, a.cold_runs), flush=True)
    if a.drop_caches:
        for r in range(a.disk_runs):
            for name in routes:
                first_in_fresh_process(name, "first, caches dropped", drop_page_cache)
                first_in_fresh_process(name, "first, caches dropped, idle", lambda: None, drop_page_cache)
            print("  caches dropped, run %d/%d done" % (r + 1, a.disk_runs), flush=True)

    base = samples.get("baseline", {})
    head = ("request", "runs", "mean ms", "min ms", "max ms", "goal ms", "")
    print("\n%-38s %5s %9s %9s %9s %8s  %-6s" % head + ("  %12s %9s" % ("baseline ms", "speed-up") if base else ""))
    ours = samples["ours"]
    for key in sorted(ours, key=lambda k: (list(routes).index(k.split()[0]), k)):
        v = ours[key]
        goal = GOALS_MS.get(key.split(",")[0])
        mean = statistics.mean(v)
        verdict = "" if goal is None else ("met" if mean < goal else "MISSED")
        line = "%-38s %5d %9.1f %9.1f %9.1f %8s  %-6s" % (key, len(v), mean, min(v), max(v), goal or "", verdict)
        if key in base:
            b = statistics.mean(base[key])
            line += "  %12.1f %8.1fx" % (b, b / mean)
        print(line)
    print("\nanswers: " + "; ".join("%s %s" % kv for kv in notes.items()))
    print("load average (1 min) during the run: %.1f to %.1f" % (min(loads), max(loads)))
    if a.json:
        with open(a.json, "w") as f:
            json.dump({"tree": meta, "samples_ms": samples, "loads": loads}, f, indent=1)


if __name__ == "__main__":
    main()
