#!/usr/bin/env bash
# Usage accounting against ccusage, side by side on one generated tree, in one run.
#
#   bench/usage/compare.sh [--size-mb N] [--seed S] [--runs R] [--bin PATH] [--no-ts]
#
# Generates (once) a seeded projects tree under $CACHE/trees, installs (once) the peer
# tool from npm under $CACHE, then times on the same tree, with the files in the page
# cache for everyone:
#   ours      mossdeck_usage_bench, a cold aggregate_usage in a fresh process
#   ccusage20 ccusage 20.0.24, its native linux-x64 binary
#   ccusage17 ccusage 17.2.1, TypeScript on node (one run; --no-ts skips it)
# each on all cores and pinned to one core, with hyperfine; then peak resident memory
# (/usr/bin/time -v), total tokens of each tool, and the warm answer of GET /api/usage
# after one file changed. Nothing is written inside the repository.
set -euo pipefail

CACHE=${MOSSDECK_BENCH_CACHE:-/var/cache/mossdeck-bench}
SIZE_MB=1024
SEED=7
RUNS=5
TS=1
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BIN=${MOSSDECK_USAGE_BENCH:-$ROOT/build/bench/mossdeck_usage_bench}
while [ $# -gt 0 ]; do
  case "$1" in
    --size-mb) SIZE_MB=$2; shift 2 ;;
    --seed) SEED=$2; shift 2 ;;
    --runs) RUNS=$2; shift 2 ;;
    --bin) BIN=$2; shift 2 ;;
    --no-ts) TS=0; shift ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
[ -x "$BIN" ] || { echo "no benchmark driver at $BIN (build target mossdeck_usage_bench, or pass --bin)" >&2; exit 2; }
for tool in hyperfine node npm python3 taskset /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/bootstrap installs it)" >&2; exit 2; }
done

TREE=$CACHE/trees/usage-$SIZE_MB-$SEED
if [ ! -f "$TREE/.complete" ]; then
  echo "== generating $TREE"
  rm -rf "$TREE"
  python3 "$ROOT/bench/usage/gen_tree.py" --out "$TREE" --size-mb "$SIZE_MB" --seed "$SEED"
  touch "$TREE/.complete"
fi

install_npm() {  # folder, packages...
  local dir=$1; shift
  if [ ! -f "$dir/.complete" ]; then
    echo "== installing $* into $dir"
    mkdir -p "$dir"
    (cd "$dir" && npm init -y >/dev/null && npm install --no-audit --no-fund --ignore-scripts "$@" >/dev/null)
    touch "$dir/.complete"
  fi
}
install_npm "$CACHE/ccusage20" ccusage@20.0.24 @ccusage/ccusage-linux-x64@20.0.24
NATIVE=$CACHE/ccusage20/node_modules/@ccusage/ccusage-linux-x64/bin/ccusage
# npm leaves the shipped binary without its execute bit; the package's wrapper sets it too.
chmod +x "$NATIVE"
TSCLI=""
if [ "$TS" = 1 ]; then
  install_npm "$CACHE/ccusage17" ccusage@17.2.1
  TSCLI=$CACHE/ccusage17/node_modules/ccusage/dist/index.js
fi

OUT=$(mktemp -d)
trap 'rm -rf "$OUT"; rm -f "$TREE/projects/zz-bench-touch/touch.jsonl"; rmdir "$TREE/projects/zz-bench-touch" 2>/dev/null || true' EXIT
BYTES=$(find "$TREE/projects" -name '*.jsonl' -printf '%s\n' | awk '{s+=$1} END {print s}')
FILES=$(find "$TREE/projects" -name '*.jsonl' | wc -l)
CORES=$(nproc)
echo "== tree: $FILES files, $((BYTES / 1048576)) MiB; $CORES cores; $(uname -r)"
# Every tool reads from the page cache.
find "$TREE/projects" -name '*.jsonl' -print0 | xargs -0 cat > /dev/null

OURS="$BIN $TREE/projects"
OURS1="taskset -c 0 $BIN $TREE/projects --threads 1"
CC20="env CLAUDE_CONFIG_DIR=$TREE $NATIVE claude daily --json --offline -z Asia/Seoul"
CC20_1="taskset -c 0 env CLAUDE_CONFIG_DIR=$TREE $NATIVE claude daily --json --offline -z Asia/Seoul --single-thread"
CC17="env CLAUDE_CONFIG_DIR=$TREE node $TSCLI daily --json --offline -z Asia/Seoul"

