#!/usr/bin/env bash
# The whole-run benchmark: builds the tool and the loopback sink, then times
# logreport, curl and cat on synthetic logs of 1 KiB to 1 GiB.
#   bash bench/run.sh [--sizes 1K,1M,100M,1G] [--variants mixed,ascii,escape,utf8] [--rounds N]
# LOGREPORT_BENCH_BUILD names the build directory (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${LOGREPORT_BENCH_BUILD:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOGREPORT_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target logreport sink measure >/dev/null
exec python3 bench/run.py --binary "$build"/command/logreport --sink "$build"/bench/sink \
  --measure "$build"/bench/measure "$@"
