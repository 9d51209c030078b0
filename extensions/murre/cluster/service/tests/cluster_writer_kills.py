#!/usr/bin/python3
"""Two writers of two tenants attached to served duckdb nodes, one to a follower that stays up
and one to the leader, create tables, append, update, delete and commit explicit transactions
without pause, while the leader, then a follower, then all three nodes are killed with SIGKILL
and started again. Every statement a writer was told succeeded is on every node exactly once,
nothing it was not told about appears twice, no refusal is one a lost or starting node does not
explain, and when all stop the group catalogs of the three nodes have one digest.

With --random KILLS (and --seed S), the nemesis instead kills every node KILLS times at random
moments under writes, all at once or each at its own moment, starting each again after a
random pause.

    cluster_writer_kills.py DUCKDB QM_HARNESS SOURCE_DIR [ROUNDS] [--random KILLS] [--seed S]
"""
import argparse
import collections
import os
import random
import subprocess
import sys
import tempfile
import threading
import time

ARGS = argparse.ArgumentParser()
ARGS.add_argument("duckdb")
ARGS.add_argument("harness")
ARGS.add_argument("source")
# Rounds of (leader kill, follower kill); more than one for long runs by hand.
ARGS.add_argument("rounds", nargs="?", type=int, default=1)
ARGS.add_argument("--random", type=int, default=0)
ARGS.add_argument("--seed", type=int, default=1)
OPTIONS = ARGS.parse_args()
DUCKDB, HARNESS, SOURCE, ROUNDS = OPTIONS.duckdb, OPTIONS.harness, OPTIONS.source, OPTIONS.rounds
sys.path.insert(0, os.path.join(SOURCE, "extensions/murre/tests/tools"))
from served_harness import check, failures, group_digests, shell_cluster, shell_leader  # noqa: E402

ENV = {k: v for k, v in os.environ.items() if not k.startswith("MURRE_")}
TOKEN = "tok-1234"
CATALOG = "11111111-1111-1111-1111-111111111111"
APPEND_ROWS, TXN_ROWS, COUNTERS, TXN_COUNTER = 20, 5, 8, 8
OPS_PER_CLIENT = 8
TENANTS = ["7", "8"]
# A node that dies or starts refuses or loses a statement; it never makes a table vanish.
WRONG_ANSWERS = ("Catalog Error", "Binder Error", "Constraint Error", "INTERNAL Error")


def attach(node, certs, tenant):
    return ("ATTACH 'murre:127.0.0.1:%d' AS c (TYPE murre, TOKEN '%s', cert_file '%s/n1.pem', key_file '%s/n1.key', "
            "client_ca_file '%s/ca.pem', catalog_id '%s', tenant_id '%s')"
            % (node.port, TOKEN, certs, certs, certs, CATALOG, tenant))


def client(node, certs, tenant, *statements):
    args = [DUCKDB, "-csv", "-c", attach(node, certs, tenant), "-c", "SELECT 'attached' AS m"]
    for statement in statements:
        args += ["-c", statement]
    done = subprocess.run(args, capture_output=True, text=True, timeout=300, env=ENV)
    return done.stdout + done.stderr


def op_kind(i):
    """append, update, txn, delete (of op i - 3, an append) or table (every fifth op's slot)."""
    return ["append", "update", "txn", "delete", "table"][i % 5]


def op_statements(i):
    kind = op_kind(i)
    if kind == "append":
        return ["INSERT INTO c.main.a SELECT %d, r FROM range(%d) t(r)" % (i, APPEND_ROWS)]
    if kind == "update":
        return ["UPDATE c.main.ctr SET n = n + 1 WHERE id = %d" % (i % COUNTERS)]
    if kind == "txn":
        return ["BEGIN", "INSERT INTO c.main.a SELECT %d, r FROM range(%d) t(r)" % (i, TXN_ROWS),
                "UPDATE c.main.ctr SET n = n + 1 WHERE id = %d" % TXN_COUNTER, "COMMIT"]
    if kind == "delete":
        return ["DELETE FROM c.main.a WHERE op = %d" % (i - 3)]
    return ["CREATE TABLE c.main.t%d (k INTEGER)" % i, "INSERT INTO c.main.t%d VALUES (%d)" % (i, i)]


