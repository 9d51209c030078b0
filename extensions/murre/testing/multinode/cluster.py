#!/usr/bin/env python3
"""Seeded fault schedules against real raft-node processes, with every client history checked.

cluster.py --schedule S --seed N --nodes K [--seconds T] [--dir D] [--netns] [--repeat R]
           [--groups G] [--legacy-follower-lease]

Nodes run on 127.0.0.<n+1>, or with --netns each in a network namespace of its own behind a
bridge namespace (partitions and loss come from an nft table there). Prints the checker's
verdict, lost_acknowledged=, stale_lease_reads=, stale_follower_reads= and one digest= per group;
exits 0 when every check holds, 1 when one fails, 77 when --netns cannot run here.
"""
import argparse
import hashlib
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..", ".."))
SCHEDULES = ["kill-leader", "kill-random", "pause-leader", "partition-halves", "partition-oneway", "lossy",
             "lease-skew", "lease-pause", "membership", "transfer", "long-outage"]
NETNS_SCHEDULES = {"partition-halves", "partition-oneway", "lossy"}
KEYS = ["k%d" % i for i in range(16)]
HARD_DEADLINE_S = 60
# A stopped leader's groups have a successor within the refusal window (the election lower
# bound) and this many election rounds, each a timer (at most the upper bound) and a pre-vote and
# a vote round (each waiting up to the upper bound): a split vote or a round lost to a loaded
# machine's scheduling is taken again.
SUCCESSOR_ROUNDS = 3


def successor_bound_s(status):
    """Seconds within which a stopped leader's groups have a successor, from the election
    time-outs a node reports."""
    lower, upper = int(status["election_lower_ms"]), int(status["election_upper_ms"])
    return (lower + SUCCESSOR_ROUNDS * 3 * upper) / 1000.0
PROXY = os.path.join(ROOT, "extensions", "murre", "tests", "tools", "tcp_fault_proxy.py")


class Failure(Exception):
    pass


def log(*a):
    print(*a, flush=True)


