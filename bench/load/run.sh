#!/usr/bin/env bash
# The server under load: RUNS fake CLI runs stream events for the whole measurement while
# CONNS clients (wrk, keep-alive connections on loopback) ask for the board, the live
# activity and the main state at full speed for DURATION seconds. Prints, per endpoint,
# requests per second, latency p50/p90/p99/max, and every error wrk saw (socket errors and
# answers other than 2xx/3xx); then the server's resident memory and CPU time.
#
#   bench/load/run.sh [build/mossdeck]
#   DURATION=60 CONNS=50 RUNS=20 SEED=100 EVENTS=2 EVERY=0.1 bench/load/run.sh
#   PROFILE=load.perf bench/load/run.sh   # also record the server with `perf record -g`
#   CARDS_CONNS=25 EVENTS_CONNS=25 CONFIG_CONNS=0 bench/load/run.sh   # another split
#
# The board holds SEED finished cards besides the RUNS running ones. Each running CLI
# writes EVENTS tool calls every EVERY seconds. The connections are split 2:2:1 over
# /api/cards, /api/events and /api/config (which starts `claude --version` on every
# request, as the page's main state must). Nothing leaves the machine: the server listens
# on 127.0.0.1 only and the CLI is the fake of tests/fake_claude.
set -euo pipefail
cd "$(dirname "$0")/../.."
BIN=$(realpath "${1:-build/mossdeck}")
FAKE_BIN=$(realpath "${FAKE_BIN:-$(dirname "$BIN")/fake_bin}")
DURATION=${DURATION:-60}
CONNS=${CONNS:-50}
RUNS=${RUNS:-20}
SEED=${SEED:-100}
EVENTS=${EVENTS:-2}
EVERY=${EVERY:-0.1}
THREADS=${THREADS:-2}

for tool in wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is needed (scripts/bootstrap installs it)" >&2; exit 1; }
done
[ -x "$BIN" ] || { echo "no server at $BIN (make build)" >&2; exit 1; }
[ -x "$FAKE_BIN/claude" ] || { echo "no fake CLI at $FAKE_BIN/claude (make build)" >&2; exit 1; }

home=$(mktemp -d)
out=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill -INT "$pid" 2>/dev/null || true; sleep 0.5; kill -KILL "$pid" 2>/dev/null || true; fi
  # The fake runs of this board, by the variable only they carry.
  for p in $(grep -l "FAKE_CLAUDE_LOG=$home/" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3); do
    kill -KILL "$p" 2>/dev/null || true
  done
  rm -rf "$home" "$out"
}
trap cleanup EXIT

port=$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
base="http://127.0.0.1:$port"
mkdir -p "$home/work" "$home/data" "$home/fake_log"
printf '{"workdir": "%s", "concurrency": 0, "timeout": 0}\n' "$home/work" > "$home/data/console_config.json"
scenario="$home/scenario"
: > "$scenario"
HOME=$home MOSSDECK_PORT=$port MOSSDECK_DATA=$home/data FAKE_CLAUDE_LOG=$home/fake_log \
  FAKE_CLAUDE_SCENARIO_FILE=$scenario PATH="$FAKE_BIN:/usr/bin:/bin" "$BIN" > "$out/server.log" 2>&1 &
pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "$base/api/config" && break; sleep 0.1; done

post() { curl -s -H 'Content-Type: application/json' -d "$2" "$base$1" > /dev/null; }
count() { curl -s "$base/api/cards" | python3 -c "import json,sys; print(sum(c['status']=='$1' for c in json.load(sys.stdin)))"; }
wait_for() {  # status, number, seconds
  for _ in $(seq $(( $3 * 10 ))); do [ "$(count "$1")" -ge "$2" ] && return 0; sleep 0.1; done
  echo "only $(count "$1") cards $1 after $3 s" >&2; exit 1
}

