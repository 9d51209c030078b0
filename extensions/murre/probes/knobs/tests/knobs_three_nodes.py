#!/usr/bin/python3
"""The knobs across three build/tools/duckdb processes serving one cluster on loopback: a
compare-and-swap sent to a follower, the read-lease switches (lease proof, peer freshness shift,
safe window and response fence, dropped revocation acknowledgements), a leadership yield, and a
node killed with SIGKILL while its holds are armed comes back with nothing armed.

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


def client(node, certs, *statements):
    """A separate shell that attaches NODE as tenant 7 and runs STATEMENTS."""
    args = [DUCKDB, "-csv", "-c", "ATTACH '%s' AS c (TYPE murre, TOKEN '%s', cert_file '%s/n1.pem', "
            "key_file '%s/n1.key', client_ca_file '%s/ca.pem', catalog_id '%s', tenant_id '7')"
            % (node.uri, TOKEN, certs, certs, certs, CATALOG)]
    for statement in statements:
        args += ["-c", statement]
    done = subprocess.run(args, capture_output=True, text=True, timeout=120, env=ENV)
    return done.stdout + done.stderr


LEASE_COUNTERS = ("follower_read_lease_revocations_requested, follower_read_lease_revocations_acknowledged, "
                  "follower_read_lease_revocation_expiry_fallbacks")


def revocations(leader):
    """(requested, acknowledged, expiry fallbacks) of the base group's lease issuer on LEADER."""
    out = leader.run("SELECT %s FROM murre_multiraft_runtime_status() WHERE raft_group_id = '%s'"
                     % (LEASE_COUNTERS, GROUP))
    return tuple(int(x) for x in out.split("|"))


def read_lease_switches(leader, followers, certs):
    proofs = [n.run("SELECT murre_read_lease_proof_probe('%s')" % GROUP) for n in [leader] + followers]
    check("the leader proves a fresh lease and the followers none",
          proofs[0] == "leader=true,term=%s,fresh=true" % proofs[0].split("term=")[1].split(",")[0]
          and all(p.startswith("leader=false,") and p.endswith(",fresh=false") for p in proofs[1:]), str(proofs))
    # Peers' last answers moved a thousand seconds into the past: the quorum is stale.
    out = leader.run("SELECT murre_read_lease_peer_freshness_delta_probe(1000000000, true)")
    check("the freshness shift is set", out == "enabled=true,delta_micros=1000000000", out)
    out = leader.run("SELECT murre_read_lease_proof_probe('%s')" % GROUP)
    check("shifted peers leave the leader without a fresh lease", out.startswith("leader=true,") and
          out.endswith(",fresh=false"), out)
    out = leader.run("SELECT murre_read_lease_peer_freshness_delta_probe(0, false)")
    check("the freshness shift is cleared", out == "enabled=false,delta_micros=0", out)
    out = leader.run("SELECT murre_read_lease_proof_probe('%s')" % GROUP)
    check("the lease is fresh again", out.endswith(",fresh=true"), out)

    target = followers[0].run("SELECT value FROM murre_raft_status() WHERE key = 'raft_local_raft_id'")
    out = leader.run("SELECT murre_follower_read_safe_window_probe('%s', %s, 0, 600000)" % (GROUP, target))
    check("the leader arms a safe window for a follower", out == "armed=true,target=%s,minimum=0,hold_micros=600000"
          % target, out)
    out = leader.run("SELECT murre_leader_response_fence_probe('%s')" % GROUP)
    fenced_ms = int(out.split("elapsed_ms=")[1]) if "elapsed_ms=" in out else -1
    check("the response fence waits out the window", out.startswith("fenced=true,") and 500 <= fenced_ms < 5000, out)

    # Reads through the followers give them leases; a write revokes them.
    for n in followers:
        out = client(n, certs, "SELECT count(*) AS n FROM c.main.t")
        check("a follower serves a read", out.split()[:1] == ["n"], out)
    before = revocations(leader)
    out = leader.run("SELECT murre_typed_mutation_hot_path_probe('%s', '%s', '7', 'main', 't', 'append', 'app-2', 2, "
                     "'two', '', '%s', '')" % (leader.uri, CATALOG, GROUP))
    check("a write after the follower reads", out.startswith("ok"), out)
    after = revocations(leader)
    check("the write's revocations are acknowledged", after[0] > before[0] and after[1] - before[1] ==
          after[0] - before[0] and after[2] == before[2], "%s -> %s" % (before, after))

    for n in followers:
        out = n.run("SELECT murre_follower_read_lease_revocation_ack_drop_probe(true)")
        check("a follower drops its acknowledgements", out == "drop=true,previous=false", out)
        client(n, certs, "SELECT count(*) FROM c.main.t")
    before = revocations(leader)
    out = leader.run("SELECT murre_typed_mutation_hot_path_probe('%s', '%s', '7', 'main', 't', 'append', 'app-3', 3, "
                     "'three', '', '%s', '')" % (leader.uri, CATALOG, GROUP))
    check("a write while acknowledgements are dropped still commits", out.startswith("ok"), out)
    after = revocations(leader)
    check("dropped acknowledgements leave the leases to expire", after[0] > before[0] and after[1] == before[1] and
          after[2] > before[2], "%s -> %s" % (before, after))
    for n in followers:
        out = n.run("SELECT murre_follower_read_lease_revocation_ack_drop_probe(false)")
        check("the drop is switched off", out == "drop=false,previous=true", out)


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

            read_lease_switches(leader, [n for n in nodes if n is not leader], certs)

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
