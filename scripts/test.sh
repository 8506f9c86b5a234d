#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UBSan (clang) and runs every
# test, then builds the optimised tree with GCC, the system compiler, and runs
# every test again. Both build folders are kept, so a second run rebuilds only
# what changed. Any failing build or test stops the script with its status.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
for preset in dev gcc; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  log="build/$preset/ctest.log"
  ctest --preset "$preset" -j "$(nproc)" | tee "$log"
  # A set-up that fails makes GoogleTest skip every case after it, and CTest
  # counts a skip as no failure: here a skipped case fails the run.
  if grep -q '(Skipped)$' "$log"; then
    echo "tests were skipped in the $preset build" >&2
    exit 1
  fi
done
