#!/usr/bin/python3
"""The operator functions on a served node as an operator calls them: a build/tools/duckdb process
serves a one-node cluster on loopback (test probes on), other duckdb processes ATTACH it or run
the functions locally. Covers the hand-made runtime activation, the attached durability barrier
and metadata write intent, the snapshot export, file-swap, object-store, DR status and managed
install fronts, and the database closing with a hand-made activation current.

    operator_fronts.py DUCKDB SOURCE_DIR          one node
    operator_fronts.py DUCKDB SOURCE_DIR cluster  three nodes: a catalog group's table under its
        lease, SET GROUP, murre_table_groups and equal canonical hashes on every node, before and
        after the leader is killed with SIGKILL
"""
import os
import signal
import subprocess
import sys
import tempfile
import time

DUCKDB, SOURCE = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(SOURCE, "extensions/murre/tests/tools"))
sys.path.insert(0, os.path.join(SOURCE, "extensions/murre/cluster/service/tests"))
from served_harness import ShellStatements, check, failures  # noqa: E402
from served_nodes import free_ports, wait_for_leader as served_wait_for_leader  # noqa: E402

ENV = {k: v for k, v in os.environ.items() if not k.startswith("MURRE_")}
PROBES = dict(ENV, MURRE_ENABLE_TEST_PROBES="1")
TOKEN = "tok-1234"
CATALOG = "11111111-1111-1111-1111-111111111111"
KEY = "k-SECRET-1"


