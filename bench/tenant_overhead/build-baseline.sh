#!/usr/bin/env bash
# Builds (once, into the shared cache) the engine without the tenant-isolation patches and
# prints its cache folder: the same script and CMake file with only the linked-extensions patch,
# since the later patches are written on top of the tenant ones.
#   build-baseline.sh --dir   prints the folder the build lands in, without building
set -euo pipefail
engine=$(cd "$(dirname "$0")/../../engine" && pwd)
if [ "${1:-}" = --dir ]; then
  # The cache key of build-duckdb.sh, over the files it would see in its copy.
  key=$(cat "$engine"/patches/0001-*.patch "$engine/duckdb/CMakeLists.txt" "$engine/build-duckdb.sh" |
    sha256sum | cut -c1-16)
  version=$(sed -n 's/^version=//p' "$engine/build-duckdb.sh")
  echo "${XDG_CACHE_HOME:-$HOME/.cache}/quillmarsh/duckdb-$version-$key"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/duckdb" "$work/patches"
cp "$engine/build-duckdb.sh" "$work/"
cp "$engine/duckdb/CMakeLists.txt" "$work/duckdb/"
cp "$engine"/patches/0001-*.patch "$work/patches/"
bash "$work/build-duckdb.sh"
