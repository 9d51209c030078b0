#!/usr/bin/python3
"""Seconds of the membership changes of a joining node across four served cluster nodes (voters
m1-m3, learner m4, each a qm-harness murre-raft-service process on loopback) with the base group
and 8 catalog groups made before m4 joins: add, promote, the finished promote repeated, remove.
One line per figure, with the load average beside each, followed by the executor's own time
for each of its phases and each group it walked."""
import os
import subprocess
import sys
import tempfile
import time

SOURCE = "@CMAKE_SOURCE_DIR@"
HARNESS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "qm-harness")
sys.path.insert(0, os.path.join(SOURCE, "extensions/murre/cluster/service/tests"))
from served_nodes import Node, free_ports, peers_text, wait_for_leader  # noqa: E402

GROUP = "mc"
CATALOG_GROUPS = 8


def load():
    return " ".join(open("/proc/loadavg").read().split()[:3])


def timed(node, line, want):
    start = time.monotonic()
    out = node.ask(line, timeout=300)
    seconds = time.monotonic() - start
    ok = out.startswith(want)
    return seconds, out if not ok else "", out


def short_name(group):
    """A catalog group's name without the base group's prefix and the hash suffix."""
    return group if group == GROUP else group.split("_catalog_")[-1].rsplit("_", 1)[0]


def print_group_steps(line):
    """The executor's own timings of the change just made: one line for its phases, one per group."""
    fields = dict(f.partition("=")[::2] for f in line.split() if "=" in f)
    if "group_ms" not in fields:
        print("  executor timings unavailable: %s" % line)
        return
    steps = [(g, float(ms)) for g, _, ms in (e.rpartition(":") for e in fields["group_ms"].split(";") if e)]
    print("  %-26s begin %.3f s, fence %.3f s, complete %.3f s (generation %s)" %
          ("executor phases", float(fields["begin_ms"]) / 1000, float(fields["fence_ms"]) / 1000,
           float(fields["complete_ms"]) / 1000, fields.get("generation")))
    for group, ms in steps:
        print("  %-26s %7.3f s" % ("group " + short_name(group), ms / 1000))
    if steps:
        times = [ms / 1000 for _, ms in steps]
        print("  %-26s %7.3f s min, %.3f s mean, %.3f s max over %d groups" %
              ("group steps", min(times), sum(times) / len(times), max(times), len(times)))


def main():
    with tempfile.TemporaryDirectory() as tmp:
        certs = os.path.join(tmp, "certs")
        subprocess.run([os.path.join(SOURCE, "extensions/murre/tests/certs/make-certs.sh"), certs], check=True,
                       capture_output=True)
        ports = free_ports(4)
        voters = [("m1", ports[0], ""), ("m2", ports[1], ""), ("m3", ports[2], "")]
        nodes = [Node(HARNESS, tmp, certs, n, p, peers_text(voters), "group_id=" + GROUP) for n, p, _ in voters]
        m4 = Node(HARNESS, tmp, certs, "m4", ports[3], peers_text(voters + [("m4", ports[3], "learner")]),
                  "group_id=" + GROUP)
        status = 0
        try:
            for n in nodes + [m4]:
                n.ask("start")
            leader = wait_for_leader(nodes)
            if leader is None:
                print("error no leader elected")
                return 1
            start = time.monotonic()
            for i in range(CATALOG_GROUPS):
                out = leader.ask("ensure-catalog-group bench%d 30000" % i, timeout=60)
                if not out.startswith("ok,"):
                    print("error catalog group bench%d: %s" % (i, out))
                    return 1
            print("%-28s %7.3f s  (%d catalog groups before m4 joins; load %s)" %
                  ("create catalog groups", time.monotonic() - start, CATALOG_GROUPS, load()))
            endpoint = "murre:localhost:%d" % ports[3]
            steps = [("add m4 as learner", "add-learner m4 %s 4" % endpoint, "ok,add_learner,m4,4,", 30),
                     ("promote m4", "promote m4 4", "ok,promote_server,m4,4,", 30),
                     ("repeat the finished promote", "promote m4 4", "ok,promote_server,m4,4,", 2),
                     ("remove m4", "remove m4 4", "ok,remove_server,m4,4,", 20)]
            for label, line, want, aim in steps:
                seconds, failure, out = timed(leader, line, want)
                verdict = "met" if seconds <= aim and not failure else "MISSED"
                field = [f for f in out.split(",") if f.startswith("groups=")]
                groups = int(field[0][7:]) if field and field[0][7:].isdigit() else 0
                per = " %.3f s per group," % (seconds / groups) if groups else ""
                print("%-28s %7.3f s  (aim <= %d s: %s; groups=%d,%s load %s)%s" %
                      (label, seconds, aim, verdict, groups, per, load(), (" " + failure) if failure else ""))
                print_group_steps(leader.ask("membership-timings"))
                if failure:
                    status = 1
        finally:
            for n in nodes + [m4]:
                n.close()
        return status


if __name__ == "__main__":
    sys.exit(main())
