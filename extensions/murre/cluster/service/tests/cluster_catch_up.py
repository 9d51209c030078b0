#!/usr/bin/python3
"""Served duckdb nodes past a log compaction (a snapshot every 100 entries), with clients attached
from other duckdb processes:
- a node killed with SIGKILL while 400 single-row INSERTs went in installs the leader's snapshot
  when it starts again and holds what the others hold within 45 s; a duplicate key written through
  a follower is named as such, also when the same statement is run again;
- a learner added before it runs is left unfinished, named as not answering; started afterwards,
  the same call finishes its join within 60 s while a writer goes on; it is promoted and takes an
  INSERT at once; all four nodes then hold the same rows, each acknowledged one once;
- a join that cannot finish (its node never starts) holds back no write, and the operator aborts it.

    cluster_catch_up.py DUCKDB SOURCE_DIR
"""
import os
import subprocess
import sys
import tempfile
import threading
import time

DUCKDB, SOURCE = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(SOURCE, "extensions/murre/tests/tools"))
from served_harness import (ClusterShellNode, check, failures, free_ports, node_call, shell_client,  # noqa: E402
                            shell_leader, wait_until)

ENV = {k: v for k, v in os.environ.items() if not k.startswith("MURRE_")}
ENV["MURRE_MULTIRAFT_SERVE_SNAPSHOT_DISTANCE"] = "100"
STATE = "SELECT count(*) AS n, count(DISTINCT id) AS d, coalesce(sum(id), 0) AS s FROM c.main.t"


def state(node, certs):
    """(rows, distinct ids, sum of ids) read through NODE, or the error text."""
    out = shell_client(node, certs, STATE)
    got = out.split()
    if got[:1] == ["n,d,s"] and len(got) == 2:
        return tuple(int(x) for x in got[1].split(","))
    return out.strip()[-400:]


def wait_state(node, certs, want, seconds):
    """Seconds until NODE answers WANT, or None with its last answer printed."""
    start = time.time()
    last = None
    while time.time() - start < seconds:
        last = state(node, certs)
        if last == want:
            return time.time() - start
        time.sleep(0.5)
    print("     %s after %d s: %s (want %s)" % (node.name, seconds, last, want))
    return None


def inserts(first, count):
    return ["INSERT INTO c.main.t VALUES (%d, 'w')" % i for i in range(first, first + count)]


def acknowledged(out, first, count):
    """Ids whose INSERT printed its count: the client stops at the first refusal."""
    return list(range(first, first + out.split().count("Count")))[:count]


def insert_all(nodes, certs, first, count, seconds=120):
    """Ids first..first+count-1 INSERTed through the node leading now; a statement refused
    because the group had no leader at that moment (it was never appended) goes again once one
    leads. The ids acknowledged, and the last answer."""
    done, out = [], ""
    deadline = time.time() + seconds
    while len(done) < count and time.time() < deadline:
        leader = shell_leader(nodes)
        if leader is None:
            break
        out = shell_client(leader, certs, *inserts(first + len(done), count - len(done)))
        done += acknowledged(out, first + len(done), count - len(done))
        if "Raft is not initialized" not in out:
            break
    return done, out


class Writer(threading.Thread):
    """Single-row INSERTs through one node, 20 per client process, until stopped."""

    def __init__(self, node, certs, first):
        super().__init__(daemon=True)
        self.node, self.certs, self.next = node, certs, first
        self.acked, self.refusals = [], []
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            began = time.time()
            out = shell_client(self.node, self.certs, *inserts(self.next, 20))
            done = acknowledged(out, self.next, 20)
            self.acked += [((began, time.time()), i) for i in done]
            if len(done) < 20:
                self.refusals.append(out.strip()[-300:])
            self.next += 20

    def acked_between(self, start, end):
        """Writes acknowledged by client runs that overlapped START..END: on a loaded machine one
        run of 20 may outlast a short join."""
        return sum(1 for (began, ended), _ in self.acked if began <= end and ended >= start)


