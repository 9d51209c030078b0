#!/usr/bin/env bash
# Runs, one after another, every bench whose figures a speed aim names,
# then the cluster end-to-end bench and the cost of one small statement under both schedulings.
# Meant for a quiet machine: nothing else should run beside it. Each bench prints its own
# figures with the load average; this script adds a header per bench and the time it took.
#
#   bench/speed_aims.sh [BUILD_DIR] [--only NAME[,NAME...]]
#
# Scratch data goes to a folder under ${TMPDIR:-/tmp} that is removed at the end.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build"
only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --only) only=",$2,"; shift 2 ;;
    *) build=$(cd "$1" && pwd); shift ;;
  esac
done
b="$build/bench"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/speed-aims.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# name | the aims it measures | command (run from the build folder)
runs=(
  "raft_sim|kv-linearizable simulated s per wall s >= 2,000|$b/raft_sim"
  "raft_sweep|20,000 seeds of every scenario <= 15 min on 8 cores|$b/raft_sweep 20000 8"
  "ingest_vs_peer|cold load <= 1.0x ccusage on 200 MB|$b/ingest_vs_peer"
  "murre_transport|h2load small POSTs >= 50,000/s|$b/murre_transport"
  "murre_load|64 clients >= 1/3 of local, p99 <= 20 ms|$b/murre_load"
  "murre_client|streaming >= 500 MB/s; 8 threads >= 4x one|$b/murre_client"
  "murre_codec|entry decode <= 2.5x the engine's serialisation|$b/murre_codec"
  "raft_log_engine|group-commit flush p99 at 4-64 groups; 8-group stage-only appends >= 3x|$b/raft_log_engine $scratch/log_engine"
  "raft_log_stores|store batches against the fsync and commit floors|$b/raft_log_stores $scratch/log_stores"
  "raft_adapter|1 KiB proposals from 8 threads >= 10,000/s, p50 <= 2 ms|$b/raft_adapter"
  "dml_apply|ApplyBatch >= 200,000 rows/s; single-row commands >= 2,000/s|$b/dml_apply $scratch/dml_apply"
  "murre_cluster_server|IsClusterReadQuery of a 10 KB SELECT <= 200 us|$b/murre_cluster_server"
  "murre_raft_service|one-row AppendReplicatedEntry p50 <= 2x fsync floor + 1 ms|$b/murre_raft_service"
  "murre_cluster_writes|topic-frontier applies <= 30 us each|$b/murre_cluster_writes"
  "murre_lane|4 groups >= 2.5x 1 group, >= 20,000 rows/s|$b/murre_lane"
  "raft_multinode|1 KiB puts from 8 clients >= 5,000/s p50 <= 2 ms; 64 groups p99 <= 20 ms|$b/raft_multinode"
  "murre_cluster_e2e|served cluster against a plain server|$b/murre_cluster_e2e"
  "murre_follower_catch_up|a follower down across three snapshots catches up within 30 s beside four writers|$b/murre_follower_catch_up"
  "murre_node_restarts|a node killed -9 beside four writers serves again within 15 s|$b/murre_node_restarts"
  "murre_activation|scheduler ticks 6-11 per 500 ms, a request's pass within 15 ms|$b/murre_activation"
  "statement_cost|one small statement with and without a task of every event on the caller|$b/statement_cost $scratch/statement_cost"
)

status=0
for run in "${runs[@]}"; do
  IFS='|' read -r name aims command <<< "$run"
  [ -z "$only" ] || [[ "$only" == *",$name,"* ]] || continue
  echo "=== $name ($aims)"
  echo "    $command    [$(cut -d' ' -f1-3 /proc/loadavg)]"
  start=$(date +%s)
  (cd "$build" && eval "$command")
  rc=$?
  [ $rc -eq 0 ] || status=1
  echo "=== $name: exit $rc after $(( $(date +%s) - start )) s"
  rm -rf "${scratch:?}"/*
done
exit $status
