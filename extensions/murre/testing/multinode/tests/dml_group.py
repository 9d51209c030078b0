#!/usr/bin/env python3
"""One DML group on three raft-node processes: a generated log of DML commands is proposed to the
group's leader by several clients, the leader is killed with SIGKILL and restarted part way, then a
follower; each command is sent again with its request id until it is answered. When every node has
applied the same index, the three shard files have one digest.

    dml_group.py QM_HARNESS RUN_DIR [--commands N] [--seed S] [--rounds R]
"""
import argparse
import os
import queue
import shutil
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import cluster  # noqa: E402
from stage_checks import ClientThreads, check, finish  # noqa: E402

GROUP = "g1"
CLIENTS = 32


class Proposer(ClientThreads):
    """Clients that take log lines in turn and propose each until the leader answers it; a
    redirect, an unknown outcome, a retry_later refusal or a lost connection sends it again with
    the same request id."""

    def __init__(self, c, lines):
        self.c = c
        self.todo = queue.Queue()
        for line in lines:
            self.todo.put(line)
        self.answered = 0
        self.refused = []
        self.apply_refusals = 0
        self.resent = 0
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self.client, daemon=True) for _ in range(CLIENTS)]

    def start(self):
        for t in self.threads:
            t.start()

    def client(self):
        controls = {}
        while not self.c.stop.is_set():
            try:
                line = self.todo.get_nowait()
            except queue.Empty:
                break
            fields = line.split()[2:]
            while not self.c.stop.is_set():
                node = self.c.leader_of(GROUP, 30.0)
                if node is None:
                    continue
                control = controls.setdefault(node.name, cluster.Control(node))
                answer = control.ask("dml %s %s" % (GROUP, " ".join(fields)), 30.0)
                if answer and answer.startswith("ok"):
                    with self.lock:
                        self.answered += 1
                    break
                if answer and answer.startswith("fail plan_rejected"):
                    # Committed and refused by the apply on every replica alike (the log holds
                    # duplicate keys, fenced and conflicting commands on purpose).
                    with self.lock:
                        self.answered += 1
                        self.apply_refusals += 1
                    break
                # retry_later (e.g. a request sequence that overtook its predecessor) is sent again.
                if answer and answer.startswith(("fail", "error")) and "retry_later" not in answer:
                    with self.lock:
                        self.answered += 1
                        self.refused.append(answer[:200])
                    break
                with self.lock:
                    self.resent += 1
                time.sleep(0.05)
        for control in controls.values():
            control.close()



def digest(harness, node_dir):
    out = subprocess.run([harness, "dml-apply", "digest", os.path.join(node_dir, "dml")], capture_output=True,
                         text=True, timeout=120)
    lines = [line for line in out.stdout.splitlines() if line.startswith("digest=")]
    return lines[-1] if lines else "error " + (out.stderr.strip() or out.stdout.strip())[-300:]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("harness")
    p.add_argument("run_dir")
    p.add_argument("--commands", type=int, default=10000)
    p.add_argument("--seed", type=int, default=5)
    # Rounds of (leader kill, follower kill), spread over the log; more than one for long runs by hand.
    p.add_argument("--rounds", type=int, default=1)
    a = p.parse_args()
    # A time-out's SIGTERM still stops the nodes: they run in sessions of their own.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(124))
    run_dir = os.path.abspath(a.run_dir)
    shutil.rmtree(run_dir, ignore_errors=True)
    os.makedirs(run_dir)
    log = os.path.join(run_dir, "log")
    out = subprocess.run([a.harness, "dml-apply", "gen", log, "--commands", str(a.commands), "--seed", str(a.seed)],
                         capture_output=True, text=True, check=True)
    print("     " + out.stdout.strip())
    with open(log) as f:
        lines = [line for line in f.read().splitlines() if line]
    args = argparse.Namespace(schedule="dml-group", groups=1, nodes=3, netns=False, harness=a.harness,
                              snapshot_distance=0, legacy_follower_lease=False)
    c = cluster.Cluster(args, a.seed, run_dir)
    started = time.monotonic()
    try:
        for n in c.nodes:
            os.makedirs(os.path.join(run_dir, n.name), exist_ok=True)
        cluster.make_certs(os.path.join(run_dir, "certs"), [(n.name, n.addr) for n in c.nodes])
        extra = ["--dml-maps", log + ".map"]
        for n in c.nodes:
            c.start_node(n, extra)
        leader = c.leader_of(GROUP, 30.0)
        check("the DML group elects a leader", leader is not None)
        control = cluster.Control(leader)
        bad = [control.ask("dml %s %s" % (GROUP, " ".join(["x0g"] * 13))),
               control.ask("dml %s x67 x67 x37 x6331 x6b76 1 2 0 x0g x 0 x x" % GROUP),
               control.ask("get %s k index" % GROUP)]
        control.close()
        check("a DML node refuses undecodable lines and kv reads",
              bad == ["error bad command line", "error bad hex field", "error not_a_kv_node"], str(bad))
        proposer = Proposer(c, lines)
        proposer.start()
        kills = [("leader", "follower")[k % 2] for k in range(2 * a.rounds)]
        for k, role in enumerate(kills):
            at = len(lines) * (k + 1) // (len(kills) + 2)
            check("%d commands answered before the %s is killed" % (at, role),
                  proposer.wait_answered(at, 240), "answered %d" % proposer.answered)
            leader = c.leader_of(GROUP, 30.0)
            if leader is None:
                check("a leader before the %s is killed" % role, False)
                break
            victim = leader if role == "leader" else next(n for n in c.nodes if n is not leader)
            c.kill_node(victim)
            print("     %s %s killed at %d answered" % (role, victim.name, proposer.answered), flush=True)
            time.sleep(2)
            c.start_node(victim)
        check("every command is answered", proposer.join(300), "answered %d of %d" % (proposer.answered, len(lines)))
        print("     answered=%d resent=%d refused_at_apply=%d in %.1f s"
              % (proposer.answered, proposer.resent, proposer.apply_refusals, time.monotonic() - started))
        check("no command is refused before it commits", not proposer.refused, str(proposer.refused[:3]))
        rows = c.quiesce(120.0)
        converged = rows and all(rows) and len({r[GROUP + ".applied"] for r in rows}) == 1
        check("the three nodes apply the same index", bool(converged),
              str([(r or {}).get(GROUP + ".applied") for r in rows or []]))
    finally:
        c.stop.set()
        c.stop_all()
    digests = {n.name: digest(a.harness, os.path.join(run_dir, n.name)) for n in c.nodes}
    print("     " + " ".join("%s:%s" % kv for kv in sorted(digests.items())))
    values = set(digests.values())
    check("the three shards have one digest", len(values) == 1 and next(iter(values)).startswith("digest="),
          str(digests))
    return finish(run_dir)


if __name__ == "__main__":
    sys.exit(main())