class Writer(threading.Thread):
    """Runs ops in order, a few per client process. Each op ends 'acked' (its marker printed),
    'unknown' (the statement that failed, whose outcome the writer cannot know) or 'notrun'
    (the client never reached it: its ATTACH or an earlier op failed)."""

    def __init__(self, node, certs, tenant):
        super().__init__(daemon=True)
        self.node, self.certs, self.tenant = node, certs, tenant
        self.status = {}
        self.stop = threading.Event()
        self.errors = []
        # Answers that no node loss explains: the statement itself was judged wrongly.
        self.wrong = []

    def run(self):
        i = 0
        while not self.stop.is_set():
            ops = list(range(i, i + OPS_PER_CLIENT))
            statements = []
            for op in ops:
                statements += op_statements(op) + ["SELECT 'done-%d' AS m" % op]
            out = client(self.node, self.certs, self.tenant, *statements)
            lines = set(out.split())
            attached = "attached" in lines
            if any(kind in out for kind in WRONG_ANSWERS):
                self.wrong.append(out.strip()[-600:])
            failed = False
            for op in ops:
                if "done-%d" % op in lines:
                    self.status[op] = "acked"
                elif attached and not failed:
                    self.status[op] = "unknown"
                    failed = True
                    self.errors.append(out[out.find("Error"):][:400])
                else:
                    self.status[op] = "notrun"
            i += OPS_PER_CLIENT
            if not attached:
                time.sleep(0.3)

    def acked(self):
        return sum(1 for s in self.status.values() if s == "acked")


def read_state(node, certs, tenant, seconds=90):
    """(rows per op, counters, {table: rows}) read through NODE; a node still catching up refuses
    linearizable reads for a moment, so it is asked again."""
    deadline = time.time() + seconds
    while True:
        out = client(node, certs, tenant, "SELECT table_name FROM duckdb_tables() WHERE database_name = 'c' "
                     "AND table_name LIKE 't%' ORDER BY 1")
        got = out.split()
        if got[:2] == ["m", "attached"] and "table_name" in got:
            tables = got[got.index("table_name") + 1:]
            break
        if time.time() > deadline:
            return None, out[-600:]
        time.sleep(0.5)
    statements = ["SELECT 'sec-ops' AS m", "SELECT op, count(*) AS n FROM c.main.a GROUP BY op ORDER BY op",
                  "SELECT 'sec-ctr' AS m", "SELECT id, n FROM c.main.ctr ORDER BY id", "SELECT 'sec-tables' AS m",
                  "SELECT table_name FROM duckdb_tables() WHERE database_name = 'c' ORDER BY 1"]
    for t in tables:
        statements += ["SELECT 'cnt-%s' AS m" % t, "SELECT count(*) AS n FROM c.main.%s" % t]
    statements.append("SELECT 'sec-end' AS m")
    while True:
        out = client(node, certs, tenant, *statements)
        if "sec-end" in out.split():
            break
        if time.time() > deadline:
            return None, out[-600:]
        time.sleep(0.5)
    section, ops, ctr, listed, counts = None, {}, {}, set(), {}
    for line in out.split():
        if line.startswith(("sec-", "cnt-")):
            section = line
        elif line in ("m", "attached", "op,n", "id,n", "n", "table_name"):
            continue
        elif section == "sec-ops":
            op, n = line.split(",")
            ops[int(op)] = int(n)
        elif section == "sec-ctr":
            k, n = line.split(",")
            ctr[int(k)] = int(n)
        elif section == "sec-tables":
            listed.add(line)
        elif section and section.startswith("cnt-"):
            counts[section[4:]] = int(line)
    return (ops, ctr, {t: counts.get(t) for t in listed if t.startswith("t")}), ""


