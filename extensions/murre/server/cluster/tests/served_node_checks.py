#!/usr/bin/python3
"""Three build/tools/duckdb processes serve murre_cluster_serve on loopback, with our client
attached from other duckdb processes: topic frontiers upserted and read back on a follower and
after a restart, a catalog group whose group stops before its readiness marker, an apply hold
that a disarm and a node's stop end, values at the edges of INTERVAL, misspelt ATTACH options,
a client certificate of another CA, probes without their gate, and a node whose Raft log was
deleted refused by its start guard. A plain murre_serve server takes the same INTERVAL values.

    served_node_checks.py DUCKDB SOURCE_DIR
"""
import os
import subprocess
import sys
import tempfile
import time

DUCKDB, SOURCE = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(SOURCE, "extensions/murre/tests/tools"))
from served_harness import (check, elected_shell_cluster, failures, free_ports,  # noqa: E402
                            PlainShellServer)

USER_ENV = {k: v for k, v in os.environ.items() if not k.startswith("MURRE_")}
PROBE_ENV = dict(USER_ENV, MURRE_ENABLE_TEST_PROBES="1")
TOKEN = "tok-1234"
CATALOG = "11111111-1111-1111-1111-111111111111"
FRONTIER = "'%s', 70::UINTEGER, 'shared'" % CATALOG


def attach_sql(port, certs, cert="n1", extra=", catalog_group 'shared'"):
    return ("ATTACH 'murre:127.0.0.1:%d' AS c (TYPE murre, TOKEN '%s', cert_file '%s/%s.pem', key_file '%s/%s.key', "
            "client_ca_file '%s/ca.pem', catalog_id '%s', tenant_id '70'%s)"
            % (port, TOKEN, certs, cert, certs, cert, certs, CATALOG, extra))


def client(port, certs, *statements, cert="n1", extra=", catalog_group 'shared'", env=USER_ENV):
    args = [DUCKDB, "-csv", "-noheader", "-c", attach_sql(port, certs, cert, extra)]
    for statement in statements:
        args += ["-c", statement]
    done = subprocess.run(args, capture_output=True, text=True, timeout=300, env=env)
    return (done.stdout + done.stderr).strip()


def local(*statements, env=USER_ENV, db=None):
    args = [DUCKDB, "-csv", "-noheader"] + ([db] if db else [])
    for statement in statements:
        args += ["-c", statement]
    done = subprocess.run(args, capture_output=True, text=True, timeout=60, env=env)
    return (done.stdout + done.stderr).strip()


def value(node, sql):
    """The last line a node printed for SQL: its log lines come first on the same stream."""
    lines = node.run(sql).splitlines()
    return lines[-1] if lines else ""


def until(probe, want, seconds=30):
    deadline = time.time() + seconds
    got = probe()
    while want not in got and time.time() < deadline:
        time.sleep(0.1)
        got = probe()
    return got


def frontiers(node, certs, leader):
    for n in (node, leader):
        n.run("SET murre_enable_test_probes = true")
    upsert = "SELECT murre_topic_frontier_upsert_probe(%s, %s)"
    out = value(leader, upsert % (FRONTIER, "9::UBIGINT, 1::UTINYINT, 4::UBIGINT, 12::UBIGINT"))
    check("a frontier upserted on the leader answers ok", out == "ok", out)
    read = "SELECT murre_topic_frontier_read_probe(%s)" % FRONTIER
    out = value(leader, read)
    check("the leader reads it back", out == "9:1:4:12", out)
    out = until(lambda: value(node, read), "9:1:4:12")
    check("a follower reads it back", out == "9:1:4:12", out)
    # Behind on both positions: nothing moves; ahead on one: only that one moves.
    value(leader, upsert % (FRONTIER, "9::UBIGINT, 1::UTINYINT, 2::UBIGINT, 3::UBIGINT"))
    value(leader, upsert % (FRONTIER, "9::UBIGINT, 1::UTINYINT, 6::UBIGINT, 10::UBIGINT"))
    out = value(leader, read)
    check("a frontier never moves back", out == "9:1:6:12", out)
    node.stop()
    node.start()
    node.run("SET murre_enable_test_probes = true")
    out = until(lambda: value(node, read), "9:1:6:12", 60)
    check("the restarted follower still reads it", out == "9:1:6:12", out)


def catalog_group_restart(leader):
    leader.run("SET murre_enable_test_probes = true")
    out = value(leader, "SELECT murre_multiraft_fence_stop_probe(1)")
    check("the fence stop is armed", out == "fence_stops=1,previous=0", out)
    out = value(leader, "SELECT murre_ensure_catalog_group_probe('%s', 'stopped_once')" % leader.uri)
    check("a group stopped before its readiness marker is restarted and admitted", out.startswith("ok,"), out)
    out = value(leader, "SELECT murre_multiraft_fence_stop_probe(0)")
    check("the stop was taken", out == "fence_stops=0,previous=0", out)


def held_insert(node, certs, leader, statement, hold_ms=25000):
    """Arms the apply hold of the leader's group of catalog group 'shared' and starts a client
    insert that waits on it; the insert's process and the hold's group."""
    group = value(leader, "SELECT murre_ensure_catalog_group_probe('%s', 'shared')" % leader.uri)[3:]
    out = value(leader, "SELECT murre_target_group_apply_hold_probe('%s', %d)" % (group, hold_ms))
    check("the apply hold is armed", "armed=true" in out, out)
    proc = subprocess.Popen([DUCKDB, "-csv", "-noheader", "-c", attach_sql(leader.port, certs), "-c", statement],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=USER_ENV)
    out = until(lambda: value(leader, "SELECT murre_target_group_apply_hold_status()"), "entered=1")
    check("the insert reached the hold", "entered=1" in out, out)
    return proc, group


