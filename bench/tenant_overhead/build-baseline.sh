#!/usr/bin/env bash
# Builds (once, into the shared cache) the engine without the tenant-isolation patches and
# prints its cache folder: the same script and CMake file with only the linked-extensions patch,
# since the later patches are written on top of the tenant ones.
set -euo pipefail
engine=$(cd "$(dirname "$0")/../../engine" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/duckdb" "$work/patches"
cp "$engine/build-duckdb.sh" "$work/"
cp "$engine/duckdb/CMakeLists.txt" "$work/duckdb/"
cp "$engine"/patches/0001-*.patch "$work/patches/"
bash "$work/build-duckdb.sh"
