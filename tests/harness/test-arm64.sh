#!/usr/bin/env bash
# Tests the committed tree on arm64, from an amd64 Debian machine: makes a
# Debian 12 root with debootstrap, adds the arm64 architecture there (not to
# the machine: its multiarch packages would have to move to the archive's
# versions), installs the cross compiler, qemu-user and the :arm64 variant of
# every library package in scripts/debian-packages.txt. In the root it then
#   - cross-builds the tree as committed with warnings as errors
#     (cmake/aarch64-linux-gnu.cmake),
#   - runs every test through qemu, but for those labelled emulation-unsafe
#     (tests/CMakeLists.txt says why for each), and fails on a skip,
#   - sends a 3-line log with the arm64 binary to the local inbox
#     (scripts/inbox.py) and checks the event, device.arch "arm64" included,
#   - cross-builds the arm64 Debian packages with dpkg-buildpackage -aarm64
#     and checks them with lintian (scripts/package.sh), installs them and
#     runs their smoke test under qemu (tests/harness/test-installed.sh).
#
#   sudo bash tests/harness/test-arm64.sh
#
# Tests that start the binary as a child process need the kernel to run arm64
# programs. The root runs in a user namespace (uids and gids 0-65535 mapped
# 1:1) with a binfmt_misc of its own, where qemu-aarch64 is registered with
# flags PF; the machine's own registrations are not touched. That needs
# Linux 6.7 or later.
#
# Needs root and debootstrap, and Debian's archive for a new root: without it
# the script fails and says that arm64 was not tested. The root is kept in
# build-arm64/ and used again while the package lists are unchanged.
# LOGREPORT_DEBIAN_MIRROR names another mirror, LOGREPORT_JOBS sets the
# parallelism.
set -euo pipefail
cd "$(dirname "$0")/../.."

name=arm64
suite=bookworm
jobs=${LOGREPORT_JOBS:-$(nproc)}
work=$PWD/build-arm64
. tests/harness/debian-root.sh

# What the cross build needs beyond the package list. qemu-user-static has
# the qemu-aarch64-static that the toolchain file names;
# crossbuild-essential-arm64 is what dpkg-buildpackage -aarm64 asks for.
cross='g++-aarch64-linux-gnu crossbuild-essential-arm64 binfmt-support qemu-user-static'
# Tests that may skip here, each with why.
allowed_skips='stacktrace_test.ResolveAddresses.LevelsOfFunctionsDescribedInsideTheirNamespace its fixture is compiled by clang -g, and this root has no clang (the fuzz targets that want it are not built here)
platform_test.SystemPlatform.FillRandomWithoutGetrandomReadsUrandom qemu-user refuses a seccomp filter (PR_SET_SECCOMP: EINVAL), so getrandom cannot be made to fail
platform_test.SystemPlatform.FillRandomFailsWithNeitherSource the same seccomp filter'

want=$( (cat scripts/debian-packages.txt debian/control; echo "$cross") | sha256sum | cut -d' ' -f1)
fresh=true
root_fresh "$want" || { fresh=false; root_bootstrap; }
root_copy_tree
export LOGREPORT_ROOT_USERNS=1

