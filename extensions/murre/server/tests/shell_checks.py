#!/usr/bin/python3
"""Our client on our server as a user runs them: one build/tools/duckdb serves a database, others
attach it; each statement's answer is compared with the same statement on a local database.

    shell_checks.py DUCKDB SOURCE_DIR
"""
import os
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

DUCKDB, SOURCE = sys.argv[1], sys.argv[2]
PEER = os.path.join(SOURCE, "extensions/murre/tests/peers/murre_wire.py")
sys.path.insert(0, os.path.join(SOURCE, "extensions/murre/tests/tools"))
from served_harness import ShellStatements, wait_until  # noqa: E402
TOKEN = "tok-1234"
failures = []
# A user's environment: no test probes.
ENV = {k: v for k, v in os.environ.items() if not k.startswith("MURRE_")}


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + str(detail)[-1500:]))
    sys.stdout.flush()
    if not ok:
        failures.append(name)


def shell(*statements, env=None, timeout=600):
    """Runs statements in one fresh duckdb process; its output, and an "Error: ..." line on failure."""
    args = [DUCKDB, "-csv"]
    for statement in statements:
        args += ["-c", statement]
    done = subprocess.run(args, capture_output=True, text=True, timeout=timeout, env=env or ENV)
    return done.stdout + done.stderr


class Server(ShellStatements):
    """A duckdb process serving DB, fed statements on its standard input; run() is what one
    statement of the serving process itself prints."""

    def __init__(self, certs, db):
        self.certs, self.db = certs, db
        self.start()

    def start(self):
        self.proc = subprocess.Popen([DUCKDB, "-csv", self.db], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, env=ENV)
        self.proc.stdin.write(
            "SELECT listen_uri FROM murre_serve('murre:localhost:0', token := '%s', cert_file := '%s/n0.pem', "
            "key_file := '%s/n0.key', client_ca_file := '%s/ca.pem', require_client_cert := true);\n"
            % (TOKEN, self.certs, self.certs, self.certs))
        self.proc.stdin.flush()
        for _ in range(5):
            line = self.proc.stdout.readline()
            if line.startswith("murre:"):
                self.uri = line.strip()
                return
        raise RuntimeError("server did not start: " + line)

    def stop(self):
        self.proc.stdin.close()
        return self.proc.wait(timeout=60)

    def kill(self):
        self.proc.kill()
        self.proc.wait(timeout=60)

    def attach(self, name="lake", uri=None):
        return ("ATTACH '%s' AS %s (TYPE murre, TOKEN '%s', cert_file '%s/n1.pem', key_file '%s/n1.key', "
                "client_ca_file '%s/ca.pem', catalog_id '11111111-1111-1111-1111-111111111111', tenant_id '7')"
                % (uri or self.uri, name, TOKEN, self.certs, self.certs, self.certs))

    def client(self, *statements, **kwargs):
        return shell(self.attach(), *statements, **kwargs)

    def remote(self, sql):
        """One statement run by a remote session through murre_query."""
        quoted = sql.replace("'", "''")
        return self.client("SELECT * FROM murre_query('%s', '%s', token := '%s', cert_file := '%s/n1.pem', "
                           "key_file := '%s/n1.key', client_ca_file := '%s/ca.pem')"
                           % (self.uri, quoted, TOKEN, self.certs, self.certs, self.certs))


def compare_with_local(server, local_db, statements):
    """Each statement on the attachment and on a local database attached under the same name."""
    for sql in statements:
        got = server.client(sql)
        expected = shell("ATTACH '%s' AS lake" % local_db, sql)
        check("as locally: " + sql[:90], got == expected and "Error" not in got,
              "remote %r, local %r" % (got[-600:], expected[-600:]))