def holds(nodes, certs, leader):
    leader.run("SET murre_enable_test_probes = true")
    proc, group = held_insert(nodes, certs, leader, "INSERT INTO c.main.e VALUES (20, INTERVAL '1 day')")
    started = time.time()
    leader.run("SELECT murre_target_group_apply_hold_probe('%s', 0)" % group)
    out = proc.communicate(timeout=60)[0]
    check("a disarm ends the pause", time.time() - started < 10 and "1" in out, "%.1f s: %s" % (
        time.time() - started, out))


def stop_ends_hold(nodes, certs, leader):
    leader.run("SET murre_enable_test_probes = true")
    proc, _ = held_insert(nodes, certs, leader, "INSERT INTO c.main.e VALUES (21, INTERVAL '1 day')")
    started = time.time()
    leader.stop()
    took = time.time() - started
    check("a node's stop ends the pause it holds", took < 15, "stop took %.1f s" % took)
    proc.communicate(timeout=120)


def intervals(port, certs, extra=", catalog_group 'shared'"):
    out = client(port, certs, "CREATE TABLE c.main.e (id INTEGER, iv INTERVAL)",
                 "INSERT INTO c.main.e (id, iv) VALUES (10, INTERVAL '-2147483648 months')",
                 "INSERT INTO c.main.e (id, iv) VALUES (11, INTERVAL '-2147483648 days')",
                 "SELECT id, iv FROM c.main.e ORDER BY id", extra=extra)
    want = "10,-178956970 years -8 months\n11,-2147483648 days"
    check("the smallest months and days are stored", out.endswith(want), out)
    out = client(port, certs, "INSERT INTO c.main.e VALUES (12, to_microseconds(-9223372036854775807) - "
                 "INTERVAL '1 microsecond')", extra=extra)
    check("a refused value names its column", 'Column "iv" holds an out-of-range value' in out, out)


def attach_options(port, certs):
    for option in ("frobnicate 42", "consistancy 'stale'"):
        out = client(port, certs, "SELECT 1", extra=", catalog_group 'shared', " + option)
        name = option.split()[0]
        check("ATTACH refuses %s" % name, 'ATTACH murre does not know the option "%s"' % name in out, out)


def other_ca(port, certs):
    out = client(port, certs, "SELECT 1", cert="other")
    check("a client certificate of another CA is named with its reason",
          "client certificate" in out and "other.pem" in out and "Broken pipe" not in out, out)


def foreign_node_cert(certs):
    port = free_ports(1)[0]
    out = local("FROM murre_cluster_serve('murre:127.0.0.1:%d', node_id := 'r2', role := 'voter', "
                "peers := 'r2=murre:127.0.0.1:%d', cert_file := '%s/r1.pem', key_file := '%s/r1.key', "
                "client_ca_file := '%s/ca.pem', require_client_cert := true)" % (port, port, certs, certs, certs))
    check("a node whose certificate names another node is refused, naming the file and its names",
          "r1.pem' does not name node_id 'r2'" in out and "URI:r1" in out, out)


def gates(port, certs):
    probes = ["murre_raft_production_profile_manifest()", "murre_raft_coalescer_plan_manifest('1')",
              "murre_typed_mutation_protocol_boundary_probe(0)"]
    for probe in probes:
        out = local("SELECT " + probe)
        check("%s is gated locally" % probe.split("(")[0], "murre test probes are disabled" in out, out)
        out = client(port, certs, "SELECT * FROM murre_query('murre:127.0.0.1:%d', 'SELECT %s', token := '%s', "
                     "cert_file := '%s/n1.pem', key_file := '%s/n1.key', client_ca_file := '%s/ca.pem')"
                     % (port, probe.replace("'", "''"), TOKEN, certs, certs, certs))
        check("%s is refused remotely" % probe.split("(")[0], "is not allowed on a remote Murre session" in out, out)


def start_guard(node):
    node.stop()
    for name in os.listdir(node.raft_dir()):
        if name.startswith("multiraft-log.duckdb"):
            os.remove(os.path.join(node.raft_dir(), name))
    c, n = node.certs, node.name
    out = local("SELECT listen_uri FROM murre_cluster_serve('%s', token := '%s', node_id := '%s', role := 'voter', "
                "peers := '%s', raft_log_dir := '%s', cert_file := '%s/%s.pem', key_file := '%s/%s.key', "
                "client_ca_file := '%s/ca.pem', require_client_cert := true)"
                % (node.uri, node.token, n, node.peers, node.raft_dir(), c, n, c, n, c),
                db=os.path.join(node.tmp, n + ".db"))
    check("a node whose Raft log is gone is refused by its start guard",
          "Cannot start Murre Raft group murre-cluster:" in out and "DuckDB records applied index" in out and
          "retains no durable state covering it" in out, out)


def main():
    with tempfile.TemporaryDirectory(prefix="served-node-") as tmp:
        with elected_shell_cluster(DUCKDB, tmp, SOURCE, env=PROBE_ENV) as (certs, nodes, leader):
            if leader is None:
                return
            followers = [n for n in nodes if n is not leader]
            intervals(leader.port, certs)
            attach_options(leader.port, certs)
            other_ca(leader.port, certs)
            foreign_node_cert(certs)
            gates(leader.port, certs)
            frontiers(followers[0], certs, leader)
            catalog_group_restart(leader)
            holds(nodes, certs, leader)
            start_guard(followers[1])
            stop_ends_hold(nodes, certs, leader)
        plain = PlainShellServer(DUCKDB, tmp, certs, token=TOKEN, env=USER_ENV)
        try:
            intervals(plain.port, certs, extra="")
        finally:
            plain.stop()
    print("%d failed" % len(failures))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
