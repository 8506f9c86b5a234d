#!/usr/bin/env bash
# Installs the Debian packages the build needs; does nothing when all are there.
set -euo pipefail
pkgs=(cmake ninja-build pkg-config clang libclang-rt-14-dev lld gcc g++
      libexpat1-dev libsqlite3-dev libssl-dev libmicrohttpd-dev libgnutls28-dev
      libgtest-dev libgmock-dev libbenchmark-dev libjemalloc-dev curl python3
      python3-zeep)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
fi