def expected_violations(status, state):
    """What the state breaks of the writer's answers: lost acknowledged writes, doubles, torn
    transactions, rows of statements that never ran."""
    ops, ctr, tables = state
    bad = []
    deleted = {i - 3: s for i, s in status.items() if op_kind(i) == "delete"}
    for i, s in sorted(status.items()):
        kind = op_kind(i)
        if kind in ("append", "txn"):
            full = APPEND_ROWS if kind == "append" else TXN_ROWS
            got = ops.get(i, 0)
            gone = deleted.get(i)
            allowed = {0, full} if s == "unknown" else {full} if s == "acked" else {0}
            if gone == "acked":
                allowed = {0}
            elif gone == "unknown":
                allowed = allowed | {0}
            if got not in allowed:
                bad.append("op %d (%s, %s, delete %s): %d rows, allowed %s" % (i, kind, s, gone, got, sorted(allowed)))
        elif kind == "table":
            name = "t%d" % i
            got = tables.get(name)
            if s == "acked" and got != 1:
                bad.append("table %s acknowledged but holds %s" % (name, got))
            if s == "unknown" and got not in (None, 0, 1):
                bad.append("table %s holds %s" % (name, got))
            if s == "notrun" and got is not None:
                bad.append("table %s was never made but exists" % name)
    for k in range(COUNTERS):
        updates = [s for i, s in status.items() if op_kind(i) == "update" and i % COUNTERS == k]
        low, high = updates.count("acked"), updates.count("acked") + updates.count("unknown")
        if not low <= ctr.get(k, -1) <= high:
            bad.append("counter %d is %s, acknowledged %d, unknown %d" % (k, ctr.get(k), low, high - low))
    committed = sum(1 for i in status if op_kind(i) == "txn" and ops.get(i, 0) == TXN_ROWS)
    acked_txn = sum(1 for i, s in status.items() if op_kind(i) == "txn" and s == "acked")
    if ctr.get(TXN_COUNTER) != committed or committed < acked_txn:
        bad.append("transactions: counter %s, committed rows of %d, acknowledged %d"
                   % (ctr.get(TXN_COUNTER), committed, acked_txn))
    return bad


def wait_acked(writer, more, seconds=120):
    """Until the writer has MORE further acknowledged ops."""
    goal = writer.acked() + more
    deadline = time.time() + seconds
    while writer.acked() < goal and time.time() < deadline and writer.is_alive():
        time.sleep(0.1)
    return writer.acked() >= goal


def random_kills(nodes, writers, kills, seed):
    """KILLS times, after a random stretch of writes, kill -9 every node: all three at once, or
    each at its own random moment and started again after a random pause, so that one, two or
    three are down at a time. Writes must be acknowledged again after each round."""
    rng = random.Random(seed)
    progress = lambda: sum(w.acked() for w in writers)  # noqa: E731
    for k in range(kills):
        time.sleep(rng.uniform(0.1, 1.5))
        before = progress()
        if rng.random() < 0.3:
            how = "all at once"
            for n in nodes:
                n.kill9()
            time.sleep(rng.uniform(0.2, 2.0))
            for n in nodes:
                n.start()
        else:
            order = rng.sample(nodes, len(nodes))
            how = "one by one: " + ",".join(n.name for n in order)
            events = []
            for n in order:
                down = rng.uniform(0.0, 2.0)
                events += [(down, "kill", n), (down + rng.uniform(0.2, 1.5), "start", n)]
            now = 0.0
            for at, what, n in sorted(events, key=lambda e: e[0]):
                time.sleep(at - now)
                now = at
                n.kill9() if what == "kill" else n.start()
        goal = before + 5
        deadline = time.time() + 120
        while progress() < goal and time.time() < deadline:
            time.sleep(0.1)
        check("writes are acknowledged again after kill round %d (%s)" % (k + 1, how), progress() >= goal,
              str([w.errors[-2:] for w in writers]))
        print("     kill round %d, %s; %d ops acknowledged before, %d now" % (k + 1, how, before, progress()))


