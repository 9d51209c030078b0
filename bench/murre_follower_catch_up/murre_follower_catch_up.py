#!/usr/bin/python3
"""Seconds a follower of three served duckdb nodes (a snapshot every 100 entries, a table of
2,000,000 rows) takes, once started again after it was down across three of the leader's
snapshots, to reach the leader's commit index of that moment: with four writers going on (the
aim: within 30 s) against, in the same run, the same follower with no writes going on. One line
per figure with the load average."""
import os
import sys
import tempfile
import time

SOURCE = "@CMAKE_SOURCE_DIR@"
DUCKDB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "duckdb")
sys.path.insert(0, os.path.join(SOURCE, "extensions/murre/cluster/service/tests"))
import follower_snapshot_catch_up as scenario  # noqa: E402
from served_harness import RowWriter, shell_cluster, shell_leader, stop_writers, wait_acked  # noqa: E402


def load():
    return " ".join(open("/proc/loadavg").read().split()[:3])


def catch_up_s(nodes, victim, seconds=300):
    """Seconds from VICTIM's start until it has applied the leader's commit index of that moment."""
    live = [n for n in nodes if n is not victim]
    started = time.time()
    victim.start()
    while time.time() - started < seconds:
        leader = shell_leader(live)
        commit = scenario.status(leader, "raft_commit_index") if leader else -1
        if commit > 0 and scenario.status(victim, "raft_local_applied_index") >= commit:
            return time.time() - started
        time.sleep(0.2)
    return None


def main():
    with tempfile.TemporaryDirectory() as tmp:
        certs, nodes = shell_cluster(DUCKDB, tmp, SOURCE, env=scenario.ENV, serve_extra="group_id := 'catch'")
        try:
            parts = ["INSERT INTO c.main.big SELECT i, 1 FROM range(%d, %d) r(i)" % (p * scenario.BIG_PART,
                                                                                     (p + 1) * scenario.BIG_PART)
                     for p in range(scenario.BIG_ROWS // scenario.BIG_PART)]
            for sql in (["CREATE TABLE c.main.big (id BIGINT PRIMARY KEY, v INTEGER)"] + parts +
                        ["CREATE TABLE c.main.t (id BIGINT PRIMARY KEY, w INTEGER)"]):
                ok, out = scenario.until_done(nodes, certs, sql)
                if not ok:
                    print("set-up failed: %s" % out[-400:])
                    return 1
            victim = next(n for n in nodes if n is not shell_leader(nodes))
            others = [n for n in nodes if n is not victim]
            figures = {}
            for run, first in (("quiet", 0), ("writers", 1)):
                writers = [RowWriter(k + 10 * first, certs, lambda: others, per_client=50)
                           for k in range(scenario.WRITERS)]
                for w in writers:
                    w.start()
                wait_acked(writers, 40)
                if not scenario.down_across_snapshots(nodes, victim, 3):
                    print("%s: the leader took no three snapshots" % run)
                    stop_writers(writers)
                    return 1
                if run == "quiet":
                    stop_writers(writers)
                figures[run] = catch_up_s(nodes, victim)
                if run != "quiet":
                    stop_writers(writers)
                if figures[run] is None:
                    print("%s: the follower did not catch up in 300 s" % run)
                    return 1
            print("follower_catch_up aim=\"within 30 s while four writers go on\" writers_s=%.1f quiet_s=%.1f "
                  "baseline=quiet_s ratio=%.2f aim_ratio=%.2f load %s"
                  % (figures["writers"], figures["quiet"], figures["writers"] / figures["quiet"],
                     figures["writers"] / 30.0, load()))
        finally:
            for n in nodes:
                n.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
