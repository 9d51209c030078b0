#!/usr/bin/env python3
"""The raft-group command lines through qm-harness, each checked on what it prints."""
import re
import subprocess
import sys

HARNESS = sys.argv[1]


def run(*args, timeout=240):
    out = subprocess.run([HARNESS, "raft-group", *args], capture_output=True, text=True, timeout=timeout)
    return out.returncode, out.stdout


def fail(what, text):
    print(f"FAIL {what}\n{text}")
    sys.exit(1)


rc, out = run("--nodes", "3", "propose", "--count", "2000", "--size", "1024")
sums = re.findall(r"apply_checksum=([0-9a-f]+)", out)
if "committed=2000" not in out or len(sums) != 3 or len(set(sums)) != 1 or "p99_ms=" not in out:
    fail("propose", out)

rc, out = run("--nodes", "3", "kill-leader", "--then-propose", "200")
m = re.search(r"failover_ms=([0-9.]+)", out)
if "committed=200" not in out or not re.search(r"^leader=[1-3]$", out, re.M) or not m or float(m.group(1)) > 1000:
    fail("kill-leader", out)

rc, out = run("--nodes", "3", "lease-check", "--seconds", "3", "--leader-unix-offset-ms", "20", "--delay-ms", "40")
if not out.startswith("linearizable\n") or "stale_follower_reads=0" not in out:
    fail("lease-check", out)
caught = False
for _ in range(5):
    rc, out = run("--nodes", "3", "lease-check", "--seconds", "3", "--leader-unix-offset-ms", "20", "--delay-ms", "40",
                  "--legacy-lease")
    if out.startswith("not linearizable"):
        caught = True
        break
if not caught:
    fail("lease-check --legacy-lease", out)

rc, out = run("--nodes", "4", "--members", "3", "membership", "add", "4", "promote", "4", "remove", "1")
if "members=2,3,4" not in out or not re.search(r"^linearizable$", out, re.M):
    fail("membership", out)

rc, out = run("--nodes", "3", "objects", "0,2")
before = re.search(r"applied_index_before=(\d+)", out)
after = re.search(r"^applied_index=(\d+)", out, re.M)
if "installed=false" not in out or "quarantined=false" not in out or not before or not after or before.group(1) != after.group(1):
    fail("objects", out)

for bad in (["--nodes", "0", "status"], ["--nodes", "3", "membership", "add", "9"], ["--nodes", "3", "objects", "x"],
            ["--nodes", "3", "propose", "--count", "100000000", "--size", "1024"]):
    rc, out = run(*bad)
    if rc == 0:
        fail("refusal " + " ".join(bad), out)
print("ok")
