#!/usr/bin/env python3
"""raft-node refusals and the control port's answers to bad lines: node_checks.py QM_HARNESS WORKDIR"""
import os
import shutil
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import cluster  # noqa: E402

harness, work = sys.argv[1], os.path.abspath(sys.argv[2])
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
cluster.make_certs(os.path.join(work, "certs"), [("n1", "127.0.0.1")])
failures = []


def node(*extra, peers="n1=murre:127.0.0.1:29511", listen="murre:127.0.0.1:29511", groups="1", control="29611"):
    return [harness, "raft-node", "--id", "1", "--dir", os.path.join(work, "d1"), "--listen", listen,
            "--peers", peers, "--groups", groups, "--control", "127.0.0.1:" + control,
            "--certs", os.path.join(work, "certs")] + list(extra)


refused = {
    "duplicate id": node(peers="n1=murre:127.0.0.1:29511,n1=murre:127.0.0.1:29512"),
    "duplicate uri": node(peers="n1=murre:127.0.0.1:29511,n2=murre:127.0.0.1:29511"),
    "without itself": node(peers="n2=murre:127.0.0.1:29512", listen="murre:127.0.0.1:29511"),
    "groups 0": node(groups="0"),
    "groups 65": node(groups="65"),
    "offset too large": node("--unix-offset-ms", "3600001"),
    "offset too small": node("--unix-offset-ms", "-3600001"),
    "sharded without controls": node("--dml-sharded"),
    "controls without sharded": node("--peer-controls", "n1=127.0.0.1:29611"),
    "control of a stranger": node("--dml-sharded", "--peer-controls", "n1=127.0.0.1:29611,n2=127.0.0.1:29612"),
    "sharded with maps": node("--dml-sharded", "--peer-controls", "n1=127.0.0.1:29611", "--dml-maps", "m"),
    "control twice": node("--dml-sharded", "--peer-controls", "n1=127.0.0.1:29611,n1=127.0.0.1:29612"),
}
for name, cmd in refused.items():
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=30)
    if r.returncode != 2:
        failures.append("%s: exit %d %s" % (name, r.returncode, r.stderr.strip()))

proc = subprocess.Popen(node("--unix-offset-ms", "3600000"), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
try:
    line = proc.stdout.readline()
    if not line.startswith(b"READY"):
        failures.append("node did not start: %r %r" % (line, proc.stderr.read(2000)))
        raise SystemExit
    # A second node on the same directory is refused while the first lives.
    r = subprocess.run(node(control="29612"), capture_output=True, text=True, timeout=30)
    if r.returncode != 2 or "locked by a live process" not in r.stderr:
        failures.append("locked dir: exit %d %s" % (r.returncode, r.stderr.strip()))
    s = socket.create_connection(("127.0.0.1", 29611), 5)
    f = s.makefile("rwb")

    def ask(text):
        f.write(text + b"\n")
        f.flush()
        return f.readline().decode().strip()

    deadline = time.monotonic() + 20
    while not ask(b"status").__contains__("g1.role=leader") and time.monotonic() < deadline:
        time.sleep(0.1)
    cases = [
        (b"frobnicate g1", "error unknown_command"),
        (b"x" * 65537, "error line_too_long"),
        (b"x" * 70000, "error line_too_long"),
        (b"put g1 k 12a r1", "error bad_number"),
        (b"put g1 k 9223372036854775808 r1", "error bad_number"),
        (b"cas g1 k 0x1 2 r1", "error bad_number"),
        (b"put g9 k 1 r1", "error no_such_group"),
        (b"get g1 k sideways", "error unknown_read_mode"),
        (b"put g1 k 5 r1", "ok"),
        (b"cas g1 k 5 6 r2", "ok swapped"),
        # A retried request is answered from its first outcome and applied once.
        (b"put g1 k 5 r1", "ok"),
        (b"cas g1 k 5 7 r3", "ok failed"),
        (b"get g1 k index", "ok 6"),
        (b"get g1 nokey index", "ok nil"),
        # DML lines go only to a node started with shard maps.
        (b"dml g1 " + b" ".join([b"x00"] * 13), "error not_a_dml_node"),
        # So do live SQL statements and forwarded proposals.
        (b"sql r1 x" + b"DELETE FROM t WHERE shard_key = 'a'".hex().encode(), "error not_a_live_sql_node"),
        (b"fwd " + b" ".join([b"0"] * 2 + [b"x00"] * 13), "error not_a_live_sql_node"),
        (b"sql r1 xzz", "error bad hex field"),
    ]
    for line, want in cases:
        got = ask(line)
        if got != want:
            failures.append("%r: %r, wanted %r" % (line[:40], got, want))
    if not ask(b"status").startswith("ok node=n1"):
        failures.append("status after bad lines")
    # Half a line and a hang-up leave the node serving others.
    half = socket.create_connection(("127.0.0.1", 29611), 5)
    half.sendall(b"put g1 k")
    half.close()
    if not ask(b"status").startswith("ok node=n1"):
        failures.append("status after a cut line")
finally:
    proc.kill()
    proc.wait()
for x in failures:
    print("FAIL", x)
print("ok" if not failures else "%d failures" % len(failures))
sys.exit(1 if failures else 0)
