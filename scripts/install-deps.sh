#!/usr/bin/env bash
# Installs the Debian packages listed in scripts/debian-packages.txt that are
# not installed yet. Runs apt-get as root, through sudo otherwise; when
# neither is possible it names the missing packages and fails.
#
# A line "a | b" asks for one of them: an installed one, else the first the
# release has. A line with "{N>=M}" asks for its packages with the newest N
# (at least M) for which the release has every one; "{N}" elsewhere on the
# line stands for the same N. Those two forms read apt's package lists, which
# are fetched once when they name none of the packages.
set -euo pipefail
list="$(dirname "$0")/debian-packages.txt"

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  as_root=(false)
fi
export DEBIAN_FRONTEND=noninteractive

installed() {
  [ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)" = installed ]
}
# A package the release has: one apt could install.
packaged() {
  local candidate
  candidate=$(apt-cache policy "$1" 2>/dev/null | sed -n 's/^ *Candidate: //p')
  [ -n "$candidate" ] && [ "$candidate" != "(none)" ]
}
lists_fetched=false
fetch_lists() {
  $lists_fetched && return 1
  lists_fetched=true
  "${as_root[@]}" apt-get update -qq || true
}

# one_of NAME...: prints the installed one, else the first the release has.
one_of() {
  local name
  for name; do installed "$name" && { echo "$name"; return; }; done
  while :; do
    for name; do packaged "$name" && { echo "$name"; return; }; done
    fetch_lists || break
  done
  echo "no release package among: $*" >&2
  return 1
}

# newest LINE: the line's packages for the newest N the release has them all.
newest() {
  local line=$1 least n names name
  least=$(sed -n 's/.*{N>=\([0-9]*\)}.*/\1/p' <<<"$line")
  line=${line//\{N>=$least\}/\{N\}}
  while :; do
    # The candidates for N: the numbers that the first name takes in apt's lists.
    local first=${line%% *}
    local pattern="^${first//\{N\}/([0-9]+)}\$"
    for n in $(apt-cache pkgnames "${first%%\{N\}*}" 2>/dev/null | sed -En "s/$pattern/\\1/p" | sort -rn); do
      [ "$n" -ge "$least" ] || continue
      names=${line//\{N\}/$n}
      local all=true
      for name in $names; do packaged "$name" || { all=false; break; }; done
      $all && { echo "$names"; return; }
    done
    fetch_lists || break
  done
  echo "the release has no $line for any N >= $least" >&2
  return 1
}

missing=()
while read -r line; do
  line=${line%%#*}
  line=$(echo $line)  # trims and folds the spaces
  [ -n "$line" ] || continue
  case $line in
    *"{N>="*) names=$(newest "$line") ;;
    *"|"*) names=$(one_of ${line//|/ }) ;;
    *) names=$line ;;
  esac
  for name in $names; do
    installed "$name" || missing+=("$name")
  done
done <"$list"

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
if [ "${as_root[0]:-}" = false ]; then
  echo "logreport needs these Debian packages, and installing them needs root:" >&2
  echo "  apt-get install ${missing[*]}" >&2
  exit 1
fi

echo "Installing: ${missing[*]}"
$lists_fetched || "${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
