#!/usr/bin/env python3
"""Recomputes the workload and trace probes' answers from their rules alone (placement formula,
counts, sums, distinct ids, entries, unique requests, tables) and compares them with what the
engine shell answers. Usage: typed_expectations.py DUCKDB_SHELL"""
import os
import random
import subprocess
import sys

M = 1 << 64


def ask(shell, sql):
    env = dict(os.environ, MURRE_ENABLE_TEST_PROBES="1")
    run = subprocess.run([shell, "-noheader", "-list", "-c", "SET murre_enable_test_probes=true", "-c", sql],
                         env=env, capture_output=True, text=True, timeout=600)
    return (run.stdout + run.stderr).strip()


def workload(seed, tenants, tables, writers, chunks):
    tenants, tables, writers, chunks = tenants or 4, tables or 16, writers or 8, chunks or 8
    cells = {}
    for c in range(chunks):
        w = (seed + c) % writers
        t = (seed + 17 * c + w) % tenants
        x = (seed + 31 * c + 7 * w) % tables
        ids = cells.setdefault((t, x), [])
        ids.extend((seed * 100000000 + 1000 * c + r) % M for r in range(4))
    rows = sum(len(ids) for ids in cells.values())
    if any(len(set(ids)) != len(ids) for ids in cells.values()):
        return None
    total = sum(sum(ids) for ids in cells.values()) % M
    return f"ok,{seed},{tenants},{tables},{chunks},{rows},{total},{tenants * (tables + 1) + chunks},"


def trace_expectation(seed, trace):
    requests, tables, cells = {}, set(), {}
    entries = unique = 0
    for piece in trace.split(";"):
        if not piece:
            continue
        g, t, x, rid, row, value = piece.split("|")
        schema = f"mtrace_{seed}_g{g}_t{t}"
        tables.add((g, schema, x))
        fingerprint = (schema, x, row, value)
        key = (g, rid)
        if key not in requests:
            requests[key] = fingerprint
            cell = cells.setdefault((t, schema, x), [0, 0])
            cell[0] += 1
            cell[1] += int(value)
            unique += 1
        elif requests[key] != fingerprint:
            return f"typed mutation trace boundary has conflicting duplicate request_id: {rid}"
        entries += 1
    rows = sum(c[0] for c in cells.values())
    total = sum(c[1] for c in cells.values()) % M
    return f"ok,{seed},{entries},{unique},{rows},{total},{len(tables)},"


def random_trace(rng, conflict):
    pool, out, next_row = [], [], 0
    for _ in range(rng.randint(1, 40)):
        if pool and rng.random() < 0.3:
            out.append(rng.choice(pool))  # a retry, byte for byte
            continue
        g, t, x = rng.randint(0, 2), rng.randint(0, 2), rng.randint(0, 3)
        next_row += 1
        entry = f"{g}|{t}|{x}|req{len(pool)}|{next_row}|{rng.randint(0, 10**6)}"
        pool.append(entry)
        out.append(entry)
        if rng.random() < 0.1:
            out.append("")  # an empty entry is skipped
    if conflict:
        g, t, x, rid, row, value = rng.choice(pool).split("|")
        out.insert(rng.randint(0, len(out)), f"{g}|{t}|{x}|{rid}|{int(row) + 100000}|{value}")
    return ";".join(out)


def main():
    shell = sys.argv[1]
    failures = []
    cases = [(0, 0, 0, 0, 0), (1, 1, 1, 1, 1), (5, 3, 7, 5, 9), (12, 64, 3, 128, 20), (999, 2, 256, 3, 30),
             (10**10, 5, 5, 7, 40), (7, 0, 2, 0, 256)]
    for case in cases:
        want = workload(*case)
        got = ask(shell, "SELECT murre_typed_mutation_workload_boundary_probe(%d, %d, %d, %d, %d)" % case)
        if not got.startswith(want) or not got[len(want):].isdigit():
            failures.append(f"workload{case}: want {want}<hash>, got {got}")
    rng = random.Random(20261230)
    for i in range(12):
        trace = random_trace(rng, conflict=(i % 4 == 3))
        seed = 100 + i
        want = trace_expectation(seed, trace)
        got = ask(shell, f"SELECT murre_typed_mutation_trace_boundary_probe({seed}, '{trace}')")
        ok = got.startswith(want) and got[len(want):].isdigit() if want.startswith("ok,") else want in got
        if not ok:
            failures.append(f"trace {trace!r}: want {want}, got {got}")
    for f in failures:
        print("FAIL", f)
    print(f"{len(cases)} workloads, 12 traces, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
