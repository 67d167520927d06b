#!/usr/bin/env bash
# Runs a command (a test run) where nothing can leave the machine and no name
# lookup goes unnoticed:
#
#   bash tests/harness/isolated.sh ctest --test-dir build -j6
#
# The command runs in a network namespace of its own with only lo up, and a
# mount namespace in which /etc/resolv.conf names only 127.0.0.1 and
# /etc/nsswitch.conf sends host lookups to files, then DNS. There
# tests/harness/dns-recorder.py answers every query on port 53 (UDP and TCP) with
# REFUSED and records the test that asked. Any query recorded fails the run,
# naming the test: a test looks names up only inside a namespace it makes
# for itself (there, nothing answers on 127.0.0.1). Before the command, one
# lookup by getent checks that the recorder sees what it must.
#
# Needs root or user namespaces; scripts/test.sh tells when there are none.
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ "${LOGREPORT_ISOLATED:-}" != 1 ]; then
  exec env LOGREPORT_ISOLATED=1 unshare --net --mount --propagation private bash "$0" "$@"
fi
unset LOGREPORT_ISOLATED

PATH=$PATH:/usr/sbin:/sbin
ip link set lo up
dir=$(mktemp -d /tmp/logreport-dns-XXXXXX)
recorder=
finish() {
  if [ -n "$recorder" ]; then kill "$recorder" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap finish EXIT

printf 'nameserver 127.0.0.1\noptions attempts:1 timeout:1\n' >"$dir/resolv.conf"
if [ -e /etc/nsswitch.conf ]; then
  sed '/^hosts:/d' /etc/nsswitch.conf >"$dir/nsswitch.conf"
fi
echo 'hosts: files dns' >>"$dir/nsswitch.conf"
# Without these files glibc would look at 127.0.0.1 and DNS all the same.
for file in resolv.conf nsswitch.conf; do
  if [ -e "/etc/$file" ]; then mount --bind "$dir/$file" "/etc/$file"; fi
done

python3 tests/harness/dns-recorder.py --log "$dir/queries" --ready "$dir/ready" &
recorder=$!
for _ in $(seq 100); do
  [ -e "$dir/ready" ] && break
  kill -0 "$recorder" 2>/dev/null || break
  sleep 0.05
done
if [ ! -e "$dir/ready" ]; then
  echo "isolated.sh: the DNS recorder did not start on 127.0.0.1:53" >&2
  exit 1
fi

getent hosts resolver-probe.invalid >/dev/null || true
if ! grep -q ' resolver-probe\.invalid\. ' "$dir/queries" 2>/dev/null; then
  echo "isolated.sh: a lookup here does not reach the DNS recorder; the check would see nothing" >&2
  exit 1
fi
: >"$dir/queries"

status=0
"$@" || status=$?

if [ -s "$dir/queries" ]; then
  echo >&2
  echo "Name lookups reached the resolver, which a test must never do (each line: time, name, type, the test):" >&2
  sed 's/^/  /' "$dir/queries" >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
