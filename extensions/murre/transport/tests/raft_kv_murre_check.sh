#!/bin/sh
# raft_kv_murre_check.sh RAFT_KV SCENARIO DIR [TRANSPORT]: three replica processes whose Raft RPCs
# go over Murre's HTTP/2 mutual TLS (TRANSPORT murre, the default, or murre-multi), with
# certificates made for the run.
set -eu
raft_kv=$1 scenario=$2 dir=$3 transport=${4:-murre}
rm -rf "$dir"
mkdir -p "$dir"
sh "$(dirname "$0")/../../tests/certs/make-certs.sh" "$dir/certs"
exec "$raft_kv" raft-kv check "$scenario" "$dir/run" 0 3000 transport="$transport" certs="$dir/certs"
