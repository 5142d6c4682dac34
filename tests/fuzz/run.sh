#!/usr/bin/env bash
# Runs every libFuzzer harness (or the ones named) for a bounded time from its seeds, a few
# at a time, and fails when any of them finds a crash, a leak, undefined behaviour or an
# input slower than 10 s. New inputs and findings stay in <build>/fuzz-work/.
#   tests/fuzz/run.sh [build-fuzz] [seconds each, default 60] [harness ...]
#   FUZZ_JOBS=2 runs two harnesses at once (default: the number of processors).
set -uo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build-fuzz}
EACH=${2:-60}
shift 2 2>/dev/null || shift $#
harnesses=("$@")
[ ${#harnesses[@]} -gt 0 ] || harnesses=(http_request json_body stream_json transcript confined_file blocks apply_ops workbook asset_paths upload_data)
JOBS=${FUZZ_JOBS:-$(nproc)}
work=$BUILD/fuzz-work
mkdir -p "$work/artifacts"

run_one() {
  local h=$1
  mkdir -p "$work/corpus/$h"
  "$BUILD/tests/fuzz/fuzz_$h" -max_total_time="$EACH" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/$h-" "$work/corpus/$h" "tests/fuzz/corpus/$h" \
    > "$work/$h.log" 2>&1
}

failed=()
pids=() names=()
for h in "${harnesses[@]}"; do
  [ -x "$BUILD/tests/fuzz/fuzz_$h" ] || { echo "fuzz: no harness $BUILD/tests/fuzz/fuzz_$h" >&2; exit 2; }
  run_one "$h" &
  pids+=($!) names+=("$h")
  if [ ${#pids[@]} -ge "$JOBS" ]; then
    wait "${pids[0]}" || failed+=("${names[0]}")
    pids=("${pids[@]:1}") names=("${names[@]:1}")
  fi
done
for i in "${!pids[@]}"; do wait "${pids[$i]}" || failed+=("${names[$i]}"); done

printf '%-15s %12s %10s %8s\n' harness executions exec/s corpus
for h in "${harnesses[@]}"; do
  execs=$(awk '/stat::number_of_executed_units/ {print $2}' "$work/$h.log")
  rate=$(awk '/stat::average_exec_per_sec/ {print $2}' "$work/$h.log")
  printf '%-15s %12s %10s %8s\n' "$h" "${execs:-?}" "${rate:-?}" "$(ls "$work/corpus/$h" | wc -l)"
done
if [ ${#failed[@]} -gt 0 ]; then
  for h in "${failed[@]}"; do
    echo "== fuzz_$h found something:"
    grep -A40 -E '^==[0-9]+==|runtime error|ERROR: libFuzzer|Test unit written' "$work/$h.log" | head -80
  done
  exit 1
fi
