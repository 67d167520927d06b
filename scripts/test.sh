#!/usr/bin/env bash
# Builds logreport and runs every test: the default build, then the same
# tests under AddressSanitizer and UndefinedBehaviorSanitizer, then the
# threaded parts (sender, HTTP client, command) under ThreadSanitizer, then
# every fuzz target for a short bounded time.
# Stops at the first failure. LOGREPORT_JOBS sets the parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${LOGREPORT_JOBS:-$(nproc)}

bash scripts/install-deps.sh

step() { printf '\n== %s\n' "$*"; }

# Tests talk to loopback only. Each ctest runs in a network namespace of its
# own with only lo up, so a test that reaches further fails instead of
# sending anything off the machine.
ip=$(PATH=$PATH:/usr/sbin:/sbin command -v ip || echo ip)
isolated=(unshare --net sh -c "$ip link set lo up && exec \"\$@\"" sh)
if ! "${isolated[@]}" true 2>/dev/null; then
  echo "no private network namespace here (unshare --net): the tests run in the machine's network"
  isolated=()
fi

build_and_test() {
  local dir=$1
  shift
  local filter=()
  if [ "${1:-}" = --only ]; then
    filter=(-R "$2")
    shift 2
  fi
  step "configure $dir"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  step "build $dir"
  cmake --build "$dir" -j "$jobs"
  step "test $dir"
  "${isolated[@]}" ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" "${filter[@]}"
}

build_and_test build

step "out of memory: each allocation of a run fails in turn"
python3 scripts/torture.py --build build

step "the binary under valgrind"
bash scripts/valgrind.sh

step "build and check the Debian package"
bash scripts/package.sh build

(
  export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
  build_and_test build-asan -DLOGREPORT_SANITIZE=address,undefined
)

build_and_test build-tsan --only 'sender|http_client|command|e2e' \
  -DLOGREPORT_SANITIZE=thread -DLOGREPORT_BUILD_BENCH=OFF

step "fuzz every target for 45 s"
bash scripts/fuzz.sh --seconds 45

step "all tests passed"
