"""Network namespaces for the multi-node checks: one per node behind a bridge namespace that has
no route out, and an nft table in the bridge namespace for partitions and loss. Every name
carries the run id; teardown removes exactly those names."""
import ctypes
import os
import shutil
import socket
import subprocess
import threading

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def unavailable():
    """Why namespaces cannot be used here; empty when they can."""
    if os.geteuid() != 0:
        return "not root"
    for tool in ("nft", "ip"):
        if not shutil.which(tool):
            return "no %s" % tool
    try:
        if subprocess.run(["unshare", "-n", "true"], capture_output=True, timeout=10).returncode != 0:
            return "unshare -n fails"
    except (OSError, subprocess.TimeoutExpired):
        return "no unshare"
    return ""


def _run(*cmd, check=True):
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=20)
    if check and r.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(cmd), r.stderr.strip()))
    return r


def connect(ns, addr, port, timeout):
    """A TCP connection made inside namespace `ns` (None: this one)."""
    if ns is None:
        return socket.create_connection((addr, port), timeout)
    out = {}

    def inside():
        own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        try:
            target = os.open("/run/netns/" + ns, os.O_RDONLY)
            try:
                if _libc.setns(target, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns " + ns)
                try:
                    out["sock"] = socket.create_connection((addr, port), timeout)
                finally:
                    if _libc.setns(own, CLONE_NEWNET) != 0:
                        out["fatal"] = True
            finally:
                os.close(target)
        except OSError as e:
            out["error"] = e
        finally:
            os.close(own)

    # Only this short-lived thread ever changes namespace.
    t = threading.Thread(target=inside)
    t.start()
    t.join()
    if "error" in out:
        raise out["error"]
    return out["sock"]


class Net:
    def __init__(self, run_id, nodes):
        self.run_id = run_id
        self.nodes = nodes
        self.bridge = "qmr-%s-br" % run_id
        self.table = "qmr_%s" % run_id
        self.subnet = "10.233.%d" % (int(run_id[:2], 16) % 250 + 1)

    def node_ns(self, n):
        return "qmr-%s-%d" % (self.run_id, n)

    def node_addr(self, n):
        return "%s.%d" % (self.subnet, n + 1)

    def names(self):
        return [self.node_ns(n) for n in range(1, self.nodes + 1)] + [self.bridge]

    def existing(self):
        r = _run("ip", "netns", "list", check=False)
        present = {line.split()[0] for line in r.stdout.splitlines() if line.strip()}
        return [name for name in self.names() if name in present]

    def setup(self):
        # Leftovers of this run id go first, unless a live process is still inside one.
        for name in self.existing():
            pids = _run("ip", "netns", "pids", name, check=False).stdout.split()
            if pids:
                raise RuntimeError("namespace %s of this run id has live processes: %s" % (name, " ".join(pids)))
        self.teardown()
        _run("ip", "netns", "add", self.bridge)
        _run("ip", "-n", self.bridge, "link", "add", "br0", "type", "bridge")
        _run("ip", "-n", self.bridge, "link", "set", "br0", "up")
        for n in range(1, self.nodes + 1):
            ns = self.node_ns(n)
            _run("ip", "netns", "add", ns)
            _run("ip", "-n", self.bridge, "link", "add", "vn%d" % n, "type", "veth", "peer", "name", "eth0",
                 "netns", ns)
            _run("ip", "-n", self.bridge, "link", "set", "vn%d" % n, "master", "br0", "up")
            _run("ip", "-n", ns, "addr", "add", self.node_addr(n) + "/24", "dev", "eth0")
            _run("ip", "-n", ns, "link", "set", "eth0", "up")
            _run("ip", "-n", ns, "link", "set", "lo", "up")
        self.nft("add table bridge %s" % self.table)
        self.nft("add chain bridge %s links { type filter hook forward priority 0 ; policy accept ; }" % self.table)

    def nft(self, text):
        _run("ip", "netns", "exec", self.bridge, "nft", text)

    def teardown(self):
        for name in self.existing():
            _run("ip", "netns", "del", name, check=False)

    def heal(self):
        self.nft("flush chain bridge %s links" % self.table)
        for n in range(1, self.nodes + 1):
            _run("ip", "-n", self.node_ns(n), "qdisc", "del", "dev", "eth0", "root", check=False)

    def drop_oneway(self, sources, targets):
        for s in sources:
            for t in targets:
                self.nft("add rule bridge %s links ip saddr %s ip daddr %s drop" % (
                    self.table, self.node_addr(s), self.node_addr(t)))

    def isolate(self, side_a, side_b):
        self.drop_oneway(side_a, side_b)
        self.drop_oneway(side_b, side_a)

    def loss_all(self, percent):
        self.nft("add rule bridge %s links numgen random mod 100 < %d drop" % (self.table, percent))

    def delay_from(self, n, ms):
        """Delays every packet node n sends (its namespace's own device)."""
        _run("ip", "-n", self.node_ns(n), "qdisc", "add", "dev", "eth0", "root", "netem", "delay", "%dms" % ms)
