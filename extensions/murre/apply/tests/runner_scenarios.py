#!/usr/bin/env python3
"""The harness's runner subcommands as a user runs them: scripted scenarios on real files, the
validation and plan commands, and the runner path of apply against the spine path."""
import os
import subprocess
import sys
import tempfile

HARNESS = sys.argv[1]
# One harness run's limit; sanitizer builds raise it.
STEP_SECONDS = int(os.environ.get("MURRE_CHECK_STEP_SECONDS", "240"))


def run(*args, ok=True):
    done = subprocess.run([HARNESS, "replicated-apply", *args], capture_output=True, text=True, timeout=STEP_SECONDS)
    if ok and done.returncode != 0:
        raise SystemExit(f"{args}: exit {done.returncode}\n{done.stdout}\n{done.stderr}")
    return done.stdout


def expect(label, text, *wanted):
    for w in wanted:
        if w not in text:
            raise SystemExit(f"{label}: missing {w!r} in\n{text}")


with tempfile.TemporaryDirectory() as t:
    checks = run("scenario", "decode-checks", f"{t}/d").splitlines()
    texts = [line.split("=", 1)[1] for line in checks if line.startswith("check")]
    if len(texts) != 12 or texts[0] != "replicated-entry apply target is closed" or \
            texts[-1] != "replicated-entry apply target requires a log/applied index":
        raise SystemExit(f"decode-checks: {checks}")
    cases = [
        ("visibility", ["during=0,0", "after="]),
        ("preproposal-then-commit", ["leader_rows=1 follower_rows=1 equal=true"]),
        ("dry-run-race", ["apply_failures=0 equal=true"]),
        ("residency", ["unregistered=precondition_failed underflow=precondition_failed next_applied=true"]),
        ("membership", ["begin=ok word=3", "register_while_active=precondition_failed", "complete=ok word=2",
                        "skip_generation=precondition_failed word=2"]),
        ("snapshot-bounds", ["prepare_below=replicated-entry apply target snapshot index must cover applied index",
                             "install_below=replicated-entry apply target refuses a stale snapshot",
                             "applied_index=5 visible="]),
    ]
    for name, wanted in cases:
        expect(name, run("scenario", name, f"{t}/{name}"), *wanted)
    after = [l for l in run("scenario", "visibility", f"{t}/v2").splitlines() if l.startswith("after=")][0]
    seq, visible = after[len("after="):].split(",")
    if int(seq) % 2 or visible != "2":
        raise SystemExit(f"visibility: {after}")

    expect("validate", run("validate", f"{t}/h.db", "group=g1", "catalog=c", "tenant=7", "session=s", "type=14",
                           "request_id=__murre_auto_txn_batch:1:2", ok=False),
           "automatic transaction batch request ids are reserved for the Raft proposal coalescer")
    expect("validate barrier", run("validate", f"{t}/h.db", "group=g1", "catalog=c", "tenant=7", "session=s",
                                   "type=14", "request_id=r1"), "ok")
    for case, wanted in [("three-one-two", "entries=3 batch_count=2 batched_entry_count=5"),
                         ("abi-below", "batch_count=0"), ("single-between", "batch_count=0"),
                         ("over-limit", "entries=2 batch_count=0"), ("catalog-groups", "batch_count=0"),
                         ("empty", "entries=0")]:
        expect(case, run("plan", "--case", case), wanted)

    run("gen", f"{t}/log", "--entries", "300", "--seed", "7")
    spine = run("apply", f"{t}/b.db", f"{t}/log")
    runner = run("apply", f"{t}/c.db", f"{t}/log", "--runner")
    if not runner.startswith(spine.split("max_rss_kb")[0]) or "data_applied_index=" not in runner:
        raise SystemExit(f"runner counts differ:\n{spine}\n{runner}")
    digests = [run("digest", f"{t}/{n}.db").splitlines()[-1] for n in ("b", "c")]
    if digests[0] != digests[1]:
        raise SystemExit(f"digests differ: {digests}")
print("ok")