def until_finished(call, seconds=120):
    """A membership call rerun while it answers a partial change (the rerun resumes it)."""
    deadline = time.time() + seconds
    out = call()
    while out.startswith("membership_partial,") and time.time() < deadline:
        sys.stderr.write("rerun after: %s\n" % out[:300])
        out = call()
    return out


def catch_up(nodes, certs):
    leader = shell_leader(nodes)
    out = shell_client(leader, certs, "CREATE TABLE c.main.t (id BIGINT PRIMARY KEY, src VARCHAR)")
    check("a table is made", "Error" not in out, out)
    victim = next(n for n in nodes if n is not leader)
    victim.kill9()
    done, out = insert_all([n for n in nodes if n is not victim], certs, 0, 400)
    check("400 single-row INSERTs are acknowledged while a node is down", len(done) == 400, out[-400:])
    victim.start()
    took = wait_state(victim, certs, (400, 400, sum(range(400))), 45)
    check("the restarted node installs the leader's snapshot and holds the 400 rows within 45 s", took is not None)
    if took is not None:
        print("     %s caught up %.1f s after its restart" % (victim.name, took))
    for node in nodes:
        check("%s holds the 400 rows" % node.name, state(node, certs) == (400, 400, sum(range(400))))
    follower = next(n for n in nodes if n is not shell_leader(nodes))
    for attempt in ("first", "again"):
        out = shell_client(follower, certs, "INSERT INTO c.main.t VALUES (0, 'dup')")
        check("a duplicate key through a follower is named (%s)" % attempt, 'Duplicate key "id: 0"' in out, out[-300:])
    check("and changes nothing", state(follower, certs) == (400, 400, sum(range(400))))


def learner_joins(nodes, certs, learner):
    voters = nodes[:3]
    leader = shell_leader(voters)
    writer = Writer(next(n for n in voters if n is not leader), certs, 10000)
    writer.start()
    check("the writer writes before the join", wait_until(lambda: len(writer.acked) >= 20),
          str(writer.refusals[-2:]))
    start = time.time()
    endpoint = learner.uri
    out = until_finished(lambda: node_call(shell_leader(voters), certs, "r4",
                                           "SELECT murre_raft_add_learner('r4', '%s', 4)" % endpoint))
    check("the learner added after compaction joins", out.startswith("ok,add_learner,r4,4"), out[:600])
    # A linearizable read through the learner waits for it to apply what the leader had committed.
    target = state(shell_leader(voters), certs)
    got = None
    while time.time() - start < 60 and isinstance(target, tuple):
        got = state(learner, certs)
        if isinstance(got, tuple) and got[0] >= target[0]:
            break
        time.sleep(0.5)
    joined = time.time()
    check("it holds the cluster's rows within 60 s of the add", isinstance(got, tuple) and joined - start < 60,
          "%.1f s: %s, leader had %s" % (joined - start, got, target))
    out = until_finished(lambda: node_call(shell_leader(voters), certs, "r4",
                                           "SELECT murre_raft_promote_learner('r4', 4)"))
    check("the learner is promoted", out.startswith("ok,promote_server,r4,4"), out[:600])
    out = shell_client(learner, certs, "INSERT INTO c.main.t VALUES (-4, 'r4')")
    check("an INSERT through the promoted node succeeds without a restart", out.split()[-2:] == ["Count", "1"],
          out[-400:])
    writer.stop.set()
    writer.join(timeout=600)
    # Only now: a client run's acknowledgements are counted when its process ends, and the run
    # that spans the join may end well after it.
    check("writes went on during the join", writer.acked_between(start, joined) > 0,
          str(writer.refusals[-2:]))
    acked = [i for _, i in writer.acked] + list(range(400)) + ([-4] if out.split()[-2:] == ["Count", "1"] else [])
    print("     %d writes acknowledged during the join; refusals: %s" % (len(writer.acked), writer.refusals[:2]))
    # A refused statement stops its client; the ones after it never ran.
    want = state(shell_leader(nodes), certs)
    check("every acknowledged row is there once", isinstance(want, tuple) and want[0] == want[1] and
          want[0] >= len(acked), str(want))
    for node in nodes:
        check("%s agrees" % node.name, wait_state(node, certs, want, 30) is not None)


