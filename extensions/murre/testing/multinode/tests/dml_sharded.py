#!/usr/bin/env python3
"""A table hash-sharded over three groups on three raft-node processes, written by live SQL.

Clients send INSERT, UPDATE and DELETE statements to any node; the node's live router plans them
by bucket and proposes each chunk to its group, forwarding to a leader on another node. The leader
of a group is killed with SIGKILL and restarted, then a follower; a statement without an answer
is sent again with the same request id. At the end every group's shard has one digest on the
three nodes, and each key's rows are those the acknowledged statements leave.

    dml_sharded.py QM_HARNESS RUN_DIR [--statements N] [--seed S] [--clients C] [--cross-group SHARE]
"""
import argparse
import hashlib
import os
import random
import shutil
import signal
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import cluster  # noqa: E402
from stage_checks import ClientThreads, check, finish  # noqa: E402

GROUPS = ["g1", "g2", "g3"]
KEYS_PER_CLIENT = 4
# A statement still without an answer after this long is left unknown.
STATEMENT_BUDGET_S = 90.0
# A cross-group transaction whose failed prepare was followed by a complete abort.
ABORTED = "M7-8 transaction did not commit: prepare failed: "


def hexed(text):
    return "x" + text.encode().hex()


def quote(text):
    return "'" + text.replace("'", "''") + "'"


class Key:
    """What the acknowledged statements leave for one shard key: its row ids and their value."""

    def __init__(self, name, group):
        self.name = name
        self.group = group
        self.rows = {}
        # Row sets the key may hold when a statement on it stayed unknown; None while all is known.
        self.possible = None
        self.next_id = 0


class Workload(ClientThreads):
    def __init__(self, c, routes, statements, clients, seed, cross_group):
        self.c = c
        self.cross_group = cross_group
        self.total = statements
        self.lock = threading.Lock()
        self.issued = 0
        self.answered = 0
        self.resent = 0
        self.cross_acked = 0
        self.aborted = []
        self.refused = []
        self.unknown = []
        self.keys = {}
        by_group = {g: [] for g in GROUPS}
        for name, group in routes.items():
            by_group[group].append(name)
        self.threads = []
        names = sorted(routes)
        for i in range(clients):
            owned = [Key(n, routes[n]) for n in names[i * KEYS_PER_CLIENT:(i + 1) * KEYS_PER_CLIENT]]
            for k in owned:
                self.keys[k.name] = k
            self.threads.append(threading.Thread(target=self.client, args=(i, owned, random.Random(seed * 100 + i)),
                                                 daemon=True))

    def start(self):
        for t in self.threads:
            t.start()

    def take(self):
        with self.lock:
            if self.issued >= self.total:
                return False
            self.issued += 1
            return True

    def statement(self, client, n, owned, rng):
        """(sql, apply) for a random statement over this client's known keys; apply(model) is
        its effect once acknowledged."""
        live = [k for k in owned if k.possible is None]
        if not live:
            return None, None
        key = rng.choice(live)
        # A second key of the same group, for statements over two buckets of one group, or with
        # --cross-group of another group, for cross-group transactions.
        same = [k for k in live if k.group == key.group and k is not key]
        elsewhere = [k for k in live if k.group != key.group]
        if elsewhere and rng.random() < self.cross_group:
            second = [rng.choice(elsewhere)]
        else:
            second = [rng.choice(same)] if same and rng.random() < 0.3 else []
        pick = rng.random()
        if pick < 0.55 or not key.rows:
            targets = [key] + second
            rows = []
            for k in targets:
                for _ in range(rng.randint(1, 3)):
                    rows.append((k, "%s-%d" % (k.name, k.next_id), "v%d-%d" % (client, n)))
                    k.next_id += 1
            sql = "INSERT INTO t VALUES " + ", ".join(
                "(%s, %s, %s)" % (quote(rid), quote(k.name), quote(v)) for k, rid, v in rows)

            def apply():
                for k, rid, v in rows:
                    k.rows[rid] = v
            return sql, (targets, apply)
        targets = [key] + second
        where = ("shard_key = %s" % quote(key.name) if len(targets) == 1
                 else "shard_key IN (%s)" % ", ".join(quote(k.name) for k in targets))
        if pick < 0.85:
            value = "u%d-%d" % (client, n)
            sql = "UPDATE t SET value = %s WHERE %s" % (quote(value), where)

            def apply():
                for k in targets:
                    for rid in k.rows:
                        k.rows[rid] = value
            return sql, (targets, apply)
        sql = "DELETE FROM t WHERE " + where

        def apply():
            for k in targets:
                k.rows.clear()
        return sql, (targets, apply)

    def client(self, index, owned, rng):
        controls = {n.name: cluster.Control(n) for n in self.c.nodes}
        n = 0
        while not self.c.stop.is_set() and self.take():
            n += 1
            sql, effect = self.statement(index, n, owned, rng)
            if sql is None:
                with self.lock:
                    self.answered += 1
                continue
            targets, apply = effect
            request_id = "c%d-%d" % (index, n)
            line = "sql %s %s" % (request_id, hexed(sql))
            deadline = time.monotonic() + STATEMENT_BUDGET_S
            answer = None
            while not self.c.stop.is_set() and time.monotonic() < deadline:
                alive = [x for x in self.c.nodes if x.alive()]
                if not alive:
                    time.sleep(0.1)
                    continue
                node = rng.choice(alive)
                answer = controls[node.name].ask(line, 40.0)
                if answer and (answer.startswith(("ok", "fail", "error")) or ABORTED in answer):
                    break
                # Lost connection, no answer in time or an unknown outcome: the same request again.
                with self.lock:
                    self.resent += 1
                time.sleep(0.05)
            with self.lock:
                self.answered += 1
                if answer and ABORTED in answer:
                    # A cross-group transaction aborted before its decision (a step failed while a
                    # node was down): nothing of it applies, and its request id stays aborted.
                    self.aborted.append("%s %s -> %s" % (request_id, sql, answer[:200]))
                elif answer and answer.startswith("ok"):
                    apply()
                    if len({k.group for k in targets}) > 1:
                        self.cross_acked += 1
                elif answer and answer.startswith(("fail", "error")):
                    self.refused.append("%s %s -> %s" % (request_id, sql, answer[:200]))
                else:
                    # Applied once or not at all: both row sets stay possible for its keys.
                    self.unknown.append("%s %s -> %s" % (request_id, sql, (answer or "")[:200]))
                    before = {k.name: dict(k.rows) for k in targets}
                    apply()
                    for k in targets:
                        k.possible = [before[k.name], dict(k.rows)]
        for control in controls.values():
            control.close()



