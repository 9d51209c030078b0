#!/usr/bin/env python3
"""The group runtime's command-line checks, run against qm-harness as a user would."""
import subprocess
import sys

harness = sys.argv[1]


def run(*args):
    out = subprocess.run([harness, "group-runtime", *args], capture_output=True, text=True, timeout=120)
    return out.returncode, out.stdout


def lines(text):
    values = {}
    for line in text.splitlines():
        for part in line.split():
            if "=" in part:
                k, v = part.split("=", 1)
                values.setdefault(k, v)
    return values


def fnv_chain(payloads):
    h = 0xCBF29CE484222325
    for p in payloads:
        for b in len(p).to_bytes(8, "little") + p:
            h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return "%016x" % h


failures = []


def check(what, ok):
    if not ok:
        failures.append(what)


_, out = run("config", "max_inflight_batches=0")
check("max_inflight_batches=0", "max_inflight_batches must be greater than zero" in out)
_, out = run("config", "local_raft_id=2147483648")
check("local_raft_id=2147483648", "local_raft_id exceeds NuRaft server id range" in out)
_, out = run("config", "peer=n1,raft://n1,1", "peer=n2,raft://n1,2")
check("duplicate endpoint", "multi-raft group peer endpoint is duplicated" in out)

_, out = run("submit", "--count", "1000", "--size", "1024", "--repeat")
rounds = out.split("round=")[1:]
first, second = lines(rounds[0]), lines(rounds[1])
payloads = [("P k%d %d" % (i % 16, i)).ljust(1024).encode() for i in range(1000)]
check("applied", first.get("applied") == "1000")
check("duplicates", first.get("duplicates") == "0")
check("batches", first.get("batches") == "16")
check("checksum", first.get("apply_checksum") == fnv_chain(payloads))
check("repeat duplicates", second.get("duplicates") == "1000")
code, _ = run("submit", "--count", "1000000", "--size", "1048576")
check("oversized round refused", code == 2)

_, out = run("quiesce", "--ticks", "6", "hibernate")
check("quiesce", "quiesce_state=3" in out and "hibernated=1 resident=0" in out)

_, out = run("lease", "--leader-unix-offset-ms", "20", "--transit-ms", "40")
check("lease sound", lines(out).get("served_after_fence") == "0")
_, out = run("lease", "--leader-unix-offset-ms", "20", "--transit-ms", "40", "--legacy-expiry")
check("lease legacy", int(lines(out).get("served_after_fence", "0")) > 0)

code, out = run("decode", "4d4d524231ffffffff00000000")
check("decode forged count", out.strip() == "undecodable" and code == 1)
code, _ = run("decode", "zz")
check("decode bad hex", code == 2)

if failures:
    print("failed:", ", ".join(failures))
    sys.exit(1)
print("all group-runtime harness checks passed")
