#!/usr/bin/env python3
"""Catalog groups on one real node, as an operator drives qm-harness murre-activation: registration and
residency entries through the base group's log, convergence, hibernation by the scheduler's pass,
reactivation, hostile names; then the cluster service ensuring a group. Prints the node's timings."""
import os
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

HARNESS = sys.argv[1] if len(sys.argv) > 1 else "build/qm-harness"
SOURCE = Path(sys.argv[2]) if len(sys.argv) > 2 else Path(".")
BASE = "murre-cluster:n0=1"


def fnv1a(data: bytes) -> int:
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def rid(name: str) -> str:
    return f"{BASE}_catalog_{name}_{fnv1a(name.encode()):016x}"


class Node:
    """One harness process; each line sent gets one answer line."""

    def __init__(self, tmp, certs):
        self.log_dir = os.path.join(tmp, "r", "a", "b")
        os.makedirs(self.log_dir)
        env = dict(os.environ)
        env.pop("MURRE_MULTIRAFT_ACTIVE_GROUP_CEILING", None)
        self.p = subprocess.Popen([HARNESS, "murre-activation", os.path.join(tmp, "n.db"), certs, self.log_dir,
                                   "node_id=n0", "peers=n0=murre:localhost:9"], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
        self.first = self.p.stdout.readline().strip()

    def __call__(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        return self.p.stdout.readline().strip()

    def converge(self, cg, ms):
        """converge CG MS; a converge that joined the scheduler's own attempt, which has no
        deadline, shares its not-ready answer, and asking again waits with this deadline."""
        out = self(f"converge {cg} {ms}")
        for _ in range(3):
            if not out.startswith("dynamic_group_not_ready,"):
                break
            out = self(f"converge {cg} {ms}")
        return out

    def close(self):
        try:
            self("quit")
        except BrokenPipeError:
            pass
        self.p.wait(timeout=30)
        self.p.stdin.close()
        self.p.stdout.close()


class SingleNode(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.certs = os.path.join(cls.tmp.name, "certs")
        subprocess.run(["sh", str(SOURCE / "extensions/murre/tests/certs/make-certs.sh"), cls.certs], check=True,
                       capture_output=True)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_residency_lines(self):
        top = os.path.join(self.tmp.name, "one")
        n = Node(top, self.certs)
        try:
            self.assertEqual(n.first, f"activated {BASE}")
            r = rid("sales")
            self.assertEqual(n("rid sales"), r)
            spaced, underscored = n("rid Sales Data!"), n("rid sales_data")
            self.assertNotEqual(spaced, underscored)
            self.assertIn("_catalog_sales_data_", spaced)
            self.assertIn("_catalog_sales_data_", underscored)

            self.assertTrue(n("register sales").startswith("code=accepted "))
            self.assertEqual(n("residency-state sales"), "registered=true desired_resident=false generation=0")
            self.assertEqual(n.converge("sales", 5000), "ok")
            self.assertTrue(n("residency sales 1 1 16").startswith("code=accepted "))
            self.assertEqual(n.converge("sales", 5000), "ok")
            status = n(f"status {r}")
            for kv in ("state=running", "leader=1", "resident=true"):
                self.assertIn(kv, status.split(), status)

            # Hibernation: once the group quiesces the scheduler's pass (or a converge) hibernates it.
            self.assertTrue(n("residency sales 2 0 0").startswith("code=accepted "))
            converged = n("converge sales 5000")
            self.assertTrue(converged == "ok" or converged.startswith(f"dynamic_group_hibernate_failed,{r},"),
                            converged)
            self.assertIn("hibernated=true", n(f"wait-status {r} hibernated=true 20000").split())

            # Reactivation by the pass alone, then a pass with nothing pending.
            self.assertTrue(n("residency sales 3 1 16").startswith("code=accepted "))
            self.assertIn("resident=true", n(f"wait-status {r} resident=true 5000").split())
            self.assertIn("leader=1", n(f"wait-status {r} leader=1 5000").split())
            reconcile = ""
            for _ in range(20):
                reconcile = n("reconcile")
                if " pending=0 " in reconcile:
                    break
            self.assertIn(" pending=0 ", reconcile)

            self.assertEqual(n("converge ghost 1000"), "dynamic_group_residency_not_registered,ghost")
            self.assertEqual(n("ensure " + "y" * 513 + " 1"),
                             "error Invalid Input Error: invalid_catalog_group,catalog_group_too_long")
            self.assertTrue(n("register ../../x").startswith("code=accepted "))
            self.assertTrue(n("residency ../../x 1 1 16").startswith("code=accepted "))
            self.assertEqual(n.converge("../../x", 5000), "ok")
            started = time.monotonic()
            self.assertTrue(n("nested-run 4").startswith("nested results=ok,ok,ok,ok self=dynamic_group_lifecycle_busy,"))
            self.assertLess(time.monotonic() - started, 5)
        finally:
            n.close()
        inside = Path(n.log_dir)
        for path in Path(top).rglob("x"):
            self.assertTrue(inside in path.parents, path)

    def test_timings(self):
        n = Node(os.path.join(self.tmp.name, "timed"), self.certs)
        try:
            self.assertEqual(n.first, f"activated {BASE}")
            took = []
            for i in range(20):
                cg = f"t{i}"
                started = time.monotonic()
                self.assertTrue(n(f"register {cg}").startswith("code=accepted "))
                self.assertTrue(n(f"residency {cg} 1 1 64").startswith("code=accepted "))
                # The wait is generous for a loaded machine; the times are printed below.
                self.assertEqual(n.converge(cg, 20000), "ok")
                took.append(time.monotonic() - started)
            took.sort()
            r = rid("t0")
            self.assertTrue(n("residency t0 2 0 0").startswith("code=accepted "))
            started = time.monotonic()
            self.assertIn("hibernated=true", n(f"wait-status {r} hibernated=true 5000").split())
            hibernate = time.monotonic() - started
            self.assertTrue(n("residency t0 3 1 64").startswith("code=accepted "))
            started = time.monotonic()
            self.assertEqual(n.converge("t0", 20000), "ok")
            reactivate = time.monotonic() - started
        finally:
            n.close()
        load = " ".join(f"{x:.2f}" for x in os.getloadavg())
        print(f"registration_to_leader p50_ms={took[10] * 1000:.1f} p99_ms={took[-1] * 1000:.1f} groups=20 "
              f"load={load}", flush=True)
        # Hibernation waits for the group to quiesce; reactivation is a restart and an election.
        print(f"hibernate_after_intent ms={hibernate * 1000:.1f} reactivate_to_leader ms={reactivate * 1000:.1f} "
              f"load={load}", flush=True)

    def test_cluster_service_ensures_a_group(self):
        d = os.path.join(self.tmp.name, "svc")
        os.makedirs(d)
        lines = "start\nwait-ready 10000\nensure-catalog-group sales 10000\nensure-catalog-group sales 10000\nstop\n"
        run = subprocess.run([HARNESS, "murre-raft-service", os.path.join(d, "n.db"), self.certs, "node_id=n0",
                              "peers=n0=murre:localhost:9", f"raft_log_dir={d}/r"], input=lines, text=True,
                             capture_output=True, timeout=120)
        out = run.stdout.split("\n")
        self.assertEqual(out[:4], ["ok", "ready", f"ok,{rid('sales')}", f"ok,{rid('sales')}"], run.stdout)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
