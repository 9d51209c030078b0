#!/usr/bin/python3
"""The cluster as a user runs it: three build/tools/duckdb processes serve murre_cluster_serve on
loopback, other duckdb processes ATTACH it and write and read through any node; the leader is
killed with SIGKILL, and later stalled with SIGSTOP, while a client writes; two nodes are killed and
the survivor refuses at once. Every node ends with the same digest.

    cluster_shells.py DUCKDB QM_HARNESS SOURCE_DIR
"""
import os
import signal
import subprocess
import sys
import tempfile
import time

DUCKDB, HARNESS, SOURCE = sys.argv[1], sys.argv[2], sys.argv[3]
sys.path.insert(0, os.path.join(SOURCE, "extensions/murre/tests/tools"))
from served_harness import check, failures, group_digests, shell_cluster, shell_leader, wait_until  # noqa: E402

# A user's environment: no test probes.
ENV = {k: v for k, v in os.environ.items() if not k.startswith("MURRE_")}
TOKEN = "tok-1234"
CATALOG = "11111111-1111-1111-1111-111111111111"
BATCHES = 200


def attach(node, certs, tenant="7"):
    return ("ATTACH 'murre:127.0.0.1:%d' AS c (TYPE murre, TOKEN '%s', cert_file '%s/n1.pem', key_file '%s/n1.key', "
            "client_ca_file '%s/ca.pem', catalog_id '%s', tenant_id '%s')"
            % (node.port, TOKEN, certs, certs, certs, CATALOG, tenant))


def client(node, certs, *statements, tenant="7", group=None):
    attach_sql = attach(node, certs, tenant)
    if group:
        attach_sql = attach_sql[:-1] + ", catalog_group '%s')" % group
    args = [DUCKDB, "-csv", "-c", attach_sql]
    for statement in statements:
        args += ["-c", statement]
    done = subprocess.run(args, capture_output=True, text=True, timeout=600, env=ENV)
    return done.stdout + done.stderr


def wait_for_leader(nodes, seconds=60):
    return shell_leader(nodes, seconds)


def digests(nodes):
    return group_digests(HARNESS, nodes, ENV)


COUNT = "SELECT count(*) AS n, count(DISTINCT id) AS d FROM c.main.t"


def writes_and_reads(nodes, certs, leader):
    followers = [n for n in nodes if n is not leader]
    out = client(leader, certs, "CREATE TABLE c.main.t (id BIGINT PRIMARY KEY, v VARCHAR)",
                 "INSERT INTO c.main.t VALUES (1, 'one')", "SELECT * FROM c.main.t")
    check("a table made through the leader reads back its row", out.split() == ["Count", "1", "id,v", "1,one"], out)
    out = client(followers[0], certs, "SELECT * FROM c.main.t")
    check("a follower reads the row", out.split() == ["id,v", "1,one"], out)
    out = client(followers[0], certs, "INSERT INTO c.main.t SELECT i, 'v' || i FROM range(10, 100010) r(i)",
                 "UPDATE c.main.t SET v = 'upd' WHERE id = 1", "DELETE FROM c.main.t WHERE id = 10")
    check("writes through a follower", out.split() == ["Count", "100000", "Count", "1", "Count", "1"], out)
    out = client(followers[1], certs, "SELECT count(*) AS n, sum(id) AS s, count(*) FILTER (v = 'upd') AS u "
                 "FROM c.main.t")
    check("the other follower reads them", out.split() == ["n,s,u", "100000,5000949991,1"], out)
    out = client(leader, certs, "BEGIN", "INSERT INTO c.main.t VALUES (2, 'two')",
                 "INSERT INTO c.main.t VALUES (3, 'three')", "COMMIT", COUNT)
    check("an explicit transaction commits both rows", out.split()[-2:] == ["n,d", "100002,100002"], out)
    out = client(leader, certs, "SELECT count(*) AS n FROM duckdb_tables() WHERE database_name = 'c'",
                 "SELECT * FROM c.main.t", tenant="8")
    check("another tenant sees no table of this one",
          out.split()[:2] == ["n", "0"] and "Table with name t does not exist" in out, out)


def counts(node, certs, seconds=60):
    """Count and distinct count of ids read through a node; a node still catching up refuses
    linearizable reads ("local apply did not reach leader read-index"), so it is asked again."""
    deadline = time.time() + seconds
    while True:
        out = client(node, certs, COUNT)
        got = out.split()
        if len(got) == 2 and "," in got[1]:
            return tuple(int(x) for x in got[1].split(","))
        if time.time() > deadline:
            print("     %s: %s" % (node.name, out[-600:]))
            return -1, -1
        time.sleep(0.5)


