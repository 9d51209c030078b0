"""Cluster nodes in separate qm-harness murre-raft-service processes, each served over HTTP/2
mutual TLS on a loopback port: start, ask one line, kill -9 and restart."""
import os
import signal
import socket
import subprocess
import threading
import time


def free_ports(count):
    """Ports the kernel had free a moment ago (held together, so they differ)."""
    socks = [socket.socket() for _ in range(count)]
    try:
        for s in socks:
            s.bind(("127.0.0.1", 0))
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def peers_text(nodes, host="localhost"):
    """node[:role]=murre:HOST:PORT entries for (node, port, role) triples."""
    return ",".join("%s%s=murre:%s:%d" % (n, ":" + r if r else "", host, p) for n, p, r in nodes)


class Node:
    def __init__(self, harness, tmp, certs, node_id, port, peers, *extra, host="localhost"):
        self.argv = [harness, "murre-raft-service", os.path.join(tmp, node_id + ".db"), certs, "node_id=" + node_id,
                     "peers=" + peers, "raft_log_dir=" + os.path.join(tmp, node_id + "-raft"),
                     "listen=murre:%s:%d" % (host, port), *extra]
        self.node_id, self.port = node_id, port
        self.proc = None
        self.launch()

    def launch(self):
        env = dict(os.environ, MURRE_ENABLE_TEST_PROBES="1")
        self.proc = subprocess.Popen(self.argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)

    def ask(self, line, timeout=120):
        """The answer line (for info the key=value lines up to "end"); a hung node is killed."""
        try:
            self.ask_async(line)
        except BrokenPipeError:
            return "<exited>"
        return self.answer(timeout, line.startswith("info"))

    def ask_async(self, line):
        """Sends a line; its answer is read later with answer() (or never, when killed)."""
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def answer(self, timeout=120, until_end=False):
        watchdog = threading.Timer(timeout, self.proc.kill)
        watchdog.start()
        try:
            lines = []
            while True:
                out = self.proc.stdout.readline()
                if not out:
                    return "".join(lines) + "<exited>"
                lines.append(out)
                if not until_end or out.strip() == "end":
                    return "".join(lines).rstrip("\n")
        finally:
            watchdog.cancel()

    def info(self):
        rows = {}
        for row in self.ask("info").splitlines():
            key, sep, value = row.partition("=")
            if sep:
                rows[key] = value
        return rows

    def kill9(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=30)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.kill9()
        return self.proc.returncode


def wait_for_leader(nodes, seconds=60, leads=lambda n: n.info().get("raft_is_leader") == "true"):
    """The one node that leads its cluster group while every other follows it, or None."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        leaders = [n for n in nodes if leads(n)]
        if len(leaders) == 1:
            return leaders[0]
        time.sleep(0.2)
    return None


def wait_until(probe, seconds=30):
    deadline = time.time() + seconds
    while time.time() < deadline:
        value = probe()
        if value:
            return value
        time.sleep(0.2)
    return probe()


NOT_LEADER = "murre_rejection_v1,not_leader"


def ask_leader(nodes, line, attempts=5):
    """(leader, answer) of the node leading now; when leadership moved meanwhile (a not_leader
    answer), the new leader is asked again."""
    leader, out = None, "<no leader>"
    for _ in range(attempts):
        leader = wait_for_leader(nodes)
        if leader is None:
            return None, "<no leader>"
        out = leader.ask(line)
        if not out.startswith(NOT_LEADER):
            break
        time.sleep(0.5)
    return leader, out


def split_roles(nodes):
    """(leader, followers) as they stand now; (None, []) without a leader."""
    leader = wait_for_leader(nodes)
    return leader, [n for n in nodes if n is not leader] if leader else []
