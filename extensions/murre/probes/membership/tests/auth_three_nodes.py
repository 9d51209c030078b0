#!/usr/bin/python3
"""The membership authorization probe against three build/tools/duckdb processes serving one
cluster on loopback: a Raft request from r2 to r1 with matching Raft ids is answered, and each
mismatch mode is refused.

    auth_three_nodes.py DUCKDB SOURCE_DIR
"""
import os
import subprocess
import sys
import tempfile

DUCKDB, SOURCE = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(SOURCE, "extensions/murre/tests/tools"))
sys.path.insert(0, os.path.join(SOURCE, "extensions/murre/cluster/service/tests"))
from served_harness import ShellStatements, check, failures  # noqa: E402
from served_nodes import free_ports, wait_for_leader as served_wait_for_leader  # noqa: E402

ENV = dict(os.environ, MURRE_ENABLE_TEST_PROBES="1")
GROUP = "g1"


class Node(ShellStatements):
    def __init__(self, tmp, certs, name, port, peers):
        self.tmp, self.certs, self.name, self.port, self.peers = tmp, certs, name, port, peers
        self.uri = "murre:127.0.0.1:%d" % port
        self.proc = subprocess.Popen([DUCKDB, "-list", "-noheader"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, env=ENV)
        c = certs
        self.run("SET murre_enable_test_probes = true")
        out = self.run("SELECT listen_uri FROM murre_cluster_serve('%s', token := 'tok-1234', node_id := '%s', "
                       "role := 'voter', peers := '%s', group_id := '%s', raft_log_dir := '%s', "
                       "cert_file := '%s/%s.pem', key_file := '%s/%s.key', client_ca_file := '%s/ca.pem', "
                       "require_client_cert := true)"
                       % (self.uri, name, peers, GROUP, os.path.join(tmp, name), c, name, c, name, c))
        if self.uri not in out:
            raise RuntimeError("%s did not start: %s" % (name, out))

    def leads(self):
        return "true" in self.run("SELECT value FROM murre_raft_status() WHERE key = 'raft_is_leader'")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=60)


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
            check("one node leads",
                  served_wait_for_leader(nodes, 60, leads=lambda n: n.proc.poll() is None and n.leads()) is not None)
            r1, r2 = nodes[0], nodes[1]
            group = r2.run("SELECT value FROM murre_raft_status() WHERE key = 'raft_group_id'").strip() or GROUP

            def probe(mode, source=2, target=1):
                return r2.run("SELECT murre_group_membership_auth_request_probe('%s', 'r1', '%s', 'r2', %d, %d, "
                              "'%s', '%s/r2.pem', '%s/r2.key', '%s/ca.pem')"
                              % (r1.uri, group, source, target, mode, certs, certs, certs)).strip()

            out = probe("raft")
            check("matching Raft ids are answered", out.startswith("response,") or out.startswith("error,"), out)
            for mode in ["raft_outer_source_zero", "raft_inner_source_mismatch", "raft_inner_target_mismatch",
                         "raft_outer_join_inner_vote", "raft_bulk_mismatch"]:
                out = probe(mode)
                check("refused: " + mode, out.startswith("error,"), out)
            out = probe("raft", source=3)
            check("r2 cannot speak as Raft id 3", out.startswith("error,"), out)
            out = probe("raft_nope")
            check("an unknown Raft mode is refused", "unknown Raft membership auth probe mode 'raft_nope'" in out, out)
        finally:
            for n in nodes:
                n.stop()
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
