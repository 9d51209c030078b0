#!/usr/bin/python3
"""Membership changes across four cluster nodes in separate processes on loopback: voters m1-m3
and a joining learner m4, each served through murre_cluster_serve; kill -9 of the base leader in
the middle of a change and the rerun on the new leader. membership_processes.py QM_HARNESS SOURCE_DIR"""
import hashlib
import os
import subprocess
import sys
import tempfile

HARNESS, SOURCE = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(SOURCE, "extensions/murre/tests/tools"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from served_harness import check, failures  # noqa: E402
from served_nodes import (Node, ask_leader, ask_until_finished, free_ports, peers_text, split_roles,  # noqa: E402
                          wait_for_leader, wait_until)

GROUP = "mc"
CATALOG = "33333333-3333-3333-3333-333333333333"


def rows(node, table):
    """The count of a table written by the transaction batch probe, read on that node."""
    prefix = "__M_c" + hashlib.sha256(("70\x1f" + CATALOG).encode()).hexdigest()[:16] + "__"
    return node.ask('user-sql %s %s 70 SELECT count(*) FROM "%ss".%s' % (GROUP, CATALOG, prefix, table))


def raft_id(node):
    return int(node.node_id[1:])


def main():
    with tempfile.TemporaryDirectory() as tmp:
        certs = os.path.join(tmp, "certs")
        subprocess.run([os.path.join(SOURCE, "extensions/murre/tests/certs/make-certs.sh"), certs], check=True,
                       capture_output=True)
        ports = free_ports(4)
        voters = [("m1", ports[0], ""), ("m2", ports[1], ""), ("m3", ports[2], "")]
        voter_peers = peers_text(voters)
        # The joining node names itself among the peers as a learner.
        learner_peers = peers_text(voters + [("m4", ports[3], "learner")])
        nodes = [Node(HARNESS, tmp, certs, n, p, voter_peers, "group_id=" + GROUP) for n, p, _ in voters]
        m4 = Node(HARNESS, tmp, certs, "m4", ports[3], learner_peers, "group_id=" + GROUP)
        try:
            run(nodes, m4, ports[3])
        finally:
            for n in nodes + [m4]:
                n.close()
    print("%d failures" % len(failures))
    return 1 if failures else 0


def run(voters, m4, p4):
    answers = [n.ask("start") for n in voters + [m4]]
    check("all four nodes start served", answers == ["ok"] * 4, str(answers))
    leader = wait_for_leader(voters)
    check("one voter leads the base group", leader is not None)
    if leader is None:
        return
    followers = [n for n in voters if n is not leader]
    endpoint = "murre:localhost:%d" % p4

    # A catalog group registered before m4 joins; one made while m4 is a learner and one after
    # its promotion: m4 enters each of them.
    _, out = ask_until_finished(voters, "ensure-catalog-group sales 10000")
    check("the leader creates catalog group sales", out.startswith("ok,%s_catalog_sales_" % GROUP), out)
    sales = out[3:]
    # Results follow the registered order: the base group, then the others sorted.
    results = lambda *groups: ";".join("%s=ok" % g for g in [GROUP] + sorted(groups))  # noqa: E731
    everyone = voters + [m4]
    _, out = ask_until_finished(voters, "add-learner m4 %s 4" % endpoint)
    check("m4 joins the base group and sales as a learner under generation 1",
          out == "ok,add_learner,m4,4,groups=2,generation=1,results=" + results(sales), out)
    _, out = ask_until_finished(voters, "ensure-catalog-group east 10000")
    check("a catalog group made while m4 is a learner is created", out.startswith("ok,%s_catalog_east_" % GROUP), out)
    east = out[3:]
    learner = "4:learner:m4:" + endpoint
    members = wait_until(lambda: learner in m4.ask("members " + east) and m4.ask("members " + east), 30)
    check("m4 is a learner of east on its own replica", bool(members), str(m4.ask("members " + east)))
    _, out = ask_until_finished(everyone, "promote m4 4")
    check("m4 is promoted in every group under generation 2",
          out == "ok,promote_server,m4,4,groups=3,generation=2,results=" + results(sales, east), out)
    _, out = ask_until_finished(voters, "ensure-catalog-group west 10000")
    check("a catalog group made after the promotion is created", out.startswith("ok,%s_catalog_west_" % GROUP), out)
    west = out[3:]
    groups = [GROUP, sales, east, west]
    want = "4:voter:m4:" + endpoint
    for group in groups:
        members = wait_until(lambda: want in m4.ask("members " + group) and m4.ask("members " + group), 30)
        check("m4 sees four voters of %s, itself among them" % group,
              bool(members) and members.count(":voter:") == 4 and want in members, str(m4.ask("members " + group)))

    _, out = ask_until_finished(everyone, "add-learner m4 %s 4" % endpoint)
    check("the finished change repeats without a new intent, walking every group",
          out == "ok,add_learner,m4,4,groups=4,generation=2,results=" + results(sales, east, west), out)
    leader, followers = split_roles(everyone)
    out = leader.ask("intent")
    check("the intent row stays at generation 2, inactive",
          "found=true" in out and "active=false" in out and "generation=2" in out, out)
    out = leader.ask("add-learner m4 murre:localhost:9 4")
    check("another endpoint for m4 is refused", out == "member_endpoint_mismatch,m4", out)
    out = leader.ask("remove m4 5")
    check("another Raft id for m4 is refused", out.startswith("member_identity_mismatch,m4"), out)
    out = [n for n in followers if n is not m4][0].ask("add-learner m4 %s 4" % endpoint)
    check("a follower hands the change to the leader, which answers it",
          out == "ok,add_learner,m4,4,groups=4,generation=2,results=" + results(sales, east, west), out)

    out = m4.ask("authorize %s m9 9 4 1" % GROUP)
    check("a stranger may not feed a lone learner", out == "authorized=false reason=node_not_committed", out)
    out = m4.ask("authorize %s m1 1 4 0" % GROUP)
    check("a committed voter is authorized", out == "authorized=true reason=", out)

    # kill -9 of the base leader after the removal began: it holds after its first group, the
    # intent is active on every member, and the new leader resumes that generation.
    leader, followers = split_roles(everyone)
    check("a voter other than m4 leads before the removal", leader is not None and leader is not m4)
    if leader is None or leader is m4:
        return
    watcher = [n for n in followers if n is not m4][0]
    out = leader.ask("pause-after 1")
    check("the reconcile pause is armed", out == "after_groups=1,completed_groups=0,reached=false", out)
    leader.ask_async("remove m4 4")
    began = wait_until(lambda: "active=true generation=3" in watcher.ask("intent"), 30)
    check("the removal's intent is begun and active on a follower", began)
    leader.kill9()
    survivors = followers
    new_leader = wait_for_leader(survivors)
    check("the others elect a leader after kill -9", new_leader is not None)
    if new_leader is None:
        return
    # Every voter reports its readiness to a group step, so the killed one comes back first.
    leader.launch()
    out = leader.ask("start")
    check("the killed voter starts again on its own log", out == "ok", out)
    # m4 may have won the election: as the leader being removed it hands the change over.
    new_leader, out = ask_until_finished(everyone, "remove m4 4")
    check("the rerun on the new leader resumes generation 3 and completes the removal",
          out == "ok,remove_server,m4,4,groups=4,generation=3,results=" + results(sales, east, west), out)
    finished = lambda o: "generation=3" in o and "active=false" in o and "operation=remove" in o  # noqa: E731
    wait_until(lambda: finished(leader.ask("intent")), 30)
    out = leader.ask("intent")
    check("the intent row records the finished removal", finished(out), out)
    for group in groups:
        members = wait_until(lambda: leader.ask("members " + group).count(":voter:") == 3
                             and leader.ask("members " + group), 30)
        check("the restarted voter sees three voters of %s without m4" % group,
              bool(members) and ":m4:" not in members, str(members))
    remove_the_base_leader_itself([n for n in everyone if n is not m4], groups, results(sales, east, west))


def remove_the_base_leader_itself(voters, groups, results):
    """The base leader asked to remove itself yields, the new leader removes it from every group
    and the request answers with that leader's text; then the same with the new orchestrator
    killed after the base group, and the rerun finishing the change."""
    _, out = ask_leader(voters, "probe transaction_batch %s 70 s t 1 3" % CATALOG)
    check("rows commit before the base leader removes itself", out.startswith("ok,2,3,"), out)
    leader = wait_for_leader(voters)
    check("a base leader is known among the three voters", leader is not None)
    if leader is None:
        return
    _, out = ask_until_finished(voters, "remove %s %d" % (leader.node_id, raft_id(leader)), first=leader)
    check("the base leader's removal of itself answers the new leader's success text",
          out == "ok,remove_server,%s,%d,groups=4,generation=4,results=%s" % (leader.node_id, raft_id(leader), results),
          out)
    stay = [n for n in voters if n is not leader]
    removed = ":%s:" % leader.node_id
    new_leader = wait_for_leader(stay)
    check("base leadership moved to a node that stays", new_leader is not None)
    for group in groups:
        members = wait_until(lambda: all(n.ask("members " + group).count(":voter:") == 2 for n in stay), 30)
        seen = [n.ask("members " + group) for n in stay]
        check("both remaining voters list two voters of %s without %s" % (group, leader.node_id),
              members and not any(removed in m for m in seen), str(seen))
    for node in stay:
        check("%s keeps the rows written before the removal" % node.node_id, rows(node, "t") == "ok 3",
              rows(node, "t"))
    _, out = ask_leader(stay, "probe transaction_batch %s 70 s v 1 2" % CATALOG)
    check("the two remaining voters commit without the removed one", out.startswith("ok,2,2,"), out)
    check("the removed node does not lead the base group", leader.info().get("raft_is_leader") == "false")
    # Its replicas keep their last configuration, but the others serve it no group traffic.
    refused = [n.ask("authorize %s %s %d %d %d" % (g, leader.node_id, raft_id(leader), raft_id(n), lone))
               for n in stay for g in groups for lone in (0, 1)]
    check("the remaining voters refuse the removed node's traffic in every group",
          refused == ["authorized=false reason=node_not_committed"] * len(refused), str(refused))
    out = leader.ask("probe transaction_batch %s 70 s w 1 2" % CATALOG)
    check("a write through the removed node commits nowhere", not out.startswith("ok"), out)
    leaders = [n.ask("group-status " + g.split("_catalog_")[-1].rsplit("_", 1)[0]) for n in stay for g in groups[1:]]
    check("no catalog group is led by the removed node", all("leader=%d " % raft_id(leader) not in s for s in leaders),
          str(leaders))

    # Again with the orchestrator killed after the base group: the request fails, the restarted
    # orchestrator alone holds the base group and the rerun finishes the catalog groups.
    target = wait_for_leader(stay)
    check("one of the two leads the base group", target is not None)
    if target is None:
        return
    orchestrator = [n for n in stay if n is not target][0]
    out = orchestrator.ask("pause-after 1")
    check("the orchestrator's pause is armed", out == "after_groups=1,completed_groups=0,reached=false", out)
    target.ask_async("remove %s %d" % (target.node_id, raft_id(target)))
    reached = wait_until(lambda: "reached=true" in orchestrator.ask("pause-status"), 60)
    check("the new base leader orchestrates the removal and holds after the base group", reached,
          orchestrator.ask("pause-status"))
    orchestrator.kill9()
    out = target.answer(60)
    check("the request of the node removing itself fails with its orchestrator gone", not out.startswith("ok"), out)
    orchestrator.launch()
    out = orchestrator.ask("start")
    check("the killed orchestrator starts again on its own log", out == "ok", out)
    check("it alone leads the base group again", wait_for_leader([orchestrator]) is orchestrator)
    _, out = ask_until_finished([orchestrator], "remove %s %d" % (target.node_id, raft_id(target)),
                                first=orchestrator)
    check("the rerun resumes generation 5 and completes the removal",
          out == "ok,remove_server,%s,%d,groups=4,generation=5,results=%s" % (target.node_id, raft_id(target), results),
          out)
    for group in groups:
        members = wait_until(lambda: orchestrator.ask("members " + group).count(":voter:") == 1, 30)
        check("%s is the one voter of %s" % (orchestrator.node_id, group), members
              and ":%s:" % target.node_id not in orchestrator.ask("members " + group),
              orchestrator.ask("members " + group))
    for table, count in (("t", 3), ("v", 2)):
        check("the last voter keeps table %s" % table, rows(orchestrator, table) == "ok %d" % count,
              rows(orchestrator, table))


if __name__ == "__main__":
    sys.exit(main())