# A board with history: SEED cards that ran and finished.
for i in $(seq "$SEED"); do post /api/cards "{\"title\":\"끝난 카드 $i\",\"prompt\":\"@@FAKE:result:결과 $i@@\"}"; done
wait_for done "$SEED" 60

# RUNS runs that stream for longer than the measurement.
reps=$(python3 -c "print(int(($DURATION + 30) / $EVERY))")
python3 -c "print(' '.join(['@@FAKE:events:$EVENTS@@ @@FAKE:sleep:$EVERY@@'] * $reps))" > "$scenario"
for i in $(seq "$RUNS"); do post /api/cards "{\"title\":\"흐르는 카드 $i\",\"prompt\":\"부하 작업 $i\"}"; done
wait_for running "$RUNS" 30
sleep 2

cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
ticks0=$(cpu_ticks)
c_cards=${CARDS_CONNS:-$(( CONNS * 2 / 5 ))}
c_events=${EVENTS_CONNS:-$(( CONNS * 2 / 5 ))}
c_config=${CONFIG_CONNS:-$(( CONNS - c_cards - c_events ))}
run_wrk() {  # path, connections
  local t=$THREADS
  [ "$2" -lt "$t" ] && t=$2
  timeout $(( DURATION + 30 )) wrk -t"$t" -c"$2" -d"${DURATION}s" --timeout 10s --latency "$base$1" > "$out/wrk$(echo "$1" | tr / _).txt" 2>&1
}
perf_pid=""
if [ -n "${PROFILE:-}" ]; then
  perf record ${PERF_OPTS:--F 499 -g} -p "$pid" -o "$PROFILE" -- sleep "$DURATION" > "$out/perf.log" 2>&1 &
  perf_pid=$!
fi
wrks=()
for spec in "/api/cards $c_cards" "/api/events $c_events" "/api/config $c_config"; do
  set -- $spec
  [ "$2" -gt 0 ] || continue
  run_wrk "$1" "$2" &
  wrks+=($!)
done
sleep $(( DURATION / 2 ))
rss_load=$(awk '/VmRSS/{print $2}' "/proc/$pid/status")
threads_load=$(awk '/Threads/{print $2}' "/proc/$pid/status")
for w in "${wrks[@]}"; do wait "$w" || echo "wrk ended with an error (see KEEP_WRK=1)" >&2; done
[ -n "$perf_pid" ] && wait "$perf_pid"
ticks1=$(cpu_ticks)
still=$(count running)

echo "load: $(( c_cards + c_events + c_config )) connections ($c_cards /api/cards, $c_events /api/events, $c_config /api/config), ${DURATION} s;" \
  "$RUNS runs streaming $EVENTS events every $EVERY s; $SEED finished cards on the board"
printf '%-12s %10s %9s %9s %9s %9s %8s\n' endpoint req/s p50 p90 p99 max errors
for path in /api/cards /api/events /api/config; do
  f="$out/wrk$(echo "$path" | tr / _).txt"
  [ -f "$f" ] || continue
  awk -v path="$path" '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /Requests\/sec/ { rps = $2 }
    /^ +50%/ { p50 = ms($2) } /^ +90%/ { p90 = ms($2) } /^ +99%/ { p99 = ms($2) }
    /^ +Latency +[0-9]/ { max = ms($4) }
    /Socket errors/ { gsub(",", ""); err += $4 + $6 + $8 + $10 }
    /Non-2xx/ { err += $5 }
    END { printf "%-12s %10.0f %7.2fms %7.2fms %7.2fms %7.1fms %8d\n", path, rps, p50, p90, p99, max, err }
  ' "$f"
done
hz=$(getconf CLK_TCK)
echo "server: resident memory under load $(( rss_load / 1024 )) MB, $threads_load threads," \
  "CPU $(( (ticks1 - ticks0) / hz )) s over ${DURATION} s; runs still streaming at the end: $still of $RUNS"
if [ -n "${KEEP_WRK:-}" ]; then for f in "$out"/wrk*.txt; do echo "== $f"; cat "$f"; done; fi
