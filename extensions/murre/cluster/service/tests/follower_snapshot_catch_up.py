"""A follower of served duckdb nodes (a snapshot every 100 entries, a table of 2,000,000 rows) is
killed with SIGKILL while four writers go on, stays down across three of the leader's snapshots
and is started again: it installs a snapshot and then applies from the log, reaching the commit
index the leader had at its start while the writes go on, within the time the nodes' own
time-outs allow a snapshot send and the applies after it; the lag left then is reported. Killed
again after that install and started, it comes back and catches up again. In the end every node
holds every acknowledged row. How fast it catches up is measured by bench/murre_follower_catch_up.

    follower_snapshot_catch_up.py DUCKDB SOURCE_DIR
"""
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../tests/tools"))
from served_harness import (SILENT_FOLLOWER_S, RowWriter, acked_rows, catch_up_bound_s, check,  # noqa: E402
                            check_ids_once, failures, id_counts, shell_client, shell_cluster, shell_leader,
                            stop_writers, wait_acked)

ENV = {k: v for k, v in os.environ.items() if not k.startswith("MURRE_")}
DISTANCE = 100
ENV["MURRE_MULTIRAFT_SERVE_SNAPSHOT_DISTANCE"] = str(DISTANCE)
WRITERS = 4
BIG_ROWS, BIG_PART = 2000000, 250000


def status(node, key):
    """A number of the node's base group status (its own log lines may come before it)."""
    out = node.run("SELECT value FROM murre_raft_status() WHERE key = '%s'" % key).splitlines()
    return int(out[-1]) if out and out[-1].isdigit() else -1


def until_done(nodes, certs, sql, seconds=300):
    """SQL through the node leading now, run again after any refusal until it is done: a rerun
    that finds its rows or its table there had applied before. (done, last answer)"""
    deadline = time.time() + seconds
    while True:
        out = shell_client(shell_leader(nodes) or nodes[0], certs, sql)
        words = out.split()
        if (words[:1] == ["Count"] and "Error" not in out) or (
                words == [] and "Error" not in out) or "Duplicate key" in out or "already exists" in out:
            return True, out
        if time.time() > deadline:
            return False, out


def down_across_snapshots(nodes, victim, count):
    """Kills VICTIM and waits until the leader has taken COUNT snapshots after VICTIM went silent
    for longer than the leader keeps its log for a silent follower (the nodes' client request
    time-out); True when it did within the writers' pace."""
    victim.kill9()
    killed = time.time()
    live = [n for n in nodes if n is not victim]
    deadline = killed + 300
    first = None
    while time.time() < deadline:
        leader = shell_leader(live)
        snapshot = status(leader, "raft_last_snapshot_index") if leader else -1
        if first is None and time.time() - killed > SILENT_FOLLOWER_S:
            first = snapshot
        if first is not None and snapshot >= first + count * DISTANCE:
            return True
        time.sleep(0.5)
    return False


def catches_up(nodes, victim):
    """Seconds from VICTIM's start until its applied index reaches the commit index the leader
    had then, while the writers go on, or None after the bound; prints the bound and the lag
    behind the leader's commit index of that moment."""
    live = [n for n in nodes if n is not victim]
    leader = shell_leader(live)
    target = status(leader, "raft_commit_index") if leader else -1
    bound = catch_up_bound_s(leader) if leader else 0
    started = time.time()
    try:
        victim.start()
    except RuntimeError as e:
        check("%s starts again" % victim.name, False, str(e)[-600:])
        return None
    applied = -1
    while target > 0 and time.time() - started < bound:
        applied = status(victim, "raft_local_applied_index")
        if applied >= target:
            took = time.time() - started
            leader = shell_leader(live)
            commit = status(leader, "raft_commit_index") if leader else -1
            print("     %s reached index %d in %.1f s (bound %.0f s); the leader's commit index is %d by then, "
                  "%d entries ahead" % (victim.name, target, took, bound, commit, max(0, commit - applied)))
            check("writes went on during the catch-up of %s" % victim.name, commit > target,
                  "commit index %d, %d at the start" % (commit, target))
            return took
        time.sleep(0.2)
    print("     %s: applied %d of %d after %.0f s, snapshot %d" %
          (victim.name, applied, target, bound, status(victim, "raft_last_snapshot_index")))
    return None


def main():
    duckdb, source = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as tmp:
        certs, nodes = shell_cluster(duckdb, tmp, source, env=ENV, serve_extra="group_id := 'catch'")
        writers = []
        try:
            leader = shell_leader(nodes)
            check("one node leads", leader is not None)
            # In parts, each well within a proposal's time-out on a loaded machine.
            parts = ["INSERT INTO c.main.big SELECT i, 1 FROM range(%d, %d) r(i)" % (p * BIG_PART, (p + 1) * BIG_PART)
                     for p in range(BIG_ROWS // BIG_PART)]
            made = [until_done(nodes, certs, sql) for sql in
                    ["CREATE TABLE c.main.big (id BIGINT PRIMARY KEY, v INTEGER)"] + parts +
                    ["CREATE TABLE c.main.t (id BIGINT, w INTEGER)"]]
            check("a table of 2,000,000 rows and the writers' table, without a key", all(ok for ok, _ in made),
                  str([out[-400:] for ok, out in made if not ok][:1]))
            leader = shell_leader(nodes)
            victim = next(n for n in nodes if n is not leader)
            others = [n for n in nodes if n is not victim]
            writers = [RowWriter(k, certs, lambda: others, per_client=50) for k in range(WRITERS)]
            for w in writers:
                w.start()
            wait_acked(writers, 40)
            for kill in ("down across three snapshots", "killed again after its install"):
                if kill.startswith("killed again"):
                    check("%s, %s: the leader has snapshots past it" % (victim.name, kill),
                          down_across_snapshots(nodes, victim, 1))
                else:
                    check("%s, %s: the leader takes them while the writes go on" % (victim.name, kill),
                          down_across_snapshots(nodes, victim, 3))
                took = catches_up(nodes, victim)
                check("%s, %s: it reaches the commit index the leader had at its start while the writes go on" %
                      (victim.name, kill), took is not None, "%s" % took)
                if took is not None:
                    print("     %s, %s: caught up %.1f s after its start, %d rows acknowledged" %
                          (victim.name, kill, took, len(acked_rows(writers))))
        finally:
            stop_writers(writers)
        want = acked_rows(writers)
        maybe = set().union(*(w.maybe for w in writers))
        print("     %d rows acknowledged, %d refusals" % (len(want), sum(len(w.refusals) for w in writers)))
        for node in nodes:
            check_ids_once(node.name, id_counts(node, certs), want, maybe)
            out = shell_client(node, certs, "SELECT count(*) AS n FROM c.main.big")
            check("%s holds the 2,000,000 rows" % node.name, out.split() == ["n", "2000000"], out[-400:])
        for n in nodes:
            n.stop()
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