if ! $fresh; then
  step "add arm64 and install the cross compiler, qemu and the :arm64 libraries"
  in_root -- "
    set -euo pipefail
    export DEBIAN_FRONTEND=noninteractive
    dpkg --add-architecture arm64
    apt-get update -qq
    # The list's packages, as scripts/install-deps.sh reads them: a library's
    # -dev package for arm64 (but those of the arch-independent ones), every
    # other package for this machine. clang's lines are the fuzz targets':
    # not built here.
    native=($cross) arm64=()
    while read -r line; do
      line=\${line%%#*}
      line=\$(echo \$line)
      case \$line in
        '' | *'{N'*) continue ;;
        *'|'*) native+=(\"\${line%%|*}\"); continue ;;
      esac
      case \$line in
        lib*-dev)
          if apt-cache show --no-all-versions \"\$line\" | grep -q '^Architecture: all\$'; then
            native+=(\"\$line\")
          else
            arm64+=(\"\$line:arm64\")
          fi ;;
        *) native+=(\"\$line\") ;;
      esac
    done </src/logreport/scripts/debian-packages.txt
    echo \"for this machine: \${native[*]}\"
    echo \"for arm64: \${arm64[*]}\"
    apt-get install -y -qq --no-install-recommends \"\${native[@]}\" \"\${arm64[@]}\"
    # What debian/control asks for to cross-build the arm64 package.
    cd /src/logreport
    apt-get build-dep -y -qq -aarm64 ./
    apt-get clean" >"$work/install.log" 2>&1 ||
    { tail -n 30 "$work/install.log" >&2; fail "installing the packages failed (log: $work/install.log): arm64 was NOT tested"; }
  sed -n 's/^for \(this machine\|arm64\): /&/p' "$work/install.log"
  echo "$want" >"$stamp"
fi

step "cross-build, test under qemu, send an event and package, without a network"
in_root --net -- '
  set -euo pipefail
  ip link set lo up
  update-binfmts --enable qemu-aarch64
  flags=$(sed -n "s/^flags: //p" /proc/sys/fs/binfmt_misc/qemu-aarch64)
  [ "$flags" = PF ] || { echo "qemu-aarch64 is registered with flags \"$flags\", not PF" >&2; exit 1; }
  cd /src/logreport
  . /etc/os-release
  qemu=$(command -v qemu-aarch64-static)
  echo "$PRETTY_NAME, $(aarch64-linux-gnu-g++ --version | head -n 1), $($qemu --version | head -n 1)"
  echo "libcurl $(dpkg-query -W -f="\${Version}" libcurl4-openssl-dev:arm64), RE2 $(dpkg-query -W -f="\${Version}" libre2-dev:arm64), libdw $(dpkg-query -W -f="\${Version}" libdw-dev:arm64)"
  cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
    -DLOGREPORT_BUILD_TESTS=ON -DLOGREPORT_BUILD_BENCH=ON
  cmake --build build-arm64 -j "$LOGREPORT_JOBS"
  file -L build-arm64/command/logreport | grep -q "ELF 64-bit .*, ARM aarch64," ||
    { echo "not an arm64 binary: $(file -L build-arm64/command/logreport)" >&2; exit 1; }
  # An emulated test takes several times the processor time of a native
  # one: half as many at once as build jobs, so that load does not eat into
  # their bounds on the wall time.
  ctest --test-dir build-arm64 --output-on-failure --no-tests=error -j $(((LOGREPORT_JOBS + 1) / 2)) \
    --label-exclude emulation-unsafe 2>&1 | tee build-arm64/ctest.log

  echo; echo "== arm64: a 3-line log to the local inbox"
  inbox=$(mktemp -d)
  . scripts/local-inbox.sh
  trap "kill \$inbox_pid 2>/dev/null || true" EXIT
  start_inbox "$inbox/out" --save "$inbox"
  port=$inbox_port
  printf "first line\nsecond line: arm64\nthird line\n" >"$inbox/app.log"
  out=$(SENTRY_DSN="http://public@127.0.0.1:$port/1" build-arm64/command/logreport "$inbox/app.log")
  id=$(sed -n "1s/^Sent message to Sentry with event ID: \([0-9a-f]\{32\}\)$/\1/p" <<<"$out")
  [ -n "$id" ] && [ "$(sed -n 2p <<<"$out")" = "Sentry buffer flushed successfully." ] ||
    { echo "the arm64 binary printed: $out" >&2; exit 1; }
  kill "$inbox_pid"; wait "$inbox_pid" 2>/dev/null || true
  sed "s/^/  /" "$inbox/out"
  python3 - "$inbox" "$id" <<"PY"
import json, pathlib, sys
inbox, printed = pathlib.Path(sys.argv[1]), sys.argv[2]
events = list(inbox.glob("*.json"))
assert len(events) == 1, f"the inbox received {len(events)} events"
event = json.loads(events[0].read_bytes())
text = (inbox / "app.log").read_text()
sent = event["event_id"]
assert sent == printed, f"printed {printed!r}, sent {sent!r}"
assert event["level"] == "info", event["level"]
message = event["message"]
message = message.get("formatted", message.get("message")) if isinstance(message, dict) else message
assert message == text, f"message {message!r}"
arch = event["contexts"]["device"]["arch"]
assert arch == "arm64", f"device.arch {arch!r}"
print(f"event {printed}: the 3 lines exactly, device.arch {arch}")
PY

  echo; echo "== arm64: the Debian packages, cross-built by dpkg-buildpackage -aarm64, installed and tested"
  bash scripts/package.sh --arch arm64 build-arm64/debian
  bash tests/harness/test-installed.sh build-arm64/debian arm64
' || fail "the cross build, a test, the event, the package check or the installed package failed on arm64"
check_skips "$root/src/logreport/build-arm64/ctest.log" "$allowed_skips"
step "all tests passed"
