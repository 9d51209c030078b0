#!/usr/bin/python3
"""Three build/tools/duckdb processes serve murre_cluster_serve on loopback, with our client
attached from other duckdb processes. Replicated DDL whose DEFAULT or CHECK would give another
value on another node, or read a node's files, is refused before it is proposed, through the leader
and through a follower, alone or in a transaction, and so is one whose DEFAULT is past the size
every node would write into every row; a stable one applies. Every node then holds the same
columns and rows.

    confined_ddl_checks.py DUCKDB SOURCE_DIR
"""
import os
import re
import sys
import tempfile

DUCKDB, SOURCE = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(SOURCE, "extensions/murre/tests/tools"))
from served_harness import check, failures, shell_client, shell_cluster, shell_leader  # noqa: E402

# A user's environment: no test probes.
USER_ENV = {k: v for k, v in os.environ.items() if not k.startswith("MURRE_")}
REFUSED = ("may differ between replicas", "depends on the node's time zone")

ATTACKS = [
    ["ALTER TABLE c.t ADD COLUMN x VARCHAR DEFAULT (current_setting('temp_directory'))"],
    ["ALTER TABLE c.t ADD COLUMN y VARCHAR DEFAULT "
     "(json_serialize_plan('SELECT * FROM read_parquet(''/etc/hostname'')'))"],
    ["ALTER TABLE c.t ADD COLUMN z VARCHAR DEFAULT (version())"],
    ["ALTER TABLE c.t ADD COLUMN tz TIMESTAMPTZ DEFAULT ('2024-01-01 10:00')"],
    ["ALTER TABLE c.t ALTER COLUMN v SET DEFAULT (current_setting('temp_directory'))"],
    ["CREATE TABLE c.main.u (id BIGINT, s VARCHAR DEFAULT (current_setting('temp_directory')))"],
    ["BEGIN", "ALTER TABLE c.t ADD COLUMN b VARCHAR DEFAULT (current_setting('temp_directory'))", "COMMIT"],
]

COLUMNS = ("SELECT string_agg(column_name || ':' || data_type || ':' || coalesce(column_default, ''), ',' "
           "ORDER BY column_index) FROM duckdb_columns() WHERE database_name = 'c' AND table_name = 't'")
TABLES = "SELECT string_agg(table_name, ',' ORDER BY table_name) FROM duckdb_tables() WHERE database_name = 'c'"
ROWS = "SELECT string_agg(t::VARCHAR, ';' ORDER BY id) FROM c.main.t AS t"


def state(node, certs):
    return shell_client(node, certs, COLUMNS, TABLES, ROWS)


def rss_kib(node):
    with open("/proc/%d/status" % node.proc.pid) as status:
        return int(re.search(r"VmRSS:\s+(\d+)", status.read()).group(1))


def huge_default(nodes, certs, leader, follower):
    """A 72-byte statement whose DEFAULT every node would write, 10 MB, into every row."""
    before = [rss_kib(node) for node in nodes]
    for node in (leader, follower):
        out = shell_client(node, certs, "ALTER TABLE c.t ADD COLUMN big VARCHAR DEFAULT (repeat('x', 10000000))")
        check("a 10 MB default is refused through %s, naming the bound" % ("the leader" if node is leader else
                                                                           "a follower"),
              "more than the 64.0 KiB a replicated DEFAULT may hold (murre_replicated_default_limit)" in out, out)
    grown = max(rss_kib(node) - kib for node, kib in zip(nodes, before))
    check("and no node grew by more than 64 MiB", grown < 64 * 1024, "%d KiB" % grown)


def main():
    with tempfile.TemporaryDirectory(prefix="confined-ddl-") as tmp:
        certs, nodes = shell_cluster(DUCKDB, tmp, SOURCE, env=USER_ENV)
        try:
            leader = shell_leader(nodes)
            check("a leader is elected", leader is not None)
            if leader is None:
                return
            follower = next(n for n in nodes if n is not leader)
            out = shell_client(leader, certs, "CREATE TABLE c.main.t (id BIGINT PRIMARY KEY, v VARCHAR)",
                               "INSERT INTO c.main.t VALUES (1, 'one'), (2, 'two')")
            check("a table and its rows are made", "Error" not in out, out)
            for statements in ATTACKS:
                for node in (leader, follower):
                    out = shell_client(node, certs, *statements)
                    check("refused through %s: %s" % ("the leader" if node is leader else "a follower",
                                                      " ; ".join(statements)),
                          "Error" in out and any(why in out for why in REFUSED), out)
            huge_default(nodes, certs, leader, follower)
            out = shell_client(follower, certs, "ALTER TABLE c.t ADD COLUMN fine VARCHAR DEFAULT ('x' || lower('Y'))")
            check("a stable default applies", "Error" not in out, out)
            seen = [state(node, certs) for node in nodes]
            check("every node holds the same columns and rows", len(set(seen)) == 1, "\n".join(seen))
            check("with the stable column filled and none of the refused ones",
                  "fine:VARCHAR" in seen[0] and "{'id': 2, 'v': two, 'fine': xy}" in seen[0] and
                  ",x:" not in seen[0] and ",big:" not in seen[0] and ",u" not in seen[0], seen[0])
        finally:
            for node in nodes:
                node.stop()
    print("%d failed" % len(failures))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
