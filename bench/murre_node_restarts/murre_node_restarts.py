#!/usr/bin/python3
"""Seconds each of three served duckdb nodes takes, killed with SIGKILL while four writers go on,
to serve a read again once started (the aim: within 15 s), against, in the same run, a start of
the same nodes after a graceful stop. One line per figure with the load average."""
import os
import sys
import tempfile
import time

SOURCE = "@CMAKE_SOURCE_DIR@"
DUCKDB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "duckdb")
sys.path.insert(0, os.path.join(SOURCE, "extensions/murre/tests/tools"))
from served_harness import RowWriter, shell_client, shell_cluster, shell_leader, stop_writers, wait_acked  # noqa: E402

AIM_S = 15.0
ENV = {k: v for k, v in os.environ.items() if not k.startswith("MURRE_")}


def load():
    return " ".join(open("/proc/loadavg").read().split()[:3])


def serve_s(node, certs, started, seconds=120):
    """Seconds from STARTED until a linearizable read through NODE answers, or None."""
    while time.time() - started < seconds:
        if shell_client(node, certs, "SELECT count(*) AS n FROM c.main.t").split()[:1] == ["n"]:
            return time.time() - started
        time.sleep(0.2)
    return None


def main():
    with tempfile.TemporaryDirectory() as tmp:
        certs, nodes = shell_cluster(DUCKDB, tmp, SOURCE, env=ENV)
        writers = []
        try:
            leader = shell_leader(nodes)
            out = shell_client(leader, certs, "CREATE TABLE c.main.t (id BIGINT, w INTEGER)")
            if "Error" in out:
                print("set-up failed: %s" % out[-400:])
                return 1
            graceful = []
            for node in nodes:
                node.stop()
                started = time.time()
                node.start()
                graceful.append(serve_s(node, certs, started))
            writers = [RowWriter(k, certs, lambda: nodes, per_client=20) for k in range(4)]
            for w in writers:
                w.start()
            wait_acked(writers, 40)
            killed = []
            for node in nodes:
                node.kill9()
                started = time.time()
                node.start()
                killed.append(serve_s(node, certs, started))
                wait_acked(writers, 20)
            if None in graceful or None in killed:
                print("a node did not serve within 120 s: after a stop %s, after kill %s" % (graceful, killed))
                return 1
            base, worst = sum(graceful) / len(graceful), max(killed)
            print("node_restart aim=\"serves within 15 s of its start after kill -9, four writers going on\" "
                  "after_kill_s=%s after_stop_s=%s baseline=after_stop_mean ratio=%.2f aim_ratio=%.2f load %s"
                  % (",".join("%.1f" % s for s in killed), ",".join("%.1f" % s for s in graceful), worst / base,
                     worst / AIM_S, load()))
        finally:
            stop_writers(writers)
            for n in nodes:
                n.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
