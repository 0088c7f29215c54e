#!/bin/sh
# Runs each fuzz target for a while from the seed corpus and the dictionary.
#   sh fuzz/run.sh BUILD_DIR SECONDS
# What a run learns is kept in BUILD_DIR/corpus-<target> for the next run;
# an input that crashes, hangs or leaks goes to BUILD_DIR/artifacts/ and
# makes the script fail.  Prints the number of executions of each target.
set -u
build=${1:-build-fuzz}
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$build/artifacts" "$build/logs"
status=0
# Both targets at once, one per core.
for target in reader model; do
  corpus="$build/corpus-$target"
  mkdir -p "$corpus"
  # -timeout: one input running longer than this is a hang.
  "$build/fuzz/fuzz_$target" "$corpus" "$here/corpus" -dict="$here/params.dict" -max_total_time="$seconds" \
    -timeout=10 -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" \
    >"$build/logs/fuzz_$target.log" 2>&1 &
  eval "pid_$target=$!"
done
for target in reader model; do
  log="$build/logs/fuzz_$target.log"
  eval "wait \$pid_$target"
  rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if [ $rc -eq 0 ]; then
    echo "fuzz_$target: ${runs:-?} executions in ${seconds} s, nothing found"
  else
    status=1
    echo "fuzz_$target: FINDING after ${runs:-?} executions (exit $rc); log $log" >&2
    grep -E 'ERROR|runtime error|SUMMARY|Test unit written' "$log" | head -n 20 >&2
  fi
done
exit $status
