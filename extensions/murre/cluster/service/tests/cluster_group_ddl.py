#!/usr/bin/python3
"""DDL in a catalog group of three served duckdb nodes. First one DDL round a second (CREATE
TABLE, ALTER TABLE ... ADD COLUMN, INSERT, DROP TABLE), 60 rounds, runs beside two writers of the
same group: no statement is refused. Then each round's CREATE TABLE is sent once, in a client
of its own, while the leader is restarted (SIGKILL, then a stop): a CREATE TABLE is never
answered "already exists", and every table it acknowledged is there.

    cluster_group_ddl.py DUCKDB SOURCE_DIR [ROUNDS]
"""
import os
import subprocess
import sys
import tempfile
import threading
import time

DUCKDB, SOURCE = sys.argv[1], sys.argv[2]
STEADY_ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 60
# A round is four statements of one client process: on a loaded machine it takes longer than its
# second, so the rounds are counted, not the seconds.
STEADY_DEADLINE_S = 5 * STEADY_ROUNDS
sys.path.insert(0, os.path.join(SOURCE, "extensions/murre/tests/tools"))
from served_harness import check, failures, shell_cluster, shell_leader, wait_until  # noqa: E402

ENV = {k: v for k, v in os.environ.items() if not k.startswith("MURRE_")}
TOKEN = "tok-1234"
CATALOG = "11111111-1111-1111-1111-111111111111"
GROUP = "g2"
WRITERS, PER_CLIENT = 2, 10
MAY_HAVE_APPLIED = "may have applied"


def client(node, certs, *statements):
    """What a duckdb process attached to NODE's catalog group prints for STATEMENTS."""
    args = [DUCKDB, "-csv", "-c",
            "ATTACH 'murre:127.0.0.1:%d' AS c (TYPE murre, TOKEN '%s', cert_file '%s/n1.pem', key_file '%s/n1.key', "
            "client_ca_file '%s/ca.pem', catalog_id '%s', tenant_id '7', catalog_group '%s')"
            % (node.port, TOKEN, certs, certs, certs, CATALOG, GROUP)]
    for statement in statements:
        args += ["-c", statement]
    done = subprocess.run(args, capture_output=True, text=True, timeout=300, env=ENV)
    return done.stdout + done.stderr


def error_of(out):
    at = out.find("Error")
    return out[at:].strip()[:500] if at >= 0 else None


class Writer(threading.Thread):
    """Inserts rows of its own into the group's table w through one node, a client per batch."""

    def __init__(self, number, certs, node):
        super().__init__(daemon=True)
        self.number, self.certs, self.node = number, certs, node
        self.next = number * 10 ** 6
        self.acked, self.refusals = 0, []
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            ids = range(self.next, self.next + PER_CLIENT)
            self.next += PER_CLIENT
            out = client(self.node, self.certs, *["INSERT INTO c.main.w VALUES (%d)" % i for i in ids])
            self.acked += out.split().count("Count")
            if error_of(out):
                self.refusals.append(error_of(out))


def steady_rounds(nodes, certs, count):
    """COUNT DDL rounds, at most one a second, beside the writers; the refusals of either."""
    writers = [Writer(k, certs, nodes[k % len(nodes)]) for k in range(WRITERS)]
    for w in writers:
        w.start()
    refusals, rounds = [], 0
    end = time.time() + STEADY_DEADLINE_S
    try:
        while rounds < count and time.time() < end:
            began = time.time()
            t = "s%d" % rounds
            out = client(nodes[rounds % len(nodes)], certs, "CREATE TABLE c.main.%s (k INTEGER)" % t,
                         "ALTER TABLE c.main.%s ADD COLUMN v VARCHAR" % t, "INSERT INTO c.main.%s VALUES (1, 'a')" % t,
                         "DROP TABLE c.main.%s" % t)
            if error_of(out):
                refusals.append("round %d: %s" % (rounds, error_of(out)))
            rounds += 1
            time.sleep(max(0.0, 1.0 - (time.time() - began)))
    finally:
        for w in writers:
            w.stop.set()
        for w in writers:
            w.join(timeout=300)
    return rounds, sum(w.acked for w in writers), refusals, [r for w in writers for r in w.refusals]


