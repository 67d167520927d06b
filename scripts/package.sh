#!/usr/bin/env bash
# Builds the Debian packages the Debian way and checks them: from a clean
# clone of the tree at HEAD (outside git, a copy of the tree as it stands)
# in OUT/source, dpkg-buildpackage -us -uc -b builds logreport and
# logreport-dbg from debian/ (running the tests in dh_auto_test unless
# --nocheck), warnings as errors; then lintian must report no error and no
# warning on the .changes and the .debs, and the packages must hold what
# they promise: a stripped binary with Depends from its shared libraries,
# and in logreport-dbg the debug file of that binary's build ID.
#
#   bash scripts/package.sh [--nocheck] [--arch ARCH] [--test-log FILE] OUT
#
# --arch cross-builds (dpkg-buildpackage -aARCH; a cross build runs no
# tests). --test-log keeps the test run's output, for a check of its skips.
# The packages end up in OUT/. LOGREPORT_JOBS sets the parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."

nocheck=false arch= test_log=
while [ $# -gt 1 ]; do
  case $1 in
    --nocheck) nocheck=true ;;
    --arch) arch=$2; shift ;;
    --test-log) test_log=$2; shift ;;
    *) break ;;
  esac
  shift
done
[ $# -eq 1 ] || { echo "usage: bash scripts/package.sh [--nocheck] [--arch ARCH] [--test-log FILE] OUT" >&2; exit 2; }
out=$(realpath -m "$1")
jobs=${LOGREPORT_JOBS:-$(nproc)}
fail() { echo "package check failed: $*" >&2; exit 1; }

# The version lives in CMakeLists.txt; the changelog must name the same.
version=$(sed -n 's/^project(logreport VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
changelog=$(dpkg-parsechangelog -l debian/changelog -S Version)
[ "$changelog" = "$version" ] || fail "debian/changelog says $changelog, CMakeLists.txt $version"

rm -rf "$out/source" "$out"/logreport*_"$version"_*
mkdir -p "$out"
if git rev-parse --verify -q HEAD >/dev/null 2>&1; then
  # A clone at HEAD (of this worktree, whatever the repository's own HEAD
  # is): the build records its revision, as the tree's own build does.
  git clone -q --no-checkout "$PWD" "$out/source"
  git -C "$out/source" checkout -q --detach "$(git rev-parse HEAD)"
else
  mkdir "$out/source"
  tar -c --exclude='./build*' --exclude=./debian/.debhelper . | tar -x -C "$out/source"
fi

options=(-us -uc -b)
# A cross build runs no tests, and with the nocheck profile needs none of
# the test libraries for the foreign architecture.
[ -n "$arch" ] && { options+=(-a"$arch"); nocheck=true; }
build_options="parallel=$jobs"
$nocheck && { build_options+=" nocheck"; options+=(-Pnocheck); }
echo "dpkg-buildpackage ${options[*]} (DEB_BUILD_OPTIONS=$build_options) in $out/source"
(
  cd "$out/source"
  DEB_BUILD_OPTIONS=$build_options DEB_CFLAGS_APPEND=-Werror DEB_CXXFLAGS_APPEND=-Werror \
    dpkg-buildpackage "${options[@]}"
) >"$out/build.log" 2>&1 || { tail -n 60 "$out/build.log" >&2; fail "dpkg-buildpackage failed (log: $out/build.log)"; }
[ -z "$test_log" ] || cp "$out/build.log" "$test_log"
sed -n 's/^\(100% tests passed.*\)$/tests: \1/p' "$out/build.log"

arch=${arch:-$(dpkg --print-architecture)}
changes=$out/logreport_${version}_$arch.changes
deb=$out/logreport_${version}_$arch.deb
dbg=$out/logreport-dbg_${version}_$arch.deb
[ -f "$changes" ] && [ -f "$deb" ] && [ -f "$dbg" ] || fail "dpkg-buildpackage made: $(ls "$out")"

echo "lintian $(lintian --version | sed 's/^Lintian v//')"
lintian --fail-on error,warning --display-level '>=warning' "$changes" ||
  fail "lintian reports errors or warnings on $changes"

info=$(dpkg-deb --info "$deb")
contents=$(dpkg-deb --contents "$deb")
grep -q "^ Architecture: $arch\$" <<<"$info" || fail "architecture $arch"
grep -q "^ Version: $version\$" <<<"$info" || fail "version $version"
for library in libc6 libcurl4 libdw1 libre2- libstdc++6; do
  grep -q "^ Depends: .*$library" <<<"$info" || fail "Depends lacks $library"
done
grep -q "^ Recommends: logreport-dbg (= $version)\$" <<<"$info" || fail "no Recommends of logreport-dbg"
for path in ./usr/bin/logreport ./usr/share/man/man1/logreport.1.gz ./usr/share/doc/logreport/changelog.gz \
            ./usr/share/doc/logreport/copyright; do
  grep -q " $path\$" <<<"$contents" || fail "missing $path"
done

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
dpkg-deb -x "$dbg" "$root"
case $arch in
  amd64) machine=x86-64 ;;
  arm64) machine=aarch64 ;;
  *) machine=$arch ;;
esac
binary=$root/usr/bin/logreport
description=$(file -L "$binary")
grep -q "ELF 64-bit .* $machine," <<<"$description" || fail "the binary is not for $arch: $description"
grep -q ", stripped\$" <<<"$description" || fail "the binary is not stripped: $description"
id=$(LC_ALL=C readelf -n "$binary" | sed -n 's/^ *Build ID: //p')
debug=$root/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
[ -n "$id" ] && [ -f "$debug" ] || fail "logreport-dbg has no debug file for build ID $id"
LC_ALL=C readelf -S "$debug" 2>/dev/null | grep -q ' \.symtab ' || fail "the debug file has no symbol table"
LC_ALL=C readelf -S "$debug" 2>/dev/null | grep -q ' \.debug_line ' || fail "the debug file has no line table"
if warnings=$(zcat "$root/usr/share/man/man1/logreport.1.gz" | groff -man -Tutf8 -ww 2>&1 >/dev/null) &&
   [ -n "$warnings" ]; then
  fail "man page warnings: $warnings"
fi
if [ "$arch" = "$(dpkg --print-architecture)" ] || [ -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ]; then
  set +e
  usage=$("$binary" 2>&1)
  status=$?
  set -e
  [ "$status" -eq 1 ] && [ "$usage" = "Usage: $binary <path to log file>" ] || fail "usage: $status $usage"
fi
echo "packages: $deb $dbg"
echo "Depends: $(dpkg-deb -f "$deb" Depends)"
echo "sizes: $(stat -c %s "$binary") bytes binary, $(stat -c %s "$debug") bytes debug file"
echo "package checks passed"
