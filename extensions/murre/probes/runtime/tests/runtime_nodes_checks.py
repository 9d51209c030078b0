#!/usr/bin/python3
"""The runtime node probes across qm-harness probe-node processes on loopback, through
multiraft_nodes.py: the node probe (plain, held), the many-group probe, every scenario of the SQL
transaction probe (a coordinator killed mid-transaction among them), and the
lane probe on one and three nodes.

    runtime_nodes_checks.py QM_HARNESS SOURCE_DIR
"""
import os
import re
import subprocess
import sys
import tempfile

HARNESS, SOURCE = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(SOURCE, "extensions/murre/tests/tools"))
sys.path.insert(0, os.path.join(SOURCE, "extensions/murre/tests/peers"))
from served_harness import check, failures  # noqa: E402
import multiraft_nodes  # noqa: E402


def fields(result):
    """The key=value fields of an ok,... answer."""
    return dict(part.partition("=")[::2] for part in result.split(",")[1:] if "=" in part)


def scenario(certs, work, *args):
    opts = multiraft_nodes.parse([certs, work] + list(args) + ["--harness", HARNESS])
    scenario.opts = opts
    return multiraft_nodes.run(opts)


def all_ok(name, results, killed=()):
    bad = {n: r for n, r in results.items() if n not in killed and not r.startswith("ok")}
    check(name + ": every node answers ok", not bad, str(bad))
    return not bad


def node_checks(certs, tmp):
    for name, extra in (("plain", []), ("held", ["--hold"])):
        work = os.path.join(tmp, "node-" + name)
        results = scenario(certs, work, "node", "--entries", "200", *extra)
        if not all_ok("node " + name, results):
            continue
        f = {n: fields(r) for n, r in results.items()}
        check("node %s: one leader proposed" % name,
              sorted((v["leader"], v["proposed"]) for v in f.values()) ==
              [("false", "false"), ("false", "false"), ("true", "true")], str(f))
        check("node %s: 200 applied with one checksum everywhere" % name,
              {v["applied"] for v in f.values()} == {"200"} and len({v["checksum"] for v in f.values()}) == 1, str(f))
        markers = set(os.listdir(os.path.join(work, "m")))
        check("node %s: ready and done markers of all, and the leader's" % name,
              {"n0.ready", "n1.ready", "n2.ready", "n0.done", "n1.done", "n2.done", "leader"} <= markers,
              str(markers))


def many_checks(certs, tmp):
    for groups in ("1", "8"):
        results = scenario(certs, os.path.join(tmp, "many-" + groups), "many", "--groups", groups, "--entries", "50")
        if not all_ok("many " + groups, results):
            continue
        f = {n: fields(r) for n, r in results.items()}
        check("many %s: identical applied and checksum maps" % groups,
              len({v["applied"] for v in f.values()}) == 1 and len({v["checksums"] for v in f.values()}) == 1, str(f))
        check("many %s: proposed groups sum to the group count" % groups,
              sum(int(v["proposed_groups"]) for v in f.values()) == int(groups), str(f))
        applied = next(iter(f.values()))["applied"].split("|")
        check("many %s: 50 entries in every group" % groups,
              len(applied) == int(groups) and all(a.endswith(":50") for a in applied), str(applied))


def txn(certs, work, *args):
    return scenario(certs, work, "txn", "--prefix", "tx", "--shards", "3", *args)