def creates_through_restarts(nodes, certs):
    """Each CREATE TABLE d<node>_<i> once, in a client of its own, through every node, while the
    leader is killed and then stopped; per table its answer."""
    answers = {}
    stop = threading.Event()

    def loop(node):
        i = 0
        while not stop.is_set():
            name = "d%s_%d" % (node.name, i)
            if node.alive():
                answers[name] = error_of(client(node, certs, "CREATE TABLE c.main.%s (k INTEGER)" % name))
                i += 1
            else:
                time.sleep(0.2)

    threads = [threading.Thread(target=loop, args=(n,), daemon=True) for n in nodes]
    for t in threads:
        t.start()
    try:
        for how in ("kill", "stop"):
            # A few creates answered through every node first.
            wait_until(lambda seen=len(answers): len(answers) >= seen + 2 * len(nodes))
            leader = shell_leader(nodes)
            check("a leader before the %s of the leader" % how, leader is not None)
            if leader is None:
                break
            leader.kill9() if how == "kill" else leader.stop()
            time.sleep(2)
            leader.start()
            check("a leader after the %s of %s" % (how, leader.name), shell_leader(nodes) is not None)
        wait_until(lambda seen=len(answers): len(answers) >= seen + 2 * len(nodes))
    finally:
        stop.set()
        for t in threads:
            t.join(timeout=300)
    return answers


def tables_on(node, certs):
    for _ in range(60):
        out = client(node, certs, "SELECT table_name FROM duckdb_tables() WHERE database_name = 'c' ORDER BY 1")
        lines = out.split()
        if lines[:1] == ["table_name"]:
            return set(lines[1:])
        time.sleep(1)
    return None


def main():
    with tempfile.TemporaryDirectory() as tmp:
        certs, nodes = shell_cluster(DUCKDB, tmp, SOURCE, env=ENV)
        try:
            leader = shell_leader(nodes)
            check("one node leads", leader is not None)
            out = client(leader, certs, "CREATE TABLE c.main.w (id BIGINT)")
            check("the group's table is made", error_of(out) is None, out)

            rounds, rows, ddl_refusals, write_refusals = steady_rounds(nodes, certs, STEADY_ROUNDS)
            print("     %d DDL rounds, %d rows written; %d DDL and %d write refusals" %
                  (rounds, rows, len(ddl_refusals), len(write_refusals)))
            check("every DDL round ran", rounds == STEADY_ROUNDS, str(rounds))
            check("writes went on beside the DDL", rows > 0, str(rows))
            check("no DDL round was refused", not ddl_refusals, str(ddl_refusals[:3]))
            check("no write was refused", not write_refusals, str(write_refusals[:3]))

            answers = creates_through_restarts(nodes, certs)
            exists = {t: a for t, a in answers.items() if a and "already exists" in a}
            acked = {t for t, a in answers.items() if a is None}
            print("     %d CREATE TABLE through the restarts, %d acknowledged; refusals: %s" %
                  (len(answers), len(acked), [a for a in answers.values() if a][:3]))
            check("no CREATE TABLE was answered already exists", not exists, str(exists))
            refused = {t for t, a in answers.items() if a and MAY_HAVE_APPLIED not in a}
            for n in nodes:
                tables = tables_on(n, certs)
                check("%s lists the group's tables" % n.name, tables is not None)
                if tables is not None:
                    missing = sorted(acked - tables)
                    check("%s holds every acknowledged table" % n.name, not missing, str(missing[:10]))
                    made = sorted(refused & tables)
                    check("%s holds no table whose refusal did not say it may have applied" % n.name, not made,
                          str([(t, answers[t]) for t in made[:3]]))
        finally:
            for n in nodes:
                n.stop()
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
