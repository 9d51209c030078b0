#!/usr/bin/env bash
# Installs what is missing and does nothing when everything is there:
# the Debian packages of deps/apt-packages.txt, the pinned engine library and the npm
# packages of every folder listed in deps/npm-folders.txt.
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

# The web page's Vite needs Node 20.19 or later; Debian's own nodejs (18) is too old for it.
if ! node -e 'const [a, b] = process.versions.node.split(".").map(Number); process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)'; then
  echo "Node $(node --version) is too old for the web page build: it needs 20.19 or later" >&2
  exit 1
fi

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