def txn_checks(certs, tmp):
    one_row = "tx-g0:1|tx-g1:1|tx-g2:1"
    no_row = "tx-g0:0|tx-g1:0|tx-g2:0"
    cases = [
        # name, switches, killed, rows, field that must be true, node(s) that propose
        ("plain", [], (), one_row, None, {"n0"}),
        ("abort", ["--abort"], (), no_row, "aborted", {"n0"}),
        ("legacy", ["--legacy"], (), no_row, "fail_closed", {"n0"}),
        ("kill", ["--kill-coordinator", "participant_commit"], ("n0",), one_row, None, {"n1"}),
        ("served", ["--checkpoint", "--snapshot", "--keep-serving"], (), one_row, None, {"n0"}),
    ] + [("hold-" + (p or "empty"), ["--hold", p], (), one_row, None, {"n0"})
         for p in ("", "commit", "participant_prepare", "participant_commit", "participant_stage",
                   "participant_apply", "participant_publish", "after_commit", "after_apply")]
    for name, switches, killed, rows, flag, proposers in cases:
        work = os.path.join(tmp, "txn-" + name)
        results = txn(certs, work, *switches)
        if not all_ok("txn " + name, results, killed):
            continue
        f = {n: fields(r) for n, r in results.items() if n not in killed}
        check("txn %s: rows %s on every node" % (name, rows), {v["rows"] for v in f.values()} == {rows}, str(f))
        check("txn %s: one checksum map" % name, len({v["checksums"] for v in f.values()}) == 1, str(f))
        check("txn %s: proposed on %s only" % (name, sorted(proposers)),
              {n for n, v in f.items() if v["proposed"] == "true"} == proposers, str(f))
        for other in ("aborted", "fail_closed"):
            want = "true" if other == flag else "false"
            check("txn %s: %s=%s everywhere" % (name, other, want), {v[other] for v in f.values()} == {want}, str(f))
        m = os.path.join(work, "m")
        if name.startswith("hold-"):
            path = os.path.join(m, "txn_phase")
            phase = open(path).read().strip() if os.path.exists(path) else "<none>"
            expect = {"hold-empty": "commit:tx-g0", "hold-commit": "commit:tx-g0",
                      "hold-after_commit": "after_commit:tx-g0", "hold-after_apply": "after_apply:tx-g0"}
            want = expect.get(name, name[5:] + ":tx-g")
            check("txn %s: the held step is named" % name, phase.startswith(want), phase)
            if name in ("hold-empty", "hold-commit", "hold-participant_prepare"):
                # Before the coordinator's commit nothing is visible while the step is held.
                check("txn %s: no node saw the rows while held" % name,
                      scenario.opts.visible_at_release == [], str(scenario.opts.visible_at_release))
        if name == "served":
            done = open(os.path.join(m, "n0.snapshot_done")).read()
            check("txn served: n0 snapshotted the group it leads", re.fullmatch(r"tx-g0:[1-9]\d*\n", done), done)
            check("txn served: every node checkpointed its 3 shards",
                  all(open(os.path.join(m, n + ".checkpoint_done")).read() == "3\n" for n in ("n0", "n1", "n2")))
        if name == "plain":
            # Verify-only on the same shards reports the rows already there and writes nothing.
            again = txn(certs, work, "--verify-only")
            if all_ok("txn verify-only after plain", again):
                g = {n: fields(r) for n, r in again.items()}
                check("txn verify-only after plain: the same rows and checksums, nobody proposed",
                      {(v["rows"], v["checksums"], v["proposed"]) for v in g.values()} ==
                      {(one_row, next(iter(f.values()))["checksums"], "false")}, str(g))
        if name == "kill":
            check("txn kill: n1 ran the retry", open(os.path.join(m, "n1.dml_start")).read() == "retry\n")
            rerun_after_kill_checks(certs, work)
    # Verify-only on empty shards never writes and times out.
    results = txn(certs, os.path.join(tmp, "txn-verify-empty"), "--verify-only", "--timeout", "3000")
    check("txn verify-only on empty shards times out without proposing",
          all("timed out on n%d; proposed=false" % i in results["n%d" % i] for i in range(3)), str(results))


def log_terms(certs, work):
    """{node: {group: [term of each entry in index order]}} read from each node's Raft log."""
    reader = multiraft_nodes.Cluster(certs, os.path.join(work, "reader"), 1, HARNESS)
    try:
        n, terms = reader.nodes[0], {}
        for i in range(3):
            path = os.path.join(work, "log%d" % i, "multiraft-log.duckdb")
            n.query("ATTACH %s AS l%d (ENCRYPTION_KEY 'multi-raft-http-runtime-sql-txn-node-key', READ_ONLY)"
                    % (multiraft_nodes.quote(path), i))
            out = n.query("SELECT group_id, string_agg(term::VARCHAR, ' ' ORDER BY log_index) FROM l%d.multiraft_log "
                          "GROUP BY 1 ORDER BY 1" % i)
            terms["n%d" % i] = {g: [int(t) for t in ts.split()] for g, ts in
                                (line.split("\t") for line in out.splitlines() if "\t" in line)}
        return terms
    finally:
        reader.close()


