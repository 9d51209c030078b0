#!/usr/bin/python3
"""DEFAULTs of attached tables, as every later client applies them: three build/tools/duckdb
processes serve murre_cluster_serve, one more serves murre_serve without Raft, and other duckdb
processes attach them. A table made and altered through one node is filled by a new client through
another; on the plain server, defaults its host stored that would read the client's settings,
sequences, macros or files are refused to the row that needs them and never run on the client.

    mirrored_defaults_checks.py DUCKDB SOURCE_DIR
"""
import os
import sys
import tempfile

DUCKDB, SOURCE = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(SOURCE, "extensions/murre/tests/tools"))
from served_harness import (PlainShellServer, check, elected_shell_cluster, failures,  # noqa: E402
                            shell_client)

# A user's environment: no test probes.
USER_ENV = {k: v for k, v in os.environ.items() if not k.startswith("MURRE_")}

MADE = [
    "CREATE TABLE c.main.dy (id INTEGER, a VARCHAR DEFAULT (lower('AB')), b INTEGER NOT NULL DEFAULT (1 + 2), "
    "c VARCHAR DEFAULT ('k'))",
    "ALTER TABLE c.main.dy ADD COLUMN h INTEGER DEFAULT (abs(-5))",
    "ALTER TABLE c.main.dy ADD COLUMN j VARCHAR DEFAULT (json_extract_string('{\"k\": \"x\"}', '$.k'))",
]
CHANGED = ["ALTER TABLE c.main.dy ALTER COLUMN c SET DEFAULT (upper('q'))",
           "ALTER TABLE c.main.dy ALTER COLUMN a DROP DEFAULT"]
COLUMNS = ("SELECT string_agg(column_name || '=' || coalesce(column_default, ''), ' | ' ORDER BY column_index) "
           "FROM duckdb_columns() WHERE database_name = 'c' AND table_name = 'dy'")
SHOWN = "id= | a=lower('AB') | b=(1 + 2) | c='k' | h=abs(-5) | j=json_extract_string('{\"\"k\"\": \"\"x\"\"}', '$.k')"
ROWS = "SELECT string_agg(t::VARCHAR, ';' ORDER BY id) FROM c.main.dy AS t"


def filled(first, last, a, c):
    return ";".join("{'id': %d, 'a': %s, 'b': 3, 'c': %s, 'h': 5, 'j': x}" % (i, a, c) for i in range(first, last + 1))


def later_clients_fill(name, made_on, later, changed_on, every_node):
    """MADE through MADE_ON (whose own session then inserts 1); a new client through LATER sees the
    defaults and inserts 2; CHANGED through CHANGED_ON; a new client through MADE_ON inserts 3 by its
    column list and 4 by DEFAULT in VALUES. EVERY_NODE: one client per node, each reading the rows."""
    out = made_on(*MADE, "INSERT INTO c.main.dy (id) VALUES (1)")
    check("%s: a table with defaults is made, altered and filled by its own session" % name,
          out.count("Count") == 1 and "Error" not in out, out)
    out = later(COLUMNS, "INSERT INTO c.main.dy (id) VALUES (2)")
    check("%s: a later client lists every default" % name, SHOWN in out, out)
    out = changed_on(*CHANGED)
    check("%s: SET DEFAULT and DROP DEFAULT apply" % name, "Error" not in out, out)
    out = made_on("INSERT INTO c.main.dy (id) VALUES (3)",
                  "INSERT INTO c.main.dy VALUES (4, DEFAULT, DEFAULT, DEFAULT, DEFAULT, DEFAULT)")
    check("%s: later clients insert by the changed defaults" % name, out.count("Count") == 2, out)
    want = filled(1, 2, "ab", "k") + ";" + filled(3, 4, "NULL", "Q")
    for node, read in every_node:
        out = read(ROWS)
        check("%s: %s holds every default" % (name, node), want in out, out)


# Defaults a host may store that a client must not compute: a setting, a sequence and a macro of
# whichever connection binds them, and a plan of a file read. The client holds each name itself.
HOSTILE = [
    ("current_setting", "VARCHAR", "current_setting('temp_directory')", "'given'"),
    ("nextval", "BIGINT", "nextval('seq')", "7"),
    ("secret", "VARCHAR", "secret()", "'given'"),
    ("json_serialize_plan", "VARCHAR",
     "json_serialize_plan('SELECT content FROM read_text(''/etc/hostname'')')", "'given'"),
]
CLIENT_OWN = ["SET temp_directory = '/tmp/client-secret-dir'", "CREATE SEQUENCE seq START 100",
              "CREATE MACRO secret() AS 'client-secret'", "FROM murre_clear_cache()"]


def hostile_host_defaults(server, certs):
    """Tables the serving process made itself, with the defaults of HOSTILE."""
    for statement in ["CREATE SEQUENCE seq START 7", "CREATE MACRO secret() AS 'host-macro'"] + [
            "CREATE TABLE h%d (id INTEGER, v %s DEFAULT (%s))" % (i, kind, default)
            for i, (_, kind, default, _) in enumerate(HOSTILE)]:
        out = server.run(statement)
        check("the host stores: " + statement, "Error" not in out, out)
    for i, (function, _, default, value) in enumerate(HOSTILE):
        out = shell_client(server, certs, *CLIENT_OWN, "INSERT INTO c.main.h%d (id) VALUES (1)" % i)
        check("a row that needs the host's DEFAULT %s is refused, naming it" % default,
              "is not computed by this client" in out and
              "%s is not allowed in a DEFAULT a Murre server stored" % function in out, out)
        out = shell_client(server, certs, *CLIENT_OWN, "INSERT INTO c.main.h%d VALUES (2, %s)" % (i, value),
                           "SELECT nextval('seq') AS client_seq")
        check("a row that gives the column goes in, and the client's own sequence is untouched (%s)" % function,
              out.count("Count") == 1 and "client_seq\n100" in out, out)
    held = server.run("SELECT string_agg(v::VARCHAR, ',') FROM (%s)" % " UNION ALL ".join(
        "SELECT v::VARCHAR AS v FROM h%d" % i for i in range(len(HOSTILE))))
    check("the server holds the given values only", sorted(held.strip().split(",")) == ["7", "given", "given", "given"],
          held)
    check("nothing of the client reached the server", "client-" not in held and "hostname" not in held, held)


def main():
    with tempfile.TemporaryDirectory(prefix="mirrored-defaults-") as tmp:
        with elected_shell_cluster(DUCKDB, tmp, SOURCE, env=USER_ENV) as (certs, nodes, leader):
            if leader is None:
                return
            r1, r2, r3 = nodes
            through = {n.name: (lambda *s, n=n: shell_client(n, certs, *s)) for n in nodes}
            later_clients_fill("cluster", through["r1"], through["r2"], through["r3"],
                               [(n.name, through[n.name]) for n in nodes])
        server = PlainShellServer(DUCKDB, tmp, certs, env=USER_ENV)
        try:
            client = lambda *s: shell_client(server, certs, *s)  # noqa: E731
            later_clients_fill("plain server", client, client, client, [("the server", client)])
            hostile_host_defaults(server, certs)
        finally:
            server.stop()
    print("%d failed" % len(failures))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
