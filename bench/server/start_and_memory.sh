#!/usr/bin/env bash
# Time from process start to the first answered request, and resident memory at rest.
# Runs the server N times (default 9) on a free port in a scratch HOME with no CLI on the
# search path (so the CLI probe of /api/config is not part of the figure), and prints the
# median of each figure.
#   bench/server/start_and_memory.sh [build/mossdeck] [runs]
set -euo pipefail
BIN=${1:-build/mossdeck}
RUNS=${2:-9}
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 1; }
starts=() rss=()
for i in $(seq "$RUNS"); do
  home=$(mktemp -d)
  port=$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
  t0=$(date +%s%N)
  HOME=$home MOSSDECK_PORT=$port PATH=/usr/bin:/bin "$BIN" >/dev/null 2>&1 &
  pid=$!
  # /static/index.html is answered from disk only: the first request that measures start-up.
  until curl -s -o /dev/null "http://127.0.0.1:$port/static/index.html" 2>/dev/null; do sleep 0.002; done
  t1=$(date +%s%N)
  sleep 1  # at rest
  starts+=($(( (t1 - t0) / 1000 )))
  rss+=($(awk '/VmRSS/{print $2}' "/proc/$pid/status"))
  kill -INT "$pid"; wait "$pid" 2>/dev/null || true
  rm -rf "$home"
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END{print a[int((NR+1)/2)]}'; }
echo "runs:                         $RUNS"
echo "start to first answer, median: $(( $(median "${starts[@]}") / 1000 )).$(( $(median "${starts[@]}") % 1000 / 100 )) ms"
echo "resident memory at rest, median: $(( $(median "${rss[@]}") / 1024 )).$(( $(median "${rss[@]}") % 1024 * 10 / 1024 )) MB"
