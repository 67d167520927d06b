#!/usr/bin/env bash
# Tests the committed tree on Debian 13 (trixie), as a new user there would
# build it: makes a minimal Debian 13 root with debootstrap, installs
# scripts/debian-packages.txt there with scripts/install-deps.sh, copies in
# the tree as committed (git archive HEAD), builds it, runs every test, then
# builds the Debian package and checks it with scripts/package.sh.
#
# Everything runs in a private mount namespace, so the root's mounts of
# /proc and /dev go away with the script whatever happens. The build, the
# tests and the package run in a private network namespace too, with only
# loopback up: no test may reach off the machine.
#
#   sudo bash scripts/test-debian13.sh
#
# Needs root and debootstrap, and Debian's archive for a new root: without it
# the script fails and says so. The root is kept in build-debian13/ and used
# again while the package list is unchanged; delete that directory for a new
# one. LOGREPORT_DEBIAN_MIRROR names another mirror, LOGREPORT_JOBS sets the
# parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."

suite=trixie
mirror=${LOGREPORT_DEBIAN_MIRROR:-http://deb.debian.org/debian}
jobs=${LOGREPORT_JOBS:-$(nproc)}
work=$PWD/build-debian13
root=$work/root
stamp=$work/root.stamp

fail() { echo "test-debian13: $*" >&2; exit 1; }
step() { printf '\n== debian 13: %s\n' "$*"; }

[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, chroot and namespaces): run it with sudo"
command -v debootstrap >/dev/null || fail "debootstrap is not installed (scripts/install-deps.sh)"
command -v unshare >/dev/null || fail "unshare (util-linux) is not installed"
git rev-parse --verify -q HEAD >/dev/null || fail "not in a git work tree with a commit: nothing committed to test"

# A root is used again only when it was finished for this very package list.
want=$(sha256sum scripts/debian-packages.txt | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  step "reach Debian's archive at $mirror"
  if ! curl -fsS --max-time 30 -o /dev/null "$mirror/dists/$suite/InRelease"; then
    fail "cannot reach Debian's archive at $mirror: Debian 13 was NOT tested"
  fi
  rm -rf "$root" "$stamp"
  mkdir -p "$work"
  step "debootstrap --variant=minbase $suite"
  debootstrap --variant=minbase "$suite" "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    fail "debootstrap failed (log: $work/debootstrap.log): Debian 13 was NOT tested"
fi

rm -rf "$root/src/logreport"
mkdir -p "$root/src/logreport"
git archive HEAD | tar -x -C "$root/src/logreport"

# Runs "$@" inside the root, with /proc and /dev mounted in this process's
# own mount namespace.
in_root() {
  unshare --mount --fork "$@"
}
export root jobs
chroot_script='
  set -e
  mount --make-rprivate /
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  exec chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 LOGREPORT_JOBS="$jobs" \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin /bin/bash -c "$0"
'

if [ ! -f "$stamp" ]; then
  step "install the package list"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  # iproute2 brings up loopback in the test namespace below.
  in_root bash -c "$chroot_script" '
    set -e
    cd /src/logreport
    bash scripts/install-deps.sh
    command -v ip >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends iproute2
    apt-get clean' || fail "installing the packages failed: Debian 13 was NOT tested"
  echo "$want" >"$stamp"
fi

step "build, test and package without a network"
unshare --mount --net --fork bash -c "$chroot_script" '
  set -euo pipefail
  ip link set lo up
  cd /src/logreport
  . /etc/os-release
  echo "$PRETTY_NAME, $(g++ --version | head -n 1), cmake $(cmake --version | sed -n "s/^cmake version //p")"
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
    -DLOGREPORT_BUILD_TESTS=ON -DLOGREPORT_BUILD_BENCH=ON
  cmake --build build -j "$LOGREPORT_JOBS"
  ctest --test-dir build --output-on-failure --no-tests=error -j "$LOGREPORT_JOBS"
  bash scripts/package.sh build
' || fail "the build, a test or the package check failed on Debian 13"
step "all tests passed on Debian 13"
