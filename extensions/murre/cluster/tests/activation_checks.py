#!/usr/bin/env python3
"""qm-harness murre-activation as an operator starts it: refusals of the start, each printed as
DuckDB's error text with the process failing, and a start that asks for no group."""
import os
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

HARNESS = sys.argv[1] if len(sys.argv) > 1 else "build/qm-harness"
SOURCE = Path(sys.argv[2]) if len(sys.argv) > 2 else Path(".")


def activation(certs, log_dir, *kv, env=None, timeout=20):
    full = dict(os.environ)
    for name in ("MURRE_MULTIRAFT_ACTIVE_GROUP_CEILING", "MURRE_MULTIRAFT_SERVE_SNAPSHOT_DISTANCE"):
        full.pop(name, None)
    full.update(env or {})
    started = time.monotonic()
    run = subprocess.run([HARNESS, "murre-activation", ":memory:", certs, log_dir, *kv], capture_output=True,
                         text=True, timeout=timeout, stdin=subprocess.DEVNULL, env=full)
    return run.returncode, run.stdout.strip(), time.monotonic() - started


class StartRefusals(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.certs = os.path.join(cls.tmp.name, "certs")
        subprocess.run(["sh", str(SOURCE / "extensions/murre/tests/certs/make-certs.sh"), cls.certs], check=True)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_refusals_and_no_group(self):
        d = os.path.join(self.tmp.name, "a")
        cases = [
            ({"MURRE_MULTIRAFT_ACTIVE_GROUP_CEILING": "2"}, ["groups=3"], 1,
             "error Invalid Input Error: active-group ceiling exceeded: active_groups=0 requested_groups=3 "
             "max_active_groups=2 reason=heartbeat_volume_scaling"),
            ({"MURRE_MULTIRAFT_SERVE_SNAPSHOT_DISTANCE": "12x"}, ["groups=1"], 1,
             "error Invalid Input Error: invalid MURRE_MULTIRAFT_SERVE_SNAPSHOT_DISTANCE value '12x'"),
            ({}, ["groups=0"], 0, "inactive"),
            ({}, ["raft_id=0", "groups=1"], 1,
             "error Invalid Input Error: multi-group runtime activation requires a local node_id and raft_id"),
        ]
        for env, extra, rc, line in cases:
            code, out, _ = activation(self.certs, d, "node_id=n0", "raft_id=1", *extra, env=env)
            self.assertEqual((code, out), (rc, line), extra)

    def test_key_files_that_are_not_regular_files_do_not_hang(self):
        fifo = os.path.join(self.tmp.name, "fifo")
        os.mkfifo(fifo)
        for path in (fifo, "/dev/zero", self.tmp.name):
            code, out, took = activation(self.certs, os.path.join(self.tmp.name, "b"), "node_id=n0",
                                         "peers=n0=murre:localhost:9", "raft_log_store=duckdb_encrypted_shared",
                                         f"raft_log_encryption_key_file={path}")
            self.assertEqual(code, 1)
            self.assertTrue(out.startswith("error ") and
                            out.endswith("Raft log encryption key file must be 1..4096 bytes"), out)
            self.assertLess(took, 5)

    def test_cluster_option_refusals_name_no_key(self):
        code, out, _ = activation(self.certs, os.path.join(self.tmp.name, "c"), "node_id=n9",
                                  "peers=n0=murre:localhost:9", "raft_log_store=duckdb_encrypted",
                                  "raft_log_encryption_key=hunter2-secret")
        self.assertEqual(code, 1)
        self.assertEqual(out, "error Invalid Input Error: cannot build Multi-Raft runtime params without node_id "
                              "and raft_id")
        self.assertNotIn("hunter2", out)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