def stuck_join_is_aborted(nodes, certs, r5_endpoint):
    leader = shell_leader(nodes)
    out = node_call(leader, certs, "r5", "SELECT murre_raft_add_learner('r5', '%s', 5)" % r5_endpoint)
    check("an add whose node never answers stays unfinished", out.startswith("membership_partial,"), out[:600])
    check("and says which node held it up and how to finish or give it up",
          "the change is not finished: r5 " in out and "murre_raft_add_learner('r5', '%s', 5) again finishes it" %
          r5_endpoint in out and "murre_raft_abort_membership_change('r5', 5) gives it up" in out, out[-600:])
    follower = next(n for n in nodes if n is not shell_leader(nodes))
    out = shell_client(follower, certs, "INSERT INTO c.main.t VALUES (-5, 'stuck')", "UPDATE c.main.t SET src = 'u' "
                       "WHERE id = -5", "CREATE TABLE c.main.during (k INTEGER)", "DELETE FROM c.main.t WHERE id = -5")
    check("INSERT, UPDATE, CREATE TABLE and DELETE go on while it is unfinished",
          out.split() == ["Count", "1", "Count", "1", "Count", "1"], out[-400:])
    out = node_call(shell_leader(nodes), certs, "r5", "SELECT murre_raft_remove_server('r5', 5)")
    check("another change waits for it", out.startswith("membership_change_in_progress,"), out[:300])
    out = node_call(shell_leader(nodes), certs, "r4", "SELECT murre_raft_abort_membership_change('r5', 5)")
    check("only the node the change names may abort it", out.startswith("membership_admin_rejected,"), out[:300])
    out = node_call(shell_leader(nodes), certs, "r5", "SELECT murre_raft_abort_membership_change('r5', 5)")
    check("the operator aborts it", out.startswith("ok,membership_change_aborted,") and ",removed=ok,remove_server,r5"
          in out, out[:600])
    out = node_call(shell_leader(nodes), certs, "r5", "SELECT murre_raft_abort_membership_change('r5', 5)")
    check("nothing is left to abort", out == "no_membership_change_in_progress", out[:300])
    out = node_call(shell_leader(nodes), certs, "r4", "SELECT murre_raft_promote_learner('r4', 4)")
    check("a later change runs again", out.startswith("ok,promote_server,r4,4"), out[:600])


def main():
    with tempfile.TemporaryDirectory() as tmp:
        certs = os.path.join(tmp, "certs")
        subprocess.run([os.path.join(SOURCE, "extensions/murre/tests/certs/make-certs.sh"), certs], check=True,
                       capture_output=True)
        ports = free_ports(5)
        peers = ",".join("r%d=murre:127.0.0.1:%d" % (i + 1, ports[i]) for i in range(3))
        # A node that joins later lists itself among the peers, so the group is named, not derived.
        nodes = [ClusterShellNode(DUCKDB, tmp, certs, "r%d" % (i + 1), ports[i], peers, env=ENV,
                                  serve_extra="group_id := 'g', membership_allowed_node_ids := 'r4,r5'")
                 for i in range(3)]
        try:
            check("one node leads", shell_leader(nodes) is not None)
            catch_up(nodes, certs)
            out = node_call(shell_leader(nodes), certs, "r4",
                            "SELECT murre_raft_add_learner('r4', 'murre:127.0.0.1:%d', 4)" % ports[3])
            check("a learner added before it runs stays unfinished and says it did not answer",
                  out.startswith("membership_partial,") and "r4 did not answer in time" in out, out[-600:])
            learner = ClusterShellNode(DUCKDB, tmp, certs, "r4", ports[3],
                                       peers + ",r4:learner=murre:127.0.0.1:%d" % ports[3], env=ENV, role="learner",
                                       serve_extra="group_id := 'g'")
            nodes.append(learner)
            learner_joins(nodes, certs, learner)
            stuck_join_is_aborted(nodes, certs, "murre:127.0.0.1:%d" % ports[4])
        finally:
            for n in nodes:
                n.stop()
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
