#!/usr/bin/env bash
# Tests the committed tree on a Debian release, as a new user there would
# build it: makes a minimal root of SUITE with debootstrap, installs
# scripts/debian-packages.txt there with scripts/install-deps.sh, copies in
# the tree as committed (git archive HEAD), builds it with warnings as
# errors and sends the smoke test's events with that build's binary
# (debian/tests/smoke: the tree's own links statically where it can). Then
# it builds the Debian packages with dpkg-buildpackage, whose test step runs
# every test (the one test run here), checks them with lintian
# (scripts/package.sh), installs them and runs their autopkgtest
# (tests/harness/test-installed.sh). A test that skips there fails the run,
# unless the list below names it with its reason.
#
#   sudo bash tests/harness/test-debian.sh SUITE [--quick-start]
#
# SUITE is bookworm (Debian 12), trixie (Debian 13) or forky (testing). With
# --quick-start the root then runs the README's two commands as they stand,
# scripts/demo.sh and scripts/test.sh (every build, sanitizers, fuzzing).
#
# Everything runs in a private mount namespace, so the root's mounts go away
# with the script whatever happens. The build, the tests and the package run
# in a private network namespace too, with only loopback up: no test may
# reach off the machine.
#
# Needs root and debootstrap, and Debian's archive for a new root: without it
# the script fails and says that SUITE was not tested. The root is kept in
# build-debian-SUITE/ and used again while the package list is unchanged;
# delete that directory for a new one. LOGREPORT_DEBIAN_MIRROR names another
# mirror, LOGREPORT_JOBS sets the parallelism.
set -euo pipefail
cd "$(dirname "$0")/../.."

suite=${1:-}
quick_start=false
[ "${2:-}" = --quick-start ] && quick_start=true
case $suite in
  bookworm | trixie | forky) ;;
  *) echo "usage: sudo bash tests/harness/test-debian.sh bookworm|trixie|forky [--quick-start]" >&2; exit 2 ;;
esac
name="debian $suite"
jobs=${LOGREPORT_JOBS:-$(nproc)}
work=$PWD/build-debian-$suite
. tests/harness/debian-root.sh

# Tests that may skip in the root, each with why. None today: the root is a
# mount point, git is installed and the run is root's.
allowed_skips=''

want=$(cat scripts/debian-packages.txt debian/control | sha256sum | cut -d' ' -f1)
fresh=true
root_fresh "$want" || { fresh=false; root_bootstrap; }
root_copy_tree

if ! $fresh; then
  step "install the package list"
  in_root -- '
    set -e
    cd /src/logreport
    bash scripts/install-deps.sh
    # What debian/control asks for to build the package (the list has it all today).
    apt-get build-dep -y -qq ./
    apt-get clean' >"$work/install.log" 2>&1 ||
    { tail -n 30 "$work/install.log" >&2; fail "installing the packages failed (log: $work/install.log): $suite was NOT tested"; }
  sed -n 's/^Installing: //p' "$work/install.log"
  echo "$want" >"$stamp"
fi

step "build, test and package without a network"
in_root --net -- '
  set -euo pipefail
  ip link set lo up
  cd /src/logreport
  . /etc/os-release
  clang=$(bash scripts/clang-version.sh)
  echo "$PRETTY_NAME, $(g++ --version | head -n 1), clang-$clang, cmake $(cmake --version | sed -n "s/^cmake version //p")"
  echo "libcurl $(pkg-config --modversion libcurl), RE2 $(dpkg-query -W -f="\${Version}" libre2-dev), libdw $(pkg-config --modversion libdw)"
  # The tree build alone: its tests are built and run by the package build.
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
    -DLOGREPORT_BUILD_TESTS=OFF -DLOGREPORT_BUILD_BENCH=ON
  cmake --build build -j "$LOGREPORT_JOBS"
  bash debian/tests/smoke --binary build/command/logreport
  bash scripts/package.sh --test-log build/ctest.log build/debian
  bash tests/harness/test-installed.sh build/debian
' || fail "the build, a test, the package check or the installed package failed on $suite"
check_skips "$root/src/logreport/build/ctest.log" "$allowed_skips"

# Testing has the newest clang, whose optimiser goes furthest: its plain
# optimised build (no sanitizers) runs every test too.
if [ "$suite" = forky ]; then
  step "build and test with clang, without a network"
  in_root --net -- '
    set -euo pipefail
    ip link set lo up
    cd /src/logreport
    clang=$(bash scripts/clang-version.sh)
    cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
      -DCMAKE_C_COMPILER="clang-$clang" -DCMAKE_CXX_COMPILER="clang++-$clang" \
      -DLOGREPORT_BUILD_TESTS=ON -DLOGREPORT_BUILD_BENCH=OFF
    cmake --build build-clang -j "$LOGREPORT_JOBS"
    CTEST_PARALLEL_LEVEL="$LOGREPORT_JOBS" ctest --test-dir build-clang --output-on-failure --no-tests=error \
      -j "$LOGREPORT_JOBS" 2>&1 | tee build-clang/ctest.log
  ' || fail "the clang build or a test of it failed on $suite"
  check_skips "$root/src/logreport/build-clang/ctest.log" "$allowed_skips"
fi

if $quick_start; then
  step "the README's quick start: scripts/demo.sh, scripts/test.sh"
  in_root --net -- '
    set -euo pipefail
    ip link set lo up
    cd /src/logreport
    bash scripts/demo.sh
    bash scripts/test.sh
  ' || fail "the README's quick start failed on $suite"
fi
step "all tests passed"