def rerun_after_kill_checks(certs, work):
    """The killed coordinator and the others start again on their own logs: no member may append
    under a term it forgot, so every log's terms stay in order."""
    again = txn(certs, work, "--keep-serving", "--timeout", "15000")
    check("txn rerun after kill -9: the others still report one row per shard",
          all(again[n].startswith("ok") and "rows=tx-g0:1|tx-g1:1|tx-g2:1," in again[n] for n in ("n1", "n2")),
          str(again))
    terms = log_terms(certs, work)
    check("txn rerun after kill -9: logs of every group read", all(len(t) == 3 for t in terms.values()), str(terms))
    disorder = {(n, g): t for n, groups in terms.items() for g, t in groups.items() if t != sorted(t)}
    check("txn rerun after kill -9: no log holds a term below an earlier one", not disorder, str(disorder))


def lane_checks(certs, tmp):
    results = scenario(certs, os.path.join(tmp, "lane-1"), "lane", "--nodes", "1", "--groups", "2", "--threads", "0")
    if all_ok("lane 1 node", results):
        r = results["n0"]
        submitted = re.search(r" submitted=(\d+)", r).group(1)
        check("lane 1 node: the rows could be counted", " count_error=" not in r, r)
        check("lane 1 node: threads 0 runs one", " threads=1 " in r, r)
        check("lane 1 node: every submitted row applied", " applied_local=%s " % submitted in r and submitted != "0",
              r)
    results = scenario(certs, os.path.join(tmp, "lane-3"), "lane", "--nodes", "3", "--groups", "3", "--threads", "2",
                       "--duration", "2000")
    if all_ok("lane 3 nodes", results):
        total = sum(int(re.search(r" submitted=(\d+)", r).group(1)) for r in results.values())
        applied = {re.search(r" applied_local=(-?\d+)", r).group(1) for r in results.values()}
        check("lane 3 nodes: every node applied what all submitted", applied == {str(total)} and total > 0,
              "%d %s %s" % (total, applied, [r for r in results.values() if " count_error=" in r]))
        leaders = {re.search(r" leaders=(\S+)", r).group(1) for r in results.values()}
        check("lane 3 nodes: the groups led by their preferred nodes", leaders == {"lane-g0:1|lane-g1:2|lane-g2:3"},
              str(leaders))


def refusal_checks(certs, tmp):
    """Bad calls on a live probe-node refuse before any marker, and leave the node serving."""
    cluster = multiraft_nodes.Cluster(certs, os.path.join(tmp, "refusals"), 1, HARNESS)
    try:
        n = cluster.nodes[0]
        base = ("SELECT murre_raft_multiraft_http_runtime_node_probe(%s, 1, %s, %s, 'g', " + n.tls() +
                ", '%s', 200, 5000, '%s')")
        log, m = os.path.join(tmp, "refusals", "log"), cluster.markers
        q = multiraft_nodes.quote
        for peers, text in (("", "requires at least one peer"),
                            ("n0=-1=murre:127.0.0.1:1", "peer must be node_id=raft_id=uri: n0=-1=murre:127.0.0.1:1"),
                            ("n0=2x=murre:127.0.0.1:1", "peer must be node_id=raft_id=uri: n0=2x=murre:127.0.0.1:1")):
            out = n.query(base % (q("n0"), q(n.uri), q(peers), log, m))
            check("peer list %r refused" % peers, out.startswith("ERROR") and text in out, out)
        out = n.query(base % (q("../x"), q(n.uri), q("n0=1=" + n.uri), log, m))
        check("node id ../x refused", "received invalid arguments" in out, out)
        check("no marker outside the directory", not os.path.exists(os.path.join(tmp, "refusals", "x.ready")))
        check("the node still answers", n.query("SELECT 42") == "42")
    finally:
        cluster.close()


def main():
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([os.path.join(SOURCE, "extensions/murre/tests/certs/make-certs.sh"), os.path.join(tmp, "c")],
                       check=True, stdout=subprocess.DEVNULL)
        certs = os.path.join(tmp, "c", "nodes")
        refusal_checks(certs, tmp)
        node_checks(certs, tmp)
        many_checks(certs, tmp)
        txn_checks(certs, tmp)
        lane_checks(certs, tmp)
    if failures:
        print("%d failed" % len(failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
