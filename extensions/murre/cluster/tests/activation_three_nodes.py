#!/usr/bin/env python3
"""The runtime activation of three served nodes (qm-harness murre-raft-service on loopback, HTTP/2
mutual TLS): one leader known to all, entries submitted on followers routed to it and applied on
every node, the submission refusals, reads through a read lease, kill -9 of the leader and then a
follower with each restarted on its own Raft log, and bursts of read barriers on the leader and a
follower (bench/murre_activation/three_nodes.py measures them against one node).

    activation_three_nodes.py QM_HARNESS SOURCE_DIR
"""
import os
import re
import subprocess
import sys
import tempfile
import time

HARNESS, SOURCE = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(SOURCE, "extensions/murre/tests/tools"))
sys.path.insert(0, os.path.join(SOURCE, "extensions/murre/cluster/service/tests"))
from served_harness import check, failures  # noqa: E402
from served_nodes import Node, free_ports, peers_text, wait_until  # noqa: E402

NAMES = ["r1", "r2", "r3"]


def entry(group, request_id):
    out = subprocess.run([HARNESS, "murre-wire", "entry", "encode", "group_id=" + group,
                          "catalog_id=00000000-0000-4000-8000-000000000001", "tenant_id=1", "session_id=s",
                          "payload_type=14", "request_id=" + request_id], capture_output=True, text=True, check=True)
    return out.stdout.strip()


def fields(answer):
    return dict(kv.split("=", 1) for kv in answer.split() if "=" in kv)


def load():
    with open("/proc/loadavg") as f:
        return "load=" + ",".join(f.read().split()[:3])


class Cluster:
    def __init__(self, nodes, group):
        self.nodes, self.group = nodes, group

    def act(self, node, line, timeout=120):
        return node.ask("activation " + line, timeout)

    def leader_ids(self, nodes=None):
        """Each live node's answer to wait-leader, as Raft ids (0 for none)."""
        ids = []
        for n in nodes or self.nodes:
            out = self.act(n, "wait-leader %s 10000" % self.group)
            ids.append(int(out.split()[2]) if out.startswith("leader ") else 0)
        return ids

    def agreed_leader(self, nodes=None, seconds=60, not_id=0):
        """The Raft id (other than NOT_ID) every node names as leader once they agree, else 0."""
        def agreed():
            ids = self.leader_ids(nodes)
            return ids[0] if ids[0] and ids[0] != not_id and len(set(ids)) == 1 else 0
        return wait_until(agreed, seconds)

    def by_raft_id(self, raft_id):
        return self.nodes[raft_id - 1]

    def applied(self, node):
        return int(fields(self.act(node, "status " + self.group)).get("applied_index", "-1"))

    def submit(self, node, request_id, timeout_ms=10000, group=None):
        return fields(self.act(node, "submit %s %s %d" % (group or self.group, entry(self.group, request_id),
                                                         timeout_ms)))


def routing(c):
    leader_id = c.agreed_leader()
    check("every node names the same leader", leader_id > 0)
    if not leader_id:
        return False
    leader = c.by_raft_id(leader_id)
    f1, f2 = [n for n in c.nodes if n is not leader]
    first = c.submit(f1, "route-1")
    check("an entry submitted on a follower is routed to the leader and accepted",
          first.get("code") == "accepted" and int(first.get("applied_index", 0)) > 0, str(first))
    again = c.submit(f2, "route-1")
    check("the same request from the other follower is answered from its first outcome",
          again.get("code") in ("accepted", "duplicate_request")
          and again.get("applied_index") == first.get("applied_index"), str(again))
    index = int(first.get("applied_index", 0))
    check("every node applies it", all(wait_until(lambda n=n: c.applied(n) >= index, 30) for n in c.nodes),
          str([c.applied(n) for n in c.nodes]))
    cases = [
        (f1, "route-2", c.group, 10000, entry("other", "route-2"), "invalid_command",
         "ReplicatedEntry targets a different raft group"),
        (f1, "route-3", c.group.upper(), 10000, None, "group_not_found", "raft_group_id is not registered"),
        (f2, "route-4", c.group, 0, None, "admission_rejected",
         "timed out routing proposal to the group leader; outcome unknown"),
    ]
    for node, rid, group, ms, payload, code, reason in cases:
        out = c.act(node, "submit %s %s %d" % (group, payload or entry(c.group, rid), ms))
        got = fields(out)
        check("a follower's %s submission answers %s" % (rid, code),
              got.get("code") == code and reason in out, out)
    huge = c.submit(f2, "route-5", 18446744073709551615)
    check("a time-out of 2^64-1 ms is routed and accepted", huge.get("code") == "accepted", str(huge))
    sql = "SELECT count(*) FROM murre_internal.raft_applied_state"
    out = c.act(f1, "internal-sql %s %s" % (c.group, sql))
    check("a follower reads its applied state through a read lease", out == "ok 1", out)
    out = c.act(f1, "user-sql %s 11111111-1111-1111-1111-111111111111 70 %s" % (c.group, sql))
    check("a user connection on a follower stays in its scoped schemas",
          out.startswith("error Binder Error:") and "outside the scoped schema prefix" in out, out)
    return True


