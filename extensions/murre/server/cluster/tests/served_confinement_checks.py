#!/usr/bin/python3
"""Three build/tools/duckdb processes serve murre_cluster_serve on loopback from one shared folder
(databases, Raft folders and every node's certificates and keys, the CA's key among them), tried
as a hostile token holder would: a session that names no catalog scope reads no tenant's tables and
none of a group's own, on the leader and on a follower; a session of node r2 reads none of the other
nodes' keys, databases or Raft folders; a certificate that names r2 only as a DNS name is no node;
one connection's flood of sessions leaves another client of its certificate working; a statement
whose client is killed stops; and one that needs 2 GB of memory fails clearly with the node's
memory untouched; a database a node's process attached outside its folder is not there for a
session; four client certificates that flood the leader leave a fifth its fair share and the
cluster's member nodes their reserve.

    served_confinement_checks.py DUCKDB SOURCE_DIR
"""
import hashlib
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

DUCKDB, SOURCE = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(SOURCE, "extensions/murre/tests/tools"))
from served_harness import (CATALOG, check, elected_shell_cluster, failures, shell_client,  # noqa: E402
                            shell_leader)

USER_ENV = {k: v for k, v in os.environ.items() if not k.startswith("MURRE_")}
PEER = os.path.join(SOURCE, "extensions/murre/tests/peers/murre_wire.py")


def remote(node, certs, sql, cert="n1", timeout=120):
    """What murre_query answers for SQL on NODE, sent by a duckdb process with CERT."""
    query = ("SELECT * FROM murre_query('%s', '%s', token := '%s', cert_file := '%s/%s.pem', "
             "key_file := '%s/%s.key', client_ca_file := '%s/ca.pem')"
             % (node.uri, sql.replace("'", "''"), node.token, certs, cert, certs, cert, certs))
    return remote_process(query, timeout)


def remote_process(query, timeout=120):
    done = subprocess.run([DUCKDB, "-csv", "-noheader", "-c", query], capture_output=True, text=True,
                          timeout=timeout, env=USER_ENV)
    return (done.stdout + done.stderr).strip()


def physical_main(tenant):
    digest = hashlib.sha256(("%s\x1f%s" % (tenant, CATALOG)).encode()).hexdigest()[:16]
    return "__M_c%s__main" % digest


def value(node, sql):
    lines = node.run(sql).splitlines()
    return lines[-1] if lines else ""


def unscoped_reads(nodes, certs, leader):
    for tenant, table in (("7", "t7"), ("8", "t8")):
        out = shell_client(leader, certs, "CREATE TABLE c.main.%s (v VARCHAR)" % table,
                           "INSERT INTO c.main.%s VALUES ('ROW_OF_%s')" % (table, tenant), tenant=tenant)
        check("tenant %s writes its table" % tenant, "Error" not in out, out)
    out = shell_client(leader, certs, "SELECT v FROM c.main.t8", tenant="8")
    check("tenant 8 reads its own row", "ROW_OF_8" in out, out)
    for node in nodes:
        role = "leader" if node is leader else "follower " + node.name
        alias = remote(node, certs, "SELECT current_catalog")
        tables = remote(node, certs, "SELECT string_agg(table_schema || '.' || table_name, ',') "
                                     "FROM information_schema.tables")
        check("an unscoped session on the %s lists no tenant's and no internal table" % role,
              "__M_" not in tables and "murre_internal" not in tables and "__murre_sql_group_map" not in tables,
              tables)
        schemas = remote(node, certs, "SELECT string_agg(schema_name, ',') FROM duckdb_schemas()")
        check("nor their schemas", "__M_" not in schemas and "murre_internal" not in schemas, schemas)
        for sql in ("SELECT v FROM \"%s\".\"%s\".t8" % (alias, physical_main("8")),
                    "SELECT count(*) FROM \"%s\".murre_internal.raft_applied_state" % alias,
                    "SELECT count(*) FROM \"%s\".main.__murre_sql_group_map" % alias):
            out = remote(node, certs, sql)
            check("on the %s it cannot read %s" % (role, sql.split("FROM ")[1]),
                  "outside the scoped schema prefix" in out and "ROW_OF_8" not in out, out)
        out = remote(node, certs, "SELECT murre_raft_propose_sql_group_map('r', '8', '%s', 'main.t8', 1, 'g', NULL, "
                                  "1, 1)" % CATALOG)
        check("nor propose tenant 8's groupings on the %s" % role, out == "group_map_scope_required", out)
    # A node's own certificate with the cluster's token is a member: it reads the group whole.
    out = remote(leader, certs, "SELECT count(*) > 0 FROM murre_internal.raft_applied_state", cert="r2")
    check("a member node's session reads the group's own tables", out == "true", out)


