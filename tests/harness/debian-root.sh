# Sourced by tests/harness/test-debian.sh and tests/harness/test-arm64.sh: a throw-away
# Debian root made with debootstrap under build-*/, used again while what was
# installed in it is unchanged, and the commands that run in it.
#
# The caller sets: name (for messages), suite, work (the directory that holds
# root/ and its stamp). LOGREPORT_DEBIAN_MIRROR names the mirror; without it,
# the Debian mirror apt uses here, else Debian's own.

fail() { echo "$name: $*" >&2; exit 1; }
step() { printf '\n== %s: %s\n' "$name" "$*"; }

# The first Debian archive in apt's sources on this machine.
host_mirror() {
  cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null |
    grep -v '^[[:space:]]*#' | grep -Eo 'https?://[^[:space:]]+/debian/?([[:space:]]|$)' |
    head -n 1 | tr -d '[:space:]' | sed 's|/$||' || true
}
mirror=${LOGREPORT_DEBIAN_MIRROR:-$(host_mirror)}
mirror=${mirror:-http://deb.debian.org/debian}
root=$work/root
stamp=$work/root.stamp

[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, chroot and namespaces): run it with sudo"
command -v debootstrap >/dev/null || fail "debootstrap is not installed (scripts/install-deps.sh)"
command -v unshare >/dev/null || fail "unshare (util-linux) is not installed"
git rev-parse --verify -q HEAD >/dev/null || fail "not in a git work tree with a commit: nothing committed to test"

# root_fresh WANT: true when the root was finished for WANT (a digest of what
# goes into it).
root_fresh() { [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$1" ]; }

# root_bootstrap: a new minimal root of $suite. Fails, saying that $suite was
# not tested, when the archive cannot be reached.
root_bootstrap() {
  step "reach Debian's archive at $mirror"
  if ! curl -fsS --max-time 30 -o /dev/null "$mirror/dists/$suite/InRelease"; then
    fail "cannot reach Debian's archive at $mirror: $suite was NOT tested"
  fi
  rm -rf "$root" "$stamp"
  mkdir -p "$work"
  # A debootstrap older than the suite has no script for it: testing's is
  # sid's.
  local script=()
  [ -e "/usr/share/debootstrap/scripts/$suite" ] || script=(/usr/share/debootstrap/scripts/sid)
  step "debootstrap --variant=minbase $suite"
  debootstrap --variant=minbase "$suite" "$root" "$mirror" "${script[@]}" >"$work/debootstrap.log" 2>&1 ||
    fail "debootstrap failed (log: $work/debootstrap.log): $suite was NOT tested"
  case $suite in
    bookworm | trixie) ;;
    *)
      # Testing's lists may be served after their Valid-Until date while the
      # archive catches up. This root is thrown away and its lists come from
      # the mirror just checked, so apt here (and only here) takes them.
      echo 'Acquire::Check-Valid-Until "false";' >"$root/etc/apt/apt.conf.d/99logreport-valid-until"
      ;;
  esac
  cp /etc/resolv.conf "$root/etc/resolv.conf"
}

# root_copy_tree: the tree as committed, in /src/logreport of the root.
root_copy_tree() {
  rm -rf "$root/src/logreport"
  mkdir -p "$root/src/logreport"
  git archive HEAD | tar -x -C "$root/src/logreport"
}

# in_root [UNSHARE OPTION...] -- SCRIPT: runs the bash SCRIPT in the root, in
# a mount namespace of its own (plus the namespaces the options add), so its
# mounts go away with it whatever happens. The root is bind-mounted onto
# itself first: a test may then make its own mount namespace and change
# propagation there. With LOGREPORT_ROOT_USERNS set, those namespaces are
# made inside a user namespace (tests/harness/userns.py: uids and gids 0-65535
# mapped 1:1; its only option is --net) which gets a binfmt_misc of its own:
# what is registered there goes away with it, and the machine's
# registrations stay as they are.
in_root() {
  local options=()
  while [ "$1" != -- ]; do options+=("$1"); shift; done
  shift
  local userns=()
  if [ -n "${LOGREPORT_ROOT_USERNS:-}" ]; then
    userns=(python3 "$PWD/tests/harness/userns.py" "${options[@]}" --)
    options=()
  fi
  # shellcheck disable=SC2016
  root=$root jobs=$jobs binfmt=${LOGREPORT_ROOT_USERNS:-} unshare --mount --fork "${options[@]}" bash -c '
    set -e
    mount --make-rprivate /
    mount --bind "$root" "$root"
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    exec "$@" bash -c '"'"'
      set -e
      if [ -n "$binfmt" ]; then
        mount -t binfmt_misc binfmt_misc "$root/proc/sys/fs/binfmt_misc" || {
          echo "no binfmt_misc of its own in a user namespace here (Linux 6.7 or later has one)" >&2
          exit 1
        }
      fi
      exec chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 LOGREPORT_JOBS="$jobs" \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin /bin/bash -c "$0"
    '"'"' "$0"
  ' "$1" "${userns[@]}"
}

# check_skips LOG REASON_LIST: fails when ctest's output LOG names a skipped
# test that REASON_LIST (lines "TEST  why", TEST a bash pattern) does not.
check_skips() {
  local log=$1 allowed=$2 test pattern reason ok bad=()
  while read -r test; do
    ok=false
    while read -r pattern reason; do
      [ -n "$pattern" ] || continue
      # shellcheck disable=SC2053
      [[ $test == $pattern ]] && { ok=true; echo "skipped as listed: $test ($reason)"; break; }
    done <<<"$allowed"
    $ok || bad+=("$test")
  done < <(sed -En 's/^[[:space:]]*[0-9]+ - ([^ ]+) \(Skipped\)$/\1/p' "$log")
  [ ${#bad[@]} -eq 0 ] || fail "skipped without a listed reason: ${bad[*]}"
}
