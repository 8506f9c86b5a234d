#!/usr/bin/env bash
# Makes the fixture sets of the older store formats again, each with the
# store code of the commit where that format was current: builds that
# commit's store with write_fixture.cpp, writes a set, and keeps its SQL text
# dump (formatN.sql) and its stream files (formatN.streams/).
#
# Usage: make_fixtures.sh [FORMAT...]   (default: every one)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(git -C "$here" rev-parse --show-toplevel)"
declare -A commits=(
  [1]=13263c9  # the store's first commit
  [2]=d3d043a  # rings as Replica values
  [3]=0637c60  # row checksums
  [4]=693d640  # fixed records (the merge before it does not build)
  [5]=ef300c9  # counts of present children, more rows summed
  [6]=e9fa39b  # the tree's key
  [7]=bddf004  # whole entries
)
formats=("$@")
[ ${#formats[@]} -gt 0 ] || formats=(1 2 3 4 5 6 7)

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for n in "${formats[@]}"; do
  commit="${commits[$n]:?no commit for format $n}"
  src="$work/src$n"
  mkdir -p "$src"
  paths=(platform/tree/store)
  git -C "$repo" cat-file -e "$commit:platform/pmx" 2>/dev/null && paths+=(platform/pmx)
  git -C "$repo" archive "$commit" "${paths[@]}" | tar -x -C "$src"
  store="$src/platform/tree/store"
  ${CXX:-c++} -std=c++20 -O1 -w -I"$store/include" -I"$store/src" -I"$src/platform/pmx/include" \
    "$here/write_fixture.cpp" "$store"/src/*.cpp $( [ -d "$src/platform/pmx" ] && ls "$src"/platform/pmx/src/*.cpp ) \
    -lsqlite3 -lcrypto -ldl -pthread -o "$work/write$n"
  "$work/write$n" "$work/data$n"
  format="$(sqlite3 "$work/data$n/AXD.db" "SELECT value FROM meta WHERE key='format'")"
  [ "$format" = "$n" ] || { echo "commit $commit wrote format $format, not $n" >&2; exit 1; }
  sqlite3 "$work/data$n/AXD.db" .dump > "$here/format$n.sql"
  rm -rf "$here/format$n.streams"
  mkdir -p "$here/format$n.streams"
  cp "$work/data$n/AXD.streams/"* "$here/format$n.streams/"
  echo "format $n from $commit: $(wc -l < "$here/format$n.sql") lines"
done