FINGERPRINT = ("SELECT count(*), sum(hash(t)) FROM lake.s.t AS t",
               "DESCRIBE lake.s.t",
               "SELECT column_name, data_type, is_nullable, column_default FROM duckdb_columns() "
               "WHERE database_name = 'lake' AND table_name = 't' ORDER BY column_index",
               "SELECT constraint_type, constraint_text FROM duckdb_constraints() "
               "WHERE database_name = 'lake' AND table_name = 't' ORDER BY ALL")


def writes_match_a_local_database(server, tmp):
    steps = [
        "CREATE SCHEMA lake.s",
        "CREATE TABLE lake.s.t (id BIGINT PRIMARY KEY, v VARCHAR NOT NULL DEFAULT 'none', d DOUBLE DEFAULT 1.5, "
        "tm TIME)",
        "INSERT INTO lake.s.t SELECT i, 'v' || i, i / 3, TIME '00:00:00' + INTERVAL (i % 86400) SECOND "
        "FROM range(1000000) r(i)",
        "INSERT INTO lake.s.t (id) VALUES (-1)",
        "UPDATE lake.s.t SET v = v || '!', d = NULL WHERE id % 7 = 0",
        "UPDATE lake.s.t SET id = id + 2000000 WHERE id >= 999000",
        "DELETE FROM lake.s.t WHERE id % 5 = 1",
        "ALTER TABLE lake.s.t ADD COLUMN c INTEGER DEFAULT 5",
        "ALTER TABLE lake.s.t ALTER COLUMN c TYPE BIGINT",
        "ALTER TABLE lake.s.t ALTER COLUMN v DROP NOT NULL",
        "ALTER TABLE lake.s.t ALTER COLUMN v SET NOT NULL",
        "ALTER TABLE lake.s.t ALTER COLUMN tm DROP NOT NULL",
        "ALTER TABLE lake.s.t RENAME COLUMN d TO dd",
        "ALTER TABLE lake.s.t ALTER COLUMN dd SET DEFAULT 2.5",
        "INSERT INTO lake.s.t (id, v) VALUES (-2, 'defaulted')",
        "ALTER TABLE lake.s.t DROP COLUMN c",
    ]
    local = os.path.join(tmp, "local.db")
    for sql in steps:
        compare_with_local(server, local, [sql])
    compare_with_local(server, local, FINGERPRINT)
    compare_with_local(server, local, ["CREATE VIEW lake.s.low AS SELECT id FROM s.t WHERE id < 10",
                                       "DROP VIEW lake.s.low", "DROP TABLE lake.s.t", "DROP SCHEMA lake.s",
                                       "SELECT count(*) FROM duckdb_tables() WHERE database_name = 'lake'"])


def out_of_range_values_are_refused(server):
    server.client("CREATE TABLE lake.main.times (tm TIME)", "INSERT INTO lake.main.times VALUES ('12:00')")
    out = subprocess.run([PEER, server.certs, "n1", server.uri.rsplit(":", 1)[1], "connect", TOKEN, "append-time",
                          "main", "times", str(1 << 62)], capture_output=True, text=True, timeout=60).stdout
    check("an APPEND of TIME 2^62 is refused naming the column", "ERROR" in out and "tm" in out, out)
    out = server.client("SELECT count(*) AS n, max(tm)::VARCHAR AS m FROM lake.main.times")
    check("the server keeps answering and the count is unchanged", out.split() == ["n,m", "1,12:00:00"], out)


def writes_apply_whole(server):
    server.client("CREATE TABLE lake.main.pk (i INTEGER PRIMARY KEY)", "INSERT INTO lake.main.pk VALUES (1), (2)")
    out = server.client("INSERT INTO lake.main.pk SELECT CASE WHEN i = 5000 THEN 10 ELSE i END + 100 "
                        "FROM range(10000) r(i)")
    check("a failing INSERT of several chunks fails", "constraint" in out.lower(), out)
    check("and leaves no row", server.client("SELECT count(*) FROM lake.main.pk").split() == ["count_star()", "2"],
          server.client("SELECT count(*) FROM lake.main.pk"))
    out = server.client("BEGIN", "INSERT INTO lake.main.pk VALUES (3)")
    check("an INSERT inside BEGIN is refused", "explicit transaction" in out, out)
    out = server.client("BEGIN", "ROLLBACK", "SELECT count(*) FROM lake.main.pk")
    check("and ROLLBACK leaves the count", out.split() == ["count_star()", "2"], out)