class Node(ShellStatements):
    """A duckdb process fed statements on its standard input; it ends at its first error."""

    def __init__(self, path, env=PROBES):
        self.proc = subprocess.Popen([DUCKDB, "-noheader", "-list", path], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
        out = self.proc.stdout.read()
        return self.proc.wait(timeout=60), out


def local(*statements, env=PROBES, path=None):
    """Statements in a process of their own: what it printed."""
    args = [DUCKDB, "-noheader", "-list"] + ([path] if path else [])
    for s in statements:
        args += ["-c", s]
    done = subprocess.run(args, capture_output=True, text=True, timeout=300, env=env)
    return (done.stdout + done.stderr).strip()


def serve_cluster(node, port, certs, tmp, name="n0", peers=None, raft="r"):
    peers = peers or "n0=murre:127.0.0.1:%d" % port
    return node.run("SET murre_enable_test_probes=true; SELECT listen_uri FROM murre_cluster_serve("
                    "'murre:127.0.0.1:%d', token := '%s', node_id := '%s', role := 'voter', "
                    "peers := '%s', cert_file := '%s/%s.pem', key_file := '%s/%s.key', "
                    "client_ca_file := '%s/ca.pem', require_client_cert := true, raft_log_dir := '%s')"
                    % (port, TOKEN, name, peers, certs, name, certs, name, certs, os.path.join(tmp, raft)))


def attach(port, certs, group=None):
    extra = ", catalog_group '%s'" % group if group else ""
    return ("ATTACH 'murre:127.0.0.1:%d' AS c (TYPE murre, TOKEN '%s', cert_file '%s/n1.pem', key_file '%s/n1.key', "
            "client_ca_file '%s/ca.pem', catalog_id '%s', tenant_id '7'%s)" % (port, TOKEN, certs, certs, certs,
                                                                             CATALOG, extra))


def activation(node, port, certs, tmp):
    files = "'%s/n0.pem', '%s/n0.key', '%s/ca.pem'" % (certs, certs, certs)
    call = "SELECT murre_multiraft_serve_activate('n0', 1, 'murre:127.0.0.1:%d', %%d, '%s', %s)" % (
        port, os.path.join(tmp, "mr"), files)
    out = local("SET murre_enable_test_probes=true", call % 2)
    check("without a cluster server the activation names the base catalog",
          "physical catalog __base__ is not resident on a running cluster server" in out, out)
    out = local("SET murre_enable_test_probes=true", "SELECT murre_multiraft_serve_activate('n' || i, 1, "
                "'murre:127.0.0.1:1', 2, '', '', '', '') FROM range(2) r(i)")
    check("arguments that are not constant", "murre_multiraft_serve_activate expects constant arguments" in out, out)
    for groups in (0, 4294967298):
        out = local("SET murre_enable_test_probes=true", call % groups)
        check("groups %d is refused" % groups, "murre_multiraft_serve_activate received invalid arguments" in out, out)
    wave = "SELECT murre_ensure_catalog_group_wave_probe('murre:127.0.0.1:%d', 'g', 17)" % port
    out = local("SET murre_enable_test_probes=true", wave)
    check("a wave of 17 callers", "murre_ensure_catalog_group_wave_probe caller_count must be between 1 and 16" in out,
          out)
    for sql in (call % 2, wave):
        out = local("SET murre_enable_test_probes=true", sql, env=ENV)
        check("without the process variable the gate refuses",
              "murre test probes are disabled for this process; start it with MURRE_ENABLE_TEST_PROBES=1" in out, out)

    check("two groups activate", node.run(call % 2) == "ok groups=2")
    out = node.run("SELECT raft_group_id FROM murre_multiraft_runtime_status() ORDER BY 1")
    check("the runtime status lists mrserve_0 and mrserve_1", out.split() == ["mrserve_0", "mrserve_1"], out)
    out = node.run("SELECT key || '|' || value FROM murre_multiraft_sql_contract_status() LIMIT 1 OFFSET 14")
    check("contract row 15 counts them", out == "live_runtime_group_count|2", out)
    out = node.run("SELECT murre_multiraft_sql_enable_probe()")
    check("the enable probe passes", out == "ok,min_cluster_abi=12,capability=1", out)
    check("deactivate answers ok", node.run("SELECT murre_multiraft_serve_deactivate()") == "ok")
    check("and the runtime rows are gone", node.run("SELECT count(*) FROM murre_multiraft_runtime_status()") == "0")
    check("deactivate with nothing current answers ok", node.run("SELECT murre_multiraft_serve_deactivate()") == "ok")
    check("activating again", node.run(call % 2) == "ok groups=2")


def attached(port, certs):
    out = local(attach(port, certs, "sales"), "CREATE TABLE c.main.t (id BIGINT, v VARCHAR)",
                "INSERT INTO c.main.t VALUES (1, 'a'), (2, 'b')",
                "SELECT murre_attached_durability_barrier('c') > 0",
                "SELECT murre_catalog_group_metadata_write_intent('c')",
                "BEGIN", "INSERT INTO c.main.t VALUES (3, 'c')", "COMMIT", "SELECT count(*) FROM c.main.t")
    check("barrier, write intent and a transaction on the attached catalog group",
          out.split() == ["2", "true", "ok", "1", "3"], out)
    # The intent makes the next buffering transaction take the group's metadata lease at its start,
    # so another session's DDL waits its turn while it runs, and is refused once its time-out passes;
    # the transaction after it takes none.
    holder = Node(":memory:", env=ENV)
    holder.run(attach(port, certs, "sales"))
    holder.run("SELECT murre_attached_transaction_batch_mode('c', true)")
    holder.run("SELECT murre_catalog_group_metadata_write_intent('c')")
    holder.run("BEGIN; SELECT count(*) FROM c.main.t")
    ddl = (attach(port, certs, "sales"), "CREATE TABLE c.main.u%d (id BIGINT)")
    out = local(ddl[0], ddl[1] % 1, env=dict(PROBES, MURRE_CLIENT_REQUEST_TIMEOUT_MS="2000"))
    check("a marked intent holds the lease from the transaction's start",
          "held_by_other_session=true" in out, out)
    holder.run("COMMIT; BEGIN; SELECT count(*) FROM c.main.t")
    out = local(ddl[0], ddl[1] % 2)
    check("and is consumed by that one transaction", out == "", out)
    holder.run("COMMIT")
    holder.stop()
    out = local("SELECT murre_catalog_group_metadata_write_intent('nope')")
    check("the intent of a catalog that is not attached", 'Attached database "nope" was not found' in out, out)
    out = local("ATTACH ':memory:' AS m", "SELECT murre_attached_durability_barrier('m')")
    check("the barrier of a DuckDB attachment", 'Attached database "m" is not a Murre catalog' in out, out)


def snapshots(node, port, certs, tmp):
    group = node.run("SELECT value FROM murre_raft_status() WHERE key = 'raft_group_id'")
    art = os.path.join(tmp, "art")
    out = node.run("SELECT murre_duckdb_snapshot_export('%s', '%s', '%s', '7')" % (art, group, CATALOG))
    check("the base group exports", out.startswith("ok,"), out)
    swapped = os.path.join(tmp, "swapped.db")
    out = node.run("SELECT murre_duckdb_snapshot_file_swap_install('%s', '%s', '%s', '%s', '7')"
                   % (art, swapped, group, CATALOG))
    check("a file-swap install onto a new path", out.split(",")[0] == "ok" and os.path.exists(swapped), out)
    out = local("SELECT murre_duckdb_snapshot_file_swap_install('%s', '%s', '%s', '%s', '7')"
                % (art, swapped, group, CATALOG))
    check("and not over an existing one", "DuckDB snapshot file-swap target already exists" in out, out)

    # Object prefixes name the target's group, catalog and tenant.
    objects = "%s/%s/%s/7" % (os.path.join(tmp, "objects"), group, CATALOG)
    out = node.run("SELECT murre_duckdb_snapshot_object_upload('%s', '%s/p1', '', '%s', '%s', '7', '%s')"
                   % (art, objects, group, CATALOG, KEY))
    check("an object upload", out.startswith("ok,"), out)
    out = node.run("SELECT murre_duckdb_snapshot_object_upload_best_effort('%s', '%s/p2', '%s', '%s', '7', '%s')"
                   % (os.path.join(tmp, "missing"), objects, group, CATALOG, KEY))
    check("a failed best-effort upload answers dr_stale", out.startswith("dr_stale,") and KEY not in out, out)
    out = node.run("SELECT key || '=' || value FROM murre_snapshot_dr_status() WHERE key LIKE '%%:attempts' "
                   "OR key LIKE '%%:dr_stale'")
    check("the DR status shows the target's attempts and staleness",
          sorted(out.split()) == sorted(["%s:%s:7:attempts=1" % (group, CATALOG), "%s:%s:7:dr_stale=true" % (group, CATALOG)]),
          out)
    out = node.run("SELECT metric_name || '=' || value FROM murre_snapshot_dr_metrics() WHERE group_id = '%s' AND "
                   "metric_name IN ('murre_snapshot_dr_upload_failures_total', 'murre_snapshot_dr_stale')" % group)
    check("and its metrics", sorted(out.split()) == ["murre_snapshot_dr_stale=1.0",
                                                     "murre_snapshot_dr_upload_failures_total=1.0"], out)
    out = node.run("SELECT murre_duckdb_snapshot_object_download('%s/p1', '%s', '%s', '%s', '7', '%s')"
                   % (objects, os.path.join(tmp, "down"), group, CATALOG, KEY))
    check("the upload downloads again", out.startswith("ok,"), out)
    out = local("SELECT murre_duckdb_snapshot_object_download('%s/p1', '%s', '%s', '%s', '7', 'k-SECRET-2')"
                % (objects, os.path.join(tmp, "down2"), group, CATALOG))
    check("not with another key, which no error shows", out.startswith("Error") and "k-SECRET" not in out, out)
    out = node.run("SELECT murre_duckdb_snapshot_object_upload_async_wait('nope', 0) || ' ' || "
                   "murre_duckdb_snapshot_object_upload_schedule_wait('nope', 1, 0) || ' ' || "
                   "murre_duckdb_snapshot_object_upload_schedule_stop('nope', 0)")
    check("unknown task and schedule ids", out == "not_found not_found not_found", out)
    out = local("SELECT murre_duckdb_snapshot_object_upload_schedule('%s', '%s/p4', 'g', 'c', '7', '%s', 0)"
                % (art, objects, KEY))
    check("an upload schedule with interval 0 is refused", out.startswith("Error") and KEY not in out, out)
    # Restore prefixes are laid out by recovery epoch, group, catalog and owner.
    prefix = "%s/os/epochs/3/groups/g/%s/7/x" % (tmp, CATALOG)
    out = local("SELECT murre_base_control_snapshot_bootstrap('%s', 'g', '%s', '7', 3, '%s', '%s', '%s', 'inspect')"
                % (os.path.join(tmp, "no-log"), CATALOG, prefix, os.path.join(tmp, "work"), KEY))
    check("a bootstrap with nothing to boot from reports missing", out == "missing,0", out)
    return group, art


def managed(node, port, tmp, group, art):
    """The node's own server drained for an attached install and served again, then stopped for
    a plain one; an address nothing serves is refused before anything stops."""
    uri = "murre:127.0.0.1:%d" % port
    out = local("SELECT murre_duckdb_snapshot_managed_file_swap_install('%s', '%s', '%s', 'g', 'c', 't')"
                % (uri, art, os.path.join(tmp, "m.db")))
    check("a managed install where nothing is served", "DuckDB snapshot managed file-swap install could not quiesce "
          "server: not_found,%s" % uri in out, out)
    # The hand-made runtime holds the base catalog, which serving again attaches anew.
    node.run("SELECT murre_multiraft_serve_deactivate()")
    target = os.path.join(tmp, "swapped.db")
    node.run("ATTACH '%s' AS tgt" % target)
    out = node.run("SELECT murre_duckdb_snapshot_attached_managed_file_swap_install_resume('%s', 'tgt', '%s', '%s', "
                   "'%s', '%s', '7')" % (uri, art, target, group, CATALOG))
    parts = out.split(",")
    check("the resume form drains, installs, attaches and serves again",
          parts[:4] == ["attached", "managed", "quiesced", uri] and parts[4] == "ok" and parts[7:] == ["resumed", uri],
          out)
    out = node.run("SELECT count(*) FROM duckdb_databases() WHERE database_name = 'tgt'; "
                   "SELECT count(*) FROM murre_server_list()")
    check("the target is attached again and the server serves", out.split() == ["1", "1"], out)
    out = node.run("SELECT murre_duckdb_snapshot_managed_file_swap_install('%s', '%s', '%s', '%s', '%s', '7')"
                   % (uri, art, os.path.join(tmp, "managed.db"), group, CATALOG))
    check("the plain form stops the server for good", out.startswith("managed,quiesced,%s,ok," % uri), out)
    out = node.run("SELECT count(*) FROM murre_server_list()")
    check("and leaves it stopped", out == "0", out)


class ClusterNode:
    def __init__(self, tmp, certs, name, port, peers):
        self.tmp, self.certs, self.name, self.port, self.peers = tmp, certs, name, port, peers
        self.start()

    def start(self):
        self.node = Node(os.path.join(self.tmp, self.name + ".db"))
        out = serve_cluster(self.node, self.port, self.certs, self.tmp, self.name, self.peers, self.name + "-raft")
        if out != "murre:127.0.0.1:%d" % self.port:
            raise RuntimeError("%s did not start: %s" % (self.name, out))

    def leads(self):
        return self.node.run("SELECT value FROM murre_raft_status() WHERE key = 'raft_is_leader'") == "true"

    def table_hash(self):
        """The canonical hash of the table in this node's own group catalog."""
        schema = self.node.run("SELECT schema_name FROM duckdb_tables() WHERE table_name = 't'")
        return self.node.run("SELECT murre_canonical_table_hash('%s', 't')" % schema) if schema else ""


def wait_for_leader(nodes, seconds=60):
    return served_wait_for_leader(nodes, seconds, leads=lambda n: n.node.proc.poll() is None and n.leads())


def hashes_settle(nodes, want, seconds=60):
    deadline = time.time() + seconds
    while True:
        found = [n.table_hash() for n in nodes]
        if all(h == want for h in found) or time.time() > deadline:
            return found
        time.sleep(0.5)


def cluster(tmp, certs):
    names = ["r1", "r2", "r3"]
    ports = free_ports(3)
    peers = ",".join("%s=murre:127.0.0.1:%d" % (n, p) for n, p in zip(names, ports))
    nodes = [ClusterNode(tmp, certs, n, p, peers) for n, p in zip(names, ports)]
    try:
        leader = wait_for_leader(nodes)
        check("one node leads", leader is not None)
        if leader is None:
            return
        # A follower refuses the group map's proposal (not_leader): the DDL goes to the leader.
        client = [attach(leader.port, certs, "sales")]
        out = local(*client, "SET murre_enable_test_probes=true", "SELECT murre_multiraft_sql_set_enabled(true)",
                    "CREATE TABLE c.main.t (id BIGINT, v VARCHAR)",
                    "INSERT INTO c.main.t SELECT i, 'v' || i FROM range(1000) r(i)",
                    "ALTER TABLE c.main.t SET GROUP sales", "FROM murre_table_groups('c')",
                    "SELECT murre_canonical_table_hash('main', 't')")
        lines = out.split("\n")
        check("a table of the catalog group takes rows and a group",
              lines[:4] == ["enabled=true,min_cluster_abi=12,capability=1", "1000", "set_group:sales",
                            "main.t|named_group|sales|NULL|0|0"] and len(lines) == 5, out)
        want = lines[-1]
        for n in nodes:
            # A follower lists the grouping once it has applied the commit.
            deadline = time.time() + 60
            while True:
                out = n.node.run(attach(n.port, certs, "sales") + "; FROM murre_table_groups('c'); DETACH c")
                if out == "main.t|named_group|sales|NULL|0|0" or time.time() > deadline:
                    break
                time.sleep(0.2)
            check("%s lists the committed grouping" % n.name, out == "main.t|named_group|sales|NULL|0|0", out)
        found = hashes_settle(nodes, want)
        check("every node's copy hashes as the client read it", found == [want] * 3, "%s vs %s" % (found, want))

        leader.node.proc.send_signal(signal.SIGKILL)
        leader.node.proc.wait(timeout=60)
        survivors = [n for n in nodes if n is not leader]
        check("a new leader after kill -9", wait_for_leader(survivors) is not None)
        out = local(attach(survivors[0].port, certs, "sales"), "INSERT INTO c.main.t SELECT i, 'w' FROM "
                    "range(1000, 1500) r(i)", "SELECT murre_canonical_table_hash('main', 't')")
        check("writes go on without the old leader", out.split("\n")[0] == "500", out)
        after = out.split("\n")[-1]
        leader.start()
        found = hashes_settle(nodes, after)
        check("every node, the restarted one too, hashes the same afterwards", found == [after] * 3 and after != want,
              "%s vs %s" % (found, after))
    finally:
        for n in nodes:
            n.node.stop()


def main():
    with tempfile.TemporaryDirectory() as tmp:
        certs = os.path.join(tmp, "certs")
        subprocess.run([os.path.join(SOURCE, "extensions/murre/tests/certs/make-certs.sh"), certs], check=True,
                       capture_output=True)
        if sys.argv[3:] == ["cluster"]:
            cluster(tmp, certs)
            print("%d failures" % len(failures))
            return 1 if failures else 0
        port, = free_ports(1)
        node = Node(os.path.join(tmp, "n0.db"))
        try:
            out = serve_cluster(node, port, certs, tmp)
            check("the node serves", out == "murre:127.0.0.1:%d" % port, out)
            activation(node, port, certs, tmp)
            attached(port, certs)
            group, art = snapshots(node, port, certs, tmp)
            managed(node, port, tmp, group, art)
        finally:
            code, out = node.stop()
        check("the node ends cleanly", code == 0, out[-2000:])
        port, = free_ports(1)
        other = os.path.join(tmp, "other")
        os.mkdir(other)
        node = Node(os.path.join(other, "n0.db"))
        # The server's own DR schedule uploads the base group under its prefix.
        prefix = "%s/objects/murre-cluster:n0=1/%s/7" % (other, CATALOG)
        out = node.run("SET murre_enable_test_probes=true; SELECT listen_uri FROM murre_cluster_serve("
                       "'murre:127.0.0.1:%d', token := '%s', node_id := 'n0', role := 'voter', "
                       "peers := 'n0=murre:127.0.0.1:%d', cert_file := '%s/n0.pem', key_file := '%s/n0.key', "
                       "client_ca_file := '%s/ca.pem', require_client_cert := true, raft_log_dir := '%s/r', "
                       "snapshot_object_prefix := '%s', snapshot_work_dir := '%s/work', snapshot_catalog_id := '%s', "
                       "snapshot_tenant_id := '7', snapshot_upload_interval_ms := 100, raft_log_store := 'duckdb_encrypted', "
                       "raft_log_encryption_key := '%s')"
                       % (port, TOKEN, port, certs, certs, certs, other, prefix, other, CATALOG, KEY))
        check("a node serves with a snapshot DR schedule", out == "murre:127.0.0.1:%d" % port, out)
        # Until something applied the attempts answer snapshot_not_ready.
        local(attach(port, certs), "CREATE TABLE c.main.d (id BIGINT)", "INSERT INTO c.main.d VALUES (1)")
        deadline = time.time() + 60
        while True:
            out = node.run("SELECT value FROM murre_snapshot_dr_status() WHERE key = 'murre-cluster:n0=1:%s:7:"
                           "last_uploaded_index'" % CATALOG)
            if out not in ("", "0") or time.time() > deadline:
                break
            time.sleep(0.2)
        check("and the schedule uploads the base group", out not in ("", "0"),
              out + node.run("SELECT key || '=' || value FROM murre_snapshot_dr_status()"))
        out = node.run("SELECT murre_multiraft_serve_activate('n0', 1, 'murre:127.0.0.1:%d', 1, '%s/mr', '%s/n0.pem', "
                       "'%s/n0.key', '%s/ca.pem')" % (port, other, certs, certs, certs))
        code, rest = node.stop()
        check("a database closes cleanly with a hand-made activation current", out == "ok groups=1" and code == 0,
              out + rest[-2000:])
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
