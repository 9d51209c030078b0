#!/usr/bin/env bash
# in_temp_dir.sh NAME COMMAND [ARG...]: runs COMMAND with every "@DIR@" in its arguments replaced
# by a folder made for this run alone, so that two runs of one build never share files. The
# folder is removed when COMMAND passes (or skips, 77) and kept, and named, when it fails.
set -u
name=$1
shift
dir=$(mktemp -d "${TMPDIR:-/tmp}/$name.XXXXXX") || exit 1
args=("${@//@DIR@/$dir}")
"${args[@]}" &
child=$!
# A time-out's SIGTERM goes on to the command, which stops what it started.
trap 'kill -TERM "$child" 2>/dev/null' TERM INT
while :; do
  wait "$child"
  rc=$?
  kill -0 "$child" 2>/dev/null || break
done
if [ "$rc" -eq 0 ] || [ "$rc" -eq 77 ]; then
  rm -rf "$dir"
else
  echo "in_temp_dir: exit $rc; the run's files are kept in $dir" >&2
fi
exit "$rc"
