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
  ctest --preset "$preset" -j "$(nproc)"
done
