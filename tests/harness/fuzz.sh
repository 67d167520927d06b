#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ with the newest clang
# (scripts/clang-version.sh; coverage, AddressSanitizer and
# UndefinedBehaviorSanitizer in every library they link) and runs each
# one for a bounded time on a scratch copy of its seed corpus, so the
# committed corpus stays as it is. Fails on any finding: a failed check, a
# crash, a leak, a timeout, a memory blow-up or a sanitizer report. The
# input that shows it and the log are kept and their paths printed.
#
#   bash tests/harness/fuzz.sh [--seconds N] [TARGET...]   (default: 60 s, every target)
#
# The whole run takes about N seconds per target plus the build.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=60
targets=()
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --seconds=*) seconds=${1#*=}; shift ;;
    -*) echo "usage: bash tests/harness/fuzz.sh [--seconds N] [TARGET...]" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
if [ ${#targets[@]} -eq 0 ]; then
  targets=(dsn line_reader json_string escape_kernel rate_limits envelope)
fi
jobs=${LOGREPORT_JOBS:-$(nproc)}
build=${LOGREPORT_FUZZ_BUILD:-build-fuzz}

bash scripts/install-deps.sh

clang=$(bash scripts/clang-version.sh)

printf '\n== configure %s with clang-%s\n' "$build" "$clang"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="clang-$clang" -DCMAKE_CXX_COMPILER="clang++-$clang" \
  -DLOGREPORT_BUILD_FUZZ=ON -DLOGREPORT_BUILD_TESTS=OFF -DLOGREPORT_BUILD_BENCH=OFF
printf '\n== build %s\n' "$build"
cmake --build "$build" -j "$jobs" --target "${targets[@]/#/fuzz_}"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/logreport-fuzz.XXXXXX")
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export ASAN_OPTIONS=detect_leaks=1

for target in "${targets[@]}"; do
  printf '\n== fuzz %s for %s s\n' "$target" "$seconds"
  work="$scratch/$target"
  mkdir -p "$work/corpus"
  cp -R "fuzz/corpus/$target/." "$work/corpus/"
  status=0
  "$build/fuzz/fuzz_$target" "$work/corpus" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$work/" \
    >"$work/log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$work/log" >&2
    echo "fuzz_$target: FINDING (exit status $status) after ${runs:-?} runs" >&2
    echo "  log: $work/log" >&2
    for artifact in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
      [ -e "$artifact" ] && echo "  input: $artifact" >&2
    done
    exit 1
  fi
  echo "fuzz_$target: ${runs:-?} runs, no finding"
done
rm -rf "$scratch"
printf '\n== fuzzing found nothing\n'
