#!/usr/bin/env bash
# Builds the server in the optimised tree (only what it runs: no benchmark, no
# test; one compile job per core, or CMAKE_BUILD_PARALLEL_LEVEL's count) and
# starts the stand-in directory server on its embedded default data (./var),
# serving /SOAP on loopback. It serves the sample network of simulated servers
# ("q7r.network = sample": the local server and its replicas on B and C, and
# two other trees), unless the configuration file given with -c sets
# "q7r.network" itself ("q7r.network =" for a single server). Other arguments
# go to the server as they are.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -x build/release/bin/arbolithd ]; then
  echo "run.sh: the first build of the server takes several minutes (later starts rebuild only what changed)"
fi
scripts/deps.sh
cmake --preset release >/dev/null
# One compile job per core, unless CMAKE_BUILD_PARALLEL_LEVEL caps it (a
# shared machine).
cmake --build --preset release --target server -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
config=""
args=()
while [ $# -gt 0 ]; do
  if [ "$1" = "-c" ] && [ $# -ge 2 ]; then
    config=$2
    shift 2
  else
    args+=("$1")
    shift
  fi
done
if [ -n "$config" ] && [ ! -r "$config" ]; then
  echo "run.sh: the configuration file $config cannot be read" >&2
  exit 1
fi
# The settings reach the server as one file read at its start: the given
# file's lines as they are (so its line numbers hold), then the network
# setting when the file has none. Nothing is written to disk.
settings() {
  if [ -n "$config" ]; then
    cat -- "$config"
    echo
  fi
  if [ -z "$config" ] || ! grep -q '^[[:space:]]*q7r\.network[[:space:]]*=' -- "$config"; then
    echo "q7r.network = sample"
  fi
}
exec build/release/bin/arbolithd -c <(settings) "${args[@]+"${args[@]}"}"
