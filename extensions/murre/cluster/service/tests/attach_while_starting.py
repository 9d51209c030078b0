#!/usr/bin/python3
"""Clients attach to a served duckdb node again and again while it is killed with SIGKILL and
started on its own files: every ATTACH that succeeds sees the cluster's catalog as its tenant
does (its main schema and table), never the node as a plain server listing physical schemas.
Clients of a catalog group beside them are never told that their request is wrong (a binding
mismatch) while the node starts.

    attach_while_starting.py DUCKDB SOURCE_DIR
"""
import collections
import os
import subprocess
import sys
import tempfile
import threading
import time

DUCKDB, SOURCE = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(SOURCE, "extensions/murre/tests/tools"))
from served_harness import check, failures, shell_cluster, shell_leader, wait_until  # noqa: E402

ENV = {k: v for k, v in os.environ.items() if not k.startswith("MURRE_")}
CATALOG = "11111111-1111-1111-1111-111111111111"
GROUP_CATALOG = "22222222-2222-2222-2222-222222222222"
RESTARTS, CLIENTS = 5, 4


def client(node, certs, *statements, group=None):
    args = [DUCKDB, "-csv", "-c",
            "ATTACH 'murre:127.0.0.1:%d' AS c (TYPE murre, TOKEN 'tok-1234', cert_file '%s/n1.pem', "
            "key_file '%s/n1.key', client_ca_file '%s/ca.pem', catalog_id '%s', tenant_id '7'%s)"
            % (node.port, certs, certs, certs, CATALOG if not group else GROUP_CATALOG,
               ", catalog_group '%s'" % group if group else ""), "-c", "SELECT 'attached' AS m"]
    for statement in statements:
        args += ["-c", statement]
    done = subprocess.run(args, capture_output=True, text=True, timeout=120, env=ENV)
    return done.stdout + done.stderr


def main():
    with tempfile.TemporaryDirectory() as tmp:
        certs, nodes = shell_cluster(DUCKDB, tmp, SOURCE, env=ENV)
        seen = collections.Counter()
        wrong, mismatched = [], []
        try:
            leader = shell_leader(nodes)
            check("one node leads", leader is not None)
            out = client(leader, certs, "CREATE TABLE c.main.t (k INTEGER)", "INSERT INTO c.main.t VALUES (1)")
            check("a table is made", out.split()[-2:] == ["Count", "1"], out[-400:])
            out = client(leader, certs, "CREATE TABLE c.main.g (k INTEGER)", group="g2")
            check("a catalog group's table is made", "Error" not in out, out[-400:])
            target = next(n for n in nodes if n is not leader)
            stop = threading.Event()

            def attach_again():
                while not stop.is_set():
                    out = client(target, certs, "SELECT count(*) AS n FROM c.main.t")
                    if "attached" not in out.split():
                        seen["refused"] += 1
                    elif out.split()[-2:] == ["n", "1"]:
                        seen["read"] += 1
                    elif "Catalog Error" in out or "Binder Error" in out:
                        wrong.append(out.strip()[-400:])
                    else:
                        seen["refused after attach"] += 1

            def write_group():
                k = 0
                while not stop.is_set():
                    k += 1
                    out = client(target, certs, "INSERT INTO c.main.g VALUES (%d)" % k,
                                 "SELECT count(*) AS n FROM c.main.g", group="g2")
                    if "binding_mismatch" in out:
                        mismatched.append(out.strip()[-400:])

            threads = [threading.Thread(target=attach_again, daemon=True) for _ in range(CLIENTS)]
            threads += [threading.Thread(target=write_group, daemon=True) for _ in range(CLIENTS)]
            for t in threads:
                t.start()
            # Each kill comes once a client has read through the node since its last start.
            for _ in range(RESTARTS):
                wait_until(lambda read=seen["read"]: seen["read"] > read)
                target.kill9()
                time.sleep(0.3)
                target.start()
            wait_until(lambda read=seen["read"]: seen["read"] > read)
            stop.set()
            for t in threads:
                t.join(150)
        finally:
            for n in nodes:
                n.stop()
        print("     answers: %s, wrong: %d" % (dict(seen), len(wrong)))
        check("clients read the table through the node between its restarts", seen["read"] > 0, str(dict(seen)))
        check("no client attached while the node started sees the catalog without its table", not wrong,
              "%d, first: %s" % (len(wrong), wrong[:1]))
        check("no catalog-group client is told its binding is wrong while the node starts", not mismatched,
              "%d, first: %s" % (len(mismatched), mismatched[:1]))
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
