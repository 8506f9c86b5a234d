#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UBSan (clang) and runs every
# test; then builds the optimised tree with GCC, the system compiler, and runs
# its tests; and, from the start to the end at the lowest priority, compiles
# each source and header alone (syntax only).
# Both build folders are kept, so a second run rebuilds only what changed. Any
# failing build or test stops the script with its status.
# The wall time and the CPU seconds of each stage are printed at the end,
# failed runs included.
set -euo pipefail
cd "$(dirname "$0")/.."

stages=()
report() {
  # A run stopped by an error leaves nothing running in the background.
  stop_behind 2>/dev/null || true
  if ((${#stages[@]})); then
    printf '%s\n' "stage times (wall and CPU, $(nproc) cores):" "${stages[@]}"
  fi
}
trap report EXIT

# children_cpu VAR: the CPU seconds (user and system) of the commands this
# shell has waited for, into VAR.
export CLK_TCK=${CLK_TCK:-$(getconf CLK_TCK)}
children_cpu() {
  local stat f
  read -r stat < "/proc/$BASHPID/stat"
  read -r -a f <<< "${stat##*) }"  # fields from the third on: cutime and cstime at 13, 14
  printf -v "$1" '%d' $(( (f[13] + f[14]) / CLK_TCK ))
}

# stage NAME COMMAND...: runs the command and notes its wall time and its
# CPU seconds (stages overlap: their wall times say little of where the CPU
# went, their CPU seconds add up to the run's). The command runs in a subshell
# of its own, whose children are the stage's alone (this shell reaps the
# background stages too); its output goes on through descriptor 3.
stage() {
  local name=$1 t0=$SECONDS said rc cpu
  shift
  { said=$(rc=0; "$@" >&3 || rc=$?; children_cpu cpu; echo "$rc $cpu"); } 3>&1
  read -r rc cpu <<< "$said"
  stages+=("$(printf '  %-14s %5d s %6d CPU-s%s' "$name" $((SECONDS - t0)) "$cpu" \
              "$( ((rc)) && echo "  (failed: $rc)")")")
  return "$rc"
}

run_tests() {
  local preset=$1 log="build/$1/ctest.log"
  # Most tests wait on child servers and sockets rather than the CPU, so more
  # run at once than there are cores.
  ctest --preset "$preset" -j "$(( $(nproc) * 2 ))" | tee "$log" || return 1
  # A set-up that fails makes GoogleTest skip every case after it, and CTest
  # counts a skip as no failure: here a skipped case fails the run.
  if grep -q '(Skipped)$' "$log"; then
    echo "tests were skipped in the $preset build" >&2
    return 1
  fi
}

# The compilers and the linker allocate hundreds of megabytes a unit through
# the C library's malloc, touched a page at a time. Where the kernel gives
# transparent huge pages to memory that asks for them, the C library asks
# for its heap: clang takes a tenth of the page faults, and the builds and
# the alone check about a fifth less CPU (GCC, which maps its own memory,
# and the programs under test less). A C library without this setting
# ignores it; the sanitized programs keep their own allocator.
export GLIBC_TUNABLES="${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.malloc.hugetlb=1"

# The stores under test sync every commit to disk; on a busy disk those waits,
# not the CPU, set the tests' pace. Their temporary files go to memory when
# the machine has room there (a power cut, which a memory file system would
# not survive, is beyond what the tests can show anyway).
shm_free_kb=$(df -Pk /dev/shm 2>/dev/null | awk 'NR == 2 { print $4 }')
if [ -z "${TMPDIR:-}" ] && [ "${shm_free_kb:-0}" -ge $((4 * 1024 * 1024)) ]; then
  TMPDIR=$(mktemp -d /dev/shm/tulvane-tests.XXXXXX)
  export TMPDIR
  trap 'rm -rf "$TMPDIR"; report' EXIT
fi

stage deps scripts/deps.sh
stage "dev configure" cmake --preset dev >/dev/null
stage "gcc configure" cmake --preset gcc >/dev/null

# behind LOG NICE STAGE COMMAND...: runs a stage in the background at a lower
# priority, in a process group of its own (so that a failure elsewhere can
# stop it whole); the stage's line comes back through the log's last line.
# The group stays in this session: a new session would get a scheduling group
# of its own (autogroup), where a nice value counts for nothing against the
# foreground.
behind() {
  local log=$1 nice=$2
  shift 2
  ( trap - EXIT; exec python3 -c 'import os, sys; os.setpgid(0, 0); os.execvp(sys.argv[1], sys.argv[1:])' \
      nice -n "$nice" bash -c \
      "$(declare -f children_cpu stage); stages=(); rc=0; stage \"\$@\" || rc=\$?;
       printf 'STAGE %s  (in the background)\n' \"\${stages[@]}\"; exit \$rc" bash "$@" ) \
    >"$log" 2>&1 &
}
alone_pid=""
# stop_behind: ends what still runs in the background, once the run has failed.
stop_behind() {
  local pid
  for pid in $alone_pid; do kill -- -"$pid" 2>/dev/null || true; done
}
# collect LOG PID WHAT: waits for a background stage, notes its time, and on
# failure shows its output and stops the script.
collect() {
  local log=$1 pid=$2 rc=0
  wait "$pid" || rc=$?
  # Its group is gone: nothing of it is left to stop.
  [ "$pid" != "$alone_pid" ] || alone_pid=""
  while IFS= read -r line; do stages+=("${line#STAGE }"); done < <(grep '^STAGE ' "$log")
  if ((rc)); then
    stop_behind
    grep -v '^STAGE ' "$log" | tail -n 200
    echo "$3 failed (whole output: $log)" >&2
    exit "$rc"
  fi
}

# Both presets build in unity batches, the test programs share a precompiled
# header, and GCC's libraries one of the standard headers: a file that builds
# only beside its neighbours would pass there and break a plain build. Every
# source and header is compiled alone, syntax only: the cheapest check that
# catches it (the GCC build without batches takes about three times as long).
# The builds compile the first source of each batch, and the sources outside
# batches, alone already where no precompiled header comes first (clang's
# libraries, and the few C sources and programs without one): the check leaves
# those, and the headers they include first, to them (about 830 runs of
# 1,360). GCC's batches hold a multiple of clang's number of sources, so each
# source first in one of them is first in one of clang's too. Nothing
# waits for the check, so it runs from here to the end at the
# lowest priority, on whatever CPU the builds and the tests leave idle (the
# builds' waits for their slowest units, the tests' waits on child servers and
# sockets). Its output goes to a log, shown when it fails.
mkdir -p build
behind build/alone.log 19 "alone" scripts/check_alone.py --built-alone=build/gcc \
  --built-alone=build/dev build/alone
alone_pid=$!
dev_rc=0
stage "dev build" cmake --build --preset dev || dev_rc=$?
((dev_rc == 0)) || { stop_behind; exit "$dev_rc"; }

# The GCC build runs once the sanitized tests are done, not beside them: on
# a small machine the two at once cost more CPU than one after the other,
# and the alone check fills the tests' waits on child servers and sockets
# either way.
stage "dev tests" run_tests dev || dev_rc=$?
((dev_rc == 0)) || { stop_behind; exit "$dev_rc"; }
stage "gcc build" cmake --build --preset gcc || dev_rc=$?
((dev_rc == 0)) || { stop_behind; exit "$dev_rc"; }
stage "gcc tests" run_tests gcc || dev_rc=$?
((dev_rc == 0)) || { stop_behind; exit "$dev_rc"; }
collect build/alone.log "$alone_pid" "the alone check"
grep -h 'files compiled alone' build/alone.log
