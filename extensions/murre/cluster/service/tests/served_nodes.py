"""Cluster nodes in separate qm-harness murre-raft-service processes, each served over HTTP/2
mutual TLS on a loopback port: start, ask one line, kill -9 and restart."""
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../tests/tools"))
from served_harness import free_ports  # noqa: E402,F401
from served_harness import wait_until as harness_wait_until  # noqa: E402

LIVE = []  # every node of this run, so a hang can show what all of them were doing


def print_stacks(nodes):
    """Each running node's thread stacks on stderr (when gdb is installed)."""
    gdb = shutil.which("gdb")
    for node in nodes:
        if gdb is None or node.proc is None or node.proc.poll() is not None:
            continue
        out = subprocess.run([gdb, "-p", str(node.proc.pid), "-batch", "-ex", "thread apply all bt"],
                             capture_output=True, text=True, timeout=120).stdout
        sys.stderr.write("=== stacks of %s (pid %d)\n%s\n" % (node.node_id, node.proc.pid, out))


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
        LIVE.append(self)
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
        watchdog = threading.Timer(timeout, self.hung)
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

    def hung(self):
        sys.stderr.write("%s gave no answer in time\n" % self.node_id)
        try:
            print_stacks(LIVE)
        finally:
            self.proc.kill()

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
    return harness_wait_until(probe, seconds)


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


# Answers of a change left unfinished (a step that timed out under load, a catalog group still
# being created, a forward the peer asks to retry later): rerunning the same command resumes it.
UNFINISHED = ("membership_partial,", "dynamic_group_lifecycle_timeout,")


def unfinished(out):
    return out.startswith(UNFINISHED) or (out.startswith("murre_rejection_v1,") and ",retry_later," in out)


def ask_until_finished(nodes, line, first=None, attempts=3):
    """(leader, answer) of a change command, rerun on the node leading now while it answers
    unfinished; `first` is asked first when given (a node asked to act on itself)."""
    leader, out = first, first.ask(line) if first else None
    for _ in range(attempts):
        if out is not None and not unfinished(out):
            break
        if out is not None:
            sys.stderr.write("rerun of %r after: %s\n" % (line, out))
        leader, out = ask_leader(nodes, line)
    return leader, out


def split_roles(nodes):
    """(leader, followers) as they stand now; (None, []) without a leader."""
    leader = wait_for_leader(nodes)
    return leader, [n for n in nodes if n is not leader] if leader else []
