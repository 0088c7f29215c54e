#!/bin/sh
# Runs each fuzz target for a while from its seed corpus and dictionary.
#   sh fuzz/run.sh BUILD_DIR SECONDS [TARGET...]
# Two targets run at a time (one per core).  The py_* targets are Python
# scripts (fuzz/python/, atheris) over the installed package.  The seeds of the file-format
# targets are written first by fuzz_seeds from the current formats.  What a
# run learns is kept in BUILD_DIR/corpus-<target> for the next run; an input
# that crashes, hangs or leaks goes to BUILD_DIR/artifacts/ and makes the
# script fail.  Prints the number of executions of each target.
# With FUZZ_SEED=N set, each target starts from its seeds alone (the
# learnt corpus is cleared) with libFuzzer's -seed=N and Python's hash seed
# fixed, so that the run is the same one on every machine for as far as it
# gets: CI runs this way, and a longer run with the same seed covers it.
# (Address randomisation is turned off for such a run where the system
# allows it: libFuzzer hashes code addresses, and a run is only the same
# one again at the same addresses.  The process id and the machine's name
# are fixed by a preloaded library, fuzz_fixed_process: libFuzzer takes
# the values a target compares into its mutations, and the temporary
# files' names hold both.  The corpus folder is not read again while the
# run goes on, -reload=0: a second's tick would decide when.)
# FUZZ_RUNS=K (with FUZZ_SEED) also ends each target after K inputs, so a
# faster machine does not go past the inputs a run here has been through:
# CI's run is then the first part of a seeded run made here to K.
set -u
build=${1:-build-fuzz}
seconds=${2:-60}
if [ $# -ge 2 ]; then shift 2; else shift $#; fi
here=$(cd "$(dirname "$0")" && pwd)
seeds="$build/seeds"
mkdir -p "$build/artifacts" "$build/logs"

# target | seed folders | dictionary | further options
table() {
  cat <<TABLE
reader|$here/corpus|params.dict|
model|$here/corpus|params.dict|
toml|$here/seeds/toml $seeds/toml|toml.dict|
checkpoint|$seeds/checkpoint|checkpoint.dict|
resume_csv|$seeds/resume_csv|resume_csv.dict|
sweep|$here/seeds/sweep|sweep.dict|-timeout=120
design|$here/seeds/design|design.dict|
sweep_resume|$seeds/sweep_resume|sweep_resume.dict|
netcdf_resume|$seeds/netcdf_resume|netcdf_resume.dict|
py_observed|$here/seeds/observed|observed.dict|
py_design|$here/seeds/design|design.dict|
py_config|$here/seeds/config|config.dict|-rss_limit_mb=2048
TABLE
}

status=0
same=
pre=
if [ -n "${FUZZ_SEED:-}" ]; then
  export PYTHONHASHSEED=0
  if setarch "$(uname -m)" -R true 2>/dev/null; then same="setarch $(uname -m) -R"; fi
  fixed="$(cd "$build" && pwd)/fuzz/libfuzz_fixed_process.so"
  [ -f "$fixed" ] || { echo "fuzz/run.sh: $fixed is not built" >&2; exit 1; }
  pre=$fixed
fi
start() {
  line=$(table | grep "^$1|") || { echo "fuzz/run.sh: no target $1" >&2; status=1; return 1; }
  dirs=$(echo "$line" | cut -d'|' -f2)
  dict=$(echo "$line" | cut -d'|' -f3)
  opts=$(echo "$line" | cut -d'|' -f4)
  corpus="$build/corpus-$1"
  [ -z "${FUZZ_SEED:-}" ] || rm -rf "$corpus"
  mkdir -p "$corpus"
  # -timeout: one input running longer than this is a hang (a target's own
  # options come after and win: a sweep file may list up to a million runs,
  # each with its id made from its parameters, which takes a while under the
  # sanitizers).  Standard input is empty: a file naming /dev/stdin reads as
  # empty instead of waiting.
  # shellcheck disable=SC2086
  case $1 in
    py_*) set -- "$1" "${PYTHON:-python3}" "$here/python/$1.py" ;;
    *) set -- "$1" "$build/fuzz/fuzz_$1" ;;
  esac
  LD_PRELOAD="$pre${LD_PRELOAD:+ $LD_PRELOAD}" $same "$2" ${3:+"$3"} "$corpus" $dirs -dict="$here/$dict" -max_total_time="$seconds" -timeout=10 \
    ${FUZZ_SEED:+-seed="$FUZZ_SEED" -reload=0} ${FUZZ_SEED:+${FUZZ_RUNS:+-runs="$FUZZ_RUNS"}} $opts \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$1-" \
    </dev/null >"$build/logs/fuzz_$1.log" 2>&1 &
  echo $! >"$build/logs/fuzz_$1.pid"
}
finish() {
  log="$build/logs/fuzz_$1.log"
  wait "$(cat "$build/logs/fuzz_$1.pid")"
  rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if [ $rc -eq 0 ]; then
    echo "fuzz_$1: ${runs:-?} executions in ${seconds} s, nothing found"
  else
    status=1
    echo "fuzz_$1: FINDING after ${runs:-?} executions (exit $rc); log $log" >&2
    grep -E 'ERROR|Uncaught|Error:|runtime error|SUMMARY|Test unit written|accepted|resumed|sweep folder' "$log" | head -n 20 >&2
  fi
}

[ $# -gt 0 ] || set -- $(table | cut -d'|' -f1)
case " $* " in
  *" "[!p]* | *" "p[!y]*)
    rm -rf "$seeds"
    "$build/fuzz/fuzz_seeds" "$seeds" || exit 1
    ;;
esac
while [ $# -gt 0 ]; do
  a=$1
  shift
  if [ $# -gt 0 ]; then
    b=$1
    shift
    start "$a" && start "$b"
    finish "$a"
    finish "$b"
  else
    start "$a" && finish "$a"
  fi
done
exit $status
