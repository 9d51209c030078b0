#!/usr/bin/env python3
"""The runtime activation on served nodes (qm-harness murre-raft-service over HTTP/2 mutual TLS):
start to an agreed leader, 1,000 read barriers from 8 threads on the leader and on a follower,
and the stop, for three nodes against one node in the same run. One line per figure with its
aim (where there is one), the one-node baseline and the load average.

    three_nodes.py --harness QM_HARNESS --source SOURCE_DIR [--rounds N]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

p = argparse.ArgumentParser()
p.add_argument("--harness", required=True)
p.add_argument("--source", required=True)
p.add_argument("--rounds", type=int, default=3)
args = p.parse_args()
sys.path.insert(0, os.path.join(args.source, "extensions/murre/tests/tools"))
sys.path.insert(0, os.path.join(args.source, "extensions/murre/cluster/service/tests"))
from served_nodes import Node, free_ports, peers_text, wait_until  # noqa: E402


def load():
    with open("/proc/loadavg") as f:
        return "load=" + ",".join(f.read().split()[:3])


def fields(answer):
    return dict(kv.split("=", 1) for kv in answer.split() if "=" in kv)


def leader_id(node, group):
    out = node.ask("activation wait-leader %s 10000" % group)
    return int(out.split()[2]) if out.startswith("leader ") else 0


def one_round(tmp, names):
    """(start_to_leader_s, {where: barrier fields}, stop_s) for a cluster of NAMES."""
    ports = free_ports(len(names))
    peers = peers_text([(n, p, "") for n, p in zip(names, ports)], host="127.0.0.1")
    nodes = [Node(args.harness, tmp, os.path.join(tmp, "certs"), n, p, peers, host="127.0.0.1")
             for n, p in zip(names, ports)]
    try:
        group = nodes[0].info()["raft_group_id"]
        t0 = time.monotonic()
        for n in nodes:
            n.ask_async("start")
        for n in nodes:
            n.answer()

        def agreed():
            ids = [leader_id(n, group) for n in nodes]
            return ids[0] if ids[0] and len(set(ids)) == 1 else 0
        lead = wait_until(agreed, 60)
        to_leader = time.monotonic() - t0
        barriers = {}
        if lead:
            leader = nodes[lead - 1] if len(nodes) > 1 else nodes[0]
            targets = [("leader", leader)] + [("follower", n) for n in nodes if n is not leader][:1]
            for where, node in targets:
                barriers[where] = fields(node.ask("activation barriers %s 1000 8 5000" % group))
        t1 = time.monotonic()
        for n in nodes:
            n.ask_async("stop")
        for n in nodes:
            n.answer()
        return to_leader, barriers, (time.monotonic() - t1) / len(nodes)
    finally:
        for n in nodes:
            n.close()


def median(values):
    return statistics.median(values) if values else float("nan")


def main():
    results = {1: [], 3: []}
    for r in range(args.rounds):
        for size in (1, 3):
            with tempfile.TemporaryDirectory() as tmp:
                subprocess.run([os.path.join(args.source, "extensions/murre/tests/certs/make-certs.sh"),
                                os.path.join(tmp, "certs")], check=True, capture_output=True)
                results[size].append(one_round(tmp, ["r1", "r2", "r3"][:size]))
    one, three = results[1], results[3]

    def pick(rows, i):
        return median([row[i] for row in rows])

    print("activation_start_to_leader three_nodes_s=%.2f aim_s<=2.0 one_node_s=%.2f %s"
          % (pick(three, 0), pick(one, 0), load()))
    print("activation_stop_per_node three_nodes_s=%.3f aim_s<=1.0 one_node_s=%.3f %s"
          % (pick(three, 2), pick(one, 2), load()))

    def barrier(rows, where, key):
        return median([float(row[1][where][key]) for row in rows if where in row[1] and key in row[1][where]])
    base_rate, base_p99 = barrier(one, "leader", "rate_per_s"), barrier(one, "leader", "p99_us") / 1000
    for where in ("leader", "follower"):
        rate, p99 = barrier(three, where, "rate_per_s"), barrier(three, where, "p99_us") / 1000
        failed = sum(int(row[1].get(where, {}).get("failed", "1000")) for row in three)
        print("activation_read_barriers_8_threads_on_%s three_nodes_rate_per_s=%.0f p99_ms=%.1f failed=%d "
              "one_node_rate_per_s=%.0f one_node_p99_ms=%.1f rate_ratio=%.2f %s"
              % (where, rate, p99, failed, base_rate, base_p99, rate / base_rate if base_rate else 0, load()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