def remote_session_is_confined(server):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    listener.settimeout(0.2)
    port = listener.getsockname()[1]
    for sql in ("SELECT * FROM read_text('/etc/hostname')", "SET GLOBAL threads = 1",
                "SET GLOBAL murre_authentication_function = 'x'",
                "INSTALL x FROM 'http://127.0.0.1:%d/'" % port):
        out = server.remote(sql)
        check("a remote session is refused: " + sql, "Error" in out and "remote Murre session" in out, out)
    try:
        listener.accept()
        check("the port receives no connection", False)
    except socket.timeout:
        check("the port receives no connection", True)
    listener.close()


def built_in_names_stay_the_engines(server):
    """A session's macros under built-in names are refused, by a body that would read the server's
    key too; the host's statements, its information_schema and every client's ATTACH keep working."""
    for sql in ("CREATE MACRO lower(x) AS 'x'", "CREATE MACRO current_setting(x) AS 'FAKE_SETTING'",
                "CREATE MACRO duckdb_tables() AS TABLE SELECT 'fake' AS database_name",
                "CREATE MACRO lower(x) AS (SELECT string_agg(content::VARCHAR, '|') FROM read_blob('**') "
                "WHERE filename LIKE '%.key')"):
        out = server.remote(sql)
        check("a remote session is refused: " + sql, "Error" in out and "remote Murre session" in out, out)
    server.run("CREATE TABLE events AS SELECT lower('LOGIN') AS kind")
    out = server.run("SELECT kind, current_setting('threads') > 0 AS t, "
                      "(SELECT count(*) > 0 FROM information_schema.tables) AS i FROM events")
    check("the host's lower, current_setting and information_schema are the engine's",
          "kind,t,i" in out.split() and "login,true,true" in out.split(), out)
    out = server.client("SELECT count(*) AS n FROM duckdb_tables() WHERE database_name = 'lake' AND "
                        "table_name = 'events'")
    check("a client's ATTACH lists the catalog", out.split() == ["n", "1"], out)


def host_attachments_stay_the_hosts(server, tmp):
    """The serving process has attached a database outside the served folder: a remote session can
    neither read, write nor list it, and the host keeps it as it was."""
    server.run("ATTACH '%s' AS hostdb" % os.path.join(tmp, "hostdb.db"))
    server.run("CREATE TABLE hostdb.main.hsecret AS SELECT 'HOST_SECRET' AS s")
    for sql in ("SELECT * FROM hostdb.main.hsecret", "INSERT INTO hostdb.main.hsecret VALUES ('x')",
                "CREATE TABLE hostdb.main.planted (i INTEGER)", "USE hostdb", "CHECKPOINT hostdb"):
        out = server.remote(sql)
        missing = server.remote(sql.replace("hostdb", "nosuchdb")).replace("nosuchdb", "hostdb")
        check("a remote session finds no hostdb: " + sql, "Error" in out and out == missing, out + " / " + missing)
    for sql in ("SELECT string_agg(database_name, ',' ORDER BY ALL) FROM duckdb_databases()",
                "SELECT string_agg(database_name || '.' || table_name, ',') FROM duckdb_tables()",
                "SELECT string_agg(table_catalog || '.' || table_name, ',') FROM information_schema.tables",
                "SELECT string_agg(database_name, ',') FROM (SHOW DATABASES)"):
        out = server.remote(sql)
        check("nor lists it: " + sql, "Error" not in out and "hostdb" not in out and "hsecret" not in out, out)
    out = server.run("SELECT string_agg(s, ',') AS s, (SELECT count(*) FROM duckdb_tables() "
                     "WHERE table_name = 'planted') AS planted FROM hostdb.main.hsecret")
    check("and the host's hostdb is as it was", "HOST_SECRET,0" in out.split(), out)
    out = server.run("CHECKPOINT hostdb")
    check("the host checkpoints it", "Error" not in out, out)


