#!/usr/bin/env bash
# Builds the Debian package from an existing build directory and checks it:
# its metadata and contents with dpkg-deb, then the installed binary once.
# A cross build (cmake/aarch64-linux-gnu.cmake) is packaged for arm64, with
# Depends from the :arm64 libraries; its binary runs where the kernel runs
# arm64 programs (scripts/test-arm64.sh registers qemu for that).
#   bash scripts/package.sh [build-dir]
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."

arch=$(sed -n 's/^set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
arch=${arch:-$(dpkg --print-architecture)}
# dpkg-shlibdeps looks up the libraries of the package's architecture.
(cd "$build" && DEB_HOST_ARCH=$arch cpack -G DEB >/dev/null)
deb=$(ls -t "$build"/logreport_*_"$arch".deb | head -n 1)
echo "package: $deb"

info=$(dpkg-deb --info "$deb")
contents=$(dpkg-deb --contents "$deb")
fail() { echo "package check failed: $*" >&2; exit 1; }
grep -q '^ Package: logreport$' <<<"$info" || fail "package name"
grep -q "^ Architecture: $arch\$" <<<"$info" || fail "architecture $arch"
version=$(sed -n 's/^project(logreport VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
grep -q "^ Version: $version\$" <<<"$info" || fail "version $version"
grep -q '^ Depends: .*libcurl4' <<<"$info" || fail "Depends lacks libcurl4"
grep -q '^ Depends: .*libc6' <<<"$info" || fail "Depends lacks libc6"
for path in ./usr/bin/logreport ./usr/share/man/man1/logreport.1 \
            ./usr/share/doc/logreport/README.md ./usr/share/doc/logreport/copyright; do
  grep -q " $path\$" <<<"$contents" || fail "missing $path"
done

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
case $arch in
  amd64) machine=x86-64 ;;
  arm64) machine=aarch64 ;;
  *) machine=$arch ;;
esac
file -L "$root/usr/bin/logreport" | grep -q "ELF 64-bit .* $machine," || fail "the binary is not for $arch: $(file -L "$root/usr/bin/logreport")"
set +e
out=$("$root/usr/bin/logreport" 2>&1)
status=$?
set -e
[ "$status" -eq 1 ] || fail "installed binary exited $status, expected 1"
[ "$out" = "Usage: $root/usr/bin/logreport <path to log file>" ] || fail "usage line: $out"
if command -v groff >/dev/null; then
  warnings=$(groff -man -Tutf8 -ww "$root/usr/share/man/man1/logreport.1" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man page warnings: $warnings"
fi
echo "package checks passed"
