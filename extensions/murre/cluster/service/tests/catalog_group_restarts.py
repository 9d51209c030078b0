#!/usr/bin/python3
"""Catalog groups of served duckdb nodes without snapshot DR settings, past a snapshot of the base
group (one every two base entries): after a restart the existing group g2 reads its rows and a new
group g3 is created, on one node restarted gracefully and on three nodes all killed with SIGKILL
and started again. Then, at a snapshot every 20 entries, a follower of g2 killed while two writers
go on in g2 stays down across three of g2's snapshots, past the log the others keep for it, and is
started again: it installs a snapshot of g2 and reaches the g2 commit index of its start, within
the time the nodes' snapshot and apply time-outs allow, while the writes go on, and every node
holds every acknowledged row of g2.

    catalog_group_restarts.py DUCKDB SOURCE_DIR
"""
import os
import subprocess
import sys
import tempfile
import time

DUCKDB, SOURCE = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(SOURCE, "extensions/murre/tests/tools"))
from served_harness import (SILENT_FOLLOWER_S, RowWriter, acked_rows, attach_sql, catch_up_bound_s,  # noqa: E402
                            check, check_ids_once, failures, id_counts, shell_cluster, shell_leader, stop_writers,
                            wait_acked)

ENV = {k: v for k, v in os.environ.items() if not k.startswith("MURRE_")}
ENV["MURRE_MULTIRAFT_SERVE_SNAPSHOT_DISTANCE"] = "2"
# A catalog lives in one catalog group, so each group holds a catalog of its own.
CATALOGS = {"g2": "22222222-2222-2222-2222-222222222222", "g3": "33333333-3333-3333-3333-333333333333"}


def client(node, certs, group, *statements, timeout=300):
    attach = attach_sql(node, certs).replace("catalog_id '11111111-1111-1111-1111-111111111111'",
                                             "catalog_id '%s'" % CATALOGS[group])
    args = [DUCKDB, "-csv", "-c", attach[:-1] + ", catalog_group '%s')" % group]
    for statement in statements:
        args += ["-c", statement]
    done = subprocess.run(args, capture_output=True, text=True, timeout=timeout, env=node.env)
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


CATCH_UP_DISTANCE = 20


def group_row(node, group):
    """(applied, commit, last snapshot, log start) of NODE's runtime of catalog group GROUP, or None."""
    out = node.run("SELECT applied_index, commit_index, last_snapshot_index, log_start_index FROM "
                   "murre_multiraft_runtime_status() WHERE contains(raft_group_id, '_catalog_%s_')"
                   % group)
    fields = out.splitlines()[-1].split("|") if out.strip() else []
    return tuple(int(f) for f in fields) if len(fields) == 4 and all(f.isdigit() for f in fields) else None


def follower_catches_up_in_group(tmp):
    env = dict(ENV, MURRE_MULTIRAFT_SERVE_SNAPSHOT_DISTANCE=str(CATCH_UP_DISTANCE))
    certs, nodes = shell_cluster(DUCKDB, tmp, SOURCE, env=env, serve_extra="group_id := 'catch'")
    writers = []
    try:
        leader = shell_leader(nodes)
        out = client(leader, certs, "g2", "CREATE TABLE c.main.t (id BIGINT, w INTEGER)")
        check("g2 takes the writers' table", "Error" not in out, out[-500:])
        victim = next(n for n in nodes if n is not leader)
        others = [n for n in nodes if n is not victim]
        in_g2 = lambda node, certs, *statements, timeout=300: client(node, certs, "g2", *statements, timeout=timeout)
        writers = [RowWriter(k, certs, lambda: others, per_client=20, client=in_g2) for k in range(2)]
        for w in writers:
            w.start()
        wait_acked(writers, 20)
        check("the writers write in g2", len(acked_rows(writers)) >= 20, str([w.refusals[-1:] for w in writers]))
        down = group_row(victim, "g2")
        victim.kill9()
        killed = time.time()
        first, gone = None, False
        deadline = killed + 300
        while time.time() < deadline and not gone:
            rows = [r for r in (group_row(n, "g2") for n in others) if r]
            if first is None and rows and time.time() - killed > SILENT_FOLLOWER_S:
                first = max(r[2] for r in rows)
            # Three snapshots later, and no live node keeps the entries after the follower's last.
            gone = (down is not None and first is not None and len(rows) == len(others) and
                    min(r[2] for r in rows) >= first + 3 * CATCH_UP_DISTANCE and
                    min(r[3] for r in rows) > down[0] + 1)
            time.sleep(0.2)
        check("g2 takes three snapshots past the follower's log while it is down", down is not None and gone,
              "%s, then %s" % (down, [group_row(n, "g2") for n in others]))
        target = max(r[1] for r in (group_row(n, "g2") for n in others) if r)
        bound = catch_up_bound_s(leader)
        victim.start()
        started = time.time()
        took = None
        while took is None and time.time() - started < bound:
            mine = group_row(victim, "g2")
            if mine and mine[0] >= target:
                took = time.time() - started
            time.sleep(0.2)
        rows = [r for r in (group_row(n, "g2") for n in others) if r]
        check("the follower reaches the g2 commit index of its start within %.0f s of serving" % bound,
              took is not None, "%s against %d, now %s" % (group_row(victim, "g2"), target, rows))
        check("the writes went on in g2 meanwhile", bool(rows) and max(r[1] for r in rows) > target, str(rows))
        if took is not None:
            print("     caught up in g2 %.1f s after it served (bound %.0f s), %d entries behind the leader by then" %
                  (took, bound, max(r[1] for r in rows) - target if rows else -1))
        stop_writers(writers)
        want = acked_rows(writers)
        maybe = set().union(*(w.maybe for w in writers))
        print("     %d rows acknowledged in g2, %d may have applied" % (len(want), len(maybe)))
        for node in nodes:
            check_ids_once("%s in g2" % node.name, id_counts(node, certs, client=in_g2), want, maybe)
    finally:
        stop_writers(writers)
        for n in nodes:
            n.stop()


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
    with tempfile.TemporaryDirectory() as tmp:
        follower_catches_up_in_group(tmp)
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
