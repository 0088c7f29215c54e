#!/bin/bash
# A sweep on a real Slurm cluster of one node.  munged, slurmctld and slurmd
# are started here on localhost, with a configuration in a temporary folder
# (ports of their own, proctrack/linuxproc, task/none); the job array that
# `plasmosim sweep --slurm --submit` writes and submits runs on it, and its
# runs are checked against `plasmosim sweep --jobs 2` byte for byte, with
# one summary row each.  Then one task of a second sweep is cancelled while
# its run is under way, --status names it, and submitting again makes
# exactly what is missing.  The daemons are stopped by process id at the
# end.  Where Slurm is not installed or cannot start here, the test says why
# and ends with status 77 (skipped).
#
#   test_slurm.sh PLASMOSIM SOURCE_DIR
set -u
PROG=$(readlink -f "$1")
SRC=$(readlink -f "$2")
DEADLINE=${SLURM_TEST_DEADLINE:-120}   # seconds a job may take

T=""
PIDS=()
cleanup() {
  if [ -n "$T" ] && [ -f "$T/slurm.conf" ] && [ ${#PIDS[@]} -gt 0 ]; then
    # Jobs first, so that no job step outlives its daemons.
    scancel --quiet --full --user="$(id -un)" 2>/dev/null
    for _ in $(seq 1 50); do
      [ -z "$(squeue -h -o %i 2>/dev/null)" ] && break
      sleep 0.1
    done
  fi
  local k
  for ((k = ${#PIDS[@]} - 1; k >= 0; k--)); do kill "${PIDS[k]}" 2>/dev/null; done
  for ((k = ${#PIDS[@]} - 1; k >= 0; k--)); do
    for _ in $(seq 1 50); do
      kill -0 "${PIDS[k]}" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "${PIDS[k]}" 2>/dev/null
    wait "${PIDS[k]}" 2>/dev/null
  done
  PIDS=()
  [ -n "$T" ] && rm -rf "$T"
  T=""
}
trap cleanup EXIT
trap 'exit 1' INT TERM

skip() {
  echo "SKIPPED: $*"
  exit 77
}
fail() {
  echo "FAILED: $*"
  for f in "$T"/log/*.log; do
    [ -f "$f" ] && { echo "---- $f"; tail -n 30 "$f"; }
  done
  exit 1
}

sbin() {
  for d in /usr/sbin /usr/local/sbin /sbin; do
    [ -x "$d/$1" ] && { echo "$d/$1"; return; }
  done
  command -v "$1"
}
MUNGED=$(sbin munged)
SLURMCTLD=$(sbin slurmctld)
SLURMD=$(sbin slurmd)
[ -n "$MUNGED" ] || skip "munged is not installed (Debian package munge)"
[ -n "$SLURMCTLD" ] && [ -n "$SLURMD" ] || skip "slurmctld or slurmd is not installed (Debian package slurm-wlm)"
for c in sbatch squeue scancel sinfo; do
  command -v "$c" > /dev/null || skip "$c is not installed (Debian package slurm-client)"
done

# A port nobody listens on.
free_port() {
  local p
  for _ in $(seq 1 100); do
    p=$((20000 + RANDOM % 40000))
    (exec 3<> "/dev/tcp/127.0.0.1/$p") 2> /dev/null || { echo "$p"; return; }
  done
  echo 26817
}

T=$(mktemp -d "${TMPDIR:-/tmp}/plasmosim-slurm.XXXXXX") || skip "no temporary folder"
# munged wants its socket's folders open to all, its key's folder to none.
chmod 755 "$T"
mkdir -p "$T/munge" "$T/state" "$T/spool" "$T/log" "$T/work"
mkdir -m 700 "$T/key"
head -c 1024 /dev/urandom > "$T/key/munge.key"
chmod 400 "$T/key/munge.key"
"$MUNGED" -F -S "$T/munge/socket" --key-file="$T/key/munge.key" --log-file="$T/log/munged.log" \
  --pid-file="$T/key/munged.pid" --seed-file="$T/key/munged.seed" > /dev/null 2>&1 &
PIDS+=($!)
for _ in $(seq 1 50); do
  [ -S "$T/munge/socket" ] && break
  kill -0 "${PIDS[0]}" 2>/dev/null || break
  sleep 0.1
done
[ -S "$T/munge/socket" ] || skip "munged does not start here: $(tail -n 1 "$T/log/munged.log" 2>/dev/null)"

USER_NAME=$(id -un)
CPUS=$(nproc)
CTLD_PORT=$(free_port)
SLURMD_PORT=$(free_port)
NODE=plasmonode
cat > "$T/slurm.conf" << EOF
ClusterName=plasmotest
SlurmctldHost=$(hostname -s)(127.0.0.1)
SlurmctldPort=$CTLD_PORT
SlurmdPort=$SLURMD_PORT
SlurmUser=$USER_NAME
SlurmdUser=$USER_NAME
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$T/munge/socket
StateSaveLocation=$T/state
SlurmdSpoolDir=$T/spool
SlurmctldPidFile=$T/slurmctld.pid
SlurmdPidFile=$T/slurmd.pid
SlurmctldLogFile=$T/log/slurmctld.log
SlurmdLogFile=$T/log/slurmd.log
PlugStackConfig=$T/plugstack.conf
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SwitchType=switch/none
MpiDefault=none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
JobCompType=jobcomp/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
ReturnToService=2
MinJobAge=600
NodeName=$NODE NodeHostname=$(hostname -s) NodeAddr=127.0.0.1 CPUs=$CPUS State=UNKNOWN
PartitionName=plasmotest Nodes=$NODE Default=YES MaxTime=INFINITE State=UP
EOF
: > "$T/plugstack.conf"
export SLURM_CONF=$T/slurm.conf
"$SLURMCTLD" -D -i > "$T/log/slurmctld.out" 2>&1 &
PIDS+=($!)
"$SLURMD" -D -N "$NODE" > "$T/log/slurmd.out" 2>&1 &
PIDS+=($!)
up=""
for _ in $(seq 1 150); do
  state=$(sinfo -h -n "$NODE" -o %T 2> /dev/null)
  [ "$state" = "idle" ] && { up=1; break; }
  kill -0 "${PIDS[1]}" 2>/dev/null && kill -0 "${PIDS[2]}" 2>/dev/null || break
  sleep 0.2
done
if [ -z "$up" ]; then
  why=$(cat "$T/log/slurmctld.out" "$T/log/slurmd.out" 2>/dev/null | grep -i -m 1 -E "error|fatal")
  skip "Slurm does not start here (node state '${state:-none}'): ${why:-see the logs of the daemons}"
fi
echo "Slurm up: slurmctld on port $CTLD_PORT, slurmd on $SLURMD_PORT, $CPUS CPUs"

# Waits for every task of a job to leave the queue.
wait_job() {
  local t0=$SECONDS
  while [ -n "$(squeue -h -j "$1" -o %i 2> /dev/null)" ]; do
    [ $((SECONDS - t0)) -gt "$DEADLINE" ] && fail "job $1 still queued after ${DEADLINE} s: $(squeue -j "$1")"
    sleep 0.2
  done
}

# The run CSVs of two folders are the same files, byte for byte, and the
# summary of the first has one row per run, each run once.
same_runs() {
  local a=$1 b=$2 runs=$3
  [ "$(ls "$a/runs" | grep -c '\.csv$')" = "$runs" ] || fail "$a: $(ls "$a/runs" | grep -c '\.csv$') run CSVs, not $runs"
  for f in "$b"/runs/*.csv; do
    cmp -s "$f" "$a/runs/$(basename "$f")" || fail "$a/runs/$(basename "$f") differs from the run made by --jobs 2"
  done
  [ "$(tail -n +2 "$a/runs.csv" | wc -l)" = "$runs" ] || fail "$a/runs.csv: $(tail -n +2 "$a/runs.csv" | wc -l) rows, not $runs"
  [ -z "$(tail -n +2 "$a/runs.csv" | cut -d, -f1 | sort | uniq -d)" ] || fail "$a/runs.csv: a run has two rows"
  [ "$(tail -n +2 "$a/runs.csv" | cut -d, -f1-10 | sort)" = "$(tail -n +2 "$b/runs.csv" | cut -d, -f1-10 | sort)" ] ||
    fail "$a/runs.csv: rows differ from the sweep made by --jobs 2"
}

cd "$T/work" || fail "no work folder"
# Example lines 6 (steps) replaced: short runs, and runs long enough to be
# cancelled while under way.
sed '6s/.*/30/' "$SRC/examples/small.par" > short.par
sed '6s/.*/2500/' "$SRC/examples/small.par" > long.par
sweep_file() {  # NAME BASE OUTPUT
  cat > "$1" << EOF
base = "$2"
output = "$3"
seeds = [0, 1, 2]
[vary]
Pinf0 = [0.05, 0.1]
[slurm]
comment = "plasmosim test"
setup = ["echo \"setup of task \$SLURM_ARRAY_TASK_ID\""]
EOF
}

# ---- a sweep of 6 runs in 3 array tasks
sweep_file a.toml short.par a-slurm
sweep_file a-ref.toml short.par a-ref
"$PROG" sweep --quiet --jobs 2 a-ref.toml || fail "plasmosim sweep --jobs 2 a-ref.toml"
id=$("$PROG" sweep a.toml --slurm --submit --tasks 3 2> submit.err) || fail "--submit: $(cat submit.err)"
echo "submitted job $id: $(cat submit.err)"
case "$T" in
  /tmp/*) grep -q "warning: the output folder" submit.err || fail "no warning for an output folder under /tmp" ;;
esac
grep -q "^#SBATCH --comment=\"plasmosim test\"$" a-slurm/slurm/sweep.sbatch || fail "the [slurm] line is not in the script"
grep -q "^exec '$(readlink -f "$PROG")' sweep" a-slurm/slurm/sweep.sbatch || fail "the script does not run this program"
wait_job "$id"
[ "$(ls a-slurm/slurm/task-"${id}"_*.out | wc -l)" = 3 ] || fail "not 3 task outputs: $(ls a-slurm/slurm)"
for k in 0 1 2; do
  log=a-slurm/slurm/task-"${id}_$k".out
  [ "$(head -n 1 "$log")" = "setup of task $k" ] || fail "task $k did not run its setup line first: $(cat "$log")"
done
same_runs a-slurm a-ref 6
"$PROG" sweep a.toml --status > status.out || fail "--status after the job: $(cat status.out)"
grep -q "6 runs: 6 done, 0 missing" status.out || fail "--status: $(cat status.out)"
"$PROG" sweep a.toml --slurm --submit 2> again.err > again.out || fail "--submit when complete: $(cat again.err)"
[ ! -s again.out ] && grep -q "nothing to submit" again.err || fail "a complete sweep was submitted again: $(cat again.out again.err)"
echo "job array of 3 tasks: the runs of --jobs 2, one row each"

# ---- one task cancelled while under way, then submitted again
sweep_file b.toml long.par b-slurm
sweep_file b-ref.toml long.par b-ref
"$PROG" sweep --quiet --jobs 2 b-ref.toml || fail "plasmosim sweep --jobs 2 b-ref.toml"
id=$("$PROG" sweep b.toml --slurm --submit --tasks 3 2> submit.err) || fail "--submit: $(cat submit.err)"
t0=$SECONDS
# Task 1 has started its first run: its summary part and a growing CSV.
until ls b-slurm/parts/shard-1-of-3.*.csv > /dev/null 2>&1 && ls b-slurm/runs/*.csv.part-* > /dev/null 2>&1; do
  [ $((SECONDS - t0)) -gt "$DEADLINE" ] && fail "task 1 of job $id did not start: $(squeue -j "$id")"
  sleep 0.05
done
scancel "${id}_1" || fail "scancel ${id}_1"
wait_job "$id"
"$PROG" sweep b.toml --status > status.out
rc=$?
cat status.out
[ $rc = 1 ] || fail "--status with runs missing ends with $rc, not 1"
grep -q "^  task 1: [12] of 2 runs missing, started 1 time, never finished" status.out || fail "--status does not name task 1"
[ "$(grep -c "^  task " status.out)" = 1 ] || fail "--status names other tasks"
id2=$("$PROG" sweep b.toml --slurm --submit 2> submit.err) || fail "--submit again: $(cat submit.err)"
grep -q "task 1 of 3" submit.err || fail "submitted again more than task 1: $(cat submit.err)"
wait_job "$id2"
[ "$(ls b-slurm/slurm/ | grep -c "task-${id2}_")" = 1 ] || fail "job $id2 ran other tasks than 1: $(ls b-slurm/slurm)"
same_runs b-slurm b-ref 6
"$PROG" sweep b.toml --status > status.out || fail "--status after submitting again: $(cat status.out)"
echo "task cancelled, submitted again: complete, one row each"
echo "PASSED"
