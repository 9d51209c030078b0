#!/usr/bin/env bash
# Fetches the pinned DuckDB package from npm, checks its integrity, applies our patches
# and builds the static engine library once per patch set. Prints the cache folder.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
version=1.4.4
integrity="sha512-hEJJ5hyVF0VLj3dmOLpsWrQR0b3d4Ykqtygm6iUXjHJDDnSqg/USKxcb5qvNrOhFYPgktayU6dXCtgPqcmmpog=="
cache="${XDG_CACHE_HOME:-$HOME/.cache}/quillmarsh"
mkdir -p "$cache"
# One build at a time; a second caller waits and then finds the library built.
exec 9>"$cache/.build.lock"
flock 9

tarball="$cache/duckdb-$version.tgz"
check() { [ "sha512-$(openssl dgst -sha512 -binary "$1" | base64 -w0)" = "$integrity" ]; }
if [ ! -f "$tarball" ] || ! check "$tarball"; then
  rm -f "$tarball"
  tmp=$(mktemp -d "$cache/pack.XXXXXX")
  (cd "$tmp" && npm pack "duckdb@$version" --silent >&2)
  mv "$tmp/duckdb-$version.tgz" "$tarball"
  rmdir "$tmp"
fi
check "$tarball" || { echo "duckdb-$version.tgz failed its integrity check" >&2; exit 1; }

key=$(cat "$here"/patches/*.patch "$here/duckdb/CMakeLists.txt" "$0" | sha256sum | cut -c1-16)
out="$cache/duckdb-$version-$key"
if [ -f "$out/lib/libduckdb_static.a" ]; then echo "$out"; exit 0; fi

rm -rf "$out.tmp"
mkdir -p "$out.tmp"
tar xzf "$tarball" -C "$out.tmp"
for p in "$here"/patches/*.patch; do
  patch -s -p1 -d "$out.tmp/package/src/duckdb" < "$p" || { echo "patch $(basename "$p") does not apply" >&2; exit 1; }
done
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  # Relative paths let a new patch set reuse the objects of unchanged files.
  export CCACHE_BASEDIR="$out.tmp" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
fi
cmake -S "$here/duckdb" -B "$out.tmp/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DDUCKDB_PKG="$out.tmp/package" "${launcher[@]}" >&2
cmake --build "$out.tmp/build" >&2
mkdir -p "$out.tmp/lib"
mv "$out.tmp/build/libduckdb_static.a" "$out.tmp/lib/"
# Paths inside the descriptors point at the final folder.
sed "s#$out.tmp#$out#g" "$out.tmp/build/include_dirs.txt" > "$out.tmp/include_dirs.txt"
cp "$out.tmp/build/defines.txt" "$out.tmp/defines.txt"
rm -rf "$out.tmp/build"
rm -rf "$out"
mv "$out.tmp" "$out"
echo "$out"
