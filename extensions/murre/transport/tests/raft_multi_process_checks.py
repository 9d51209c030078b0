#!/usr/bin/python3
"""The multi-group transport between processes: qm-harness raft-multi against raft-peers.

raft_multi_process_checks.py QM_HARNESS SOURCE_DIR; prints one line per case and exits 1 on any failure.
"""
import os
import subprocess
import sys
import tempfile
import threading
import time

import raft_process_support as support
from raft_process_support import Process, check

HARNESS, SOURCE = sys.argv[1], sys.argv[2]
MURRE_TESTS = os.path.join(SOURCE, "extensions/murre/tests")
PROXY = os.path.join(MURRE_TESTS, "tools/tcp_fault_proxy.py")


def peer(certs, node, raft_id, groups, *extra):
    return Process([HARNESS, "raft-peer", certs, "--node", node, "--group", "g1", "--raft-id", str(raft_id),
                    "--groups", str(groups), "--peers", "n1=2", *extra])


def raft_multi(certs, groups, peers, seconds, commands=()):
    """Runs raft-multi as n1 (raft id 2); `commands` are (delay seconds, stdin line) pairs."""
    argv = [HARNESS, "raft-multi", certs, "--node", "n1", "--raft-id", "2", "--groups", str(groups),
            "--seconds", str(seconds)]
    for node, port, raft_id in peers:
        argv += ["--peer", "%s=murre:127.0.0.1:%d@%d" % (node, port, raft_id)]
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)

    def feed():
        started = time.monotonic()
        for delay, line in commands:
            if callable(line):
                time.sleep(max(0, started + delay - time.monotonic()))
                line()
                continue
            time.sleep(max(0, started + delay - time.monotonic()))
            proc.stdin.write(line + "\n")
            proc.stdin.flush()

    feeder = threading.Thread(target=feed)
    feeder.start()
    out = proc.stdout.read()
    proc.wait(timeout=120)
    feeder.join()
    result = {"peers": {}, "did": []}
    for line in out.splitlines():
        if line.startswith("did "):
            result["did"].append(line[4:])
        elif line.startswith("peer "):
            words = line.split()
            result["peers"][words[1]] = {words[i]: int(words[i + 1]) for i in range(2, len(words) - 1, 2)}
        elif "\t" in line:
            key, value = line.split("\t", 1)
            result[key] = value
        elif " " in line:
            key, value = line.split(" ", 1)
            result[key] = value
    return result


def number(result, key):
    return int(result.get(key, "-1"))


def main():
    certs = tempfile.mkdtemp(prefix="raft-multi-certs-")
    subprocess.run(["sh", os.path.join(MURRE_TESTS, "certs/make-certs.sh"), certs], check=True)

    # Many groups to one peer: few requests, every heartbeat answered once.
    wide = peer(certs, "n0", 1, 256)
    got = raft_multi(certs, 256, [("n0", wide.port, 1)], 3)
    sent = number(got, "heartbeats_sent")
    check("256 groups answered", (got.get("failed"), number(got, "handler_calls") == sent, sent > 0), ("0", True, True))
    batches = number(got, "raft_transport_heartbeat_batches_sent")
    check("batches carry many groups", batches > 0 and number(got, "raft_transport_heartbeat_batch_groups_sent") >= 32 * batches,
          True)
    wide.quit()

    # A dead peer: every heartbeat fails once, and no batch counts as sent.
    got = raft_multi(certs, 64, [("n0", 1, 1)], 2)
    check("dead peer", (number(got, "handler_calls") == number(got, "heartbeats_sent"), got.get("ok"),
                        got.get("raft_transport_heartbeat_batches_sent")), (True, "0", "0"))

    # Three peers, one cut off for 5 s: the others keep their round trips, the cut one's heartbeats
    # each complete once, and its batches resume after the cut.
    peers = [peer(certs, "r1", 1, 64), peer(certs, "r2", 3, 64), peer(certs, "r3", 4, 64)]
    proxy = Process([sys.executable, PROXY, str(peers[2].port)])
    marks = {}

    def cut():
        proxy.command("blackhole")

    def heal():
        marks["before"] = peers[2].command("batches")
        proxy.command("pass")

    got = raft_multi(certs, 64, [("r1", peers[0].port, 1), ("r2", peers[1].port, 3), ("r3", proxy.port, 4)], 10,
                     [(2, cut), (7, heal)])
    marks["after"] = peers[2].command("batches")
    for node in ("r1", "r2"):
        p = got["peers"].get(node, {})
        check("%s unaffected" % node, (p.get("failed"), p.get("sent") == p.get("handler_calls"),
                                        p.get("p99_us", 10**9) < 250000), (0, True, True))
    cut_peer = got["peers"].get("r3", {})
    check("cut peer completes each once", (cut_peer.get("sent") == cut_peer.get("handler_calls"),
                                           cut_peer.get("failed", 0) > 0, cut_peer.get("ok", 0) > 0), (True, True, True))
    before = int(marks.get("before", "batches 0").split()[1])
    after = int(marks.get("after", "batches 0").split()[1])
    check("cut peer's batches resume", after > before, True)
    check("every handler once", number(got, "handler_calls"), number(got, "heartbeats_sent"))

    # Re-addressing a peer, fail-stopping and closing groups while heartbeats flow.
    got = raft_multi(certs, 8, [("r1", peers[0].port, 1)], 4,
                     [(1, "readdress r1 murre://127.0.0.1:%d" % peers[0].port), (2, "fail-stop g8"), (2.5, "close g7")])
    check("commands ran", got["did"], ["readdress r1 murre://127.0.0.1:%d" % peers[0].port, "fail-stop g8", "close g7"])
    check("groups stopped fail, the rest go on", (number(got, "failed") > 0, number(got, "ok") > 0,
                                                  number(got, "handler_calls") == number(got, "heartbeats_sent")),
          (True, True, True))
    proxy.quit()
    for p in peers:
        p.quit()
    subprocess.run(["rm", "-rf", certs])
    return 1 if support.failures else 0


if __name__ == "__main__":
    sys.exit(main())