def main():
    with tempfile.TemporaryDirectory() as tmp:
        certs, nodes = shell_cluster(DUCKDB, tmp, SOURCE, env=ENV)
        writer, writers = None, []
        try:
            leader = shell_leader(nodes)
            check("one node leads", leader is not None)
            if leader is None:
                return 1
            for tenant in TENANTS:
                out = client(leader, certs, tenant, "CREATE TABLE c.main.a (op BIGINT, r BIGINT)",
                             "CREATE TABLE c.main.ctr (id INTEGER PRIMARY KEY, n BIGINT)",
                             "INSERT INTO c.main.ctr SELECT i, 0 FROM range(%d) t(i)" % (COUNTERS + 1))
                check("tenant %s's tables are made" % tenant, out.split()[-2:] == ["Count", str(COUNTERS + 1)],
                      out[-600:])
            home = next(n for n in nodes if n is not leader)
            # Each tenant its own writer (one lane each): one stays on a node never killed, the
            # other loses its node.
            writers = [Writer(home, certs, TENANTS[0]), Writer(leader, certs, TENANTS[1])]
            writer = writers[0]
            for w in writers:
                w.start()
            check("the writer is acknowledged before any kill", wait_acked(writer, 10), str(writer.errors[-3:]))
            if OPTIONS.random:
                random_kills(nodes, writers, OPTIONS.random, OPTIONS.seed)
            for role in ("leader", "follower") * (0 if OPTIONS.random else ROUNDS):
                current = shell_leader(nodes)
                check("a leader before the %s is killed" % role, current is not None)
                if current is None:
                    break
                if role == "leader":
                    victim = current
                else:
                    victim = next(n for n in nodes if n is not current and n is not home)
                victim.kill9()
                before = writer.acked()
                time.sleep(2)
                victim.start()
                check("writes are acknowledged again after the %s %s came back" % (role, victim.name),
                      wait_acked(writer, 10), str(writer.errors[-3:]))
                print("     %s %s killed and restarted; %d ops acknowledged before, %d now"
                      % (role, victim.name, before, writer.acked()))
            # Then all three at once: what was acknowledged is on disk on a majority.
            if not OPTIONS.random:
                for n in nodes:
                    n.kill9()
                time.sleep(1)
                for n in nodes:
                    n.start()
                check("writes are acknowledged again after all three nodes were killed", wait_acked(writer, 10),
                      str(writer.errors[-3:]))
        finally:
            for w in writers:
                w.stop.set()
            for w in writers:
                w.join(timeout=300)
        check("every writer ran to its end", writers and not any(w.is_alive() for w in writers))
        for w in writers:
            tally = collections.Counter(w.status.values())
            print("     tenant %s writing through %s: %s; refusals: %s" % (w.tenant, w.node.name, dict(tally),
                                                                        w.errors[:2]))
            check("tenant %s had writes acknowledged" % w.tenant, tally["acked"] > 0)
            check("tenant %s's refusals all come from nodes lost or starting" % w.tenant, not w.wrong,
                  "%d, first: %s" % (len(w.wrong), w.wrong[:1]))
            states = []
            for node in nodes:
                state, detail = read_state(node, certs, w.tenant)
                check("%s answers tenant %s's final state" % (node.name, w.tenant), state is not None, detail)
                if state is None:
                    continue
                bad = expected_violations(w.status, state)
                check("%s holds every acknowledged write of tenant %s once, nothing torn or doubled"
                      % (node.name, w.tenant), not bad, "; ".join(bad[:10]))
                states.append(state)
            check("the three nodes answer tenant %s the same" % w.tenant,
                  len(states) == 3 and states.count(states[0]) == 3)
        for n in nodes:
            n.stop()
        found = group_digests(HARNESS, nodes, ENV)
        check("every node ends with the same digest", len(set(found)) == 1 and found[0] != "", str(found))
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
