#!/usr/bin/env bash
# Installs the packages that scripts/package.sh made in DIR, as a user of
# the release would, and tests them there; for the throw-away roots of
# tests/harness/test-debian.sh and tests/harness/test-arm64.sh (it installs and removes
# packages, as root):
#   - DIR becomes a local apt source and `apt-get install logreport` takes
#     logreport-dbg with it, as apt takes a Recommends by default;
#   - debian/tests/smoke, the package's autopkgtest, runs against the
#     installed /usr/bin/logreport: with autopkgtest's null runner where
#     the packages are this machine's, directly where they are another
#     architecture's (they then run under the emulator);
#   - with logreport-dbg removed, the smoke test again: the empty log's
#     trace says less (no stack trace or main without a line), never a
#     wrong frame;
#   - both packages are purged again.
#
#   bash tests/harness/test-installed.sh DIR [ARCH]
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=$(realpath "$1")
arch=${2:-$(dpkg --print-architecture)}
fail() { echo "installed test failed: $*" >&2; exit 1; }
export DEBIAN_FRONTEND=noninteractive

list=/etc/apt/sources.list.d/logreport-local.list
finish() {
  apt-get purge -y -qq "logreport:$arch" "logreport-dbg:$arch" >/dev/null 2>&1 || true
  rm -f "$list"
}
trap finish EXIT
(cd "$dir" && dpkg-scanpackages -m . >Packages 2>/dev/null)
echo "deb [trusted=yes] file:$dir ./" >"$list"
apt-get update -qq -o Dir::Etc::sourcelist="$list" -o Dir::Etc::sourceparts=- -o APT::Get::List-Cleanup=0 \
  -o Acquire::Languages=none
apt-get install -y -qq "logreport:$arch" >/dev/null
for package in logreport logreport-dbg; do
  [ "$(dpkg-query -W -f='${db:Status-Status}' "$package:$arch")" = installed ] || fail "$package:$arch is not installed"
done
echo "installed: logreport and, as its Recommends, logreport-dbg ($arch)"

if [ "$arch" = "$(dpkg --print-architecture)" ]; then
  # The installed packages (--no-built-binaries): given the .debs,
  # autopkgtest would install them again from an apt source of its own and
  # update every apt source when it removes that one.
  autopkgtest --quiet --no-built-binaries "$PWD" -- null || fail "autopkgtest"
else
  bash debian/tests/smoke || fail "the smoke test"
fi

apt-get remove -y -qq "logreport-dbg:$arch" >/dev/null
bash debian/tests/smoke --without-debug-info || fail "the smoke test without logreport-dbg"
echo "installed tests passed"
