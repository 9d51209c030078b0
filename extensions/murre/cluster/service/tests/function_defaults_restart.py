#!/usr/bin/python3
"""Three served duckdb nodes (a snapshot every two entries) whose group databases' WALs hold
ALTER TABLE … ADD COLUMN … DEFAULT (f(…)) for functions of the core functions and of json, in the
base group and in a catalog group, are all killed with SIGKILL at once and started again: every
node starts, serves, and holds every row with the values the ALTERs filled in. A catalog-group
INSERT of a client attached before the kill answers that it did not apply, and it did not.
CHECKPOINT of the attached catalog is refused by name.

    function_defaults_restart.py DUCKDB SOURCE_DIR
"""
import os
import subprocess
import sys
import tempfile

DUCKDB, SOURCE = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(SOURCE, "extensions/murre/tests/tools"))
from served_harness import ShellStatements, attach_sql, check, failures, shell_cluster, shell_leader  # noqa: E402

ENV = {k: v for k, v in os.environ.items() if not k.startswith("MURRE_")}
ENV["MURRE_MULTIRAFT_SERVE_SNAPSHOT_DISTANCE"] = "2"
G2_CATALOG = "22222222-2222-2222-2222-222222222222"

# (column, type, DEFAULT expression, the value it fills in, as the client prints it)
ADDED = [
    ("h", "INTEGER", "abs(-5)", "5"),
    ("j", "VARCHAR", """json_extract_string('{"k": "x"}', '$.k')""", "x"),
    ("r", "DOUBLE", "round(2.567, 1)", "2.6"),
    ("e", "BIGINT", "epoch_ms(TIMESTAMP '2020-01-01 00:00:00')", "1577836800000"),
    ("f", "VARCHAR", "format('{}-{}', 1, 2)", "1-2"),
    ("k", "UBIGINT", "hash('k')", None),  # the engine's own hash of 'k', the same on every node
]
ROWS = ["1,x,9", "2,y,8"]


def group_attach(node, certs, group):
    attach = attach_sql(node, certs)
    if not group:
        return attach
    return attach.replace("11111111-1111-1111-1111-111111111111", G2_CATALOG)[:-1] + ", catalog_group '%s')" % group


class ClientShell(ShellStatements):
    """A duckdb client process that stays attached to NODE's catalog in GROUP."""

    def __init__(self, node, certs, group):
        self.proc = subprocess.Popen([DUCKDB, "-list", "-noheader"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, env=ENV)
        self.attached = self.run(group_attach(node, certs, group))


def client(node, certs, group, *statements):
    args = [DUCKDB, "-csv", "-c", group_attach(node, certs, group)]
    for statement in statements:
        args += ["-c", statement]
    done = subprocess.run(args, capture_output=True, text=True, timeout=300, env=ENV)
    return (done.stdout + done.stderr).strip()


def make_tables(leader, certs, group):
    out = client(leader, certs, group,
                 "CREATE TABLE c.main.dy (id INTEGER, a VARCHAR DEFAULT (lower('AB')), b INTEGER DEFAULT (1 + 2))",
                 "INSERT INTO c.main.dy VALUES (1, 'x', 9), (2, 'y', 8)",
                 *["ALTER TABLE c.main.dy ADD COLUMN %s %s DEFAULT (%s)" % (c, t, d) for c, t, d, _ in ADDED])
    ok = out.split() == ["Count", "2"]
    check("%s: a table with DEFAULTs takes two rows and %d ALTERs with function DEFAULTs" % (group or "base", len(ADDED)),
          ok, out[-600:])
    return ok


def rows(node, certs, group):
    out = client(node, certs, group, "SELECT * FROM c.main.dy ORDER BY id")
    return out.splitlines()


def main():
    with tempfile.TemporaryDirectory() as tmp:
        certs, nodes = shell_cluster(DUCKDB, tmp, SOURCE, env=ENV, serve_extra="group_id := 'fdefaults'")
        try:
            leader = shell_leader(nodes)
            check("one node leads", leader is not None)
            if not (make_tables(leader, certs, None) and make_tables(leader, certs, "g2")):
                return 1
            hashed = client(leader, certs, None, "SELECT hash('k') AS k").split()[-1]
            want = ["id,a,b," + ",".join(c for c, _, _, _ in ADDED)] + \
                   [r + "," + ",".join(v if v is not None else hashed for _, _, _, v in ADDED) for r in ROWS]
            for group in (None, "g2"):
                for node in nodes:
                    got = rows(node, certs, group)
                    check("%s holds the filled rows in %s before the kill" % (node.name, group or "base"),
                          got == want, str(got[-3:]))
            attached = ClientShell(nodes[0], certs, "g2")
            check("a client stays attached to g2", attached.attached == "", attached.attached[-300:])
            for node in nodes:
                node.proc.kill()
            for node in nodes:
                node.proc.wait(timeout=60)
            out = attached.run("INSERT INTO c.main.dy (id, a, b) VALUES (3, 'z', 7)")
            attached.proc.stdin.close()
            attached.proc.wait(timeout=60)
            check("its INSERT into g2 once the nodes are gone answers that it did not apply",
                  "it did not apply" in out, out[-400:])
            for node in nodes:
                try:
                    node.start()
                    check("%s starts again after all three were killed" % node.name, True)
                except RuntimeError as e:
                    check("%s starts again after all three were killed" % node.name, False, str(e)[-800:])
            check("a leader is elected again", shell_leader(nodes) is not None)
            for group in (None, "g2"):
                for node in nodes:
                    got = rows(node, certs, group)
                    check("%s serves the filled rows in %s after the restart" % (node.name, group or "base"),
                          got == want, str(got[-3:]))
            for statement in ("CHECKPOINT c", "FORCE CHECKPOINT c"):
                out = client(nodes[0], certs, None, statement)
                check("%s is refused by name" % statement, "Checkpoint not implemented yet" in out, out[-300:])
        finally:
            for n in nodes:
                n.stop()
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
