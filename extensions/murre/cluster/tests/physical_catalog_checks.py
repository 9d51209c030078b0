#!/usr/bin/env python3
"""qm-harness murre-physical as a user runs it: names, leases, scopes and the probe, with the
scope prefixes (SHA-256) and group digests (FNV-1a) computed here, independently of the code."""
import hashlib
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HARNESS = sys.argv[1] if len(sys.argv) > 1 else "build/qm-harness"
A = "11111111-1111-1111-1111-111111111111"


def prefix(tenant, catalog=A):
    return "__M_c" + hashlib.sha256(f"{tenant}\x1f{catalog}".encode()).hexdigest()[:16] + "__"


def digest(group):
    h = 0xCBF29CE484222325
    for byte in group.encode():
        h = ((h ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return f"{h:016x}"


def harness(db, root, *steps):
    run = subprocess.run([HARNESS, "murre-physical", db, root, *steps], capture_output=True, text=True, timeout=120)
    if run.returncode != 0:
        raise AssertionError(f"exit {run.returncode}: {run.stdout}\n{run.stderr}")
    return run.stdout.splitlines()


class PhysicalCatalogHarness(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.root = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def test_open_and_status(self):
        d = digest("abc")
        self.assertEqual(d, "e71fa2190541574b")
        self.assertEqual(
            harness(":memory:", self.root, "open", "abc", "status", "abc"),
            [
                f"open abc alias=murre_group_{d} path={self.root}/catalog-group-{d}.duckdb",
                "abc attached=true apply_open=true detach_pending=false readers=0 attaches=1 detaches=0 failures=0",
            ],
        )

    def test_last_reader_detaches(self):
        lines = harness(":memory:", self.root, "open", "w", "hold", "w", "close", "w", "status", "w",
                        "release", "w", "status", "w")
        self.assertEqual(lines[2], "close w false")
        self.assertIn("detach_pending=true readers=1", lines[3])
        self.assertEqual(lines[5],
                         "w attached=false apply_open=false detach_pending=false readers=0 attaches=1 detaches=1 "
                         "failures=0")

    def test_injected_detach_failure(self):
        lines = harness(":memory:", self.root, "open", "w", "fail-detach", "1", "close", "w", "status", "w",
                        "close", "w", "status", "w")
        self.assertEqual(lines[2], "close w false")
        self.assertTrue(lines[3].endswith("detach_pending=true readers=0 attaches=1 detaches=0 failures=1"), lines[3])
        self.assertEqual(lines[4], "close w true")
        self.assertTrue(lines[5].endswith("detaches=1 failures=1"), lines[5])

    def test_hostile_ids_and_roots_stay_in_the_root(self):
        quoted = Path(self.root) / "r'o\"ot"
        quoted.mkdir()
        for group in ["../../x", "a'b", 'a"b;c', "x" * 4096]:
            d = digest(group)
            [line] = harness(":memory:", str(quoted), "open", group)
            self.assertEqual(line, f"open {group} alias=murre_group_{d} path={quoted}/catalog-group-{d}.duckdb")
        self.assertEqual(sorted(p.name for p in Path(self.root).rglob("*.duckdb")),
                         sorted(f"catalog-group-{digest(g)}.duckdb" for g in ["../../x", "a'b", 'a"b;c', "x" * 4096]))
        [empty] = harness(":memory:", self.root, "open", "")
        self.assertEqual(empty, "error Invalid Input Error: physical catalog alias requires a non-empty Raft group id")
        [missing] = harness(":memory:", self.root + "/missing", "open", "g")
        self.assertTrue(missing.startswith("error IO Error: physical catalog ATTACH catalog group failed: "), missing)

    def test_user_scopes(self):
        p70, p71, p7 = prefix(70), prefix(71), prefix(7)
        db = f"{self.root}/n.db"
        alias = "murre_group_" + digest("g")
        steps = ["open", "g"]
        for tenant, p in ((70, p70), (71, p71), (7, p7)):
            steps += ["internal", "g", f'CREATE SCHEMA "{p}main"; CREATE TABLE "{p}main".t AS SELECT {tenant} AS v']
        for schema in ("temp", "system", f"x{p70}main"):
            steps += ["internal", "g", f'CREATE SCHEMA {alias}."{schema}"; CREATE TABLE {alias}."{schema}".t AS SELECT -1 AS v']
        checks = [
            ("70", "SELECT v FROM t", "ok 70"),
            ("7", "SELECT v FROM t", "ok 7"),
            ("70", f'SELECT v FROM "{p71}main".t',
             f'error Binder Error: Schema "{p71}main" is outside the scoped schema prefix "{p70}"'),
            ("70", f'SELECT v FROM "x{p70}main".t',
             f'error Binder Error: Schema "x{p70}main" is outside the scoped schema prefix "{p70}"'),
            ("70", f"SELECT v FROM {alias}.temp.t",
             f'error Binder Error: Schema "temp" is outside the scoped schema prefix "{p70}"'),
            ("70", f"SELECT v FROM {alias}.system.t",
             f'error Binder Error: Schema "system" is outside the scoped schema prefix "{p70}"'),
            ("70", "SELECT v FROM temp.leak", "error"),
            ("70", "SET search_path = 'memory.main'",
             f'error Binder Error: Catalog "memory" is outside the scoped physical catalog "{alias}"'),
            ("70", "USE memory", f'error Binder Error: Catalog "memory" is outside the scoped physical catalog "{alias}"'),
            ("70", "SELECT count(*) FROM duckdb_schemas() WHERE schema_name NOT IN ('information_schema', "
                   f"'pg_catalog') AND NOT starts_with(schema_name, '{p70}')", "ok 0"),
            ("0", "SELECT 1",
             "error Invalid Input Error: physical user catalog binding requires catalog UUID and storage-owner tenant"),
            ("4294967295", "SELECT 1", "ok 1"),
            ("007", "SELECT 1",
             "error Invalid Input Error: physical user catalog binding requires catalog UUID and storage-owner tenant"),
        ]
        for tenant, sql, _ in checks:
            steps += ["user", "g", A, tenant, sql]
        steps += ["prepared", "g", A, "70", f'SELECT v FROM "{p71}main".t']
        steps += ["user", "g", A[:-1] + "A", "70", "SELECT 1"]
        lines = harness(db, self.root, *steps)
        self.assertEqual(len(lines), 1 + 6 + len(checks) + 2)
        self.assertTrue(all(line == "ok 1" for line in lines[1:7]), lines[:7])
        for line, (tenant, sql, expected) in zip(lines[7:], checks):
            if expected == "error":
                self.assertTrue(line.startswith("error "), (sql, line))
            else:
                self.assertEqual(line, expected, (tenant, sql))
        self.assertTrue(lines[-2].startswith("error "), lines[-2])  # never "ok 71"
        self.assertEqual(
            lines[-1],
            "error Invalid Input Error: physical user catalog binding requires catalog UUID and storage-owner tenant")

    def test_full_disk_leaves_no_empty_file(self):
        small = Path(self.root) / "small"
        small.mkdir()
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(small)],
                          capture_output=True).returncode != 0:
            self.skipTest("no tmpfs mount here")
        try:
            fill = small / "fill"
            with open(fill, "wb") as f:
                try:
                    f.write(b"\0" * (1 << 20))
                except OSError:
                    pass
            d = digest("g")
            [refused, status] = harness(":memory:", str(small), "open", "g", "status", "g")
            self.assertTrue(refused.startswith("error IO Error: physical catalog ATTACH catalog group failed: "), refused)
            self.assertIn("attached=false", status)
            self.assertFalse((small / f"catalog-group-{d}.duckdb").exists())
            fill.unlink()
            [opened] = harness(":memory:", str(small), "open", "g")
            self.assertTrue(opened.startswith("open g alias="), opened)
        finally:
            subprocess.run(["umount", str(small)], capture_output=True)

    def test_probe(self):
        root = Path(self.root) / "p"
        root.mkdir()
        self.assertEqual(harness(":memory:", str(root), "probe"), ["ok true"])
        self.assertTrue((root / "catalog-group-6c8bd0c923b1cb4f.duckdb").exists())
        self.assertTrue((root / "catalog-group-43357a2d5f862634.duckdb").exists())
        [again] = harness(":memory:", str(root), "probe")
        self.assertTrue(again.startswith("error IO Error: physical catalog create user scope schema failed: "), again)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
