#!/usr/bin/python3
"""A cluster node over the scripted service against the independent wire peer:
cluster_checks.py QM_HARNESS SOURCE_DIR"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

HARNESS, SOURCE = sys.argv[1], sys.argv[2]
PEER = os.path.join(SOURCE, "extensions/murre/tests/peers/murre_wire.py")
FIXTURES = os.path.join(SOURCE, "extensions/murre/testing/cluster")
SCRIPT = os.path.join(FIXTURES, "two-members.txt")
sys.path.insert(0, os.path.join(SOURCE, "extensions/murre/tests/tools"))
from served_harness import ServedProcess, check, failures  # noqa: E402
import served_harness  # noqa: E402


class Node(ServedProcess):
    def __init__(self, certs, db, *extra, script=SCRIPT, env=None):
        super().__init__([HARNESS, "murre-cluster-serve", db, certs, "--node", "n0", "--peers",
                          "n0=murre:localhost:0,n1=murre:localhost:9", "--script", script, *extra], env=env)

    def stdin(self, line):
        """What one stdin line prints, up to a marker query."""
        return self.run(line)

    def raft_info(self):
        rows = {}
        order = []
        for line in self.stdin("!raft-info").splitlines():
            key, sep, value = line.partition("=")
            if sep:
                rows[key] = value
                order.append(key)
        return rows, order


def peer(certs, node, port, *commands):
    return served_harness.peer(PEER, certs, node, port, *commands)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        certs = os.path.join(tmp, "certs")
        subprocess.run([os.path.join(SOURCE, "extensions/murre/tests/certs/make-certs.sh"), certs], check=True)
        node = Node(certs, os.path.join(tmp, "c.db"), "--allow", "n5")
        port = node.port
        check("listens on a loopback port", node.info["URI"].startswith("murre:localhost:"), node.info["URI"])

        out = peer(certs, "n1", port, "raft-batch", "65")
        check("a batch of 65 is refused whole", "raft_heartbeat_batch_rejected,invalid_group_count=65" in out, out)
        out = peer(certs, "n2", port, "raft-rpc", "heartbeat")
        check("a node outside the committed members is refused",
              "group_auth_rejected,raft_rpc,msg,node_not_committed,node_id=n2,source_raft_id=3,target_raft_id=1" in out,
              out)
        rows, order = node.raft_info()
        check("status rows start with the script's", order[:3] == ["raft_service_impl", "raft_started", "raft_group_id"],
              str(order[:5]))
        check("both refusals counted", rows.get("murre_mtls_admission_rejections") == "2", str(rows))

        out = peer(certs, "n1", port, "raft-rpc", "heartbeat")
        stamp = re.search(r"responder_stamp=(\d+)", out)
        check("a member's heartbeat is answered with a responder stamp", bool(stamp) and int(stamp.group(1)) != 0, out)
        check("the missing listener is the response's error", "listener is not registered" in out, out)

        out = peer(certs, "n1", port, "raft-batch", "64")
        answered = out.count("RAFT_RPC_RESPONSE ")
        stamps = re.findall(r"responder_stamp=(\d+)", out)
        check("a batch of 64 answers every group with a stamp",
              answered == 64 and len(stamps) == 64 and all(int(s) for s in stamps), out[-300:])
        out = peer(certs, "n1", port, "raft-rpc", "append", "--revoke", "4")
        check("a revocation is acknowledged", "revocation_ack_version=2 revocation_ack_generation=4" in out, out)
        out = peer(certs, "n1", port, "raft-batch", "2", str(4194304 - 0))
        check("inner bytes past 4 MiB are refused", "raft_heartbeat_batch_rejected,wire_bytes_exceeded" in out, out)
        out = peer(certs, "n1", port, "raft-batch", "2", "100")
        check("an undecodable inner message is the transport's error", "HTTP 500" in out, out)
        out = peer(certs, "n1", port, "raft-rpc", "heartbeat", "--source", "1")
        check("a peer writing from another node's Raft id is refused", "raft_id_node_id_mismatch" in out, out)
        out = peer(certs, "other", port, "raft-rpc", "heartbeat")
        check("a certificate of another CA never reaches the node", "RAFT_RPC_RESPONSE group_id" not in out, out)

        out = node.stdin("!admin add_learner n3 murre:localhost:7 4 --as n3")
        check("an unlisted node may not add itself",
              "membership_admin_rejected,add_learner,n3,not_configured_peer" in out, out)
        out = node.stdin("!admin add_learner n5 murre:localhost:7 4 --as n5")
        check("an allowed node may", "ok,add_learner,n5,4" in out, out)
        out = node.stdin("!admin add_learner n1 murre:localhost:7 2 --as n1")
        check("a configured peer must use its configured endpoint",
              "membership_admin_rejected,add_learner,n1,configured_peer_mismatch" in out, out)
        out = node.stdin("!admin remove_server n1 2 --as n0")
        check("membership for another node is refused", "mtls_identity_mismatch,n0" in out, out)
        out = node.stdin("!admin remove_server n1 2")
        check("a local session has no verified peer", "mtls_identity_required" in out, out)

        # Writes: forwarded requests from members only, typed mutations after a token session.
        out = peer(certs, "n1", port, "forward-read-index", "g")
        check("a member's forwarded read index is the leader's", "read_index=42" in out, out)
        out = peer(certs, "n2", port, "forward-read-index", "g")
        check("a node outside the group may not ask for one",
              "group_auth_rejected,forward_read_index,g,node_not_committed,node_id=n2" in out, out)
        out = peer(certs, "n1", port, "forward-read-index", "g", "--origin", "N1")
        check("a claimed origin differing by case is refused", "mtls_identity_mismatch,claimed_node_id=N1" in out, out)
        for timeout, refused in (("0", True), ("60001", True), ("1", False), ("60000", False)):
            out = peer(certs, "n1", port, "forward-typed-mutation", "g", "--timeout-ms", timeout)
            check("a forwarded time-out of %s ms is %s" % (timeout, "refused" if refused else "taken"),
                  ("reason=forwarded_timeout_ms_out_of_range" in out) == refused, out)
        token = node.info["TOKEN"]
        out = peer(certs, "n1", port, "connect", token, "typed-mutation", "g", "--payload-type", "20")
        check("a client's membership intent is refused", "reason=internal_control_payload" in out, out)
        out = peer(certs, "n1", port, "connect", token, "typed-mutation", "g", "--tenant", "07")
        check("a tenant with a leading zero is refused",
              "Trusted cluster catalog operation requires canonical catalog_id and non-zero u32 tenant_id" in out, out)
        out = peer(certs, "n1", port, "connect", token, "typed-mutation", "g", "--catalog-group", "x")
        check("a catalog group bound elsewhere is refused", "reason=catalog_group_binding_mismatch" in out, out)
        out = peer(certs, "n1", port, "connect", token, "typed-mutation", "g", "--payload-type", "4")
        check("a proposal without this build's validation is refused, never answered as done",
              "is not available in this build" in out and "SUCCESS" not in out, out)
        out = peer(certs, "n1", port, "connect", token, "cluster-append", "main", "t", "3", "")
        check("an append without a group is refused", "Murre append requires explicit raft_group_id" in out, out)
        out = peer(certs, "n1", port, "forward-multiraft", "g", "--payload-type", "murre.replicated_entry.v2")
        check("a multi-Raft payload kind one character off is refused",
              "forwarded multi-Raft proposal requires a typed replicated-entry payload" in out, out)
        out = peer(certs, "n1", port, "forward-membership", "g", "orchestrate_remove")
        check("orchestration outside the base group is refused", "membership_orchestration_requires_base_group" in out,
              out)

        # The node keeps serving through all of it; a remote session cannot stop it.
        out = node.stdin("SELECT count(*) AS servers FROM murre_server_list()")
        check("still serving", "1" in out, out)
        node.proc.stdin.close()
        check("stops cleanly", node.proc.wait(timeout=60) == 0)

        # kill -9 leaves nothing a fresh node cannot start over.
        again = Node(certs, os.path.join(tmp, "c.db"))
        again.proc.send_signal(signal.SIGKILL)
        again.proc.wait(timeout=30)
        third = Node(certs, os.path.join(tmp, "c.db"))
        out = peer(certs, "n1", third.port, "raft-rpc", "heartbeat")
        check("a node restarted after kill -9 serves", "RAFT_RPC_RESPONSE group_id" in out, out)
        third.proc.stdin.close()
        third.proc.wait(timeout=60)

        lying = Node(certs, os.path.join(tmp, "d.db"), script=os.path.join(FIXTURES, "leader-bad-index.txt"))
        out = peer(certs, "n1", lying.port, "forward-read-index", "g")
        check("a leader's index that is no number is refused",
              "Murre leader read-index returned a malformed index" in out, out)
        lying.proc.stdin.close()
        lying.proc.wait(timeout=60)

        probes = Node(certs, os.path.join(tmp, "e.db"), env=dict(os.environ, MURRE_ENABLE_TEST_PROBES="1"))
        uri = probes.info["URI"]
        probes.stdin("SET murre_enable_test_probes = true")
        out = probes.stdin("SELECT murre_target_group_validation_fence_probe('%s', 'g', 100) AS f" % uri)
        check("the validation fence of a caught-up group passes", "ok,group=g,commit=5,applied=5" in out, out)
        out = probes.stdin("SELECT murre_machine_error_response_probe('forward_read_index_terminal') AS p")
        check("the machine refusal is armed", "machine_error_response_probe=forward_read_index_terminal,previous=0"
              in out, out)
        first = peer(certs, "n1", probes.port, "forward-read-index", "g")
        second = peer(certs, "n1", probes.port, "forward-read-index", "g")
        check("an arming fires once", "reason=machine_decoder_probe,seam=forward_read_index" in first
              and "read_index=42" in second, first + second)
        # Typed mutations and entries by endpoint, from SQL.
        cat = "'%s', '11111111-1111-1111-1111-111111111111', '7'" % uri
        for mode in ("APPEND", "Append", ""):
            out = probes.stdin("SELECT murre_typed_mutation_hot_path_probe(%s, 'main', 't', '%s', 'r1', 1, 'a', 'b', "
                               "'g', '') AS p" % (cat, mode))
            check("hot-path mode %r is refused" % mode, "mode must be append or cas" in out, out)
        out = probes.stdin("SELECT murre_target_group_cas_probe(%s, '', 'main', 't', 'r2', 1, 'a', 'b', '') AS p" % cat)
        check("a swap without a group proposes nothing",
              "target_group_required,result_cache_polls=0,validation_connections=0" in out, out)
        out = probes.stdin("SELECT murre_typed_ddl_propose_probe(%s, 'main', 'x\"y', 'r3', 'g', '') AS p" % cat)
        check("a table name with a quote is refused before anything is proposed",
              "typed mutation identifier contains unsupported character" in out, out)
        out = probes.stdin("SELECT murre_typed_ddl_propose_probe(%s, 'main', 'u', 'r3', 'g', '') AS p" % cat)
        check("a proposal this build cannot validate is refused, not done",
              "is not available in this build" in out and "SUCCESS" not in out, out)
        out = probes.stdin("SELECT murre_target_group_locked_cas_start_probe(%s, '', 'main', 't', 'r4', 1, 'a', 'b', "
                           "'') AS p" % cat)
        check("a locked start without a group is refused", "ReplicatedEntry group_id must not be empty" in out, out)
        out = probes.stdin("SELECT murre_target_group_locked_cas_start_probe(%s, 'g', 'main', 't', 'r5', 1, 'a', 'b', "
                           "'') AS p" % cat)
        check("a locked start runs on a thread of the server",
              "started,group=g,operation=locked_replace_rows,count=1" in out, out)
        out = ""
        for _ in range(100):
            out = probes.stdin("SELECT murre_target_group_async_probe_status('%s') AS s" % uri)
            if "completed=1" in out:
                break
            time.sleep(0.05)
        check("it appended behind the fences and finished",
              "started=1,completed=1,last_group=g,last_operation=locked_replace_rows,last=ok,appended" in out, out)
        out = probes.stdin("SELECT murre_target_group_direct_cas_start_probe(%s, 'g', 'main', 't', 'r6', 1, 'a', 'b', "
                           "'') AS p" % cat)
        check("a direct start names its operation", "started,group=g,operation=direct_replace_rows,count=2" in out, out)
        probes.proc.stdin.close()
        probes.proc.wait(timeout=60)
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
