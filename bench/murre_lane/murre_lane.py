#!/usr/bin/env python3
"""Figures of the runtime probes over three probe-node processes on loopback:
murre_lane.py --harness QM_HARNESS --dir D [--seconds S]

Each figure is printed on one line with its aim, its baseline from the same run and the load
average: the lane probe with 4 groups against 1 group (8 threads, 16 rows per insert), the node
probe with 3 x 1,000 entries, and the many-group probe with 3 nodes x 64 groups x 100 entries."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "extensions", "murre", "tests", "peers"))
import multiraft_nodes  # noqa: E402

WARM_UP_S = 1.0  # the node probes propose only after their first second


def load():
    return "load average %s" % " ".join(open("/proc/loadavg").read().split()[:3])


def run(opts, name, *args):
    work = os.path.join(opts.dir, name)
    shutil.rmtree(work, ignore_errors=True)
    o = multiraft_nodes.parse([opts.certs, work] + list(args) + ["--harness", opts.harness])
    start = time.monotonic()
    results = multiraft_nodes.run(o)
    elapsed = time.monotonic() - start
    bad = {n: r for n, r in results.items() if not r.startswith("ok")}
    if bad:
        raise SystemExit("%s failed: %s" % (name, bad))
    return results, elapsed


def lane(opts, groups, nodes=3):
    results, _ = run(opts, "lane-%d-%d" % (nodes, groups), "lane", "--nodes", str(nodes), "--groups", str(groups),
                     "--threads", "8", "--rows", "16", "--duration", str(opts.seconds * 1000))
    rows = ms = latency = waits = 0
    for r in results.values():
        rows += int(re.search(r" submitted=(\d+)", r).group(1))
        ms = max(ms, int(re.search(r" elapsed_ms=(\d+)", r).group(1)))
        latency = max(latency, int(re.search(r" proposal_latency_max_us=(\d+)", r).group(1)))
        waits += int(re.search(r" apply_lock_wait_count=(\d+)", r).group(1))
    return rows * 1000.0 / ms, latency, waits, rows


def probe_seconds(opts, name, *args):
    """The probe calls' wall time after the warm-up."""
    _, elapsed = run(opts, name, *args)
    return max(elapsed - WARM_UP_S, 0.0)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--harness", required=True)
    p.add_argument("--dir", required=True)
    p.add_argument("--seconds", type=int, default=10)
    opts = p.parse_args()
    os.makedirs(opts.dir, exist_ok=True)
    certs = os.path.join(opts.dir, "certs")
    if not os.path.exists(os.path.join(certs, "nodes", "ca.pem")):
        subprocess.run([os.path.join(ROOT, "extensions/murre/tests/certs/make-certs.sh"), certs], check=True,
                       stdout=subprocess.DEVNULL)
    opts.certs = os.path.join(certs, "nodes")

    base, base_latency, base_waits, base_rows = lane(opts, 1)
    print("lane 1 group, 3 nodes: %.0f rows/s (%d rows in %d s), proposal latency max %.1f ms, apply-lock waits %d; %s"
          % (base, base_rows, opts.seconds, base_latency / 1000.0, base_waits, load()))
    four, latency, waits, rows = lane(opts, 4)
    print("lane 4 groups, 3 nodes: %.0f rows/s (%d rows), proposal latency max %.1f ms, apply-lock waits %d; %s"
          % (four, rows, latency / 1000.0, waits, load()))
    print("lane 4 groups vs 1: aim >= 2.50x; figure %.2fx; baseline %.0f rows/s on 1 group; %s"
          % (four / base if base else 0.0, base, load()))
    print("lane 4 groups total: aim >= 20000 rows/s; figure %.0f rows/s; baseline %.0f rows/s on 1 group; %s"
          % (four, base, load()))

    one = probe_seconds(opts, "node-1", "node", "--entries", "1000", "--timeout", "60000")
    print("node probe 3 x 1,000 entries: aim <= 5.0 s after the warm-up; figure %.2f s; baseline none "
          "(the call's wall time less the 1 s warm-up); %s" % (one, load()))
    many = probe_seconds(opts, "many-64", "many", "--groups", "64", "--entries", "100", "--timeout", "120000")
    small = probe_seconds(opts, "many-1", "many", "--groups", "1", "--entries", "100", "--timeout", "60000")
    print("many-group probe 3 x 64 groups x 100 entries: aim <= 20.0 s; figure %.2f s; baseline %.2f s for 1 group; %s"
          % (many, small, load()))


if __name__ == "__main__":
    main()