def ask(node, line, timeout=30.0):
    control = cluster.Control(node)
    try:
        return control.ask(line, timeout)
    finally:
        control.close()


def key_rows(answer):
    """{key: (row count, md5 of its "id=value" lines in id order)} of a counts answer."""
    out = {}
    for word in answer.split()[1:]:
        field, _, rest = word.partition("=")
        count, _, md5 = rest.partition(":")
        out[bytes.fromhex(field[1:]).decode()] = (int(count), md5)
    return out


def summary(rows):
    if not rows:
        return (0, None)
    text = "\n".join("%s=%s" % (rid, rows[rid]) for rid in sorted(rows))
    return (len(rows), hashlib.md5(text.encode()).hexdigest())


def main():
    p = argparse.ArgumentParser()
    p.add_argument("harness")
    p.add_argument("run_dir")
    p.add_argument("--statements", type=int, default=1200)
    p.add_argument("--clients", type=int, default=12)
    p.add_argument("--seed", type=int, default=3)
    # The share of statements over two groups; they run as cross-group transactions.
    p.add_argument("--cross-group", type=float, default=0.0)
    a = p.parse_args()
    # A time-out's SIGTERM still stops the nodes: they run in sessions of their own.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(124))
    run_dir = os.path.abspath(a.run_dir)
    shutil.rmtree(run_dir, ignore_errors=True)
    os.makedirs(run_dir)
    args = argparse.Namespace(schedule="dml-sharded", groups=len(GROUPS), nodes=3, netns=False, harness=a.harness,
                              snapshot_distance=0, legacy_follower_lease=False)
    c = cluster.Cluster(args, a.seed, run_dir)
    started = time.monotonic()
    try:
        cluster.make_certs(os.path.join(run_dir, "certs"), [(n.name, n.addr) for n in c.nodes])
        controls = ",".join("%s=%s:%d" % (n.name, n.addr, n.control_port) for n in c.nodes)
        for n in c.nodes:
            os.makedirs(os.path.join(run_dir, n.name), exist_ok=True)
            c.start_node(n, ["--dml-sharded", "--peer-controls", controls] +
                         (["--multi-shard"] if a.cross_group else []))
        leaders = {g: c.leader_of(g, 30.0) for g in GROUPS}
        check("every group elects a leader", all(leaders.values()), str(leaders))
        first = c.nodes[0]
        names = ["k%d" % i for i in range(a.clients * KEYS_PER_CLIENT)]
        probes = ["z0", "y0", "x0", "w0"]
        routes, answers = {}, []
        for name in names + probes:
            answer = ask(first, "route " + name) or ""
            routes[name] = answer.split("group=")[-1] if answer.startswith("ok ") else None
            answers.append(answer)
        check("every key routes to a group", all(r in GROUPS for r in routes.values()), str(answers[:3]))
        check("the keys cover the three groups", set(routes.values()) == set(GROUPS), str(set(routes.values())))
        # Keys of no client; with --cross-group the statement over two of them inserts its rows.
        other = next(n for n in probes if routes[n] != routes[probes[0]])
        probe_rows = {probes[0]: 1, other: 1} if a.cross_group else {}
        refusals = [
            ask(first, "sql r-bad-1 " + hexed("SELECT 1")),
            ask(first, "sql r-bad-2 " + hexed("SELECT 1; DELETE FROM t WHERE shard_key = 'k0'")),
            ask(first, "sql r-bad-3 " + hexed("INSERT INTO t VALUES ('a', %s, 'v'), ('b', %s, 'v')"
                                              % (quote(probes[0]), quote(other)))),
            ask(first, "sql r-bad-4 " + hexed("DELETE FROM t")),
        ]
        expected = ["error not_handled", "fail code=6 multi-raft DML requires exactly one statement",
                    "ok commands=2 rows=2" if a.cross_group else "fail code=3 DML plan spans more than one raft group",
                    "fail code=2 DELETE requires a shard-key"]
        check("the node refuses what it cannot route, before proposing",
              all(r and r.startswith(e) for r, e in zip(refusals, expected)), str(refusals))

        w = Workload(c, {n: routes[n] for n in names}, a.statements, a.clients, a.seed, a.cross_group)
        w.start()
        for k, role in enumerate(("leader", "follower")):
            at = a.statements * (k + 1) // 3
            check("%d statements answered before the %s is killed" % (at, role), w.wait_answered(at, 120),
                  "answered %d" % w.answered)
            leader = c.leader_of(GROUPS[0], 30.0)
            if leader is None:
                check("g1 has a leader before the %s is killed" % role, False)
                break
            victim = leader if role == "leader" else next(n for n in c.nodes if n is not leader)
            c.kill_node(victim)
            print("     %s of g1 %s killed at %d answered" % (role, victim.name, w.answered), flush=True)
            time.sleep(2)
            c.start_node(victim)
        check("every statement is answered", w.join(200), "answered %d of %d" % (w.answered, a.statements))
        print("     answered=%d resent=%d unknown=%d aborted=%d in %.1f s"
              % (w.answered, w.resent, len(w.unknown), len(w.aborted), time.monotonic() - started), flush=True)
        for x in w.aborted[:3]:
            print("     aborted: " + x)
        check("no statement is refused", not w.refused, str(w.refused[:3]))
        if a.cross_group:
            print("     acknowledged statements over two groups: %d" % w.cross_acked)
            check("cross-group statements are acknowledged", w.cross_acked > 0)
        for u in w.unknown[:3]:
            print("     unknown: " + u)
        rows = c.quiesce(120.0)
        converged = rows and all(rows) and all(len({r[g + ".applied"] for r in rows}) == 1 for g in GROUPS)
        check("the three nodes apply the same index in every group", bool(converged),
              str([{g: (r or {}).get(g + ".applied") for g in GROUPS} for r in rows or []]))
        # Counted since each node's last start; clients pick nodes at random, so most statements
        # meet at least one group led elsewhere.
        forwarded = sum(int((r or {}).get("forwarded_in", 0)) for r in rows or [])
        print("     forwarded proposals taken since the last starts: %d" % forwarded)
        check("proposals reach leaders on other nodes", forwarded > 0)
        for g in GROUPS:
            digests = {n.name: ask(n, "digest " + g, 60.0) for n in c.nodes}
            print("     %s %s" % (g, " ".join("%s:%s" % kv for kv in sorted(digests.items()))))
            values = set(digests.values())
            check("%s has one digest on the three nodes" % g,
                  len(values) == 1 and next(iter(values)).startswith("ok "), str(digests))
        held = {}
        for g in GROUPS:
            answer = ask(c.nodes[0], "counts " + g, 60.0) or ""
            check("%s answers its rows per key" % g, answer.startswith("ok"), answer[:200])
            for name, got in key_rows(answer if answer.startswith("ok") else "ok").items():
                held[(g, name)] = got
        wrong = []
        for name, k in sorted(w.keys.items()):
            got = held.get((k.group, name), (0, None))
            allowed = [summary(r) for r in k.possible] if k.possible else [summary(k.rows)]
            if got not in allowed:
                wrong.append("%s: %s, expected one of %s" % (name, got, allowed))
        stray = [key for key in held if key[1] not in w.keys and probe_rows.get(key[1]) != held[key][0]
                 or key[1] in w.keys and w.keys[key[1]].group != key[0]]
        stray += [name for name in probe_rows if (routes[name], name) not in held]
        check("each key holds the rows and values its acknowledged statements leave", not wrong, str(wrong[:5]))
        check("no key has rows outside its group", not stray, str(stray[:5]))
    finally:
        c.stop.set()
        c.stop_all()
    return finish(run_dir)


if __name__ == "__main__":
    sys.exit(main())
