#!/usr/bin/env python3
"""Checks that two server builds answer the session routes alike on a generated tree.

    bench/sessions/same_answers.py --a OLD/build/mossdeck --b build/mossdeck [--tree DIR]

A speed-up of the session routes must not change what they answer. This starts each
server in turn on the same tree (as bench.py does) and compares, byte for byte, the
answers to a set of requests: the list with and without the board flag, searches for a
rare word, a common word, a Korean word and a phrase, date windows, the artifacts of
the big session and of other sessions of the working folder, and a few transcripts
read as messages. It prints each request that differs and exits 1 if any does.
"""
import argparse
import json
import os
import sys
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench  # noqa: E402  (same folder)


def requests(meta, sample):
    q = urllib.parse.quote
    paths = ["/api/sessions", "/api/sessions?kanban=1"]
    for word in [meta["rare_word"], "error", "Timeout", "캐시", "the build", "  REQUEST  ", "없는단어"]:
        paths.append("/api/sessions?q=" + q(word))
    times = sorted(e["mtime"] for e in sample)
    if times:
        mid = times[len(times) // 2]
        paths += ["/api/sessions?since=%r" % mid, "/api/sessions?until=%r" % mid,
                  "/api/sessions?since=%r&until=%r&q=%s" % (times[0], mid, q("fix"))]
    paths.append("/api/artifacts?session=" + q(meta["big_session"]["id"]))
    for e in sample[:12]:
        paths.append("/api/artifacts?session=" + q(e["id"]))
    for e in sample[:4]:
        paths.append("/api/session/%s/%s" % (q(e["project"]), q(e["id"])))
    return paths


def answers(binary, meta, paths_of):
    s = bench.Server(binary, meta)
    try:
        status, body, _ = bench.get(s.port, "/api/sessions")
        sample = json.loads(body)
        out = {}
        for p in paths_of(sample):
            status, body, _ = bench.get(s.port, p)
            out[p] = (status, body)
        return out, sample
    finally:
        s.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--a", required=True, help="first server binary")
    ap.add_argument("--b", required=True, help="second server binary")
    ap.add_argument("--tree", default=os.path.join(os.environ.get("MOSSDECK_BENCH_CACHE", "/var/cache/mossdeck-bench"),
                                                   "trees", "sessions-5000-2048-11"))
    a = ap.parse_args()
    meta = json.load(open(os.path.join(a.tree, "tree.json")))
    first, sample = answers(os.path.abspath(a.a), meta, lambda s: requests(meta, s))
    second, _ = answers(os.path.abspath(a.b), meta, lambda s: requests(meta, sample))
    differ = 0
    for p, (status, body) in first.items():
        other = second.get(p)
        same = other == (status, body)
        n = len(json.loads(body)) if status == 200 else "-"
        print("%-8s %5s entries  %s" % ("same" if same else "DIFFERS", n, p[:110]))
        differ += not same
    print("%d of %d requests differ" % (differ, len(first)))
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