def wire(server, *commands):
    return [PEER, server.certs, "n1", server.uri.rsplit(":", 1)[1], *commands]


def idle_transaction_ends(server):
    """A session that BEGINs a write and leaves it open across connections holds it only until it
    has waited past the limit: by the time the server closes the idle connection (after 5 s) the
    transaction is rolled back, the host checkpoints, and the session, coming back on a new
    connection, is told so until it runs ROLLBACK."""
    server.run("SET GLOBAL murre_session_idle_in_transaction_timeout_seconds = 2")
    server.run("CREATE TABLE held (i INTEGER)")
    out = subprocess.run(wire(server, "connect", TOKEN, "prepare", "BEGIN", "prepare", "INSERT INTO held VALUES (1)",
                              "idle", "30"), capture_output=True, text=True, timeout=60).stdout
    session = next((line.split()[1] for line in out.splitlines() if line.startswith("SESSION")), "")
    check("a session writes in its transaction, then the server closes its idle connection",
          out.count("ROW") == 2 and "CLOSED" in out, out)
    out = server.run("CHECKPOINT")
    check("the host checkpoints: the transaction was rolled back", "Error" not in out, out)
    out = subprocess.run(wire(server, "session", session, "prepare", "SELECT count(*) FROM held"),
                         capture_output=True, text=True, timeout=60).stdout
    check("the session's next statement is refused, naming the limit",
          "murre_session_idle_in_transaction_timeout_seconds" in out and "ROLLBACK" in out, out)
    out = subprocess.run(wire(server, "session", session, "prepare", "ROLLBACK", "prepare", "SELECT count(*) FROM held"),
                         capture_output=True, text=True, timeout=60).stdout
    check("until it runs ROLLBACK; nothing of its transaction stayed", out.strip().endswith("ROW 0"), out)
    server.run("RESET GLOBAL murre_session_idle_in_transaction_timeout_seconds")


def join_chain(tables):
    return "SELECT count(*) FROM links t0 " + " ".join("JOIN links t%d ON t%d.i = t%d.i" % (k, k - 1, k)
                                                    for k in range(1, tables))


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wide_join_planning_stops(server):
    """A 500-table join chain plans for minutes: it stops at the statement's time limit with the
    limit's own error, and when its client is killed while it plans; a 30-table chain answers."""
    server.run("CREATE TABLE links AS SELECT range AS i FROM range(10)")
    server.run("SET GLOBAL murre_session_statement_timeout_ms = 5000")
    start = time.monotonic()
    out = server.remote(join_chain(500))
    took = time.monotonic() - start
    check("a 500-join chain stops at the 5 s limit with its error",
          "ran past its time limit of 5000 ms (murre_session_statement_timeout_ms)" in out and took < 10,
          "%.1f s: %s" % (took, out[-300:]))
    out = server.remote(join_chain(30))
    check("a 30-join chain answers", "10" in out.split(), out)
    server.run("RESET GLOBAL murre_session_statement_timeout_ms")
    chain = join_chain(500)
    client = subprocess.Popen(
        [DUCKDB, "-c", "SELECT * FROM murre_query('%s', '%s', token := '%s', cert_file := '%s/n1.pem', "
         "key_file := '%s/n1.key', client_ca_file := '%s/ca.pem')"
         % (server.uri, chain, TOKEN, server.certs, server.certs, server.certs)],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=ENV)
    planning = ("SELECT count(*) AS planning FROM murre_active_connections() WHERE state = 'active' AND "
                "query LIKE '%JOIN links t499%'")
    check("a killed client's chain is being planned", wait_until(lambda: "1" in server.run(planning).split(), 60))
    client.kill()
    client.wait(timeout=30)
    killed = time.monotonic()
    stopped = wait_until(lambda: "0" in server.run(planning).split(), 10)
    took = time.monotonic() - killed
    check("its planning stops within 2 s of the kill", stopped and took < 2, "%.1f s" % took)
    before = cpu_seconds(server.proc.pid)
    time.sleep(1)
    check("and the server is idle again", cpu_seconds(server.proc.pid) - before < 0.5)


