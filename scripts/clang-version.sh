#!/usr/bin/env bash
# Prints the major version N of the clang that the tests and the fuzz targets
# use: the newest installed clang-N with its runtimes (libclang-rt-N-dev),
# from the clang line of scripts/debian-packages.txt that install-deps.sh
# installs. Fails, saying so, when there is none.
set -euo pipefail
least=$(sed -n 's/^clang-{N>=\([0-9]*\)}.*/\1/p' "$(dirname "$0")/debian-packages.txt")
for n in $(dpkg-query -W -f='${Package} ${db:Status-Status}\n' 'clang-[0-9]*' 2>/dev/null |
           sed -En 's/^clang-([0-9]+) installed$/\1/p' | sort -rn); do
  [ "$n" -ge "${least:-0}" ] || continue
  [ "$(dpkg-query -W -f='${db:Status-Status}' "libclang-rt-$n-dev" 2>/dev/null)" = installed ] || continue
  command -v "clang++-$n" >/dev/null || continue
  echo "$n"
  exit 0
done
echo "no clang-N (N >= ${least:-?}) with libclang-rt-N-dev is installed: run scripts/install-deps.sh" >&2
exit 1
