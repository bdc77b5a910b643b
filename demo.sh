#!/usr/bin/env bash
# Builds brivex and serves a demo site on 127.0.0.1 until Ctrl-C.
#
#   sudo ./demo.sh [--port N]        (default port 2121, or $BRIVEX_PORT)
#
# The first run installs the Debian packages it needs, builds into ./build and lays
# out the site root ./demo-site (configuration in ./demo-site/brivex.conf). Later runs
# reuse the site; delete ./demo-site to start afresh. The site is served by xinetd in
# the foreground, one brivex process per connection, exactly as on a real host.
set -euo pipefail
cd "$(dirname "$0")"
top=$(pwd)

port=${BRIVEX_PORT:-2121}
while [ $# -gt 0 ]; do
  case "$1" in
    --port) port=${2:?--port needs a number}; shift 2 ;;
    --port=*) port=${1#--port=}; shift ;;
    -h|--help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo.sh: unknown argument $1 (try --help)" >&2; exit 2 ;;
  esac
done
case "$port" in
  ''|*[!0-9]*) echo "demo.sh: the port must be a number: $port" >&2; exit 2 ;;
esac

if [ "$(id -u)" -ne 0 ]; then
  echo "demo.sh: run as root (sudo ./demo.sh): the server changes its root into the site" >&2
  exit 1
fi

bash tools/dev/deps.sh

echo "== building into ./build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build

site="$top/demo-site"
service="$top/build/demo-xinetd.conf"
if [ ! -e "$site/brivex.conf" ]; then
  echo "== laying out $site"
  password=$(python3 -c 'import secrets; print(secrets.token_urlsafe(12)[:16])')
  printf '%s\n' "$password" | tools/mksite --root "$site" --build build \
      --sitename "brivex demo" --ipc-key 0000BF21 --password-stdin
  ( umask 077; printf '%s\n' "$password" > "$site/sysop.password" )
fi
tools/mksite --root "$site" --build build --xinetd-only --xinetd-conf "$service" --port "$port"

if ss -Hltn "sport = :$port" 2>/dev/null | grep -q .; then
  echo "demo.sh: port $port is already in use; choose another with --port N" >&2
  exit 1
fi

xinetd -dontfork -stayalive -f "$service" &
xpid=$!
stop() {
  trap - INT TERM
  kill -TERM "$xpid" 2>/dev/null || true
  wait "$xpid" 2>/dev/null || true
  echo
  echo "demo stopped"
  exit 0
}
# xinetd ignores Ctrl-C; SIGTERM stops it and the connections it started.
trap stop INT TERM

for _ in $(seq 50); do
  ss -Hltn "sport = :$port" 2>/dev/null | grep -q . && break
  kill -0 "$xpid" 2>/dev/null || break
  sleep 0.1
done
if ! ss -Hltn "sport = :$port" 2>/dev/null | grep -q .; then
  echo "demo.sh: xinetd did not start listening on port $port; its log:" >&2
  tail -n 20 "$site/xinetd.log" >&2 2>/dev/null || true
  kill -TERM "$xpid" 2>/dev/null || true
  exit 1
fi

cat <<EOF

brivex serves $site on 127.0.0.1 port $port. From another terminal:

    lftp -u sysop,"\$(cat $site/sysop.password)" -e 'set ftp:ssl-allow no; quote STAT; quit' -p $port 127.0.0.1

Site operator account: sysop, password in $site/sysop.password
Configuration: $site/brivex.conf      Logs: $site/ftp-data/logs/
Press Ctrl-C to stop.
EOF

wait "$xpid"