def one_certificates_connections_leave_it_room(server):
    """Four connections of one certificate take its 256 sessions; once the server has closed them
    (idle), the same certificate connects at once: it takes back what its closed connections left."""
    flooders = [subprocess.Popen(wire(server, "connect-many", TOKEN, "64", "idle", "30"), stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True) for _ in range(4)]
    outs = [f.communicate(timeout=120)[0] for f in flooders]
    check("four connections of one certificate open 64 sessions each, closed by the server when idle",
          all("OPENED 64" in out and "CLOSED" in out for out in outs), outs)
    out = server.client("SELECT sum(i) AS s FROM lake.main.links")
    check("the same certificate's next client connects and reads", "45" in out.split(), out)


def big_results_flow(server):
    server.proc.stdin.write(
        "CREATE TABLE long_rows AS SELECT i, repeat(chr(65 + (i % 26)::INTEGER), 1000) AS s FROM range(30000) r(i);\n"
        "CREATE TABLE wide AS SELECT i AS c0, " + ", ".join("i + %d AS c%d" % (c, c) for c in range(1, 1000))
        + " FROM range(5000) r(i);\nSELECT 'made' AS m;\n")
    server.proc.stdin.flush()
    while "made" not in server.proc.stdout.readline():
        pass
    check_sum = "SELECT count(*), sum(hash(x)) FROM %s AS x"
    out = server.client("CREATE TABLE got AS SELECT * FROM lake.main.long_rows", check_sum % "got")
    local = shell("CREATE TABLE got AS SELECT i, repeat(chr(65 + (i % 26)::INTEGER), 1000) AS s "
                  "FROM range(30000) r(i)", check_sum % "got")
    check("30,000 rows of 1 KB come back whole", out == local and "30000" in out, out + local)
    out = server.client("CREATE TABLE got AS SELECT * FROM lake.main.wide", check_sum % "got")
    local = shell("CREATE TABLE got AS SELECT i AS c0, " + ", ".join("i + %d AS c%d" % (c, c) for c in range(1, 1000))
                  + " FROM range(5000) r(i)", check_sum % "got")
    check("5,000 rows of 1,000 columns come back whole", out == local and "5000" in out, out + local)
    out = server.client("SELECT length(v) FROM murre_query('%s', 'SELECT repeat(''x'', 20000000) AS v', token := '%s', "
                        "cert_file := '%s/n1.pem', key_file := '%s/n1.key', client_ca_file := '%s/ca.pem')"
                        % (server.uri, TOKEN, server.certs, server.certs, server.certs))
    check("a value past one message is refused naming the limit", "16777216" in out, out)
    out = server.client("CREATE TABLE lake.main.ins (i INTEGER, s VARCHAR)",
                        "INSERT INTO lake.main.ins SELECT i, repeat('y', 10000) FROM range(3000) r(i)",
                        "SELECT count(*), sum(length(s)) FROM lake.main.ins")
    check("an INSERT of 3,000 rows of 10 KB flows", "3000,30000000" in out, out)


def many_clients_connect(server):
    server.client("CREATE TABLE lake.main.few AS SELECT range AS i FROM range(1000)")
    results = [None] * 64

    def run(k):
        results[k] = server.client("SET threads = 1", *["SELECT sum(i) FROM lake.main.few"] * 3, timeout=300)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(64)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    bad = [r for r in results if r is None or r.count("499500") != 3]
    check("64 client processes of one host connect and query", not bad, bad[:1])


