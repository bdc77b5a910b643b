#!/usr/bin/env bash
# Installs from Debian's packages what building, testing and serving brivex needs.
# Quiet and quick when everything is already there.
set -euo pipefail

packages=(
  g++ clang libclang-rt-14-dev cmake ninja-build pkg-config
  libssl-dev libsqlite3-dev zlib1g-dev libcrypt-dev
  libgtest-dev googletest libbenchmark-dev
  python3 python3-pytest curl lftp openssl
  xinetd procps iproute2
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "brivex needs these Debian packages: ${missing[*]}" >&2
  echo "run this script as root (or with sudo) to install them" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
