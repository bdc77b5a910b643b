#!/usr/bin/env bash
# Builds brivex twice (optimised, and with AddressSanitizer + UBSan) and runs the
# whole test suite against each build. Run as root: the end-to-end tests start the
# server as a super-server would, and the server changes its root.
set -euo pipefail
cd "$(dirname "$0")"

bash tools/dev/deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
for cfg in release asan; do
  dir=build
  [ "$cfg" = asan ] && dir=build-asan
  extra=()
  [ "$cfg" = asan ] && extra=(-DBRIVEX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
  [ "$cfg" = release ] && extra=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
  echo "== $cfg build"
  cmake -S . -B "$dir" -G Ninja "${extra[@]}" >/dev/null
  ninja -C "$dir"
  echo "== $cfg tests"
  (cd "$dir" && ctest --output-on-failure -j "$jobs")
done
# The command reader and grammar under libFuzzer for a bounded time; new inputs go to
# a scratch corpus, the repository's corpus seeds it.
echo "== fuzzing the command grammar (60 s)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DBRIVEX_FUZZ=ON -DBRIVEX_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build-fuzz grammar_fuzz
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
build-fuzz/bin/grammar_fuzz -max_total_time=60 -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
  "$scratch" tests/fuzz/corpus/grammar 2>&1 | tail -n 15
echo "== all tests passed"