def stop(pid):
    """SIGSTOP, returning once every thread of pid has stopped: the signal only asks, and a busy
    machine can leave a thread of the server running (and answering) for a while after kill()."""
    os.kill(pid, signal.SIGSTOP)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        states = []
        for task in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/stat" % (pid, task)) as f:
                    states.append(f.read().rsplit(")", 1)[1].split()[0])
            except FileNotFoundError:
                pass
        if states and all(state in "Tt" for state in states):
            return
        time.sleep(0.01)
    raise RuntimeError("process %d did not stop" % pid)


class Relay:
    """TCP in front of the server: it can keep the server's bytes back, cut its connections with a
    reset, accept new connections without ever answering them, or pass them on only after a while."""

    def __init__(self, port, connect_delay=0.0):
        self.target = port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.holding = self.silent = False
        self.connect_delay = connect_delay
        self.generation = 0  # connections of an older generation are reset
        self.unanswered, self.pumps = [], []
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            client = self.listener.accept()[0]
            if self.silent:
                self.unanswered.append(client)
            else:
                pump = threading.Thread(target=self.pump, args=(client, self.generation), daemon=True)
                pump.start()
                self.pumps.append(pump)

    def pump(self, client, generation):
        held = b""
        time.sleep(self.connect_delay)
        with client, socket.create_connection(("127.0.0.1", self.target)) as server:
            try:
                while generation == self.generation:
                    for source in select.select([client, server], [], [], 0.02)[0]:
                        data = source.recv(65536)
                        if not data:
                            return
                        if generation != self.generation:
                            break
                        if source is client:
                            server.sendall(data)
                        else:
                            held += data
                    if held and not self.holding and generation == self.generation:
                        client.sendall(held)
                        held = b""
                client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            except OSError:
                pass  # the client went first

    def reset(self):
        self.generation += 1
        for pump in self.pumps:
            pump.join()


