#!/usr/bin/python3
"""A follower of served duckdb nodes (a snapshot every 20 entries, a table of 300,000 rows) is
killed with SIGKILL the moment it begins to install the leader's snapshot, when its
replicated-entry-install-* folder appears in its Raft folder, ten times over. Each time it starts
again, holds every row the writes before had acknowledged, each once, and leaves no install
folder behind.

    follower_install_kills.py DUCKDB SOURCE_DIR
"""
import os
import sys
import tempfile
import threading
import time

DUCKDB, SOURCE = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(SOURCE, "extensions/murre/tests/tools"))
from served_harness import (check, check_ids_once, failures, id_counts, shell_client, shell_cluster,  # noqa: E402
                            shell_leader)

ENV = {k: v for k, v in os.environ.items() if not k.startswith("MURRE_")}
DISTANCE = 20
ENV["MURRE_MULTIRAFT_SERVE_SNAPSHOT_DISTANCE"] = str(DISTANCE)
GROUP = "installs"
TRIES, BIG = 10, 300000
INSTALL = "replicated-entry-install-"


def group_row(node):
    """(applied, commit, last snapshot, log start) of NODE's base group, or None."""
    out = node.run("SELECT applied_index, commit_index, last_snapshot_index, log_start_index FROM "
                   "murre_multiraft_runtime_status() WHERE raft_group_id = '%s'" % GROUP)
    fields = out.splitlines()[-1].split("|") if out.strip() else []
    return tuple(int(f) for f in fields) if len(fields) == 4 and all(f.isdigit() for f in fields) else None


def installing(node):
    return [n for n in os.listdir(node.raft_dir()) if n.startswith(INSTALL)]


class KillAtInstall(threading.Thread):
    """Kills NODE with SIGKILL as soon as an install folder appears in its Raft folder (polled
    every half millisecond), or gives up after SECONDS."""

    def __init__(self, node, seconds):
        super().__init__(daemon=True)
        self.node, self.deadline, self.seen = node, time.time() + seconds, None

    def run(self):
        while time.time() < self.deadline:
            found = installing(self.node)
            if found:
                self.node.proc.kill()
                self.seen = found[0]
                return
            time.sleep(0.0005)


def write_past(nodes, certs, victim, down, ids):
    """Single-row INSERTs through the leader of the other nodes until none of them keeps the log
    entries after DOWN (the victim's applied index): the victim can only catch up by a snapshot.
    Each acknowledged id goes into IDS. True once that is so."""
    live = [n for n in nodes if n is not victim]
    deadline = time.time() + 240
    while time.time() < deadline:
        leader = shell_leader(live)
        batch = list(range(ids["next"], ids["next"] + 10))
        ids["next"] += 10
        out = shell_client(leader or live[0], certs, *["INSERT INTO c.main.t VALUES (%d, 'w')" % i for i in batch])
        ids["acked"].update(batch[:out.split().count("Count")])
        if out.split().count("Count") < len(batch):
            ids["maybe"].update(batch[out.split().count("Count"):])
        rows = [group_row(n) for n in live]
        if all(rows) and min(r[3] for r in rows) > down + 1:
            return True
    return False


def main():
    with tempfile.TemporaryDirectory() as tmp:
        certs, nodes = shell_cluster(DUCKDB, tmp, SOURCE, env=ENV, serve_extra="group_id := '%s'" % GROUP)
        try:
            leader = shell_leader(nodes)
            check("one node leads", leader is not None)
            out = shell_client(leader, certs, "CREATE TABLE c.main.t (id BIGINT, v VARCHAR)",
                               "INSERT INTO c.main.t SELECT i, 'big' FROM range(%d) r(i)" % BIG)
            check("a table without a key takes %d rows" % BIG, out.split() == ["Count", str(BIG)], out[-400:])
            ids = {"next": BIG, "acked": set(range(BIG)), "maybe": set()}
            landed = 0
            for attempt in range(1, TRIES + 1):
                label = "try %d" % attempt
                victim = next(n for n in nodes if n is not shell_leader(nodes))
                down = group_row(victim)
                victim.kill9()
                past = down is not None and write_past(nodes, certs, victim, down[0], ids)
                check("%s: the others drop the log %s needs" % (label, victim.name), past, str(down))
                if not past:
                    break
                killer = KillAtInstall(victim, 120)
                killer.start()
                try:
                    victim.start()
                except RuntimeError:
                    pass  # killed while its serve call ran
                killer.join()
                landed += killer.seen is not None
                check("%s: %s is killed inside its install" % (label, victim.name), killer.seen is not None,
                      "no install began: %s, the others %s" % (group_row(victim) if victim.alive() else "exited",
                                                               [group_row(n) for n in nodes if n is not victim]))
                victim.kill9()
                try:
                    victim.start()
                except RuntimeError as e:
                    check("%s: %s starts again" % (label, victim.name), False, str(e)[-600:])
                    break
                counts = id_counts(victim, certs)
                check_ids_once("%s: %s" % (label, victim.name), counts, ids["acked"], ids["maybe"])
                check("%s: %s keeps no install folder" % (label, victim.name), not installing(victim),
                      str(installing(victim)))
            print("     %d of %d kills landed inside an install; %d rows acknowledged, %d may have applied" %
                  (landed, TRIES, len(ids["acked"]), len(ids["maybe"])))
            for node in nodes:
                check_ids_once("in the end %s" % node.name, id_counts(node, certs), ids["acked"], ids["maybe"])
        finally:
            for n in nodes:
                n.stop()
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
