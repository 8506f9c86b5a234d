#!/usr/bin/env bash
# Builds the optimised tree and starts the stand-in directory server on its
# embedded default data (./var), serving /SOAP on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
if [ -x build/release/bin/arbolithd ]; then
  exec build/release/bin/arbolithd "$@"
fi
echo "built; the server executable is not part of this tree yet"
