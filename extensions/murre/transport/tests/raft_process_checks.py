#!/usr/bin/python3
"""Raft RPCs between processes: qm-harness raft-peer and raft-send, through tcp_fault_proxy.py.

raft_process_checks.py QM_HARNESS SOURCE_DIR; prints one line per case and exits 1 on any failure.
"""
import os
import subprocess
import sys
import tempfile

import raft_process_support as support
from raft_process_support import Process, check

HARNESS, SOURCE = sys.argv[1], sys.argv[2]
MURRE_TESTS = os.path.join(SOURCE, "extensions/murre/tests")
PROXY = os.path.join(MURRE_TESTS, "tools/tcp_fault_proxy.py")


class Peer(Process):
    def __init__(self, certs, *extra):
        super().__init__([HARNESS, "raft-peer", certs, "--node", "r1", "--group", "g1", "--raft-id", "1",
                          "--peers", "r2=2", *extra])

    def status(self):
        return dict(row.split("\t", 1) for row in self.command_lines("status", 81))


def send(certs, port, *extra, expect="r1", kind="vote", node="r2"):
    argv = [HARNESS, "raft-send", certs, "--node", node, "--to", "murre:127.0.0.1:%d" % port, "--expect", expect,
            "--group", "g1", "--src", "2", "--dst", "1", "--type", kind, *extra]
    done = subprocess.run(argv, capture_output=True, text=True, timeout=300)
    lines = dict(line.split(" ", 1) for line in done.stdout.splitlines() if " " in line)
    lines["stderr"] = done.stderr.strip()
    return lines


def main():
    certs = tempfile.mkdtemp(prefix="raft-process-certs-")
    subprocess.run(["sh", os.path.join(MURRE_TESTS, "certs/make-certs.sh"), certs], check=True)

    peer = Peer(certs)
    got = send(certs, peer.port, "--n", "1000", "--inflight", "32", kind="append:64x4096")
    check("appends", (got.get("ok"), got.get("failed"), got.get("handler_calls")), ("1000", "0", "1000"))
    status = peer.status()
    check("status has 81 rows", len(status), 81)
    check("appends received", status.get("raft_transport_append_received"), "1000")
    check("nothing rejected", status.get("raft_transport_rpc_rejected"), "0")
    got = send(certs, peer.port, kind="snapshot:1048576")
    check("snapshot", got.get("ok"), "1")
    check("snapshot received", peer.status().get("raft_transport_snapshot_received"), "1")

    # A node that does not own the raft id it writes from is refused by the server.
    got = send(certs, peer.port, node="r3")
    check("not the owner", got.get("first_failure", "").endswith("ERROR_RESPONSE: Raft-over-Murre peer 'r3' does not own raft_id 2"),
          True)

    # The node id never goes raw into curl's connect-to entry.
    got = send(certs, peer.port, expect="a:1:evil:443")
    check("evil node id", got["stderr"], "Raft-over-Murre peer node_id 'a:1:evil:443' is not a valid host name")

    # The proxy: every request ends in exactly one handler call, whatever the wire does.
    proxy = Process([sys.executable, PROXY, str(peer.port)])
    proxy.command("blackhole")
    got = send(certs, proxy.port, "--n", "200", "--timeout-ms", "50", "--inflight", "50", kind="heartbeat")
    check("blackhole", (got.get("ok"), got.get("failed"), got.get("handler_calls")), ("0", "200", "200"))
    proxy.command("reset")
    got = send(certs, proxy.port, "--n", "50", "--timeout-ms", "1000", "--inflight", "8", kind="heartbeat")
    check("reset", (got.get("failed"), got.get("handler_calls")), ("50", "50"))
    proxy.command("pass")
    got = send(certs, proxy.port, "--n", "50", "--timeout-ms", "2000", "--inflight", "8", kind="heartbeat")
    check("pass again", (got.get("ok"), got.get("handler_calls")), ("50", "50"))
    proxy.quit()

    # The peer's scripted failures arrive as the peer's refusals.
    for handler, failure in [("none", "NuRaft handler returned no response"),
                             ("throw", "raft-peer handler was asked to throw")]:
        scripted = Peer(certs, "--handler", handler)
        got = send(certs, scripted.port)
        check("handler " + handler, got.get("first_failure", "").endswith(failure), True)
        scripted.quit()
    peer.command("stop-listener")
    got = send(certs, peer.port)
    check("stopped listener", got.get("first_failure"),
          "Raft-over-Murre request failed: Raft-over-Murre listener is not registered")
    peer.quit()

    for cert, found in [("split", "r2"), ("cnonly", ""), ("wild", None)]:
        wrong = Peer(certs, "--cert", cert)
        got = send(certs, wrong.port)
        check("%s refused" % cert, (got.get("failed"), got.get("handler_calls")), ("1", "1"))
        if found is not None:
            text = "Raft-over-Murre peer certificate node_id '%s' does not match expected 'r1'" % found
            check("%s text" % cert, text in got.get("first_failure", ""), True)
        check("%s never reached" % cert, wrong.status().get("raft_transport_rpc_received"), "0")
        wrong.quit()

    subprocess.run(["rm", "-rf", certs])
    sys.exit(1 if support.failures else 0)


main()
