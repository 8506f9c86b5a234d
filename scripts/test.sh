#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UBSan (clang) and runs every
# test; meanwhile, at the lowest priority, compiles each source and header
# alone (syntax only) and builds the optimised tree with GCC, the system
# compiler, whose tests run last. Both build folders are kept, so a second run
# rebuilds only what changed. Any failing build or test stops the script with
# its status.
# The wall time of each stage is printed at the end, failed runs included.
set -euo pipefail
cd "$(dirname "$0")/.."

stages=()
report() {
  if ((${#stages[@]})); then
    printf '%s\n' "stage times (wall, $(nproc) cores):" "${stages[@]}"
  fi
}
trap report EXIT

# stage NAME COMMAND...: runs the command and notes its wall time.
stage() {
  local name=$1 t0=$SECONDS rc=0
  shift
  "$@" || rc=$?
  stages+=("$(printf '  %-14s %5d s%s' "$name" $((SECONDS - t0)) "$( ((rc)) && echo "  (failed: $rc)")")")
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
stage "dev build" cmake --build --preset dev

# The sanitized tests wait on child servers and sockets much of the time. The
# work that does not need their results (the alone check, then the GCC build)
# fills those waits at the lowest priority, so it takes no CPU the tests want
# and the run ends sooner on a small machine. Its output goes to a log, shown
# when it fails.
# Both presets build in unity batches, and clang's test programs share a
# precompiled header: a file that builds only beside its neighbours would pass
# there and break a plain build. Every source and header is compiled alone,
# syntax only: the cheapest check that catches it (about 1,000 runs, since a
# header that a source includes first is checked there; the GCC build without
# batches takes about three times as long).
mkdir -p build
background_log=build/background.log
background() {
  stage "alone" scripts/check_alone.py build/alone &&
    stage "gcc configure" cmake --preset gcc >/dev/null &&
    stage "gcc build" cmake --build --preset gcc
  local rc=$?
  # The stage lines go back to the main script through the log's last lines.
  printf 'STAGE %s  (beside the dev tests)\n' "${stages[@]}"
  return "$rc"
}
( trap - EXIT; exec nice -n 19 bash -c "$(declare -f stage background); stages=(); background" ) \
  >"$background_log" 2>&1 &
background_pid=$!
dev_rc=0
stage "dev tests" run_tests dev || dev_rc=$?
background_rc=0
wait "$background_pid" || background_rc=$?
while IFS= read -r line; do stages+=("${line#STAGE }"); done < <(grep '^STAGE ' "$background_log")
if ((background_rc)); then
  grep -v '^STAGE ' "$background_log" | tail -n 200
  echo "the alone check or the GCC build failed (whole output: $background_log)" >&2
  exit "$background_rc"
fi
grep -hE 'files compiled alone|^\[[0-9]+/[0-9]+\]' "$background_log" | tail -n 2
((dev_rc == 0)) || exit "$dev_rc"
stage "gcc tests" run_tests gcc
