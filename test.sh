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
echo "== all tests passed"
