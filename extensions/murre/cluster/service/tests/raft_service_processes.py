#!/usr/bin/python3
"""Three cluster nodes in separate processes on loopback, each served through murre_cluster_serve:
leadership, forwarding, reads on a follower, replicated rows, kill -9 of the leader and its
restart. raft_service_processes.py QM_HARNESS SOURCE_DIR"""
import hashlib
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

HARNESS, SOURCE = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(SOURCE, "extensions/murre/tests/tools"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from served_harness import check, failures  # noqa: E402
from served_nodes import (NOT_LEADER, Node, ask_leader, free_ports, peers_text, split_roles, wait_for_leader,  # noqa: E402
                          wait_until)

C = "22222222-2222-2222-2222-222222222222"
D = "33333333-3333-3333-3333-333333333333"


def prefix(catalog, tenant):
    """The physical schema prefix of a tenant's catalog, computed here independently."""
    return "__M_c" + hashlib.sha256(("%d\x1f%s" % (tenant, catalog)).encode()).hexdigest()[:16] + "__"


def read_barrier_entry(group, request_id):
    out = subprocess.run([HARNESS, "murre-wire", "entry", "encode", "envelope_version=1",
                          "required_cluster_abi_version=12", "group_id=" + group,
                          "catalog_id=00000000-0000-4000-8000-000000000001", "tenant_id=1",
                          "session_id=forwarding_check", "payload_type=14", "payload_version=1",
                          "request_id=" + request_id], capture_output=True, text=True, check=True)
    return out.stdout.strip()


def main():
    with tempfile.TemporaryDirectory() as tmp:
        certs = os.path.join(tmp, "certs")
        subprocess.run([os.path.join(SOURCE, "extensions/murre/tests/certs/make-certs.sh"), certs], check=True,
                       capture_output=True)
        ports = free_ports(3)
        # Certificates naming the node and 127.0.0.1, for serving and for calling peers.
        names = ["r1", "r2", "r3"]
        peers = peers_text([(n, p, "") for n, p in zip(names, ports)], host="127.0.0.1")
        nodes = [Node(HARNESS, tmp, certs, n, p, peers, host="127.0.0.1") for n, p in zip(names, ports)]
        try:
            run(nodes, peers)
        finally:
            for n in nodes:
                n.close()
    print("%d failures" % len(failures))
    return 1 if failures else 0


def run(nodes, peers):
    group = nodes[0].info()["raft_group_id"]
    check("the cluster group names the three peers", group == "murre-cluster:r1=1,r2=2,r3=3", group)
    answers = [n.ask("start") for n in nodes]
    check("every node starts served", answers == ["ok"] * 3, str(answers))
    leader = wait_for_leader(nodes)
    check("one node leads the cluster group", leader is not None)
    if leader is None:
        return
    followers = [n for n in nodes if n is not leader]
    ready = [n.ask("wait-ready 30000") for n in nodes]
    check("every node knows the leader", ready == ["ready"] * 3, str(ready))
    rows = followers[0].info()
    lead = leader.info()
    check("a follower reports the leader's id", rows.get("raft_is_leader") == "false"
          and rows.get("raft_leader_id") == lead.get("raft_leader_id") != "-1",
          "%s %s" % (rows.get("raft_leader_id"), lead.get("raft_leader_id")))

    leader, out = ask_leader(nodes, "probe append_many x 100 1 8")
    check("the leader appends a hundred entries", out.startswith("ok,100,"), out)
    leader, followers = split_roles(nodes)
    out = followers[0].ask("probe append_many x 1000001 1 8")
    check("a follower's probe is the bare not_leader before any argument check", out.startswith(NOT_LEADER), out)

    # Writes on a follower travel to the leader.
    before = followers[0].info()
    out = followers[0].ask("append %s 10000" % read_barrier_entry(group, "forwarded-1"))
    check("an entry appended on a follower is committed through the leader", out.startswith("ok"), out)
    out = followers[0].ask("append %s 10000" % read_barrier_entry(group, "forwarded-1"))
    check("the same request again is answered from its stored outcome", out.startswith("ok"), out)
    after = followers[0].info()
    key = "raft_multiraft_proposal_forward_requests"
    check("the follower counts both proposals it forwarded, and no failure",
          int(after[key]) == int(before[key]) + 2 and after["raft_multiraft_proposal_forward_failures"] == "0",
          str({k: (before.get(k), v) for k, v in after.items() if "forward" in k}))

    # Reads on a follower: the leader's read index, a barrier, and rows replicated to it.
    out = followers[1].ask("read-index " + group)
    check("a follower's read index comes from the leader", out.startswith("ok,") and int(out[3:]) > 0, out)
    out = followers[1].ask("barrier " + group)
    check("a barrier on a follower is refused with the leader's id", out.startswith(NOT_LEADER)
          and "leader_id=" in out, out)
    _, out = ask_leader(nodes, "probe transaction_batch %s 70 s t 1 3" % D)
    check("a transaction batch commits twice", out.startswith("ok,2,3,"), out)
    _, out = ask_leader(nodes, "probe transaction_batch %s 71 s t 10 2" % C)
    check("a second tenant's batch commits", out.startswith("ok,2,2,"), out)
    leader, followers = split_roles(nodes)
    pd70, pc71 = prefix(D, 70), prefix(C, 71)
    for node in followers:
        out = node.ask('user-sql %s %s 70 SELECT count(*) FROM "%ss".t' % (group, D, pd70))
        check("follower %s reads the replicated rows" % node.node_id, out == "ok 3", out)
    out = followers[0].ask('user-sql %s %s 70 SELECT count(*) FROM "%ss".t' % (group, D, pc71))
    check("a tenant cannot read another tenant's schema",
          out.startswith("error Binder Error:") and "outside the scoped schema prefix" in out, out)
    out = followers[0].ask('user-sql %s %s 71 SELECT count(*) FROM "%ss".t' % (group, C, pc71))
    check("the other tenant reads its own rows", out == "ok 2", out)
    out = followers[0].ask('user-sql %s %s 007 SELECT 1' % (group, C))
    check("a tenant that is not canonical is refused", out.startswith("error tenant id"), out)
    _, out = ask_leader(nodes, "probe replace_rows_cas s cas 100")
    check("the compare-and-set protocol holds end to end", out == "ok,1,winner_100,1,1,1,1,1,1,1,1,1", out)

    # A stalled follower (SIGSTOP) holds nothing up: the other two commit, and it catches up.
    leader, followers = split_roles(nodes)
    stalled = followers[1]
    stalled.proc.send_signal(signal.SIGSTOP)
    try:
        _, out = ask_leader([leader, followers[0]], "probe transaction_batch %s 70 s u 1 5" % D)
        check("two nodes commit while the third is stopped", out.startswith("ok,2,5,"), out)
    finally:
        stalled.proc.send_signal(signal.SIGCONT)
    out = wait_until(lambda: stalled.ask('user-sql %s %s 70 SELECT count(*) FROM "%ss".u' % (group, D, pd70))
                     == "ok 5", 30)
    check("the stalled follower catches up once resumed", out)

    # Catalog groups registered from a follower through the base group's leader.
    out = followers[0].ask("ensure-catalog-group sales 10000")
    check("a follower creates a catalog group", re.fullmatch(r"ok,.+_catalog_sales_[0-9a-f]{16}", out) is not None,
          out)
    again = followers[1].ask("ensure-catalog-group sales 10000")
    check("the other follower finds the same group", again == out, again)

    # kill -9 of the leader while a follower registers a catalog group: the other two elect one,
    # keep the rows, the retry answers the same group, and the killed node rejoins.
    leader, followers = split_roles(nodes)
    followers[0].ask_async("ensure-catalog-group west 20000")
    time.sleep(0.05)
    leader.kill9()
    first = followers[0].answer()
    survivors = followers
    new_leader = wait_for_leader(survivors)
    check("the survivors elect a new leader after kill -9", new_leader is not None)
    if new_leader is None:
        return
    retry = followers[0].ask("ensure-catalog-group west 20000")
    check("the retry after kill -9 ends ok", re.fullmatch(r"ok,.+_catalog_west_[0-9a-f]{16}", retry) is not None,
          "first=%s retry=%s" % (first, retry))
    check("an answer before the kill names the same group", not first.startswith("ok,") or first == retry,
          "first=%s retry=%s" % (first, retry))
    out = followers[1].ask("ensure-catalog-group west 20000")
    check("the other survivor finds the same group", out == retry, out)
    new_leader, out = ask_leader(survivors, "probe append_many y 50 1 4")
    check("the new leader appends", out.startswith("ok,50,"), out)
    out = [n for n in survivors if n is not new_leader][0].ask(
        "append %s 10000" % read_barrier_entry(group, "forwarded-2"))
    check("a follower's entry reaches the new leader", out.startswith("ok"), out)
    leader.launch()
    out = leader.ask("start")
    check("the killed node starts again on its own log", out == "ok", out)
    out = wait_until(lambda: leader.ask('user-sql %s %s 70 SELECT count(*) FROM "%ss".t' % (group, D, pd70))
                     == "ok 3", 30)
    check("the restarted node catches up and reads the rows", out)
    rows = leader.info()
    check("the restarted node follows", rows.get("raft_is_leader") == "false" and rows.get("raft_started") == "true",
          str({k: rows.get(k) for k in ("raft_is_leader", "raft_started", "raft_leader_id")}))
    out = leader.ask("stop")
    check("a served node stops", out == "ok" and leader.info().get("raft_started") == "false", out)


if __name__ == "__main__":
    sys.exit(main())
