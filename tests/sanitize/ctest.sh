#!/usr/bin/env bash
# Runs CTest in a sanitizer build and fails on any sanitizer report, also on one from a
# process that a test started and whose output the test does not read (the server, the
# fake CLI): every instrumented process writes its reports into a log folder, which must
# be empty at the end.
#   tests/sanitize/ctest.sh <log folder> --test-dir <dir> [--test-dir <dir> ...] [ctest arguments ...]
# Each test folder is run in turn with the other arguments.
set -uo pipefail
logs=$(realpath -m "$1")
shift
dirs=() args=()
while [ $# -gt 0 ]; do
  if [ "$1" = "--test-dir" ]; then dirs+=("$2"); shift 2; else args+=("$1"); shift; fi
done
rm -rf "$logs"
mkdir -p "$logs"
here=$(dirname "$(realpath "$0")")
export ASAN_OPTIONS="log_path=$logs/asan:detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1"
export LSAN_OPTIONS="suppressions=$here/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="log_path=$logs/ubsan:halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="log_path=$logs/tsan:halt_on_error=0:second_deadlock_stack=1:suppressions=$here/tsan.supp"
rc=0
for d in "${dirs[@]}"; do
  ctest --test-dir "$d" --output-on-failure "${args[@]}" || rc=1
done
reports=$(find "$logs" -type f | sort)
if [ -n "$reports" ]; then
  echo "sanitizer reports ($(echo "$reports" | wc -l) files in $logs):"
  for f in $reports; do
    echo "== $f"
    head -60 "$f"
  done
  exit 1
fi
exit $rc
