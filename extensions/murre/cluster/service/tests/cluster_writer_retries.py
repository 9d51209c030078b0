#!/usr/bin/python3
"""Four writers attached to followers of served duckdb nodes insert single rows with ids of their
own while the leader is killed with SIGKILL three times (and started again). A write that is
refused is run once more as a statement of its own. In the end no id is on any node twice, every
acknowledged id is on every node, and no refusal says to retry.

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
WRITERS, PER_CLIENT, KILLS = 4, 10, 3


class Writer(threading.Thread):
    def __init__(self, number, certs, followers):
        super().__init__(daemon=True)
        self.number, self.certs, self.followers = number, certs, followers
        self.next = number * 10 ** 6
        self.acked, self.refusals, self.lost = [], [], []
        self.stop = threading.Event()

    def node(self):
        current = self.followers()
        return current[self.number % len(current)]

    def insert(self, ids):
        """The ids acknowledged, and the refusal of the first that was not (or None)."""
        out = shell_client(self.node(), self.certs, *["INSERT INTO c.main.t VALUES (%d, %d)" % (i, self.number)
                                                      for i in ids], timeout=300)
        done = ids[:out.split().count("Count")]
        return done, (out.strip()[-500:] if len(done) < len(ids) else None)

    def run(self):
        while not self.stop.is_set():
            ids = list(range(self.next, self.next + PER_CLIENT))
            self.next += PER_CLIENT
            done, refusal = self.insert(ids)
            self.acked += done
            if refusal is None:
                continue
            self.refusals.append(refusal)
            refused = ids[len(done)]
            again, second = self.insert([refused])
            self.acked += again
            if second is not None:
                self.refusals.append(second)
                self.lost.append(refused)
            # The statements after the refused one never ran; their ids stay unused.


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


def main():
    with tempfile.TemporaryDirectory() as tmp:
        certs, nodes = shell_cluster(DUCKDB, tmp, SOURCE, env=ENV)
        writers = []
        try:
            leader = shell_leader(nodes)
            check("one node leads", leader is not None)
            out = shell_client(leader, certs, "CREATE TABLE c.main.t (id BIGINT, w INTEGER)")
            check("the table is made", "Error" not in out, out)
            followers = [n for n in nodes if n is not leader]
            lock = threading.Lock()

            def current():
                with lock:
                    return list(followers)

            writers = [Writer(k, certs, current) for k in range(WRITERS)]
            for w in writers:
                w.start()
            for round_ in range(KILLS):
                goal = sum(len(w.acked) for w in writers) + 40
                deadline = time.time() + 120
                while sum(len(w.acked) for w in writers) < goal and time.time() < deadline:
                    time.sleep(0.2)
                leader = shell_leader(nodes)
                check("a leader before kill %d" % (round_ + 1), leader is not None)
                if leader is None:
                    break
                leader.kill9()
                time.sleep(1.5)
                leader.start()
                elected = shell_leader(nodes)
                check("a leader after kill %d" % (round_ + 1), elected is not None)
                with lock:
                    followers[:] = [n for n in nodes if n is not elected]
                print("     kill %d: %s killed, %s leads, %d rows acknowledged" %
                      (round_ + 1, leader.name, elected.name if elected else "nobody",
                       sum(len(w.acked) for w in writers)))
            goal = sum(len(w.acked) for w in writers) + 40
            deadline = time.time() + 120
            while sum(len(w.acked) for w in writers) < goal and time.time() < deadline:
                time.sleep(0.2)
        finally:
            for w in writers:
                w.stop.set()
            for w in writers:
                w.join(timeout=600)
        acked = collections.Counter(i for w in writers for i in w.acked)
        refusals = [r for w in writers for r in w.refusals]
        lost = [i for w in writers for i in w.lost]
        print("     %d rows acknowledged, %d refusals, %d refused twice; first refusals: %s" %
              (len(acked), len(refusals), len(lost), refusals[:3]))
        check("writes were acknowledged across the kills", len(acked) > 200, str(len(acked)))
        check("no id was acknowledged twice", all(n == 1 for n in acked.values()))
        check("no refusal says to retry", not [r for r in refusals if "retry" in r.lower()],
              str([r for r in refusals if "retry" in r.lower()][:3]))
        found = []
        for node in nodes:
            ids = ids_on(node, certs)
            check("%s answers" % node.name, ids is not None)
            if ids is None:
                continue
            doubled = [i for i, n in ids.items() if n != 1]
            missing = [i for i in acked if i not in ids]
            check("%s holds no id twice" % node.name, not doubled, str(doubled[:10]))
            check("%s holds every acknowledged id" % node.name, not missing, str(missing[:10]))
            found.append(ids)
        check("the three nodes hold the same ids", len(found) == 3 and found.count(found[0]) == 3)
        for n in nodes:
            n.stop()
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
