# Sourced by scripts/demo.sh and tests/harness/test-arm64.sh.
# start_inbox OUT [INBOX OPTION...]: starts scripts/inbox.py on a free
# loopback port with its output in OUT, and sets inbox_pid and inbox_port.
# Says why and returns 1 when it has printed no port within 10 s.
start_inbox() {
  local out=$1
  shift
  python3 -u "$(dirname "${BASH_SOURCE[0]}")/inbox.py" 0 "$@" >"$out" 2>&1 &
  inbox_pid=$!
  inbox_port=
  for _ in $(seq 100); do
    inbox_port=$(sed -n 's/^inbox listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$out")
    [ -n "$inbox_port" ] && return 0
    kill -0 "$inbox_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "the local inbox did not start:" >&2
  cat "$out" >&2
  return 1
}
