#!/usr/bin/env bash
# Builds (once, into the shared cache) the engine without the tenant-isolation patches and
# prints its cache folder: the same script, CMake file and patches minus 0003-0009.
set -euo pipefail
engine=$(cd "$(dirname "$0")/../../engine" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/duckdb" "$work/patches"
cp "$engine/build-duckdb.sh" "$work/"
cp "$engine/duckdb/CMakeLists.txt" "$work/duckdb/"
for p in "$engine"/patches/*.patch; do
  case "$(basename "$p")" in 000[3-9]-*) ;; *) cp "$p" "$work/patches/" ;; esac
done
bash "$work/build-duckdb.sh"
