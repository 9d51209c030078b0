#!/usr/bin/python3
"""The knobs across three build/tools/duckdb processes serving one cluster on loopback: a
compare-and-swap sent to a follower, a leadership yield, and a node killed with SIGKILL while its
holds are armed comes back with nothing armed.

    knobs_three_nodes.py DUCKDB SOURCE_DIR
"""
import os
import signal
import subprocess
import sys
import tempfile
import time

DUCKDB, SOURCE = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(SOURCE, "extensions/murre/tests/tools"))
sys.path.insert(0, os.path.join(SOURCE, "extensions/murre/cluster/service/tests"))
from served_harness import ShellStatements, check, failures  # noqa: E402
from served_nodes import free_ports, wait_for_leader as served_wait_for_leader  # noqa: E402

ENV = dict(os.environ, MURRE_ENABLE_TEST_PROBES="1")
TOKEN = "tok-1234"
CATALOG = "11111111-1111-1111-1111-111111111111"
GROUP = "g1"


class Node(ShellStatements):
    def __init__(self, tmp, certs, name, port, peers):
        self.tmp, self.certs, self.name, self.port, self.peers = tmp, certs, name, port, peers
        self.uri = "murre:127.0.0.1:%d" % port
        self.start()

    def start(self):
        self.proc = subprocess.Popen([DUCKDB, "-list", "-noheader"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, env=ENV)
        c = self.certs
        self.run("SET murre_enable_test_probes = true")
        out = self.run("SELECT listen_uri FROM murre_cluster_serve('%s', token := '%s', node_id := '%s', "
                       "role := 'voter', peers := '%s', group_id := '%s', raft_log_dir := '%s', "
                       "cert_file := '%s/%s.pem', key_file := '%s/%s.key', client_ca_file := '%s/ca.pem', "
                       "require_client_cert := true)"
                       % (self.uri, TOKEN, self.name, self.peers, GROUP, os.path.join(self.tmp, self.name),
                          c, self.name, c, self.name, c))
        if self.uri not in out:
            raise RuntimeError("%s did not start: %s" % (self.name, out))

    def leads(self):
        return "true" in self.run("SELECT value FROM murre_raft_status() WHERE key = 'raft_is_leader'")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=60)


def wait_for_leader(nodes, seconds=60):
    return served_wait_for_leader(nodes, seconds, leads=lambda n: n.proc.poll() is None and n.leads())


def main():
    with tempfile.TemporaryDirectory() as tmp:
        certs = os.path.join(tmp, "certs")
        subprocess.run([os.path.join(SOURCE, "extensions/murre/tests/certs/make-certs.sh"), certs], check=True,
                       capture_output=True)
        names = ["r1", "r2", "r3"]
        ports = free_ports(3)
        peers = ",".join("%s=murre:127.0.0.1:%d" % (n, p) for n, p in zip(names, ports))
        nodes = [Node(tmp, certs, n, p, peers) for n, p in zip(names, ports)]
        try:
            leader = wait_for_leader(nodes)
            check("one node leads", leader is not None)
            if not leader:
                return 1
            follower = next(n for n in nodes if n is not leader)
            out = leader.run("SELECT murre_typed_ddl_propose_probe('%s', '%s', '7', 'main', 't', 'ddl-1', '%s', '')"
                             % (leader.uri, CATALOG, GROUP))
            check("the typed table is made through the leader", out.startswith("ok"), out)
            out = leader.run("SELECT murre_typed_mutation_hot_path_probe('%s', '%s', '7', 'main', 't', 'append', "
                             "'app-1', 1, 'one', '', '%s', '')" % (leader.uri, CATALOG, GROUP))
            check("a row is appended on the hot path", out.startswith("ok"), out)
            out = follower.run("SELECT murre_target_group_cas_probe('%s', '%s', '7', '%s', 'main', 't', 'cas-1', 1, "
                               "'one', 'uno', '')" % (follower.uri, CATALOG, GROUP))
            check("a compare-and-swap sent to a follower is applied", out.startswith("ok"), out)
            out = follower.run("SELECT murre_target_group_cas_probe('%s', '%s', '7', '%s', 'main', 't', 'cas-2', 1, "
                               "'one', 'eins', '')" % (follower.uri, CATALOG, GROUP))
            check("a second swap from the old value changes nothing", out.startswith("ok,precondition_noop"), out)

            out = leader.run("SELECT murre_group_leadership_yield_probe('%s')" % GROUP)
            check("the leader yields", out == "ok," + GROUP, out)
            check("a leader is elected again", wait_for_leader(nodes) is not None)

            victim = follower
            for sql, armed in [("murre_group_hibernation_hold_probe('%s', 20000)" % GROUP, "armed=true"),
                               ("murre_target_group_apply_hold_probe('%s', 5000)" % GROUP, "armed=true"),
                               ("murre_multiraft_fence_stop_probe(5)", "fence_stops=5")]:
                out = victim.run("SELECT " + sql)
                check("armed before the kill: " + sql, armed in out, out)
            victim.proc.send_signal(signal.SIGKILL)
            victim.proc.wait(timeout=60)
            victim.start()
            for sql, want in [("murre_group_hibernation_hold_status()",
                               "group=,hold_ms=0,armed=false,generation=0,entered=0,completed=0"),
                              ("murre_target_group_apply_hold_status()",
                               "group=,hold_ms=0,armed=false,generation=0,entered=0,completed=0"),
                              ("murre_multiraft_fence_stop_probe(0)", "fence_stops=0,previous=0")]:
                out = victim.run("SELECT " + sql)
                check("nothing armed after the restart: " + sql, out == want, out)
        finally:
            for n in nodes:
                n.stop()
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