def shared_folder(tmp, certs, r2):
    for path, kind in (("certs/r1.key", "a private key or certificate"),
                       ("certs/ca.key", "a private key or certificate"),
                       ("certs/r1.pem", "a private key or certificate"),
                       ("r1.db", "a database file or write-ahead log"),
                       ("r1-raft/multiraft-log.duckdb", "a database file or write-ahead log"),
                       ("r1-raft/notes.txt", "in a folder that holds Raft state")):
        out = remote(r2, certs, "SELECT count(*) FROM read_blob('%s')" % os.path.join(tmp, path))
        check("a session of r2 cannot read %s" % path, kind in out, out)
    out = remote(r2, certs, "SELECT count(*) FROM glob('%s')" % os.path.join(tmp, "r1-raft", "*"))
    check("nor list r1-raft/", "in a folder that holds Raft state" in out, out)
    listing = remote(r2, certs, "SELECT string_agg(file, ',') FROM glob('%s')" % os.path.join(tmp, "**"))
    check("a listing of the shared folder names none of them",
          all(name not in listing for name in (".key", ".pem", "r1.db", "r3.db", "-raft")), listing)


def dns_named_node(certs, leader, followers):
    done = subprocess.run([PEER, certs, "dnsr2", str(leader.port), "raft-rpc", "heartbeat", "--source", "2"],
                          capture_output=True, text=True, timeout=60)
    text = done.stdout + done.stderr
    check("a certificate naming r2 only as a DNS name gets no Raft answer", done.returncode != 0 and "ok=" not in text,
          text[-400:])
    logged = leader.run("SELECT 'after-the-dns-named-peer'")
    check("the node refused it for carrying no node id",
          "Murre mTLS peer certificate must carry node_id in subjectAltName" in logged, logged[-400:])
    check("and the leader still leads", shell_leader([leader] + followers) is leader)


def session_flood(certs, leader):
    out = subprocess.run([PEER, certs, "n1", str(leader.port), "connect-many", leader.token, "260"],
                         capture_output=True, text=True, timeout=120).stdout
    check("260 connection requests on one connection open 64 sessions",
          "OPENED 64" in out and "murre_max_sessions_per_connection" in out, out)
    out = shell_client(leader, certs, "SELECT v FROM c.main.t7")
    check("and another client of the same certificate still works", "ROW_OF_7" in out, out)


def host_attachments(nodes, certs, outside):
    for node in nodes:
        node.run("ATTACH '%s' AS hostdb" % os.path.join(outside, node.name + "-hostdb.db"))
        node.run("CREATE TABLE hostdb.main.hsecret AS SELECT 'HOST_SECRET' AS s")
        for sql in ("SELECT * FROM hostdb.main.hsecret", "INSERT INTO hostdb.main.hsecret VALUES ('x')",
                    "CREATE TABLE hostdb.main.planted (i INTEGER)", "USE hostdb", "CHECKPOINT hostdb"):
            out = remote(node, certs, sql)
            check("a session of %s cannot run %s" % (node.name, sql), "Error" in out and "HOST_SECRET" not in out,
                  out)
        for sql in ("SELECT string_agg(database_name, ',') FROM duckdb_databases()",
                    "SELECT string_agg(database_name || '.' || table_name, ',') FROM duckdb_tables()",
                    "SELECT string_agg(table_catalog || '.' || table_name, ',') FROM information_schema.tables"):
            out = remote(node, certs, sql)
            check("nor list hostdb on %s: %s" % (node.name, sql), "hostdb" not in out and "hsecret" not in out, out)
        out = value(node, "SELECT string_agg(s, ',') || ':' || (SELECT count(*) FROM duckdb_tables() "
                          "WHERE table_name = 'planted') FROM hostdb.main.hsecret")
        check("and %s's hostdb is as it was" % node.name, out == "HOST_SECRET:0", out)
        node.run("DETACH hostdb")


