#!/usr/bin/env python3
"""Figures of raft-node processes on loopback: raft_multinode.py --harness QM_HARNESS --dir D [--quick]"""
import argparse
import os
import shutil
import signal
import sys
import threading
import time
import types

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "extensions", "murre", "testing", "multinode"))
import cluster as mn  # noqa: E402

PAD = "k" * 1000  # keys this long make a put's command about 1 KiB


def pct(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, int(len(v) * p / 100))]


def load():
    return "load average %s" % " ".join(open("/proc/loadavg").read().split()[:3])


def make(opts, name, nodes, groups, snapshot_distance=0):
    args = types.SimpleNamespace(schedule=name, groups=groups, nodes=nodes, netns=False, harness=opts.harness,
                                 snapshot_distance=snapshot_distance, legacy_follower_lease=False)
    d = os.path.join(opts.dir, name)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    c = mn.Cluster(args, 1, d)
    for n in c.nodes:
        os.makedirs(os.path.join(d, n.name), exist_ok=True)
    mn.make_certs(os.path.join(d, "certs"), [(n.name, n.addr) for n in c.nodes])
    for n in c.nodes:
        c.start_node(n, [])
    for g in c.groups:
        if not c.leader_of(g, 20.0):
            raise mn.Failure("no leader for %s" % g)
    return c


def put_load(c, group_of_client, clients, seconds, rate_per_client=None):
    """Latencies (ms) of acknowledged puts from `clients` threads; each asks its group's leader."""
    lat = []
    lock = threading.Lock()
    stop = time.monotonic() + seconds

    def run(i):
        group = group_of_client(i)
        leader = c.leader_of(group, 5.0)
        ctl = mn.Control(leader)
        mine, n = [], 0
        next_at = time.monotonic()
        while time.monotonic() < stop:
            if rate_per_client:
                next_at += 1.0 / rate_per_client
                wait = next_at - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
            n += 1
            t0 = time.perf_counter()
            a = ctl.ask("put %s %s%d %d b%d-%d" % (group, PAD, n % 16, n, i, n), 5.0)
            if a == "ok":
                mine.append((time.perf_counter() - t0) * 1000)
            elif a and a.startswith("redirect"):
                ctl.close()
                ctl = mn.Control(c.leader_of(group, 5.0))
        ctl.close()
        with lock:
            lat.extend(mine)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return lat


def throughput(opts):
    seconds = 3 if opts.quick else 8
    out = {}
    for nodes in (3, 1):
        c = make(opts, "bench-put-%d" % nodes, nodes, 1)
        try:
            lat = put_load(c, lambda i: "g1", 8, seconds)
            out[nodes] = (len(lat) / seconds, pct(lat, 50), pct(lat, 99))
        finally:
            c.stop_all()
    (r3, p50, p99), (r1, q50, q99) = out[3], out[1]
    print("1 KiB puts, 8 clients, one group: 3 nodes %.0f committed/s p50 %.2f ms p99 %.2f ms; "
          "1 node %.0f/s p50 %.2f ms p99 %.2f ms; ratio %.2f (%s)" % (r3, p50, p99, r1, q50, q99, r3 / r1, load()),
          flush=True)


def many_groups(opts):
    groups = 64
    seconds = 3 if opts.quick else 8
    c = make(opts, "bench-groups", 3, groups)
    try:
        # 32 clients, each the writer of two groups at 50 puts/s per group.
        lat = put_load(c, lambda i: "g%d" % (i % groups + 1), groups, seconds, rate_per_client=50)
        rows = []
        for n in c.nodes:
            st = dict(line.split(":", 1) for line in open("/proc/%d/status" % n.proc.pid) if ":" in line)
            rows.append("%s threads=%s rss=%s" % (n.name, st["Threads"].strip(), st["VmRSS"].strip().replace(" ", "")))
        print("64 groups per node at 50 puts/s each: %.0f committed/s p50 %.2f ms p99 %.2f ms; %s (%s)" % (
            len(lat) / seconds, pct(lat, 50), pct(lat, 99), "; ".join(rows), load()), flush=True)
    finally:
        c.stop_all()


def failover(opts):
    runs = 5 if opts.quick else 20
    c = make(opts, "bench-failover", 3, 1)
    times = []
    try:
        for r in range(runs):
            leader = c.leader_of("g1", 10.0)
            others = [n for n in c.nodes if n is not leader]
            ctls = {n.name: mn.Control(n) for n in others}
            t0 = time.monotonic()
            c.kill_node(leader)
            done = None
            k = 0
            while done is None and time.monotonic() - t0 < 10:
                for n in others:
                    k += 1
                    a = ctls[n.name].ask("put g1 f %d fo%d-%d" % (k, r, k), 2.0)
                    if a == "ok":
                        done = time.monotonic() - t0
                        break
                time.sleep(0.005)
            for ctl in ctls.values():
                ctl.close()
            times.append(done if done is not None else float("inf"))
            c.start_node(leader)
            time.sleep(0.5)
    finally:
        c.stop_all()
    print("kill -9 of the leader to the successor's first commit over %d runs: p50 %.0f ms p99 %.0f ms (%s)" % (
        runs, pct(times, 50) * 1000, pct(times, 99) * 1000, load()), flush=True)


def catch_up(opts):
    gap = 3000 if opts.quick else 10000
    c = make(opts, "bench-catchup", 3, 1, snapshot_distance=1000)
    try:
        leader = c.leader_of("g1", 10.0)
        follower = next(n for n in c.nodes if n is not leader)
        c.kill_node(follower)
        acked = 0
        lock = threading.Lock()

        def writer(i):
            nonlocal acked
            ctl = mn.Control(leader)
            n = 0
            while True:
                with lock:
                    if acked >= gap:
                        break
                n += 1
                if ctl.ask("put g1 c%d %d cu%d-%d" % (n % 16, n, i, n), 5.0) == "ok":
                    with lock:
                        acked += 1
            ctl.close()

        threads = [threading.Thread(target=writer, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        t0 = time.monotonic()
        c.start_node(follower)
        equal = None
        while time.monotonic() - t0 < 30:
            rows = [c.status(n, 2.0) for n in c.nodes]
            if all(rows) and len({r["g1.digest"] for r in rows}) == 1 and len({r["g1.applied"] for r in rows}) == 1:
                equal = time.monotonic() - t0
                break
            time.sleep(0.02)
        s = c.status(follower) or {}
        print("follower back after a %d-entry gap (snapshot distance 1000): equal digests %s after its restart; "
              "its snapshot index %s (%s)" % (gap, "%.0f ms" % (equal * 1000) if equal is not None else "never",
                                              s.get("g1.snapshot"), load()), flush=True)
    finally:
        c.stop_all()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--harness", required=True)
    p.add_argument("--dir", required=True)
    p.add_argument("--quick", action="store_true")
    opts = p.parse_args()
    print("mode: 3 raft-node processes on loopback (127.0.0.2-4), mutual TLS over HTTP/2; %s" % load(), flush=True)
    status = 0
    for step in (throughput, many_groups, failover, catch_up):
        try:
            step(opts)
        except mn.Failure as e:
            print("%s failed: %s" % (step.__name__, e), flush=True)
            status = 1
    return status


if __name__ == "__main__":
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sys.exit(main())
