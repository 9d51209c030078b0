#!/usr/bin/python3
"""Membership changes across four cluster nodes in separate processes on loopback: voters m1-m3
and a joining learner m4, each served through murre_cluster_serve; kill -9 of the base leader in
the middle of a change and the rerun on the new leader. membership_processes.py QM_HARNESS SOURCE_DIR"""
import os
import subprocess
import sys
import tempfile

HARNESS, SOURCE = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(SOURCE, "extensions/murre/tests/tools"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from served_harness import check, failures  # noqa: E402
from served_nodes import Node, ask_leader, free_ports, peers_text, split_roles, wait_for_leader, wait_until  # noqa: E402

GROUP = "mc"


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
    _, out = ask_leader(voters, "ensure-catalog-group sales 10000")
    check("the leader creates catalog group sales", out.startswith("ok,%s_catalog_sales_" % GROUP), out)
    sales = out[3:]
    # Results follow the registered order: the base group, then the others sorted.
    results = lambda *groups: ";".join("%s=ok" % g for g in [GROUP] + sorted(groups))  # noqa: E731
    everyone = voters + [m4]
    _, out = ask_leader(voters, "add-learner m4 %s 4" % endpoint)
    check("m4 joins the base group and sales as a learner under generation 1",
          out == "ok,add_learner,m4,4,groups=2,generation=1,results=" + results(sales), out)
    _, out = ask_leader(voters, "ensure-catalog-group east 10000")
    check("a catalog group made while m4 is a learner is created", out.startswith("ok,%s_catalog_east_" % GROUP), out)
    east = out[3:]
    learner = "4:learner:m4:" + endpoint
    members = wait_until(lambda: learner in m4.ask("members " + east) and m4.ask("members " + east), 30)
    check("m4 is a learner of east on its own replica", bool(members), str(m4.ask("members " + east)))
    _, out = ask_leader(everyone, "promote m4 4")
    check("m4 is promoted in every group under generation 2",
          out == "ok,promote_server,m4,4,groups=3,generation=2,results=" + results(sales, east), out)
    _, out = ask_leader(voters, "ensure-catalog-group west 10000")
    check("a catalog group made after the promotion is created", out.startswith("ok,%s_catalog_west_" % GROUP), out)
    west = out[3:]
    groups = [GROUP, sales, east, west]
    want = "4:voter:m4:" + endpoint
    for group in groups:
        members = wait_until(lambda: want in m4.ask("members " + group) and m4.ask("members " + group), 30)
        check("m4 sees four voters of %s, itself among them" % group,
              bool(members) and members.count(":voter:") == 4 and want in members, str(m4.ask("members " + group)))

    _, out = ask_leader(everyone, "add-learner m4 %s 4" % endpoint)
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
    out = [n for n in followers if n is not m4][0].ask("add-learner m5 murre:localhost:9 5")
    check("a follower answers not_leader", out.startswith("murre_rejection_v1,not_leader,"), out)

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
    new_leader, out = ask_leader(everyone, "remove m4 4")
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


if __name__ == "__main__":
    sys.exit(main())