def session_shares(certs, leader):
    flooders = [subprocess.Popen([PEER, certs, cert, str(leader.port), "connect-many", leader.token, "64", "idle", "20"],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                for cert in ("m1", "m2", "m3", "m4") for _ in range(4)]
    outs = [f.communicate(timeout=180)[0] for f in flooders]
    opened = sum(int(re.search(r"OPENED (\d+)", out).group(1)) for out in outs if "OPENED" in out)
    check("four certificates on four connections each fill the sessions open to clients",
          opened >= 1024 - 64 and any("murre_sessions_reserved_for_members" in out for out in outs),
          "%d opened: %s" % (opened, [o[-300:] for o in outs[:2]]))
    out = shell_client(leader, certs, "SELECT v FROM c.main.t7")
    check("a fifth certificate's client gets its fair share and reads", "ROW_OF_7" in out, out)
    out = remote(leader, certs, "SELECT count(*) > 0 FROM murre_internal.raft_applied_state", cert="r2")
    check("a member node's session takes the reserve", out == "true", out)


def cpu_seconds(node):
    with open("/proc/%d/stat" % node.proc.pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def killed_client(certs, node):
    endless = "SELECT count(*) FROM range(1000000000000000) gone"
    state = "SELECT state FROM murre_active_connections() WHERE query = '%s'" % endless
    query = ("SELECT * FROM murre_query('%s', '%s', token := '%s', cert_file := '%s/n1.pem', key_file := '%s/n1.key', "
             "client_ca_file := '%s/ca.pem')" % (node.uri, endless, node.token, certs, certs, certs))
    client = subprocess.Popen([DUCKDB, "-c", query], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              env=USER_ENV)
    deadline = time.monotonic() + 60
    while value(node, state) != "active" and time.monotonic() < deadline:
        time.sleep(0.05)
    check("a remote statement runs on %s" % node.name, value(node, state) == "active")
    client.send_signal(signal.SIGKILL)
    client.wait(timeout=30)
    killed = time.monotonic()
    while value(node, state) == "active" and time.monotonic() - killed < 10:
        time.sleep(0.05)
    took = time.monotonic() - killed
    check("it stops within 2 s of its client being killed", took < 2, "%.1f s" % took)
    before = cpu_seconds(node)
    time.sleep(1)
    check("and the node is idle again", cpu_seconds(node) - before < 0.5, "%.2f s of CPU" % (cpu_seconds(node) - before))


def rss_kib(node):
    with open("/proc/%d/status" % node.proc.pid) as status:
        return int(re.search(r"VmRSS:\s+(\d+)", status.read()).group(1))


def memory_share(certs, node):
    before = rss_kib(node)
    out = remote(node, certs, "SELECT length(repeat(repeat('x', 1000000), 2000))")
    check("2 GB in one string is refused with the session's share",
          "past its share of 1.0 GiB (murre_session_memory_limit)" in out, out)
    grown = rss_kib(node) - before
    check("and the node's memory stays under that share", grown < 1024 * 1024, "%d KiB more" % grown)
    out = remote(node, certs, "SELECT length(repeat(repeat('x', 1000000), 20))")
    check("a string of 20 MB is answered", out == "20000000", out)


def main():
    with tempfile.TemporaryDirectory(prefix="served-confinement-") as tmp:
        with elected_shell_cluster(DUCKDB, tmp, SOURCE, env=USER_ENV) as (certs, nodes, leader):
            if leader is not None:
                followers = [n for n in nodes if n is not leader]
                unscoped_reads(nodes, certs, leader)
                shared_folder(tmp, certs, next(n for n in nodes if n.name == "r2"))
                dns_named_node(certs, leader, followers)
                session_flood(certs, leader)
                with tempfile.TemporaryDirectory(prefix="served-confinement-host-") as outside:
                    host_attachments(nodes, certs, outside)
                session_shares(certs, leader)
                killed_client(certs, leader)
                killed_client(certs, followers[0])
                memory_share(certs, followers[1])
    print("%d failed" % len(failures))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