def make_certs(d, names_and_addrs):
    os.makedirs(d, exist_ok=True)

    def run(*cmd):
        subprocess.run(cmd, cwd=d, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def key(name):
        run("openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", name)

    key("ca.key")
    run("openssl", "req", "-x509", "-new", "-key", "ca.key", "-subj", "/CN=qmr test CA", "-days", "30",
        "-out", "ca.pem", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    for name, addr in names_and_addrs:
        key(name + ".key")
        run("openssl", "req", "-new", "-key", name + ".key", "-subj", "/CN=" + name, "-out", name + ".csr")
        with open(os.path.join(d, name + ".ext"), "w") as f:
            f.write("basicConstraints=CA:FALSE\n")
            f.write("subjectAltName=URI:%s,DNS:%s,IP:%s\n" % (name, name, addr))
            f.write("extendedKeyUsage=serverAuth,clientAuth\n")
        run("openssl", "x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "30", "-extfile", name + ".ext", "-out", name + ".pem")
        os.remove(os.path.join(d, name + ".csr"))
        os.remove(os.path.join(d, name + ".ext"))


class Node:
    def __init__(self, index, addr, raft_port, control_port, ns=None):
        self.index = index
        self.name = "n%d" % index
        self.addr = addr
        self.raft_port = raft_port
        self.control_port = control_port
        self.ns = ns
        self.proc = None
        self.stopped = False
        self.extra = []

    @property
    def uri(self):
        return "murre:%s:%d" % (self.addr, self.raft_port)

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def connect(self, timeout=5.0):
        return netns.connect(self.ns, self.addr, self.control_port, timeout)


class Control:
    """One line-protocol connection to a node; reconnects on demand."""

    def __init__(self, node):
        self.node = node
        self.sock = None
        self.buf = b""

    def close(self):
        if self.sock:
            try:
                self.sock.close()
            except OSError:
                pass
        self.sock = None
        self.buf = b""

    def ask(self, line, timeout=5.0):
        """The answer line; None when the node could not be asked, "timeout" when it did not answer."""
        if self.sock is None:
            try:
                self.sock = self.node.connect(1.0)
            except OSError:
                self.sock = None
                return None
        self.sock.settimeout(timeout)
        try:
            self.sock.sendall(line.encode() + b"\n")
            deadline = time.monotonic() + timeout
            while b"\n" not in self.buf:
                if time.monotonic() > deadline:
                    raise socket.timeout()
                chunk = self.sock.recv(65536)
                if not chunk:
                    self.close()
                    return "timeout"
                self.buf += chunk
        except socket.timeout:
            self.close()
            return "timeout"
        except OSError:
            self.close()
            return "timeout"
        answer, _, self.buf = self.buf.partition(b"\n")
        return answer.decode(errors="replace")


class History:
    def __init__(self):
        self.lock = threading.Lock()
        self.events = []
        self.t0 = time.monotonic_ns()

    def add(self, process, type_, f, key, value=None, node=None, mode=None):
        e = {"process": process, "type": type_, "f": f, "key": key,
             "time": time.monotonic_ns() - self.t0}
        if value is not None or (type_ == "ok" and f == "get"):
            e["value"] = value
        if node:
            e["node"] = node
        if mode:
            e["mode"] = mode
        with self.lock:
            self.events.append(e)
        return e


class Cluster:
    def __init__(self, args, seed, run_dir):
        self.args = args
        self.seed = seed
        self.rng = random.Random(seed)
        self.dir = run_dir
        self.groups = ["g%d" % (i + 1) for i in range(args.groups)]
        # The process id keeps runs of one schedule and seed on one machine apart.
        digest = hashlib.sha256(("%s-%d-%d" % (args.schedule, seed, os.getpid())).encode()).hexdigest()
        self.run_id = digest[:6]
        base = 21000 + int(digest[6:10], 16) % 20000
        self.use_netns = args.netns
        self.net = netns.Net(self.run_id, args.nodes) if self.use_netns else None
        self.nodes = []
        held = []
        for i in range(1, args.nodes + 1):
            if self.use_netns:
                addr, ns = self.net.node_addr(i), self.net.node_ns(i)
                ports = (base + i, base + 100 + i)
            else:
                # Loopback ports the kernel has free, held together so they differ.
                addr, ns = "127.0.0.%d" % (i + 1), None
                pair = [socket.socket() for _ in range(2)]
                for s in pair:
                    s.bind((addr, 0))
                held += pair
                ports = tuple(s.getsockname()[1] for s in pair)
            self.nodes.append(Node(i, addr, ports[0], ports[1], ns))
        for s in held:
            s.close()
        self.nemesis_log = []
        self.history = History()
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.leader_guess = {g: 1 for g in self.groups}
        self.next_value = 0
        self.status_log = []
        # (from, to) -> (process, port): a delay proxy on a directed link, loopback runs only.
        self.proxies = {}
        self.term_violations = 0
        self.leaderless_pauses = 0
        self.slowest_successor_s = 0.0
        # (group, term) -> nodes seen leading in it
        self.leaders_seen = {}
        self.last_seen = {}
        self.role_log = []

    # processes

    def harness(self):
        return self.args.harness or os.path.join(ROOT, "build", "qm-harness")

    def peer_uri(self, src, dst):
        proxy = self.proxies.get((src.index, dst.index))
        return "murre:127.0.0.1:%d" % proxy[1] if proxy else dst.uri

    def start_proxy(self, src, dst, delay_ms, jitter_ms=0):
        """A delay proxy on the link from src to dst: src's connections to dst go through it."""
        proc = subprocess.Popen([sys.executable, PROXY, "--listen", "127.0.0.1",
                                 "--target", "%s:%d" % (dst.addr, dst.raft_port)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, start_new_session=True)
        port = int(proc.stdout.readline().strip().split("=")[1])
        for line in ("delay %d" % delay_ms, "jitter %d" % jitter_ms):
            proc.stdin.write(line + "\n")
            proc.stdin.flush()
            answer = proc.stdout.readline().strip()
            if not answer.startswith("ok"):
                raise Failure("proxy %s->%s refused %r: %s" % (src.name, dst.name, line, answer))
        self.proxies[(src.index, dst.index)] = (proc, port)
        self.note("%d ms delay (jitter %d) on %s -> %s" % (delay_ms, jitter_ms, src.name, dst.name))

    def stop_proxies(self):
        for proc, _ in self.proxies.values():
            if proc.poll() is None:
                proc.kill()
                proc.wait(5)

    def start_node(self, node, extra=None):
        if extra is not None:
            node.extra = extra
        peers = ",".join("%s=%s" % (n.name, n.uri if n is node else self.peer_uri(node, n)) for n in self.nodes)
        cmd = [self.harness(), "raft-node", "--id", str(node.index), "--dir", os.path.join(self.dir, node.name),
               "--listen", node.uri, "--peers", peers, "--groups", str(self.args.groups),
               "--control", "%s:%d" % (node.addr, node.control_port), "--certs", os.path.join(self.dir, "certs")]
        if self.args.snapshot_distance:
            cmd += ["--snapshot-distance", str(self.args.snapshot_distance)]
        if self.args.legacy_follower_lease:
            cmd.append("--legacy-follower-lease")
        cmd += node.extra
        if node.ns:
            cmd = ["ip", "netns", "exec", node.ns] + cmd
        err = open(os.path.join(self.dir, node.name + ".log"), "ab")
        env = dict(os.environ, MURRE_ENABLE_TEST_PROBES="1")
        node.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=err, env=env, start_new_session=True)
        err.close()
        node.stopped = False
        line = b""
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            line = node.proc.stdout.readline()
            if line.startswith(b"READY") or not line:
                break
        if not line.startswith(b"READY"):
            raise Failure("%s did not start (see %s.log)" % (node.name, node.name))
        threading.Thread(target=lambda p=node.proc: p.stdout.read(), daemon=True).start()

    def signal_node(self, node, sig):
        if node.alive():
            try:
                os.killpg(node.proc.pid, sig)
            except ProcessLookupError:
                pass

    def kill_node(self, node):
        self.signal_node(node, signal.SIGKILL)
        if node.proc:
            try:
                node.proc.wait(5)
            except subprocess.TimeoutExpired:
                pass

    def stop_all(self):
        for n in self.nodes:
            self.signal_node(n, signal.SIGCONT)
            self.signal_node(n, signal.SIGKILL)
        for n in self.nodes:
            if n.proc:
                try:
                    n.proc.wait(5)
                except subprocess.TimeoutExpired:
                    pass

    # status

    def status(self, node, timeout=2.0):
        c = Control(node)
        try:
            a = c.ask("status", timeout)
        finally:
            c.close()
        if not a or not a.startswith("ok "):
            return None
        out = {}
        for word in a.split()[1:]:
            k, _, v = word.partition("=")
            out[k] = v
        return out

    def leader_of(self, group, timeout=10.0, exclude=None):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and not self.stop.is_set():
            for n in self.nodes:
                if n is exclude or not n.alive() or n.stopped:
                    continue
                s = self.status(n, 1.0)
                if s and s.get(group + ".role") == "leader":
                    self.status_log.append((time.monotonic(), n.name, group, s.get(group + ".term")))
                    return n
            time.sleep(0.05)
        return None

    def note(self, text):
        t = (time.monotonic_ns() - self.history.t0) / 1e9
        self.nemesis_log.append("%8.3f %s" % (t, text))

    # clients

    def new_value(self):
        with self.lock:
            self.next_value += 1
            return self.next_value

    def client(self, process, rng):
        controls = {n.name: Control(n) for n in self.nodes}
        seen = {}
        # In the lease schedules one client writes, 20 times a second, and the others read under
        # leases only: with reads by index beside them the followers were left almost no lease to
        # serve under, and the lease checks would pass on nothing.
        lease_run = self.args.schedule.startswith("lease-")
        writes = (1.0 if process == 0 else 0.0) if lease_run else 0.5
        modes = ["lease", "follower", "follower"] if lease_run else ["lease", "follower", "index", "index"]
        while not self.stop.is_set():
            group = rng.choice(self.groups)
            key = group + "." + rng.choice(KEYS)
            r = rng.random()
            if lease_run and process == 0:
                self.stop.wait(0.05)
            if r < writes * 0.8:
                self.write(process, controls, group, key, "put", self.new_value(), None, rng)
            elif r < writes:
                expected = seen.get(key, 0)
                self.write(process, controls, group, key, "cas", expected, self.new_value(), rng)
            else:
                mode = rng.choice(modes)
                v = self.read(process, controls, group, key, mode, rng)
                if v is not None:
                    seen[key] = v
        for c in controls.values():
            c.close()

    def target(self, group, rng, follower=False):
        leader = self.leader_guess[group]
        if follower:
            others = [n for n in self.nodes if n.index != leader]
            return rng.choice(others) if others else self.nodes[0]
        return self.nodes[leader - 1]

    def route(self, group, answer):
        node = answer.split()[1] if len(answer.split()) > 1 else "none"
        if node.startswith("n") and node[1:].isdigit() and 1 <= int(node[1:]) <= len(self.nodes):
            self.leader_guess[group] = int(node[1:])
        else:
            self.leader_guess[group] = self.rng.randint(1, len(self.nodes))

    def write(self, process, controls, group, key, f, a, b, rng):
        request_id = "p%d-%d" % (process, a if f == "put" else b)
        value = a if f == "put" else [a, b]
        self.history.add(process, "invoke", f, key, value)
        line = ("put %s %s %d %s" % (group, key, a, request_id) if f == "put"
                else "cas %s %s %d %d %s" % (group, key, a, b, request_id))
        deadline = time.monotonic() + 3.0
        while True:
            node = self.target(group, rng)
            answer = controls[node.name].ask(line, 5.0)
            if answer is None or answer.startswith("redirect") or answer.startswith("fail"):
                # Nothing of it was applied: another node may take it.
                if answer and answer.startswith("redirect"):
                    self.route(group, answer)
                else:
                    self.leader_guess[group] = rng.randint(1, len(self.nodes))
                if time.monotonic() > deadline or self.stop.is_set():
                    e = self.history.add(process, "fail", f, key, value, node=node.name)
                    e["answer"] = answer
                    return
                time.sleep(0.02)
                continue
            if answer == "ok" or answer == "ok duplicate":
                self.history.add(process, "ok", f, key, value, node=node.name)
            elif answer == "ok swapped":
                e = self.history.add(process, "ok", f, key, True, node=node.name)
            elif answer == "ok failed":
                e = self.history.add(process, "ok", f, key, False, node=node.name)
                e["value"] = False
            elif answer.startswith("error"):
                e = self.history.add(process, "fail", f, key, value, node=node.name)
                e["answer"] = answer
            else:
                self.history.add(process, "info", f, key, value, node=node.name)
            return

    def read(self, process, controls, group, key, mode, rng):
        node = self.target(group, rng, follower=mode == "follower")
        self.history.add(process, "invoke", "get", key)
        answer = controls[node.name].ask("get %s %s %s" % (group, key, mode), 5.0)
        if answer and answer.startswith("ok "):
            word = answer.split()[1]
            v = None if word == "nil" else int(word)
            self.history.add(process, "ok", "get", key, v, node=node.name, mode=mode)
            return v
        e = self.history.add(process, "fail", "get", key, node=node.name, mode=mode)
        e["answer"] = answer
        if answer and answer.startswith("redirect"):
            self.route(group, answer)
        elif answer is None or answer == "timeout":
            self.leader_guess[group] = rng.randint(1, len(self.nodes))
        else:
            time.sleep(0.005)
        return None

    # nemesis

    def nemesis(self):
        s = self.args.schedule
        rng = random.Random(self.seed * 7919 + 1)
        period = {"transfer": 3.0}.get(s, 5.0)
        time.sleep(min(2.0, self.args.seconds / 4))
        while not self.stop.is_set():
            if s in ("kill-leader", "pause-leader", "lease-pause"):
                leader = self.leader_of(self.groups[0], 3.0)
                if leader:
                    if s == "kill-leader":
                        self.note("kill -9 %s (leader)" % leader.name)
                        self.kill_node(leader)
                        self.stop.wait(1.0)
                        self.note("restart %s" % leader.name)
                        self.start_node(leader)
                    else:
                        self.note("SIGSTOP %s (leader)" % leader.name)
                        leader.stopped = True
                        self.signal_node(leader, signal.SIGSTOP)
                        stopped_at = time.monotonic()
                        if s == "pause-leader":
                            self.await_successors(leader, stopped_at)
                        time.sleep(max(0.0, stopped_at + 2.0 - time.monotonic()))
                        self.signal_node(leader, signal.SIGCONT)
                        leader.stopped = False
                        self.note("SIGCONT %s" % leader.name)
            elif s == "kill-random":
                victim = rng.choice(self.nodes)
                self.note("kill -9 %s" % victim.name)
                self.kill_node(victim)
                self.stop.wait(1.0)
                self.note("restart %s" % victim.name)
                self.start_node(victim)
            elif s == "transfer":
                for g in self.groups:
                    leader = self.leader_of(g, 2.0)
                    if not leader:
                        continue
                    self.transfer(g, leader, rng.choice([n for n in self.nodes if n is not leader]))
            elif s == "lease-skew":
                # Leadership goes back to the skewed node whenever it moved.
                skewed = self.nodes[0]
                for g in self.groups:
                    leader = self.leader_of(g, 2.0)
                    if leader and leader is not skewed:
                        self.transfer(g, leader, skewed)
                period = 1.0
            elif s in NETNS_SCHEDULES:
                self.partition_step(s, rng)
            elif s == "long-outage":
                self.long_outage()
                return
            elif s == "membership":
                self.membership_step(rng)
            self.stop.wait(period)

    def successor_s(self):
        if getattr(self, "_successor_s", None) is None:
            status = next((s for s in (self.status(n) for n in self.nodes if n.alive() and not n.stopped) if s), None)
            if status is None:
                raise Failure("no node answers its status")
            self._successor_s = successor_bound_s(status)
        return self._successor_s

    def await_successors(self, stopped, since):
        """Every group elects a leader among the live nodes while `stopped` hangs: its peers see
        connections that stay open and never answer, not refusals."""
        bound = self.successor_s()
        for g in self.groups:
            left = since + bound - time.monotonic()
            successor = self.leader_of(g, max(left, 0.05), exclude=stopped)
            if successor:
                took = time.monotonic() - since
                self.slowest_successor_s = max(self.slowest_successor_s, took)
                self.note("%s: %s leads %.2f s after the stop" % (g, successor.name, took))
            elif not self.stop.is_set():
                self.note("%s: no leader %.1f s after %s stopped" % (g, bound, stopped.name))
                self.leaderless_pauses += 1

    def partition_step(self, s, rng):
        names = [n.index for n in self.nodes]
        if s == "lossy":
            if not getattr(self, "_lossy", False):
                self.net.loss_all(5)
                self._lossy = True
                self.note("5% loss on every link")
            return
        if s == "partition-halves":
            minority = rng.sample(names, (len(names) - 1) // 2)
            self.note("cut off %s" % ",".join("n%d" % i for i in minority))
            self.net.isolate(minority, [i for i in names if i not in minority])
        else:
            # A node that follows in every group if there is one; the term check covers only the
            # groups it follows in (where it leads, its group rightly elects anew).
            leaders = {g: self.leader_of(g, 2.0) for g in self.groups}
            leading = {n.index for n in leaders.values() if n}
            followers = [i for i in names if i not in leading] or [
                n.index for n in self.nodes if n is not leaders[self.groups[0]]]
            f = rng.choice(followers)
            self.checked_groups = [g for g in self.groups if leaders[g] is not None and leaders[g].index != f]
            others = [i for i in names if i != f]
            direction = rng.choice(["out", "in"])
            self.note("drop %s traffic of n%d (checked groups %s)" % (direction, f, ",".join(self.checked_groups)))
            self.terms_before = self.max_term(self.checked_groups)
            if direction == "out":
                self.net.drop_oneway([f], others)
            else:
                self.net.drop_oneway(others, [f])
        self.stop.wait(5.0)
        if s == "partition-oneway":
            after = self.max_term(self.checked_groups)
            if after > self.terms_before:
                # The leader kept a majority throughout: pre-vote and vote refusal must hold the term.
                self.note("term moved from %d to %d while the leader held a majority (%s)" % (
                    self.terms_before, after, " ".join(self.terms_seen)))
                self.term_violations += 1
        self.net.heal()
        self.note("heal")

    def transfer(self, g, leader, to):
        """Asks until the target has caught up (the leader refuses before), for at most a second."""
        c = Control(leader)
        deadline = time.monotonic() + 1.0
        a = None
        while time.monotonic() < deadline and not self.stop.is_set():
            a = c.ask("transfer %s %s" % (g, to.name), 3.0)
            if a != "fail cannot_transfer":
                break
            time.sleep(0.01)
        c.close()
        self.note("transfer %s %s -> %s: %s" % (g, leader.name, to.name, a))

    def max_term(self, groups=None):
        best = 0
        self.terms_seen = []
        for n in self.nodes:
            s = self.status(n, 1.0) if n.alive() else None
            if s:
                terms = [int(s.get(g + ".term", 0)) for g in groups or self.groups] or [0]
                self.terms_seen.append("%s:%s" % (n.name, "/".join(map(str, terms))))
                best = max(best, max(terms))
        return best

    def membership_step(self, rng):
        g = self.groups[0]
        leader = self.leader_of(g, 3.0)
        if not leader:
            return
        victim = rng.choice([n for n in self.nodes if n is not leader])
        for op in ("remove", "add", "promote"):
            # A learner is promoted once it has caught up: until then the leader refuses.
            deadline = time.monotonic() + (10.0 if op == "promote" else 0.0)
            while True:
                leader = self.leader_of(g, 3.0) or leader
                c = Control(leader)
                a = c.ask("%s %s %s" % (op, g, victim.name), 10.0)
                c.close()
                if (a or "").startswith("ok") or time.monotonic() >= deadline:
                    break
                time.sleep(0.1)
            self.note("%s %s %s via %s: %s" % (op, g, victim.name, leader.name, a))
            if op == "remove":
                self.stop.wait(0.5)

    def long_outage(self):
        g = self.groups[0]
        leader = self.leader_of(g, 5.0)
        follower = next(n for n in self.nodes if n is not leader)
        self.note("kill -9 %s (follower)" % follower.name)
        self.kill_node(follower)
        start = self.writes_acked()
        while not self.stop.is_set() and self.writes_acked() - start < self.args.outage_writes:
            time.sleep(0.1)
        self.note("restart %s after %d writes" % (follower.name, self.writes_acked() - start))
        self.start_node(follower)
        self.outage_node = follower

    def writes_acked(self):
        with self.history.lock:
            return sum(1 for e in self.history.events if e["type"] == "ok" and e["f"] != "get")

    # run

    def heal(self):
        if self.net:
            self.net.heal()
        for n in self.nodes:
            if n.stopped or (n.proc and n.alive()):
                self.signal_node(n, signal.SIGCONT)
                n.stopped = False
        for n in self.nodes:
            if not n.alive():
                self.note("restart %s (heal)" % n.name)
                self.start_node(n)

    def quiesce(self, timeout=20.0):
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            rows = [self.status(n, 2.0) for n in self.nodes]
            if all(rows):
                ok = True
                for g in self.groups:
                    applied = {r[g + ".applied"] for r in rows}
                    commits = {r[g + ".commit"] for r in rows}
                    leaders = [r for r in rows if r[g + ".role"] == "leader"]
                    if len(applied) != 1 or len(commits) != 1 or len(leaders) != 1:
                        ok = False
                if ok:
                    return rows
            last = rows
            time.sleep(0.2)
        return last

    def final_reads(self):
        controls = {n.name: Control(n) for n in self.nodes}
        process = 1000
        rng = random.Random(1)
        for g in self.groups:
            for k in KEYS:
                key = g + "." + k
                for _ in range(20):
                    v = self.read(process, controls, g, key, "index", rng)
                    with self.history.lock:
                        done = self.history.events[-1]["type"] == "ok"
                    if done:
                        break
                    time.sleep(0.1)
        for c in controls.values():
            c.close()

    def run(self):
        a = self.args
        for n in self.nodes:
            os.makedirs(os.path.join(self.dir, n.name), exist_ok=True)
        make_certs(os.path.join(self.dir, "certs"), [(n.name, n.addr) for n in self.nodes])
        if a.schedule == "lease-skew" and not self.net:
            for n in self.nodes[1:]:
                self.start_proxy(self.nodes[0], n, a.link_delay_ms)
        for n in self.nodes:
            extra = []
            if a.schedule == "lease-skew" and n.index == 1:
                extra = ["--unix-offset-ms", str(a.unix_offset_ms)]
            self.start_node(n, extra)
        for g in self.groups:
            if not self.leader_of(g, 20.0):
                raise Failure("no leader for %s after start" % g)
        if a.schedule == "lease-skew" and self.net:
            self.net.delay_from(1, a.link_delay_ms)
        rng = random.Random(self.seed)
        clients = [threading.Thread(target=self.client, args=(p, random.Random(rng.random())), daemon=True)
                   for p in range(a.clients)]
        for t in clients:
            t.start()
        nem = threading.Thread(target=self.nemesis_guard, daemon=True)
        nem.start()
        mon = threading.Thread(target=self.monitor, daemon=True)
        mon.start()
        self.stop.wait(a.seconds)
        self.stop.set()
        for t in clients:
            t.join(10)
        nem.join(10)
        self.heal()
        rows = self.quiesce()
        self.stop.clear()
        self.final_reads()
        rows = self.quiesce(10.0) or rows
        return rows

    def monitor(self):
        """Samples every node's status: no two nodes may lead one group in one term."""
        while not self.stop.is_set():
            for n in self.nodes:
                if not n.alive() or n.stopped:
                    continue
                st = self.status(n, 0.5)
                for g in self.groups:
                    if st:
                        seen = (st.get(g + ".role"), st.get(g + ".term"), st.get(g + ".leader"),
                                st.get("transport_failure", "")[:160])
                        if self.last_seen.get((n.name, g)) != seen:
                            self.last_seen[(n.name, g)] = seen
                            self.role_log.append("%8.3f %s %s role=%s term=%s leader=%s last_failure=%s" % (
                                (time.monotonic_ns() - self.history.t0) / 1e9, n.name, g, *seen))
                    if st and st.get(g + ".role") == "leader":
                        self.leaders_seen.setdefault((g, st.get(g + ".term")), set()).add(n.name)
            self.stop.wait(0.1)

    def nemesis_guard(self):
        try:
            self.nemesis()
        except Exception as e:  # a nemesis step that failed is reported, not hidden
            self.note("nemesis failed: %r" % e)
            self.nemesis_error = e


def analyse(history):
    """Counts of acknowledged writes lost and of stale lease and follower reads."""
    ops = {}
    open_ = {}
    for i, e in enumerate(history):
        if e["type"] == "invoke":
            open_[e["process"]] = {"invoke": e, "t0": e["time"]}
        elif e["process"] in open_:
            op = open_.pop(e["process"])
            op["done"] = e
            op["t1"] = e["time"]
            ops[i] = op
    writes_by_value = {}
    acked = {}
    for op in ops.values():
        inv, done = op["invoke"], op["done"]
        if inv["f"] in ("put", "cas") and done["type"] in ("ok", "info"):
            v = inv["value"] if inv["f"] == "put" else inv["value"][1]
            if inv["f"] == "cas" and done["type"] == "ok" and done.get("value") is False:
                continue
            writes_by_value[(inv["key"], v)] = op
            if done["type"] == "ok":
                acked.setdefault(inv["key"], []).append(op)
    stale = {"lease": 0, "follower": 0, "index": 0}
    lost = 0
    for op in ops.values():
        inv, done = op["invoke"], op["done"]
        if inv["f"] != "get" or done["type"] != "ok":
            continue
        key, v = inv["key"], done.get("value")
        w1 = writes_by_value.get((key, v))
        for w2 in acked.get(key, []):
            if w2["t1"] >= op["t0"] or w2 is w1:
                continue
            if v is None or (w1 is not None and w1["t1"] < w2["t0"]):
                mode = done.get("mode", "index")
                if inv["process"] >= 1000:
                    lost += 1
                else:
                    stale[mode] += 1
                break
    return lost, stale


def run_once(args, seed):
    run_dir = os.path.abspath(args.dir or os.path.join(ROOT, "build", "multinode", "%s-%d" % (args.schedule, seed)))
    if os.path.isdir(run_dir):
        shutil.rmtree(run_dir)
    os.makedirs(run_dir)
    cluster = Cluster(args, seed, run_dir)
    done = threading.Event()
    expired = threading.Event()

    def watchdog():
        if not done.wait(max(HARD_DEADLINE_S, args.seconds + 40)):
            expired.set()
            cluster.stop.set()
            cluster.stop_all()

    def on_signal(signum, frame):
        raise KeyboardInterrupt()

    signal.signal(signal.SIGTERM, on_signal)
    threading.Thread(target=watchdog, daemon=True).start()
    ok = True
    rows = None
    try:
        if cluster.net:
            cluster.net.setup()
        rows = cluster.run()
    except Failure as e:
        log("failed: %s" % e)
        ok = False
    finally:
        done.set()
        cluster.stop.set()
        cluster.stop_all()
        cluster.stop_proxies()
        if cluster.net:
            cluster.net.teardown()
    history = cluster.history.events
    path = os.path.join(run_dir, "history.json")
    with open(path, "w") as f:
        json.dump([{k: v for k, v in e.items() if k not in ("node", "mode", "answer")} for e in history], f)
    with open(os.path.join(run_dir, "history-annotated.json"), "w") as f:
        json.dump(history, f)
    if expired.is_set():
        log("failed: the %d s hard deadline passed" % max(HARD_DEADLINE_S, args.seconds + 40))
        ok = False
    with open(os.path.join(run_dir, "nemesis.log"), "w") as f:
        f.write("\n".join(cluster.nemesis_log) + "\n")
    with open(os.path.join(run_dir, "roles.log"), "w") as f:
        f.write("\n".join(cluster.role_log) + "\n")
    checker = args.checker or os.path.join(ROOT, "build", "raft_check")
    res = subprocess.run([checker, path], capture_output=True, text=True)
    verdict = (res.stdout.strip() or res.stderr.strip())
    log(verdict)
    if res.returncode != 0:
        ok = False
    lost, stale = analyse(history)
    n_ok = sum(1 for e in history if e["type"] == "ok")
    log("operations_ok=%d events=%d" % (n_ok, len(history)))
    log("lost_acknowledged=%d" % lost)
    log("stale_lease_reads=%d stale_follower_reads=%d" % (stale["lease"], stale["follower"]))
    if lost or stale["lease"] or stale["follower"]:
        ok = False
    follower = [e for e in history if e.get("mode") == "follower"]
    served = sum(1 for e in follower if e["type"] == "ok")
    log("follower_lease_reads=%d of %d" % (served, len(follower)))
    # Without clock skew or link delay a follower asked often should mostly hold a lease: a run
    # that seldom serves under one has not tested the lease at all.
    if args.schedule == "lease-pause" and served * 10 < len(follower):
        log("failed: follower reads were seldom served under a lease")
        ok = False
    if rows and all(rows):
        for g in cluster.groups:
            digests = {r["node"]: r.get(g + ".digest") for r in rows}
            if len(set(digests.values())) == 1:
                log("%s digest=%s nodes=%d" % (g, next(iter(digests.values())), len(digests)))
            else:
                log("%s digests differ: %s" % (g, " ".join("%s=%s" % kv for kv in sorted(digests.items()))))
                ok = False
        for r in rows:
            log("status " + " ".join("%s=%s" % kv for kv in r.items() if kv[0] in (
                "node",) or kv[0].endswith((".term", ".applied", ".snapshot", ".members", ".role", ".lease_serves", ".lease_grants", ".lease_refusal"))))
        if args.schedule == "membership":
            members = {r.get(cluster.groups[0] + ".members") for r in rows}
            log("members=%s" % ",".join(sorted(members)))
            # Every node ends a voter again: each removal was followed by an add and a promotion.
            if members != {",".join(n.name for n in cluster.nodes)} and len(members) == 1:
                want = set(n.name for n in cluster.nodes)
                if set(next(iter(members)).split(",")) != want:
                    ok = False
            elif len(members) != 1:
                ok = False
        if args.schedule == "long-outage":
            node = getattr(cluster, "outage_node", None)
            if node:
                r = next(r for r in rows if r["node"] == node.name)
                log("outage_node=%s snapshot=%s" % (node.name, r.get(cluster.groups[0] + ".snapshot")))
    else:
        log("failed: nodes did not converge after heal")
        ok = False
    if getattr(cluster, "nemesis_error", None):
        ok = False
    double = {k: v for k, v in cluster.leaders_seen.items() if len(v) > 1}
    log("terms_with_two_leaders=%d" % len(double))
    if double:
        log("two leaders: %s" % " ".join("%s/term%s=%s" % (g, t, ",".join(sorted(v))) for (g, t), v in double.items()))
        ok = False
    if args.schedule == "pause-leader":
        log("leaderless_pauses=%d slowest_successor_s=%.2f" % (cluster.leaderless_pauses, cluster.slowest_successor_s))
        if cluster.leaderless_pauses:
            ok = False
    if args.schedule == "partition-oneway":
        log("new_terms_under_majority=%d" % cluster.term_violations)
        if cluster.term_violations:
            ok = False
    if not ok:
        log("seed=%d schedule=%s dir=%s" % (seed, args.schedule, run_dir))
        log("nemesis log:")
        for line in cluster.nemesis_log:
            log("  " + line)
    return ok, verdict


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--schedule", required=True, choices=SCHEDULES)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--nodes", type=int, default=3)
    p.add_argument("--seconds", type=float, default=30)
    p.add_argument("--dir")
    p.add_argument("--netns", action="store_true")
    p.add_argument("--repeat", type=int, default=1)
    p.add_argument("--groups", type=int, default=2)
    p.add_argument("--clients", type=int, default=8)
    p.add_argument("--legacy-follower-lease", action="store_true")
    p.add_argument("--unix-offset-ms", type=int, default=20)
    p.add_argument("--link-delay-ms", type=int, default=40)
    p.add_argument("--snapshot-distance", type=int, default=0)
    p.add_argument("--outage-writes", type=int, default=20000)
    p.add_argument("--harness")
    p.add_argument("--checker")
    args = p.parse_args()
    if not 3 <= args.nodes <= 5:
        p.error("--nodes must be 3, 4 or 5")
    if not 1 <= args.groups <= 4:
        p.error("--groups must be between 1 and 4")
    if args.schedule == "long-outage" and not args.snapshot_distance:
        args.snapshot_distance = 1000
    if args.schedule in NETNS_SCHEDULES and not args.netns:
        p.error("schedule %s needs --netns" % args.schedule)
    if args.netns:
        why = netns.unavailable()
        if why:
            log("skipped: needs root, nftables and network namespaces (%s)" % why)
            return 77
    failed = 0
    verdicts = []
    try:
        for i in range(args.repeat):
            seed = args.seed + i
            if args.repeat > 1:
                log("== run %d seed=%d" % (i + 1, seed))
            ok, verdict = run_once(args, seed)
            verdicts.append(verdict)
            failed += 0 if ok else 1
    except KeyboardInterrupt:
        log("interrupted")
        return 130
    if args.repeat > 1:
        log("runs=%d failed=%d not_linearizable=%d" % (
            args.repeat, failed, sum(1 for v in verdicts if v.startswith("not linearizable"))))
    return 1 if failed else 0


if __name__ == "__main__":
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sys.exit(main())
