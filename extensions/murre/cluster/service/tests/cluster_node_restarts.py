#!/usr/bin/python3
"""Served duckdb nodes come back from kill -9 whatever their group databases' WALs hold, as often
as they are killed:
- after one INSERT of 300,000 rows (more than a row group, left in each node's WAL), a follower
  and then the leader are killed with SIGKILL and started again, each twice;
- four writers insert single rows through all three nodes while each node in turn is killed and
  started again, twice round: each serves again (bench/murre_node_restarts measures how fast),
  and in the end every node holds every acknowledged row once. The tables have no key: a writer
  runs again every refusal that does not say it may have applied, so a write that had applied
  all the same shows as its id twice.

    cluster_node_restarts.py DUCKDB SOURCE_DIR
"""
import os
import sys
import tempfile
import time

DUCKDB, SOURCE = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(SOURCE, "extensions/murre/tests/tools"))
from served_harness import (CLIENT_REQUEST_TIMEOUT_S, RowWriter, acked_rows, check, check_ids_once,  # noqa: E402
                            failures, id_counts, shell_client, shell_cluster, shell_leader, stop_writers,
                            wait_acked)

ENV = {k: v for k, v in os.environ.items() if not k.startswith("MURRE_")}
WRITERS, ROUNDS = 4, 2
BIG = 300000


def count(node, certs, table):
    """Rows of TABLE read through NODE (linearizable), or the error text."""
    out = shell_client(node, certs, "SELECT count(*) AS n FROM c.main.%s" % table)
    got = out.split()
    return int(got[1]) if got[:1] == ["n"] and len(got) == 2 else out.strip()[-400:]


def wait_count(node, certs, table, at_least, seconds):
    """Seconds until a read of TABLE through NODE answers AT_LEAST rows, or None (last answer shown)."""
    start = time.time()
    got = None
    while time.time() - start < seconds:
        got = count(node, certs, table)
        if isinstance(got, int) and got >= at_least:
            return time.time() - start
        time.sleep(0.2)
    print("     %s after %.0f s: %s (want %d rows)" % (node.name, seconds, got, at_least))
    return None


def restart(node, label):
    """Kill -9 and start NODE; False (with the refusal) when it does not start."""
    node.kill9()
    try:
        node.start()
    except RuntimeError as e:
        check("%s starts again" % label, False, str(e)[-600:])
        return False
    return True


def big_ids(node, certs):
    """(rows, distinct ids, smallest, largest) of the big table read through NODE, or the error."""
    out = shell_client(node, certs, "SELECT count(*) AS n, count(DISTINCT id) AS d, min(id) AS lo, max(id) AS hi "
                       "FROM c.main.big")
    lines = out.split()
    return tuple(int(v) for v in lines[1].split(",")) if len(lines) == 2 and "Error" not in out else out[-400:]


def big_append(nodes, certs):
    leader = shell_leader(nodes)
    out = shell_client(leader, certs, "CREATE TABLE c.main.big (id BIGINT, v INTEGER)",
                       "INSERT INTO c.main.big SELECT i, 1 FROM range(%d) r(i)" % BIG)
    check("one INSERT of %d rows" % BIG, out.split() == ["Count", str(BIG)], out[-400:])
    for node in nodes:
        check("%s applied it" % node.name, wait_count(node, certs, "big", BIG, 60) is not None)
    follower = next(n for n in nodes if n is not leader)
    for victim, role in ((follower, "the follower"), (leader, "the leader")):
        for kill in (1, 2):
            if not restart(victim, "%s %s after kill %d" % (role, victim.name, kill)):
                return
            check("%s %s holds the rows after kill %d" % (role, victim.name, kill),
                  wait_count(victim, certs, "big", BIG, 60) is not None)
            got = big_ids(victim, certs)
            check("%s %s holds each of them once after kill %d" % (role, victim.name, kill),
                  got == (BIG, BIG, 0, BIG - 1), str(got))


def restarts_under_writers(nodes, certs):
    leader = shell_leader(nodes)
    out = shell_client(leader, certs, "CREATE TABLE c.main.t (id BIGINT, w INTEGER)")
    check("the writers' table is made", "Error" not in out, out)
    writers = [RowWriter(k, certs, lambda: nodes) for k in range(WRITERS)]
    for w in writers:
        w.start()
    try:
        for round_ in range(1, ROUNDS + 1):
            for node in nodes:
                wait_acked(writers, 40)
                label = "%s, kill %d" % (node.name, round_)
                node.kill9()
                check("%s: the other two have a leader" % label, shell_leader([n for n in nodes if n.alive()])
                      is not None)
                floor = len(acked_rows(writers))
                started = time.time()
                try:
                    node.start()
                except RuntimeError as e:
                    check("%s: it starts again" % label, False, str(e)[-600:])
                    return writers
                start_took = time.time() - started
                served = wait_count(node, certs, "t", floor, CLIENT_REQUEST_TIMEOUT_S) is not None
                took = time.time() - started
                check("%s: it serves again, a read answering within a client's request time-out of its start"
                      % label, served, "%.1f s" % took)
                print("     %s: serving %.1f s after its start (its serve call took %.1f s), %d rows acknowledged" %
                      (label, took, start_took, len(acked_rows(writers))))
        wait_acked(writers, 40)
    finally:
        stop_writers(writers)
    return writers


def main():
    with tempfile.TemporaryDirectory() as tmp:
        certs, nodes = shell_cluster(DUCKDB, tmp, SOURCE, env=ENV, serve_extra="group_id := 'restarts'")
        try:
            check("one node leads", shell_leader(nodes) is not None)
            big_append(nodes, certs)
            writers = restarts_under_writers(nodes, certs)
            want = acked_rows(writers)
            maybe = set().union(*(w.maybe for w in writers))
            refusals = [r for w in writers for r in w.refusals]
            print("     %d rows acknowledged, %d refusals (%d may have applied); first: %s" %
                  (len(want), len(refusals), len(maybe), refusals[:2]))
            check("writes were acknowledged across the restarts", len(want) > 200, str(len(want)))
            leader = shell_leader(nodes)
            check("a leader at the end", leader is not None)
            for node in nodes:
                wait_count(node, certs, "t", len(want), 60)
                check_ids_once(node.name, id_counts(node, certs), want, maybe)
        finally:
            for n in nodes:
                n.stop()
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