echo "== wall time, side by side"
hyperfine -N --warmup 1 --runs "$RUNS" --export-json "$OUT/fast.json" --style basic \
  -n ours "$OURS" -n ours-1core "$OURS1" -n ccusage20 "$CC20" -n ccusage20-1core "$CC20_1" >/dev/null
if [ "$TS" = 1 ]; then
  hyperfine -N --runs 1 --export-json "$OUT/ts.json" --style basic -n ccusage17 "$CC17" >/dev/null
fi

peak() {  # command... -> peak RSS in MB
  /usr/bin/time -v "$@" >/dev/null 2>"$OUT/time.txt" || true
  awk -F: '/Maximum resident set size/ {printf "%.0f", $2 / 1024}' "$OUT/time.txt"
}
declare -A RSS
RSS[ours]=$(peak $OURS)
RSS[ours-1core]=$(peak $OURS1)
RSS[ccusage20]=$(peak $CC20)
RSS[ccusage20-1core]=$(peak $CC20_1)
[ "$TS" = 1 ] && RSS[ccusage17]=$(peak $CC17)

# Total tokens over all days from each tool.
$BIN "$TREE/projects" --report 2>/dev/null > "$OUT/ours.json"
$CC20 > "$OUT/cc20.json"
[ "$TS" = 1 ] && $CC17 > "$OUT/cc17.json"

# Warm GET /api/usage after one file changed (a file of its own, removed afterwards).
mkdir -p "$TREE/projects/zz-bench-touch"
echo '{"type":"user","message":{"content":"x"},"timestamp":"2025-12-31T10:00:00.000Z"}' > "$TREE/projects/zz-bench-touch/touch.jsonl"
WARM=$($BIN "$TREE/projects" --touch "$TREE/projects/zz-bench-touch/touch.jsonl" 2>&1 | sed -n 's/.*warm_after_change_ms=\([0-9.]*\).*/\1/p')

RSS_LIST=""
for k in "${!RSS[@]}"; do RSS_LIST+="$k=${RSS[$k]} "; done
python3 - "$OUT" "$BYTES" "$WARM" "$RSS_LIST" "$TS" <<'EOF'
import json, sys, os
out, size, warm, rss_list, ts = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5] == "1"
rss = dict(kv.split("=") for kv in rss_list.split())
results = json.load(open(os.path.join(out, "fast.json")))["results"]
if ts:
    results += json.load(open(os.path.join(out, "ts.json")))["results"]
t = {r["command"]: r for r in results}
ours = t["ours"]["mean"]
print("\n%-16s %10s %8s %10s %12s %10s" % ("tool", "mean s", "± s", "MB/s", "vs ours", "peak MB"))
for name in ["ours", "ours-1core", "ccusage20", "ccusage20-1core", "ccusage17"]:
    if name not in t:
        continue
    r = t[name]
    print("%-16s %10.3f %8.3f %10.0f %11.1fx %10s" % (name, r["mean"], r.get("stddev") or 0.0,
          size / r["mean"] / 1e6, r["mean"] / ours, rss.get(name, "?")))
r1 = t["ours-1core"]["mean"]
print("\none core: ccusage20 / ours = %.1fx; all cores: ccusage20 / ours = %.1fx" %
      (t["ccusage20-1core"]["mean"] / r1, t["ccusage20"]["mean"] / ours))
print("warm GET /api/usage after one file changed: %s ms" % warm)

mine = json.load(open(os.path.join(out, "ours.json")))["totals"]
rows = [("ours", mine["tokens"], mine["input"], mine["output"], mine["cache"])]
for name, f in [("ccusage20", "cc20.json"), ("ccusage17", "cc17.json")]:
    p = os.path.join(out, f)
    if os.path.exists(p):
        c = json.load(open(p))["totals"]
        rows.append((name, c["totalTokens"], c["inputTokens"], c["outputTokens"],
                     c["cacheReadTokens"] + c["cacheCreationTokens"]))
print("\n%-10s %15s %13s %13s %15s" % ("tokens", "total", "input", "output", "cache"))
for row in rows:
    print("%-10s %15d %13d %13d %15d%s" % (row + ("" if row[1:] == rows[0][1:] else "   DIFFERS",)))
EOF
