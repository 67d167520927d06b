#!/usr/bin/env bash
# Runs the logreport binary under valgrind memcheck against the loopback test
# server: a normal run, an empty-file run (the stack-trace path) and a run
# against a server that never answers (the process exits while the sender
# thread is inside an exchange). Fails on any valgrind error.
#
# Leaks are not checked: the report client and its sender thread are never
# torn down by design and the process ends with _exit, so everything the
# client allocated is still reachable (or in flight) at exit.
#
#   tests/harness/valgrind.sh            # builds or reuses build/
#   LOGREPORT_BUILD_DIR=build-x tests/harness/valgrind.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${LOGREPORT_BUILD_DIR:-build}

command -v valgrind >/dev/null || { echo "valgrind is not installed (scripts/install-deps.sh)" >&2; exit 1; }
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target logreport >/dev/null
binary=$build/command/logreport

work=$(mktemp -d /tmp/logreport-valgrind-XXXXXX)
server_pid=
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
  fi
}
trap 'stop_server; rm -rf "$work"' EXIT

# Starts test_server.py with the given options; sets server_pid and port.
start_server() {
  stop_server
  rm -rf "$work/requests" && mkdir "$work/requests"
  python3 tests/support/test_server.py --record "$work/requests" --max-lifetime 120 "$@" \
    >"$work/port" 2>"$work/server.err" &
  server_pid=$!
  port=
  for _ in $(seq 200); do  # at most 10 s for the port line
    port=$(head -n 1 "$work/port" 2>/dev/null || true)
    [ -n "$port" ] && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "test server did not start: $(cat "$work/server.err")" >&2
  exit 1
}

failed=0
# check NAME LOG EXPECTED_STDOUT_REGEX EXPECTED_STDERR
check() {
  local name=$1 log=$2 out_pattern=$3 expected_err=$4 status=0
  local started=$SECONDS
  timeout 60 env -i PATH=/usr/bin:/bin TZ=UTC SENTRY_RELEASE=valgrind \
    SENTRY_DSN="http://pub:sec@127.0.0.1:$port/1" \
    valgrind --error-exitcode=99 --leak-check=no --log-file="$work/$name.valgrind" "$binary" "$log" \
    >"$work/$name.out" 2>"$work/$name.err" || status=$?
  local requests
  requests=$(find "$work/requests" -name '*.http' | wc -l)
  if [ "$status" -ne 0 ] || ! grep -Eqx "$out_pattern" <(tr '\n' '|' <"$work/$name.out") ||
      [ "$(cat "$work/$name.err")" != "$expected_err" ] || [ "$requests" -ne 1 ]; then
    echo "FAIL $name: status $status, $requests request(s)" >&2
    echo "--- stdout:" >&2; cat "$work/$name.out" >&2
    echo "--- stderr:" >&2; cat "$work/$name.err" >&2
    echo "--- valgrind:" >&2; cat "$work/$name.valgrind" >&2
    failed=1
  else
    echo "ok   $name ($((SECONDS - started)) s, $(grep -o 'ERROR SUMMARY: [0-9]* errors' "$work/$name.valgrind"))"
  fi
}

id_line='Sent message to Sentry with event ID: [0-9a-f]{32}\|'
printf '2024-03-05 14:07:09 INFO started\r\n<b>&amp; caf\xe9\n' >"$work/app.log"
: >"$work/empty.log"

start_server
check normal "$work/app.log" "${id_line}Sentry buffer flushed successfully\.\|" ""
start_server
check empty-file "$work/empty.log" "${id_line}Sentry buffer flushed successfully\.\|" ""
start_server --hang
check hanging-server "$work/app.log" "$id_line" "Failed to flush Sentry buffer within the expected time."
stop_server

exit "$failed"