def attached_client(server, uri=None):
    """A client with a 3 s request timeout that has attached and read once; more follows on its input."""
    client = subprocess.Popen([DUCKDB, "-csv"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True,
                              env=dict(ENV, MURRE_CLIENT_REQUEST_TIMEOUT_MS="3000"))
    client.stdin.write(server.attach(uri=uri) + ";\nSELECT count(*) AS attached FROM lake.main.w;\n")
    client.stdin.flush()
    while True:
        line = client.stdout.readline()
        if "attached" in line:
            return client
        if not line:
            raise RuntimeError("the client did not attach: " + client.stdout.read())


def last_statement(client, sql):
    """The client's last statement; what it printed from then on."""
    client.stdin.write(sql + ";\n")
    client.stdin.close()
    out = client.stdout.read()
    client.wait(timeout=120)
    return out


def rows_of_w(server):
    return int(server.client("SELECT count(*) FROM lake.main.w").split()[-1])


def long_statement_outlives_its_connections(server):
    """A client carries a session on a new connection after many requests: a statement of more
    requests than one connection carries goes on, however slowly the new connection opens."""
    server.client("CREATE TABLE lake.main.many (i INTEGER)")
    relay = Relay(int(server.uri.rsplit(":", 1)[1]), connect_delay=1.5)
    relay_uri = "murre:localhost:%d" % relay.port
    # One request per chunk of 2,048 rows: about 2,000 requests.
    out = shell(server.attach(uri=relay_uri), "INSERT INTO lake.main.many SELECT i FROM range(4000000) r(i)",
                timeout=300)
    check("a statement of 2,000 requests over slowly opened connections applies", "Error" not in out, out)
    count = server.client("SELECT count(*) FROM lake.main.many").split()[-1]
    check("whole", count == "4000000", count)


def lost_server_says_whether_it_applied(server):
    """A server that stops answering, an answer cut by a reset, a request never sent, a server killed
    mid-statement: the client says whether its statement may have applied, and says it truthfully."""
    server.client("CREATE TABLE lake.main.w (i INTEGER)")
    # The request reaches a stopped server; its answer never comes.
    client = attached_client(server)
    stop(server.proc.pid)
    try:
        out = last_statement(client, "INSERT INTO lake.main.w VALUES (7)")
    finally:
        os.kill(server.proc.pid, signal.SIGCONT)
    check("a statement whose answer was lost may have applied", "it may have applied" in out, out)
    for _ in range(20):
        if rows_of_w(server) == 1:
            break
        time.sleep(0.5)
    check("and it did", rows_of_w(server) == 1, rows_of_w(server))

    relay = Relay(int(server.uri.rsplit(":", 1)[1]))
    relay_uri = "murre:localhost:%d" % relay.port
    # The statement runs, its answer is cut by a reset, and a new connection would work: the
    # statement is not sent again behind the user's back.
    client = attached_client(server, relay_uri)
    relay.holding = True
    client.stdin.write("INSERT INTO lake.main.w VALUES (8);\n")
    client.stdin.flush()
    # The answer is cut only once the statement applied (within the client's 60 s time-out).
    check("the statement applies while its answer is held", wait_until(lambda: rows_of_w(server) == 2, 60),
          rows_of_w(server))
    relay.reset()
    relay.holding = False
    out = last_statement(client, "SELECT 'after' AS a")
    check("a statement whose answer was cut by a reset may have applied", "it may have applied" in out, out)
    check("and it applied once", rows_of_w(server) == 2, rows_of_w(server))
    # The open connection is gone and a new one never gets past its handshake: nothing was sent.
    client = attached_client(server, relay_uri)
    relay.silent = True
    relay.reset()
    out = last_statement(client, "INSERT INTO lake.main.w VALUES (9)")
    check("a statement that never went out did not apply", "it did not apply" in out, out)
    check("and it did not", rows_of_w(server) == 2, rows_of_w(server))

    # Killed while the rows of one statement travel: before their commit nothing applies.
    before = rows_of_w(server)
    client = subprocess.Popen([DUCKDB, "-csv", "-c", server.attach(), "-c",
                               "INSERT INTO lake.main.w SELECT i FROM range(20000000) r(i)"],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=ENV)
    time.sleep(3)
    server.kill()
    out = client.communicate(timeout=120)[0]
    check("a server killed mid-statement gives an error", "Error" in out, out)
    server.start()
    count = rows_of_w(server)
    if "did not apply" in out:
        check("which says it did not apply, truthfully", count == before, count)
    else:
        check("which says it may have applied", "may have applied" in out, out)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        certs = os.path.join(tmp, "certs")
        subprocess.run([os.path.join(SOURCE, "extensions/murre/tests/certs/make-certs.sh"), certs], check=True)
        server = Server(certs, os.path.join(tmp, "served.db"))
        check("the shell serves", server.uri.startswith("murre:localhost:"), server.uri)
        out = subprocess.run([PEER, certs, "n1", server.uri.rsplit(":", 1)[1], "connect", TOKEN, "prepare",
                              "SELECT 42 AS x"], capture_output=True, text=True, timeout=60).stdout
        check("to the independent wire peer", "ROW 42" in out, out)
        try:
            writes_match_a_local_database(server, tmp)
            out_of_range_values_are_refused(server)
            writes_apply_whole(server)
            remote_session_is_confined(server)
            built_in_names_stay_the_engines(server)
            host_attachments_stay_the_hosts(server, tmp)
            idle_transaction_ends(server)
            wide_join_planning_stops(server)
            one_certificates_connections_leave_it_room(server)
            big_results_flow(server)
            many_clients_connect(server)
            long_statement_outlives_its_connections(server)
            lost_server_says_whether_it_applied(server)
        finally:
            if server.proc.poll() is None:
                check("the server stops when its input ends", server.stop() == 0)
    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
