#!/usr/bin/env bash
# Installs what is missing and does nothing when everything is there:
# the Debian packages of deps/apt-packages.txt, the pinned engine library and the npm
# packages of every folder listed in deps/npm-folders.txt, with a Node new enough for them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

mapfile -t wanted < <(grep -vE '^\s*(#|$)' "$root/deps/apt-packages.txt")
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  sudo=""
  [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
fi
# Debian's nodejs comes without npm; other builds of nodejs bring their own.
if ! command -v npm >/dev/null; then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends npm >&2
fi

bash "$root/engine/build-duckdb.sh" > /dev/null

# The web page's tools need a newer Node than Debian 12's own; node.sh brings one when so.
node_bin=$(bash "$root/deps/node.sh")
[ -z "$node_bin" ] || export PATH="$node_bin:$PATH"

if [ -f "$root/deps/npm-folders.txt" ]; then
  while read -r dir; do
    [ -n "$dir" ] && [ "${dir#\#}" = "$dir" ] || continue
    d="$root/$dir"
    [ -f "$d/package-lock.json" ] || continue
    stamp="$d/node_modules/.package-lock.json"
    if [ ! -f "$stamp" ] || [ "$d/package-lock.json" -nt "$stamp" ]; then
      echo "npm ci in $dir" >&2
      (cd "$d" && npm ci --no-audit --no-fund --loglevel=error >&2)
    fi
  done < "$root/deps/npm-folders.txt"
fi