def kill_and_restart(c, role):
    leader_id = c.agreed_leader()
    if not leader_id:
        check("a leader before the %s is killed" % role, False)
        return
    leader = c.by_raft_id(leader_id)
    victim = leader if role == "leader" else next(n for n in c.nodes if n is not leader)
    survivors = [n for n in c.nodes if n is not victim]
    before = c.applied(victim)
    victim.kill9()
    started = time.monotonic()
    # Followers name the killed leader until their election time-out passes.
    new_id = c.agreed_leader(survivors, 30, not_id=leader_id if role == "leader" else 0)
    took = time.monotonic() - started
    if role == "leader":
        check("the survivors agree on a new leader after kill -9 of %s" % victim.node_id,
              new_id > 0 and c.by_raft_id(new_id) is not victim, str(new_id))
        print("     new leader after kill -9 of the leader: %.2f s  %s" % (took, load()))
    else:
        check("the leader keeps leading after kill -9 of follower %s" % victim.node_id, new_id == leader_id,
              str(new_id))
    routed = c.submit(next(n for n in survivors if c.by_raft_id(new_id) is not n) if new_id else survivors[0],
                      "after-%s-kill" % role)
    check("a survivor's entry is accepted while %s is down" % victim.node_id, routed.get("code") == "accepted",
          str(routed))
    victim.launch()
    out = victim.ask("start")
    check("%s starts again on its own Raft log" % victim.node_id, out == "ok", out)
    restarted = c.applied(victim)
    check("%s's applied index survives the kill (%d before, %d after)" % (victim.node_id, before, restarted),
          restarted >= before, "")
    index = int(routed.get("applied_index", 0))
    check("%s catches up with the entry accepted while it was down" % victim.node_id,
          wait_until(lambda: c.applied(victim) >= index, 60), str(c.applied(victim)))
    check("all three agree on the leader again", c.agreed_leader() > 0)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        certs = os.path.join(tmp, "certs")
        subprocess.run([os.path.join(SOURCE, "extensions/murre/tests/certs/make-certs.sh"), certs], check=True,
                       capture_output=True)
        ports = free_ports(3)
        peers = peers_text([(n, p, "") for n, p in zip(NAMES, ports)], host="127.0.0.1")
        nodes = [Node(HARNESS, tmp, certs, n, p, peers, host="127.0.0.1") for n, p in zip(NAMES, ports)]
        try:
            group = nodes[0].info()["raft_group_id"]
            c = Cluster(nodes, group)
            answers = [n.ask("start") for n in nodes]
            check("every node activates its runtime", answers == ["ok"] * 3, str(answers))
            leader_id = c.agreed_leader()
            check("a leader after the start", leader_id > 0)
            if leader_id and routing(c):
                kill_and_restart(c, "leader")
                kill_and_restart(c, "follower")
                leader = c.by_raft_id(c.agreed_leader())
                follower = next(n for n in nodes if n is not leader)
                for where, node in (("leader", leader), ("follower", follower)):
                    out = c.act(node, "barriers %s 1000 8 5000" % group)
                    got = fields(out)
                    check("1,000 read barriers from 8 threads on the %s are accepted" % where,
                          got.get("count") == "1000" and got.get("failed") == "0", out)
                    print("     read barriers on the %s: %s %s" % (where, out, load()))
            stopped = [n.ask("stop") for n in nodes]
            check("every node stops", stopped == ["ok"] * 3, str(stopped))
        finally:
            for n in nodes:
                n.close()
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
