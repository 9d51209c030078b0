#!/usr/bin/python3
"""Catalog groups across three cluster nodes in separate processes on loopback, each served
through murre_cluster_serve: twelve catalog groups made through the base leader become resident
on every node with their leaders spread over the nodes; a hibernation intent hibernates one on
every node and a later resident intent brings it back where its log was; a kill -9 of a
node leaves its groups to converge again when it restarts.
catalog_group_processes.py QM_HARNESS SOURCE_DIR"""
import collections
import os
import subprocess
import sys
import tempfile

HARNESS, SOURCE = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(SOURCE, "extensions/murre/tests/tools"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from served_harness import check, failures  # noqa: E402
from served_nodes import Node, ask_leader, free_ports, peers_text, wait_for_leader, wait_until  # noqa: E402

GROUP = "mc"
NAMES = ["cg%02d" % i for i in range(12)]


def status(node, name):
    """The group-status line as a dict (rid, state, leader, resident, hibernated, ...)."""
    out = node.ask("group-status " + name)
    fields = dict(part.partition("=")[::2] for part in out.split() if "=" in part)
    fields["raw"] = out
    return fields


def converged(nodes, names):
    """{name: leader raft id} once every node runs every group resident under one known leader."""
    leaders = {}
    for name in names:
        seen = [status(n, name) for n in nodes]
        if any(s.get("state") != "running" or s.get("resident") != "true" for s in seen):
            return None
        ids = {s.get("leader") for s in seen}
        if len(ids) != 1 or "0" in ids:
            return None
        leaders[name] = int(ids.pop())
    return leaders


def main():
    with tempfile.TemporaryDirectory() as tmp:
        certs = os.path.join(tmp, "certs")
        subprocess.run([os.path.join(SOURCE, "extensions/murre/tests/certs/make-certs.sh"), certs], check=True,
                       capture_output=True)
        ports = free_ports(3)
        voters = [("m1", ports[0], ""), ("m2", ports[1], ""), ("m3", ports[2], "")]
        peers = peers_text(voters)
        # Room for the base group and the twelve catalog groups: a thirteenth evicts one.
        os.environ["MURRE_MULTIRAFT_ACTIVE_GROUP_CEILING"] = str(len(NAMES) + 1)
        nodes = [Node(HARNESS, tmp, certs, n, p, peers, "group_id=" + GROUP) for n, p, _ in voters]
        try:
            run(nodes)
        finally:
            for n in nodes:
                n.close()
    print("%d failures" % len(failures))
    return 1 if failures else 0


def run(nodes):
    answers = [n.ask("start") for n in nodes]
    check("three nodes start served", answers == ["ok"] * 3, str(answers))
    if wait_for_leader(nodes) is None:
        check("one node leads the base group", False)
        return

    rids = {}
    for name in NAMES:
        _, out = ask_leader(nodes, "ensure-catalog-group %s 20000" % name)
        check("the base leader creates catalog group " + name,
              out.startswith("ok,%s_catalog_%s_" % (GROUP, name)), out)
        rids[name] = out[3:]
    same = all(status(n, name).get("rid") == rids[name] for n in nodes for name in NAMES)
    check("every node names each catalog group by the same Raft id", same)

    leaders = wait_until(lambda: converged(nodes, NAMES), 90)
    check("twelve catalog groups run resident on all three nodes under one leader each", bool(leaders),
          " | ".join(status(n, NAMES[0])["raw"] for n in nodes))
    if not leaders:
        return
    # Preferred leaders spread the groups: every node leads some, none leads most.
    spread = wait_until(lambda: balanced(nodes), 60)
    check("each node leads 2 to 6 of the twelve catalog groups", bool(spread), str(balanced(nodes, strict=False)))

    name = NAMES[3]
    before = status(nodes[0], name)
    own = {n.info().get("raft_local_raft_id"): n for n in nodes}
    leader = own.get(before.get("leader"))
    check("the leader of %s is one of the three nodes" % name, leader is not None)
    if leader is None:
        return
    _, out = ask_leader(nodes, "residency %s 1000 0" % name)
    check("the hibernation intent commits through the base group", out.startswith("ok"), out)
    hibernated = wait_until(lambda: all(status(n, name).get("hibernated") == "true" for n in nodes), 60)
    check("the hibernation intent hibernates the group on every node", hibernated,
          " | ".join(status(n, name)["raw"] for n in nodes))
    rest = [x for x in NAMES if x != name]
    others = wait_until(lambda: converged(nodes, rest), 60)
    lagging = "" if others else " | ".join(status(n, x)["raw"] for x in rest for n in nodes)
    check("the other eleven groups stay resident", bool(others), lagging)

    follower = next(n for n in nodes if n.info().get("raft_is_leader") != "true")
    out = wait_until(lambda: retried(follower, "residency %s 1001 1" % name), 30) or "<not_leader throughout>"
    check("the resident intent commits through a forward from a follower", out.startswith("ok"), out)
    back = wait_until(lambda: converged(nodes, [name]), 60)
    check("the resident intent reactivates the group on every node with one leader", bool(back),
          " | ".join(status(n, name)["raw"] for n in nodes))
    applied = [int(status(n, name).get("data_applied_index", "0")) for n in nodes]
    check("the reactivated group keeps what it had applied on every node",
          all(a >= int(before.get("data_applied_index", "0")) for a in applied), "%s before %s" % (applied, before["raw"]))

    out = nodes[1].ask("residency %s 999 0" % name)
    stale = wait_until(lambda: converged(nodes, [name]), 5)
    check("an older generation changes nothing", bool(stale), out)

    # At the ceiling a new resident catalog group evicts an idle one, on every node.
    _, out = ask_leader(nodes, "ensure-catalog-group extra 30000")
    check("a thirteenth catalog group is created at the ceiling", out.startswith("ok,%s_catalog_extra_" % GROUP), out)
    evicted = wait_until(lambda: evicted_one(nodes), 60)
    check("it runs resident on every node and exactly one other group is hibernated everywhere", bool(evicted),
          str(evicted_one(nodes, strict=False)))

    # kill -9 of one node: on restart its groups come back and the cluster converges again.
    victim = nodes[2]
    victim.kill9()
    victim.launch()
    check("the killed node starts again", victim.ask("start") == "ok")
    again = wait_until(lambda: converged(nodes, [x for x in NAMES + ["extra"] if x != evicted]), 120)
    check("after kill -9 and restart every group converges again on all three nodes", bool(again),
          " | ".join(status(n, NAMES[0])["raw"] for n in nodes))


def evicted_one(nodes, strict=True):
    """The one catalog group hibernated on every node once "extra" runs resident everywhere."""
    if strict and not converged(nodes, ["extra"]):
        return None
    hibernated = [x for x in NAMES if all(status(n, x).get("hibernated") == "true" for n in nodes)]
    if not strict:
        return hibernated
    return hibernated[0] if len(hibernated) == 1 else None


def retried(node, line):
    """The answer, or None while the base leader is moving (asked again)."""
    out = node.ask(line)
    return None if out.startswith("murre_rejection_v1,not_leader") else out


def balanced(nodes, strict=True):
    """{raft id: groups led} when every node leads 2 to 6 (strict), else the counts as they are."""
    led = collections.Counter()
    for name in NAMES:
        ids = {status(n, name).get("leader") for n in nodes}
        if len(ids) == 1:
            led[ids.pop()] += 1
    counts = {n.node_id: led.get(n.info().get("raft_local_raft_id"), 0) for n in nodes}
    if not strict:
        return counts
    return counts if all(2 <= c <= 6 for c in counts.values()) else None


if __name__ == "__main__":
    sys.exit(main())
