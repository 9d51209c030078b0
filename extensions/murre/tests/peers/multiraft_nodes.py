#!/usr/bin/python3
"""Runtime node probes over qm-harness probe-node processes on loopback.

    multiraft_nodes.py CERTDIR WORKDIR SCENARIO [options]

CERTDIR holds ca.pem and nK.pem/nK.key (make-certs.sh's nodes/). Each node gets WORKDIR/nK.db and
its Raft log WORKDIR/logK (its port in WORKDIR/nK.port, kept for a rerun; standard error in
WORKDIR/nK.stderr); the nodes meet through the marker directory WORKDIR/m, which is emptied
first. The same probe call goes to every node at once; the control files are created on cue of
the markers; each node's result is printed on a line of its own ("nK: <result>"). Scenarios:

    node  [--entries N] [--timeout MS] [--hold]       the runtime node probe on group probe-g
    many  [--groups G] [--entries N] [--timeout MS]   the many-group probe
    txn   [--prefix P] [--shards S] [--timeout MS] [--abort | --legacy | --hold PHASE |
           --kill-coordinator PHASE | --verify-only] [--checkpoint] [--snapshot] [--keep-serving]
    lane  [--nodes N] [--groups G] [--threads T] [--rows R] [--duration MS] [--window US]
          [--max-batch B] [--max-inflight F]

The harness is $QM_HARNESS, else --harness, else build/qm-harness of this checkout. Exit status 0
when every node that was not killed on purpose answered ok.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..", ".."))
ENV = dict(os.environ, MURRE_ENABLE_TEST_PROBES="1")


def quote(text):
    return "'" + text.replace("'", "''") + "'"


class ProbeNode:
    """One qm-harness probe-node: a database serving Raft RPCs, fed SQL lines on stdin."""

    def __init__(self, harness, certs, work, index, owners):
        self.name = "n%d" % index
        self.raft_id = index + 1
        self.certs = certs
        self.log_dir = os.path.join(work, "log%d" % index)
        db = os.path.join(work, self.name + ".db")
        # A rerun on the same Raft logs keeps the ports their stored configurations name.
        port_file = os.path.join(work, self.name + ".port")
        port = open(port_file).read().strip() if os.path.exists(port_file) else "0"
        self.stderr_path = os.path.join(work, self.name + ".stderr")
        with open(self.stderr_path, "a") as err:
            self.proc = subprocess.Popen(
                [harness, "probe-node", certs, "--cert", self.name, "--port", port, "--peers", owners, db],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err, text=True, env=ENV)
        line = self.proc.stdout.readline().strip()
        if not line.startswith("PORT="):
            self.proc.wait()
            raise RuntimeError("%s did not start: %r %s" % (self.name, line, open(self.stderr_path).read().strip()))
        self.port = int(line[5:])
        with open(port_file, "w") as f:
            f.write("%d\n" % self.port)
        self.uri = "murre:127.0.0.1:%d" % self.port
        self.answer = None
        out = self.query("SET murre_enable_test_probes = true")
        if out.startswith("ERROR"):
            raise RuntimeError("%s: %s" % (self.name, out))

    def tls(self):
        c = self.certs
        return "%s, %s, %s" % (quote(os.path.join(c, self.name + ".pem")), quote(os.path.join(c, self.name + ".key")),
                               quote(os.path.join(c, "ca.pem")))

    def query(self, sql):
        """The rows a statement printed, or 'ERROR <message>'; 'KILLED' when the process ended."""
        try:
            self.proc.stdin.write(sql.replace("\n", " ") + "\n")
            self.proc.stdin.flush()
        except (BrokenPipeError, OSError):
            return "KILLED"
        rows = []
        while True:
            line = self.proc.stdout.readline()
            if not line:
                return "KILLED"
            line = line.rstrip("\n")
            if line == "DONE":
                return "\n".join(rows)
            if line.startswith("ERROR\t"):
                return "ERROR " + line[6:]
            rows.append(line)

    def start_query(self, sql):
        def run():
            self.answer = self.query(sql)
        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()

    def wait(self, timeout):
        self.thread.join(timeout)
        return self.answer if not self.thread.is_alive() else "TIMEOUT"

    def kill(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.kill()


class Cluster:
    def __init__(self, certs, work, count, harness):
        self.work = work
        self.markers = os.path.join(work, "m")
        os.makedirs(work, exist_ok=True)
        shutil.rmtree(self.markers, ignore_errors=True)
        os.makedirs(self.markers)
        owners = ",".join("n%d=%d" % (i, i + 1) for i in range(count))
        self.nodes = []
        try:
            for i in range(count):
                self.nodes.append(ProbeNode(harness, certs, work, i, owners))
        except Exception:
            self.close()
            raise
        self.peers = ",".join("%s=%d=%s" % (n.name, n.raft_id, n.uri) for n in self.nodes)

    def marker(self, name):
        return os.path.join(self.markers, name)

    def touch(self, name, content=""):
        with open(self.marker(name), "w") as f:
            f.write(content)

    def has(self, name):
        return os.path.exists(self.marker(name))

    def wait_for(self, name, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.has(name):
                return True
            time.sleep(0.025)
        return False

    def run(self, call, timeout, during=None, killed=()):
        """Sends call(node) to every node at once; `during` acts on the markers meanwhile."""
        for n in self.nodes:
            n.start_query(call(n))
        if during:
            during(self)
        results = {}
        for n in self.nodes:
            results[n.name] = "KILLED" if n.name in killed else n.wait(timeout)
        return results

    def close(self):
        for n in self.nodes:
            n.close()


def node_call(c, opts):
    def call(n):
        return ("SELECT murre_raft_multiraft_http_runtime_node_probe(%s, %d, %s, %s, 'probe-g', %s, %s, %d, %d, %s)"
                % (quote(n.name), n.raft_id, quote(n.uri), quote(c.peers), n.tls(), quote(n.log_dir), opts.entries,
                   opts.timeout, quote(c.markers)))
    during = None
    if opts.hold:
        c.touch("hold_proposal")

        def during(cl):
            cl.wait_for("leader", opts.timeout / 1000.0)
            time.sleep(0.5)
            cl.touch("release_proposal")
    return call, during, ()


def many_call(c, opts):
    def call(n):
        return ("SELECT murre_raft_multiraft_http_runtime_many_node_probe(%s, %d, %s, %s, 'many', %d, %s, %s, %d, "
                "%d, %s)" % (quote(n.name), n.raft_id, quote(n.uri), quote(c.peers), opts.groups, n.tls(),
                             quote(n.log_dir), opts.entries, opts.timeout, quote(c.markers)))
    return call, None, ()


def txn_call(c, opts):
    def call(n):
        return ("SELECT murre_raft_multiraft_http_runtime_sql_txn_node_probe(%s, %d, %s, %s, %s, %d, %s, %s, %d, %s)"
                % (quote(n.name), n.raft_id, quote(n.uri), quote(c.peers), quote(opts.prefix), opts.shards, n.tls(),
                   quote(n.log_dir), opts.timeout, quote(c.markers)))
    for flag, name in ((opts.abort, "abort_txn_at_prepare"), (opts.legacy, "legacy_capability"),
                       (opts.verify_only, "verify_only"), (opts.checkpoint, "checkpoint_before_done"),
                       (opts.snapshot, "snapshot_before_done"), (opts.keep_serving, "keep_serving_after_done")):
        if flag:
            c.touch(name)
    phase = opts.kill_coordinator or opts.hold
    if phase is not None:
        c.touch("hold_txn_phase", phase + "\n")
    killed = ("n0",) if opts.kill_coordinator else ()
    limit = opts.timeout / 1000.0

    def during(cl):
        if phase is not None:
            if cl.wait_for("txn_phase", limit):
                print("txn_phase: " + open(cl.marker("txn_phase")).read().strip())
            if opts.kill_coordinator:
                cl.nodes[0].kill()
                cl.touch("n0.done", "killed\n")
                cl.touch("retry_after_coordinator_kill")
                os.remove(cl.marker("hold_txn_phase"))
            else:
                time.sleep(0.5)
                # What the held step kept back: which nodes already saw the rows.
                opts.visible_at_release = sorted(n.name for n in cl.nodes if cl.has(n.name + ".rows_visible"))
                print("visible at release: " + (",".join(opts.visible_at_release) or "none"))
                cl.touch("release_txn_phase")
        if opts.keep_serving:
            # Stop them before their own deadline, also when a node never reports.
            end = time.monotonic() + max(limit - 3.0, limit / 2)
            while time.monotonic() < end and not all(cl.has(n.name + ".snapshot_ready") for n in cl.nodes
                                                     if n.name not in killed):
                time.sleep(0.025)
            cl.touch("stop_serving")
    return call, during, killed


def lane_call(c, opts):
    def call(n):
        return ("SELECT murre_multiraft_lane_tps_node_probe(%s, %d, %s, %s, 'lane', %d, %s, %s, %d, %s, %d, %d, %d, "
                "%d, %d)" % (quote(n.name), n.raft_id, quote(n.uri), quote(c.peers), opts.groups, n.tls(),
                             quote(n.log_dir), opts.duration, quote(c.markers), opts.threads, opts.rows, opts.window,
                             opts.max_batch, opts.max_inflight))
    return call, None, ()


SCENARIOS = {"node": (3, node_call), "many": (3, many_call), "txn": (3, txn_call), "lane": (None, lane_call)}


def parse(argv):
    p = argparse.ArgumentParser(description="runtime node probes over probe-node processes")
    p.add_argument("certs")
    p.add_argument("work")
    p.add_argument("scenario", choices=sorted(SCENARIOS))
    p.add_argument("--harness", default=os.environ.get("QM_HARNESS", os.path.join(ROOT, "build", "qm-harness")))
    p.add_argument("--nodes", type=int, default=3)
    p.add_argument("--entries", type=int, default=200)
    p.add_argument("--timeout", type=int, default=30000)
    p.add_argument("--hold", nargs="?", const="", default=None)
    p.add_argument("--groups", type=int, default=None)
    p.add_argument("--prefix", default="tx")
    p.add_argument("--shards", type=int, default=3)
    p.add_argument("--abort", action="store_true")
    p.add_argument("--legacy", action="store_true")
    p.add_argument("--kill-coordinator", default=None)
    p.add_argument("--verify-only", action="store_true")
    p.add_argument("--checkpoint", action="store_true")
    p.add_argument("--snapshot", action="store_true")
    p.add_argument("--keep-serving", action="store_true")
    p.add_argument("--threads", type=int, default=8)
    p.add_argument("--rows", type=int, default=16)
    p.add_argument("--duration", type=int, default=3000)
    p.add_argument("--window", type=int, default=1000)
    p.add_argument("--max-batch", type=int, default=64)
    p.add_argument("--max-inflight", type=int, default=4)
    opts = p.parse_args(argv)
    if opts.groups is None:
        opts.groups = 4 if opts.scenario == "lane" else 8
    if opts.scenario == "node":
        opts.hold = opts.hold is not None
    return opts


def run(opts):
    """{node: result} of one scenario."""
    count, make = SCENARIOS[opts.scenario]
    cluster = Cluster(opts.certs, opts.work, count or opts.nodes, opts.harness)
    try:
        call, during, killed = make(cluster, opts)
        wait = opts.timeout / 1000.0 if opts.scenario != "lane" else opts.duration / 1000.0 + 60
        return cluster.run(call, wait + 30, during, killed)
    finally:
        cluster.close()


def main(argv):
    opts = parse(argv)
    results = run(opts)
    good = True
    for name in sorted(results):
        print("%s: %s" % (name, results[name]))
        if results[name] != "KILLED" or not opts.scenario == "txn":
            good = good and results[name].startswith("ok")
    return 0 if good else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
