#!/usr/bin/env bash
# Builds logreport and sends scripts/sample.log with it. With SENTRY_DSN set
# the event goes to that project; without it, to a local inbox on loopback
# (scripts/inbox.py) that prints what it received.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target logreport -j "${LOGREPORT_JOBS:-$(nproc)}"
binary=build/command/logreport
log=scripts/sample.log

if [ -n "${SENTRY_DSN:-}" ]; then
  echo
  echo "\$ $binary $log      (SENTRY_DSN from the environment)"
  "$binary" "$log"
  exit
fi

inbox_out=$(mktemp)
inbox_pid=
. scripts/local-inbox.sh
trap 'kill "$inbox_pid" 2>/dev/null || true; wait "$inbox_pid" 2>/dev/null || true; rm -f "$inbox_out"' EXIT
start_inbox "$inbox_out"
port=$inbox_port

export SENTRY_DSN="http://public@127.0.0.1:$port/1"
echo
echo "\$ SENTRY_DSN=$SENTRY_DSN $binary $log"
status=0
"$binary" "$log" || status=$?
echo "(exit status $status)"
echo
echo "The local inbox received:"
sed '1d' "$inbox_out" | sed 's/^/  /'
[ -s "$inbox_out" ] && [ "$(wc -l <"$inbox_out")" -gt 1 ] || echo "  nothing"
exit "$status"