def leader_lost_while_writing(nodes, certs, leader, first_id, how):
    """A client writes through a follower while the leader is killed with SIGKILL (and restarted)
    or stalled with SIGSTOP (and continued); every acknowledged row ends on every node once."""
    before, _ = counts(leader, certs)
    writer_node = [n for n in nodes if n is not leader][0]
    statements = ["INSERT INTO c.main.t SELECT i, 'k' FROM range(%d, %d) r(i)" % (first_id + b * 1000,
                                                                                  first_id + (b + 1) * 1000)
                  for b in range(BATCHES)]
    args = [DUCKDB, "-csv", "-c", attach(writer_node, certs)] + sum([["-c", s] for s in statements], [])
    writer = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=ENV)
    # The leader goes once the writer's first rows are in.
    check("the writer's first rows are in before the %s" % how, wait_until(lambda: counts(leader, certs)[0] > before))
    if how == "kill":
        leader.kill9()
    else:
        leader.proc.send_signal(signal.SIGSTOP)
    out, _ = writer.communicate(timeout=600)
    if how == "kill":
        leader.start()
    else:
        leader.proc.send_signal(signal.SIGCONT)
    acked = out.split().count("1000")
    print("     leader %s: %d of %d statements acknowledged, writer exit %d" % (how, acked, BATCHES,
                                                                                writer.returncode))
    check("the writer had rows acknowledged before and maybe after the %s" % how, acked > 0, out[-1500:])
    check("and it ran to the end or stopped at one refused statement",
          acked == BATCHES or (writer.returncode != 0 and "Error" in out), out[-1500:])
    check("a leader after the %s" % how, wait_for_leader(nodes) is not None)
    expected = before + acked * 1000
    for node in nodes:
        n, d = counts(node, certs)
        # A refused statement may have committed before its answer was lost: whole, never twice.
        check("%s holds every acknowledged row once" % node.name,
              n == d and n in (expected, expected + 1000), "%d %d, expected %d" % (n, d, expected))


def quorum_lost(nodes, certs):
    """Two of three nodes killed: the survivor refuses at once, naming that it has no leader."""
    leader = wait_for_leader(nodes)
    check("a leader before the quorum is lost", leader is not None)
    if leader is None:
        return
    survivor = next(n for n in nodes if n is not leader)
    gone = [n for n in nodes if n is not survivor]
    for node in gone:
        node.kill9()
    start = time.time()
    out = client(survivor, certs, "INSERT INTO c.main.t VALUES (-77, 'x')")
    took = time.time() - start
    print("     ATTACH and INSERT against the survivor ended after %.1f s" % took)
    check("without a quorum the survivor names the missing leader", "Raft is not initialized" in out, out[-600:])
    check("and says so within the client's request deadline", took < 60, "%.1f s" % took)
    for node in gone:
        node.start()
    check("a leader again once the nodes are back", wait_for_leader(nodes) is not None)
    out = client(survivor, certs, "SELECT count(*) AS n FROM c.main.t WHERE id = -77")
    check("the refused row was never written", out.split() == ["n", "0"], out)
    found = [counts(node, certs) for node in nodes]
    check("every node holds the same rows once", len(set(found)) == 1 and found[0][0] == found[0][1] > 0, str(found))


def catalog_group_path(nodes, certs, leader):
    """ATTACH with a catalog_group registers and activates the group through the base group."""
    follower = next(n for n in nodes if n is not leader)
    out = client(follower, certs, "CREATE TABLE c.main.g (id BIGINT, v VARCHAR)", "INSERT INTO c.main.g VALUES (7, 'seven')",
                 group="sales")
    check("a catalog group attached through a follower takes a table and a row", out.split() == ["Count", "1"], out)
    out = client(leader, certs, "SELECT * FROM c.main.g", group="sales")
    check("the leader reads the catalog group's row", out.split() == ["id,v", "7,seven"], out)
    out = client(leader, certs, "SELECT count(*) AS n FROM c.main.g", group="sales", tenant="8")
    check("another tenant cannot attach the catalog's group", "catalog_scope_binding_conflict" in out and "7,seven" not in out,
          out)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        certs, nodes = shell_cluster(DUCKDB, tmp, SOURCE, env=ENV)
        try:
            leader = wait_for_leader(nodes)
            check("one node leads", leader is not None)
            if leader:
                writes_and_reads(nodes, certs, leader)
                catalog_group_path(nodes, certs, leader)
                leader_lost_while_writing(nodes, certs, leader, 10 ** 6, "kill")
                leader_lost_while_writing(nodes, certs, wait_for_leader(nodes), 2 * 10 ** 6, "stall")
                quorum_lost(nodes, certs)
        finally:
            for n in nodes:
                n.stop()
        found = digests(nodes)
        check("every node ends with the same digest", len(set(found)) == 1 and found[0] != "", str(found))
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
