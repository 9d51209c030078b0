#!/usr/bin/python3
"""Catalog groups of served duckdb nodes without snapshot DR settings, past a snapshot of the base
group (one every two base entries): after a restart the existing group g2 reads its rows and a new
group g3 is created, on one node restarted gracefully and on three nodes all killed with SIGKILL
and started again.

    catalog_group_restarts.py DUCKDB SOURCE_DIR
"""
import os
import subprocess
import sys
import tempfile
import time

DUCKDB, SOURCE = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(SOURCE, "extensions/murre/tests/tools"))
from served_harness import attach_sql, check, failures, shell_cluster, shell_leader  # noqa: E402

ENV = {k: v for k, v in os.environ.items() if not k.startswith("MURRE_")}
ENV["MURRE_MULTIRAFT_SERVE_SNAPSHOT_DISTANCE"] = "2"
# A catalog lives in one catalog group, so each group holds a catalog of its own.
CATALOGS = {"g2": "22222222-2222-2222-2222-222222222222", "g3": "33333333-3333-3333-3333-333333333333"}


def client(node, certs, group, *statements):
    attach = attach_sql(node, certs).replace("catalog_id '11111111-1111-1111-1111-111111111111'",
                                             "catalog_id '%s'" % CATALOGS[group])
    args = [DUCKDB, "-csv", "-c", attach[:-1] + ", catalog_group '%s')" % group]
    for statement in statements:
        args += ["-c", statement]
    done = subprocess.run(args, capture_output=True, text=True, timeout=300, env=ENV)
    return (done.stdout + done.stderr).strip()


def status(node, key):
    """The value of KEY; the node's own log lines may come before it."""
    return node.run("SELECT value FROM murre_raft_status() WHERE key = '%s'" % key).splitlines()[-1]


def base_snapshot(nodes, certs):
    """Writes to the base group until the leader has a snapshot past the registration of g2."""
    leader = shell_leader(nodes)
    out = client(leader, certs, "g2", "CREATE TABLE c.main.t (id INTEGER)", "INSERT INTO c.main.t VALUES (1), (2), (3)")
    check("g2 takes a table and 3 rows", out.split() == ["Count", "3"], out)
    registered = int(status(leader, "raft_commit_index"))
    base = attach_sql(leader, certs)
    out = subprocess.run([DUCKDB, "-csv", "-c", base, "-c", "CREATE TABLE c.main.b (id INTEGER)"] +
                         sum([["-c", "INSERT INTO c.main.b VALUES (%d)" % i] for i in range(4)], []),
                         capture_output=True, text=True, timeout=300, env=ENV)
    check("the base group takes writes", (out.stdout + out.stderr).split().count("Count") == 4, out.stdout + out.stderr)
    deadline = time.time() + 60
    while time.time() < deadline and not all(int(status(n, "raft_last_snapshot_index") or 0) > registered
                                              for n in nodes):
        time.sleep(0.2)
    check("every node holds a base snapshot past the registration of g2",
          all(int(status(n, "raft_last_snapshot_index") or 0) > registered for n in nodes),
          str([status(n, "raft_last_snapshot_index") for n in nodes]))


def groups_after_restart(nodes, certs, label):
    check("a leader after %s" % label, shell_leader(nodes) is not None)
    for node in nodes:
        out = client(node, certs, "g2", "SELECT count(*) AS n FROM c.main.t")
        check("%s: g2 reads its 3 rows through %s" % (label, node.name), out.split() == ["n", "3"], out[-500:])
    out = client(nodes[0], certs, "g3", "CREATE TABLE c.main.t3 (id INTEGER)", "INSERT INTO c.main.t3 VALUES (7)")
    check("%s: a new group g3 is created and written" % label, out.split() == ["Count", "1"], out[-500:])
    for node in nodes:
        out = client(node, certs, "g3", "SELECT * FROM c.main.t3")
        check("%s: %s reads g3" % (label, node.name), out.split() == ["id", "7"], out[-500:])


def main():
    with tempfile.TemporaryDirectory() as tmp:
        certs, nodes = shell_cluster(DUCKDB, tmp, SOURCE, names=("r1",), env=ENV, serve_extra="group_id := 'one'")
        try:
            base_snapshot(nodes, certs)
            nodes[0].stop()
            nodes[0].start()
            groups_after_restart(nodes, certs, "one node restarted")
        finally:
            for n in nodes:
                n.stop()
    with tempfile.TemporaryDirectory() as tmp:
        certs, nodes = shell_cluster(DUCKDB, tmp, SOURCE, env=ENV, serve_extra="group_id := 'three'")
        try:
            base_snapshot(nodes, certs)
            for n in nodes:
                n.kill9()
            for n in nodes:
                n.start()
            groups_after_restart(nodes, certs, "three nodes killed and started")
        finally:
            for n in nodes:
                n.stop()
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
