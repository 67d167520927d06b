#!/usr/bin/env bash
# Builds logreport and runs every test: the default build (GCC), the empty
# log's stack frame from a Release build, then the same tests built with the
# newest clang (scripts/clang-version.sh), plain and under AddressSanitizer
# and UndefinedBehaviorSanitizer, then the threaded parts (sender, HTTP client,
# command) under ThreadSanitizer, then every fuzz target for a short bounded
# time. Every build treats a compiler warning as an error.
# Stops at the first failure. LOGREPORT_JOBS sets the parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${LOGREPORT_JOBS:-$(nproc)}

bash scripts/install-deps.sh

step() { printf '\n== %s\n' "$*"; }

# ---- Isolation of the test runs -------------------------------------------
# Tests talk to loopback only. Each ctest runs through tests/harness/isolated.sh: in
# a network namespace of its own with only lo up, so a test that reaches
# further fails instead of sending anything off the machine, and with a
# resolver on 127.0.0.1 that records every query: a test that looks a name
# up outside a namespace of its own fails the run, named.
isolated=(bash tests/harness/isolated.sh)
if ! unshare --net --mount true 2>/dev/null; then
  echo "no private network and mount namespace here (unshare --net --mount): the tests run in the machine's network, and their name lookups go unchecked"
  isolated=()
fi
# ---- End of the isolation ---------------------------------------------------

# build_and_test DIR [--only REGEX TARGET...  --] [CMAKE OPTION...]
# With --only, builds just the named targets and runs the tests that match.
build_and_test() {
  local dir=$1
  shift
  local filter=() targets=()
  if [ "${1:-}" = --only ]; then
    filter=(-R "$2")
    shift 2
    while [ "$1" != -- ]; do
      targets+=(--target "$1")
      shift
    done
    shift
  fi
  step "configure $dir"
  # The tests and benchmarks are asked for: without GoogleTest or Google
  # Benchmark the configure fails here (a later -D...=OFF still wins).
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
    -DLOGREPORT_BUILD_TESTS=ON -DLOGREPORT_BUILD_BENCH=ON "$@"
  step "build $dir"
  cmake --build "$dir" -j "$jobs" "${targets[@]}"
  step "test $dir"
  # The job count is passed on in the environment too: the fault matrix
  # sizes its pool of busy rows by it.
  CTEST_PARALLEL_LEVEL="$jobs" "${isolated[@]}" ctest --test-dir "$dir" --output-on-failure --no-tests=error \
    -j "$jobs" "${filter[@]}"
}

build_and_test build

step "out of memory: each allocation of a run fails in turn"
python3 tests/harness/torture.py --build build

step "the binary under valgrind"
bash tests/harness/valgrind.sh

# The packages from debian/, checked by lintian; their own test run and the
# installed tests are tests/harness/test-debian.sh's, in a root of each release.
step "build and check the Debian packages"
bash scripts/package.sh --nocheck build/debian

# Release and MinSizeRel carry no -g of their own; the build adds the line
# tables an empty log's frame needs. The end-to-end tests check that frame,
# and the rest of a run, from the binary a Release build (-O3) makes, which
# compiles warning-free too.
build_and_test build-release --only '^e2e_test\.' e2e_test -- \
  -DCMAKE_BUILD_TYPE=Release -DLOGREPORT_BUILD_BENCH=OFF

# The second compiler: the newest clang builds every test here, against
# libstdc++: plain, as a user's optimised build is, then with sanitizers.
clang=$(bash scripts/clang-version.sh)
build_and_test build-clang -DCMAKE_C_COMPILER="clang-$clang" -DCMAKE_CXX_COMPILER="clang++-$clang" \
  -DLOGREPORT_BUILD_BENCH=OFF
(
  export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
  build_and_test build-asan -DCMAKE_C_COMPILER="clang-$clang" -DCMAKE_CXX_COMPILER="clang++-$clang" \
    -DLOGREPORT_SANITIZE=address,undefined -DLOGREPORT_BUILD_BENCH=OFF
)

build_and_test build-tsan \
  --only 'sender|http_client|command|e2e' sender_test http_client_test command_test e2e_test -- \
  -DLOGREPORT_SANITIZE=thread -DLOGREPORT_BUILD_BENCH=OFF

step "fuzz every target for 45 s"
bash tests/harness/fuzz.sh --seconds 45

step "all tests passed"
