#!/usr/bin/python3
"""Four writers, each attached to one of three served duckdb nodes (so every node has a writer of
its own), insert single rows with ids of their own while each node in turn, then all three at
once, are restarted: killed with SIGKILL or stopped, and started again on their files. A refused
INSERT whose text does not say "may have applied" is run again with the same id, as a statement
of its own; one that says so is not. In the end no id is on any node twice, every acknowledged id
is on every node, and no refusal that may follow an applied write says to retry.

    cluster_writer_retries.py DUCKDB SOURCE_DIR
"""
import collections
import os
import sys
import tempfile
import threading
import time

DUCKDB, SOURCE = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(SOURCE, "extensions/murre/tests/tools"))
from served_harness import check, failures, shell_client, shell_cluster, shell_leader  # noqa: E402

ENV = {k: v for k, v in os.environ.items() if not k.startswith("MURRE_")}
WRITERS, PER_CLIENT, RERUNS = 4, 10, 30
DOWN_SECONDS = 4
MAY_HAVE_APPLIED = "may have applied"
# (how, which): each node alone, then all three at once; "kill" is SIGKILL, "stop" ends the shell.
RESTARTS = [("kill", "r1"), ("stop", "r2"), ("kill", "r3"), ("stop", "leader"), ("kill", "all"), ("stop", "all")]


class Writer(threading.Thread):
    def __init__(self, number, certs, node):
        super().__init__(daemon=True)
        self.number, self.certs, self.node = number, certs, node
        self.next = number * 10 ** 6
        self.acked, self.refusals, self.unknown, self.lost = [], [], [], []
        self.stop = threading.Event()

    def insert(self, ids):
        """The ids acknowledged, and the refusal of the first that was not (or None)."""
        out = shell_client(self.node, self.certs, *["INSERT INTO c.main.t VALUES (%d, %d)" % (i, self.number)
                                                    for i in ids], timeout=300)
        done = ids[:out.split().count("Count")]
        return done, (out.strip()[-500:] if len(done) < len(ids) else None)

    def settle(self, refused, refusal):
        """Runs a refused id again while its refusal says it did not apply."""
        for _ in range(RERUNS):
            self.refusals.append((refused, refusal))
            if MAY_HAVE_APPLIED in refusal:
                self.unknown.append(refused)
                return
            if not self.node.alive():
                time.sleep(0.3)
            again, refusal = self.insert([refused])
            self.acked += again
            if refusal is None:
                return
        self.lost.append(refused)

    def run(self):
        while not self.stop.is_set():
            ids = list(range(self.next, self.next + PER_CLIENT))
            self.next += PER_CLIENT
            done, refusal = self.insert(ids)
            self.acked += done
            if refusal is not None:
                # The statements after the refused one never ran; their ids stay unused.
                self.settle(ids[len(done)], refusal)


def ids_on(node, certs):
    """Every id read through NODE with its number of rows, or None."""
    for _ in range(60):
        out = shell_client(node, certs, "SELECT id, count(*) AS n FROM c.main.t GROUP BY id ORDER BY id")
        lines = out.split()
        if lines[:1] == ["id,n"]:
            return {int(i): int(n) for i, n in (line.split(",") for line in lines[1:])}
        time.sleep(1)
    print("     %s: %s" % (node.name, out[-400:]))
    return None


def acknowledged(writers):
    return sum(len(w.acked) for w in writers)


def wait_for_writes(writers, more=40, seconds=120):
    goal = acknowledged(writers) + more
    deadline = time.time() + seconds
    while acknowledged(writers) < goal and time.time() < deadline:
        time.sleep(0.2)
    return acknowledged(writers) >= goal


def restart(nodes, how, which):
    """The nodes restarted: SIGKILL or a stop of each, then a start of each on its files."""
    if which == "all":
        chosen = list(nodes)
    elif which == "leader":
        chosen = [shell_leader(nodes)]
    else:
        chosen = [n for n in nodes if n.name == which]
    chosen = [n for n in chosen if n is not None]
    for n in chosen:
        n.kill9() if how == "kill" else n.stop()
    # Down long enough for the writers' statements to wait on it.
    time.sleep(DOWN_SECONDS)
    for n in chosen:
        n.start()
    return chosen


def main():
    with tempfile.TemporaryDirectory() as tmp:
        certs, nodes = shell_cluster(DUCKDB, tmp, SOURCE, env=ENV)
        writers = []
        try:
            leader = shell_leader(nodes)
            check("one node leads", leader is not None)
            out = shell_client(leader, certs, "CREATE TABLE c.main.t (id BIGINT, w INTEGER)")
            check("the table is made", "Error" not in out, out)
            writers = [Writer(k, certs, nodes[k % len(nodes)]) for k in range(WRITERS)]
            for w in writers:
                w.start()
            for how, which in RESTARTS:
                check("writes go on before the %s of %s" % (how, which), wait_for_writes(writers))
                chosen = restart(nodes, how, which)
                elected = shell_leader(nodes)
                check("a leader after the %s of %s" % (how, which), elected is not None)
                print("     %s of %s: %s leads, %d rows acknowledged" %
                      (how, ",".join(n.name for n in chosen), elected.name if elected else "nobody",
                       acknowledged(writers)))
            check("writes go on after the restarts", wait_for_writes(writers))
        finally:
            for w in writers:
                w.stop.set()
            for w in writers:
                w.join(timeout=600)
        acked = collections.Counter(i for w in writers for i in w.acked)
        refusals = [r for w in writers for _, r in w.refusals]
        refused = collections.defaultdict(list)
        for w in writers:
            for i, r in w.refusals:
                refused[i].append(r)
        unknown = {i for w in writers for i in w.unknown}
        lost = [i for w in writers for i in w.lost]
        print("     %d rows acknowledged, %d refusals, %d may have applied, %d never acknowledged; first: %s" %
              (len(acked), len(refusals), len(unknown), len(lost), refusals[:3]))
        check("writes were acknowledged across the restarts", len(acked) > 200, str(len(acked)))
        check("no id was acknowledged twice", all(n == 1 for n in acked.values()))
        check("every rerun refusal was acknowledged in the end", not lost, str(lost[:10]))
        retry = [r for r in refusals if MAY_HAVE_APPLIED in r and "retry" in r.lower()]
        check("no refusal that may follow an applied write says to retry", not retry, str(retry[:3]))
        found = []
        for node in nodes:
            ids = ids_on(node, certs)
            check("%s answers" % node.name, ids is not None)
            if ids is None:
                continue
            doubled = [i for i, n in ids.items() if n != 1]
            missing = [i for i in acked if i not in ids]
            stray = [i for i in ids if i not in acked and i not in unknown]
            check("%s holds no id twice" % node.name, not doubled,
                  "; ".join("%d after %s" % (i, refused[i]) for i in doubled[:5]))
            check("%s holds every acknowledged id" % node.name, not missing, str(missing[:10]))
            check("%s holds no id whose refusal said it did not apply" % node.name, not stray,
                  "; ".join("%d after %s" % (i, refused[i]) for i in stray[:5]))
            found.append(ids)
        check("the three nodes hold the same ids", len(found) == 3 and found.count(found[0]) == 3)
        for n in nodes:
            n.stop()
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
