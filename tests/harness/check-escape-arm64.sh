#!/usr/bin/env bash
# The JSON escaper's vector kernel on arm64 without an arm64 root: builds
# report/json/json_escape.cc and tests/programs/escape_kernel_check.cc
# statically with the cross compiler (warnings are errors) and runs the
# check under qemu. Needs g++-aarch64-linux-gnu and qemu-user-static.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=${1:-build-arm64-kernel}
mkdir -p "$out"
aarch64-linux-gnu-g++ -std=c++23 -O2 -Wall -Wextra -Wpedantic -Wshadow -Werror -static -I. \
  report/json/json_escape.cc tests/programs/escape_kernel_check.cc -o "$out/escape_kernel_check"
qemu-aarch64-static "$out/escape_kernel_check"
