"""A qm-harness process that serves a database and reads SQL on its standard input, and the
wire peer run against it: shared by the served-database and cluster-node process checks."""
import contextlib
import fcntl
import glob
import os
import random
import signal
import socket
import subprocess
import threading
import time

failures = []


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + detail))
    if not ok:
        failures.append(name)


class ServedProcess:
    """Starts ARGV, reads its three KEY=VALUE lines (URI among them) and answers stdin lines."""

    def __init__(self, argv, env=None):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        self.info = {}
        for _ in range(3):
            key, _, value = self.proc.stdout.readline().strip().partition("=")
            self.info[key] = value
        self.port = int(self.info["URI"].rsplit(":", 1)[1])
        self.marks = 0

    def run(self, line):
        """What one stdin line prints, up to a marker query."""
        self.marks += 1
        mark = "mark-%d" % self.marks
        self.proc.stdin.write(line + "\nSELECT '%s' AS m\n" % mark)
        self.proc.stdin.flush()
        lines = []
        while True:
            out = self.proc.stdout.readline()
            if not out or mark in out:
                break
            lines.append(out)
        return "".join(lines)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


class ShellStatements:
    """For a duckdb shell process in self.proc fed statements on its standard input: what one
    statement prints, up to a marker query, stripped."""

    marks = 0

    def run(self, sql):
        self.marks += 1
        mark = "mark-%d" % self.marks
        self.proc.stdin.write(sql + ";\nSELECT '%s';\n" % mark)
        self.proc.stdin.flush()
        lines = []
        while True:
            line = self.proc.stdout.readline()
            if not line or line.strip() == mark:
                break
            lines.append(line)
        return "".join(lines).strip()


def peer(wire_peer, certs, node, port, *commands):
    done = subprocess.run([wire_peer, certs, node, str(port), *commands], capture_output=True, text=True,
                          timeout=60)
    return done.stdout + done.stderr


class ClusterShellNode(ShellStatements):
    """A duckdb shell serving one cluster node through murre_cluster_serve on 127.0.0.1:PORT, fed
    statements on its standard input; kill -9 and start again on the same files. SERVE_EXTRA is
    more named arguments of the serve call, ENV the shell's environment."""

    def __init__(self, duckdb, tmp, certs, name, port, peers, token="tok-1234", serve_extra="", env=None,
                 role="voter"):
        self.duckdb, self.tmp, self.certs, self.name, self.port, self.peers = duckdb, tmp, certs, name, port, peers
        self.token, self.serve_extra, self.env, self.role = token, serve_extra, env, role
        self.uri = "murre:127.0.0.1:%d" % port
        self.start()

    def raft_dir(self):
        return os.path.join(self.tmp, self.name + "-raft")

    def start(self):
        self.proc = subprocess.Popen([self.duckdb, "-list", "-noheader", os.path.join(self.tmp, self.name + ".db")],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, env=self.env)
        c, n = self.certs, self.name
        out = self.run("SELECT listen_uri FROM murre_cluster_serve('%s', token := '%s', node_id := '%s', "
                       "role := '%s', peers := '%s', raft_log_dir := '%s', cert_file := '%s/%s.pem', "
                       "key_file := '%s/%s.key', client_ca_file := '%s/ca.pem', require_client_cert := true%s)"
                       % (self.uri, self.token, n, self.role, self.peers, self.raft_dir(), c, n, c, n, c,
                          ", " + self.serve_extra if self.serve_extra else ""))
        # A refusal echoes the statement, listen URI and all.
        if self.uri not in out or "Error:" in out:
            raise RuntimeError("%s did not start: %s" % (n, out))

    def alive(self):
        return self.proc.poll() is None

    def leads(self):
        return self.alive() and self.run("SELECT value FROM murre_raft_status() WHERE key = 'raft_is_leader'") == "true"

    def kill9(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=60)

    def stop(self):
        if self.alive():
            self.proc.stdin.close()
            self.proc.wait(timeout=60)


class PlainShellServer(ShellStatements):
    """A duckdb shell serving TMP/plain.db through murre_serve (no Raft) on a free loopback port with
    certificate CERT, fed statements on its standard input; shell_client attaches it as it does a
    cluster node."""

    def __init__(self, duckdb, tmp, certs, token="tok-1234", cert="r1", env=None):
        self.duckdb, self.token, self.env = duckdb, token, env
        self.port = free_ports(1)[0]
        self.uri = "murre:127.0.0.1:%d" % self.port
        self.proc = subprocess.Popen([duckdb, "-list", "-noheader", os.path.join(tmp, "plain.db")],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, env=env)
        out = self.run("SELECT listen_uri FROM murre_serve('%s', token := '%s', cert_file := '%s/%s.pem', "
                       "key_file := '%s/%s.key', client_ca_file := '%s/ca.pem', require_client_cert := true)"
                       % (self.uri, token, certs, cert, certs, cert, certs))
        if self.uri not in out or "Error:" in out:
            raise RuntimeError("murre_serve did not start: " + out)

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def shell_cluster(duckdb, tmp, source, names=("r1", "r2", "r3"), **node_options):
    """Certificates in TMP/certs and one ClusterShellNode per name on free loopback ports."""
    certs = os.path.join(tmp, "certs")
    subprocess.run([os.path.join(source, "extensions/murre/tests/certs/make-certs.sh"), certs], check=True,
                   capture_output=True)
    ports = free_ports(len(names))
    peers = ",".join("%s=murre:127.0.0.1:%d" % (n, p) for n, p in zip(names, ports))
    return certs, [ClusterShellNode(duckdb, tmp, certs, n, p, peers, **node_options) for n, p in zip(names, ports)]


@contextlib.contextmanager
def elected_shell_cluster(duckdb, tmp, source, **node_options):
    """(certs, nodes, leader) of a shell_cluster once one node leads (leader None when none did in
    time, a failed check); every node is stopped afterwards."""
    certs, nodes = shell_cluster(duckdb, tmp, source, **node_options)
    try:
        leader = shell_leader(nodes)
        check("a leader is elected", leader is not None)
        yield certs, nodes, leader
    finally:
        for node in nodes:
            node.stop()


CATALOG = "11111111-1111-1111-1111-111111111111"


def attach_sql(node, certs, tenant="7", cert="n1"):
    """ATTACH of NODE's catalog as c, with the client certificate CERT."""
    return ("ATTACH '%s' AS c (TYPE murre, TOKEN '%s', cert_file '%s/%s.pem', key_file '%s/%s.key', "
            "client_ca_file '%s/ca.pem', catalog_id '%s', tenant_id '%s')"
            % (node.uri, node.token, certs, cert, certs, cert, certs, CATALOG, tenant))


def shell_client(node, certs, *statements, tenant="7", timeout=600, cert="n1"):
    """What a duckdb process attached to NODE with CERT prints for STATEMENTS (one -c each, csv)."""
    args = [node.duckdb, "-csv", "-c", attach_sql(node, certs, tenant, cert)]
    for statement in statements:
        args += ["-c", statement]
    done = subprocess.run(args, capture_output=True, text=True, timeout=timeout, env=node.env)
    return done.stdout + done.stderr


def node_call(node, certs, as_node, sql, timeout=300):
    """The one value SQL answers on NODE through murre_query, sent with AS_NODE's own certificate
    (a membership change is let through only from the node it names)."""
    query = ("SELECT * FROM murre_query('%s', '%s', token := '%s', cert_file := '%s/%s.pem', key_file := '%s/%s.key', "
             "client_ca_file := '%s/ca.pem')"
             % (node.uri, sql.replace("'", "''"), node.token, certs, as_node, certs, as_node, certs))
    done = subprocess.run([node.duckdb, "-list", "-noheader", "-c", query], capture_output=True, text=True,
                          timeout=timeout, env=node.env)
    return (done.stdout + done.stderr).strip()


# The nodes' snapshot time-out: the leader keeps its log for a follower heard from within it, and
# starts a snapshot send over when an object of it (1 MiB) stays unanswered that long. A
# proposal's result is waited for APPLY_TIMEOUT_S after its commit: an apply batch takes no longer.
SNAPSHOT_TIMEOUT_S, SNAPSHOT_OBJECT_BYTES, APPLY_TIMEOUT_S = 3.0, 1 << 20, 5.0
# The snapshot time-out and a heartbeat round: past it the leader no longer keeps a silent follower's log.
SILENT_FOLLOWER_S = SNAPSHOT_TIMEOUT_S + 0.5
# A client's request time-out (MURRE_CLIENT_REQUEST_TIMEOUT_MS): a read of a serving node answers within it.
CLIENT_REQUEST_TIMEOUT_S = 60.0


def catch_up_bound_s(leader):
    """Seconds a follower may take to reach the leader's commit index of now, from the nodes' own
    time-outs: the snapshot it installs (the groups' databases, in objects of 1 MiB) sent with
    each object answered within the snapshot time-out, started over once, and its last object
    answered once installed; then two apply batches, each within the apply time-out."""
    size = sum(os.path.getsize(f) for f in glob.glob(os.path.join(leader.raft_dir(), "catalogs", "*")))
    objects = max(1, -(-size // SNAPSHOT_OBJECT_BYTES))
    return SNAPSHOT_TIMEOUT_S * (2 * objects + 1) + 2 * APPLY_TIMEOUT_S


def wait_until(probe, seconds=120):
    """PROBE's first true answer within SECONDS, else its last."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        value = probe()
        if value:
            return value
        time.sleep(0.1)
    return probe()


def shell_leader(nodes, seconds=60):
    """The one live node that leads, or None after SECONDS."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        leaders = [n for n in nodes if n.leads()]
        if len(leaders) == 1:
            return leaders[0]
        time.sleep(0.2)
    return None


class RowWriter(threading.Thread):
    """Single-row INSERTs into c.main.TABLE (id BIGINT, w INTEGER), a table without a key, of ids
    of its own, PER_CLIENT to a client process, each process through the next live node of NODES()
    (a callable), until stopped. A refusal that does not say the write may have applied is run
    again, so a write that had applied all the same shows as its id twice. `acked` maps each
    acknowledged id to the time it was; `maybe` holds the ids whose refusal said they may have
    applied. CLIENT runs the statements of one process (shell_client's arguments)."""

    def __init__(self, number, certs, nodes, table="t", per_client=10, client=None):
        super().__init__(daemon=True)
        self.number, self.certs, self.nodes, self.table, self.per_client = number, certs, nodes, table, per_client
        self.client = client or shell_client
        self.next, self.turn = number * 10 ** 6, number
        self.acked, self.maybe, self.refusals = {}, set(), []
        self.stop = threading.Event()

    def node(self):
        self.turn += 1
        live = [n for n in self.nodes() if n.alive()] or self.nodes()
        return live[self.turn % len(live)]

    def run(self):
        pending = []
        while not self.stop.is_set():
            if not pending:
                pending = list(range(self.next, self.next + self.per_client))
                self.next += self.per_client
            out = self.client(self.node(), self.certs, *["INSERT INTO c.main.%s VALUES (%d, %d)" %
                                                          (self.table, i, self.number) for i in pending], timeout=300)
            done = out.split().count("Count")
            self.acked.update((i, time.time()) for i in pending[:done])
            pending = pending[done:]
            if not pending:
                continue
            refusal = out.strip()[-500:]
            self.refusals.append(refusal)
            if "may have applied" in refusal:
                self.maybe.add(pending.pop(0))


def id_counts(node, certs, table="t", client=None, seconds=120):
    """{id: rows} of c.main.TABLE read through NODE (a linearizable read, which waits for NODE to
    apply what the leader committed), or the last answer's text when NODE did not answer with
    rows within SECONDS. CLIENT runs the statement (shell_client's arguments)."""
    deadline = time.time() + seconds
    while True:
        out = (client or shell_client)(node, certs, "SELECT id, count(*) AS n FROM c.main.%s GROUP BY id" % table)
        lines = out.split()
        if lines[:1] == ["id,n"] and all(len(line.split(",")) == 2 for line in lines[1:]):
            try:
                return {int(i): int(n) for i, n in (line.split(",") for line in lines[1:])}
            except ValueError:
                pass
        if time.time() > deadline:
            return out.strip()[-400:]
        time.sleep(0.5)


def check_ids_once(label, counts, acked, maybe=()):
    """Checks that COUNTS (id_counts) holds each id of ACKED once, no id twice, and no id that is
    neither acknowledged nor in MAYBE (writes whose refusal said they may have applied)."""
    check("%s answers" % label, isinstance(counts, dict), str(counts))
    if not isinstance(counts, dict):
        return
    missing = sorted(set(acked) - set(counts))
    doubled = sorted(i for i, n in counts.items() if n > 1)
    unknown = sorted(set(counts) - set(acked) - set(maybe))
    check("%s holds every acknowledged row" % label, not missing, "%d missing: %s" % (len(missing), missing[:10]))
    check("%s holds no row twice" % label, not doubled, "%d doubled: %s" % (len(doubled), doubled[:10]))
    check("%s holds no row no writer sent" % label, not unknown, str(unknown[:10]))


def acked_rows(writers, since=0):
    """The ids the writers had acknowledged (at or after SINCE)."""
    return {i for w in writers for i, at in list(w.acked.items()) if at >= since}


def wait_acked(writers, more, seconds=120):
    """Until the writers have acknowledged MORE rows than now, or SECONDS passed."""
    goal = len(acked_rows(writers)) + more
    deadline = time.time() + seconds
    while len(acked_rows(writers)) < goal and time.time() < deadline:
        time.sleep(0.2)


def stop_writers(writers):
    for w in writers:
        w.stop.set()
    for w in writers:
        w.join(timeout=600)


# Ports below the kernel's ephemeral range, so that no socket bound to port 0 is handed one, each
# reserved against every other test process by a lock file held until this process exits.
_PORT_RANGE = (20000, 32767)
_PORT_LOCKS = []


def free_ports(count):
    """COUNT distinct loopback ports, free now and reserved for this process."""
    folder = "/tmp/qm-test-ports"
    os.makedirs(folder, exist_ok=True)
    ports = []
    for _ in range(1000 * count):
        if len(ports) == count:
            break
        port = random.randint(*_PORT_RANGE)
        lock = open(os.path.join(folder, str(port)), "a")
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            lock.close()
            continue
        probe = socket.socket()
        try:
            probe.bind(("127.0.0.1", port))
        except OSError:
            lock.close()
            continue
        finally:
            probe.close()
        _PORT_LOCKS.append(lock)
        ports.append(port)
    if len(ports) != count:
        raise RuntimeError("no free loopback ports in %d-%d" % _PORT_RANGE)
    return ports


def group_digests(harness, nodes, env=None):
    """Per node, the replicated-apply digests of its group catalogs (every node stopped)."""
    found = []
    for node in nodes:
        lines = []
        for path in sorted(glob.glob(os.path.join(node.raft_dir(), "catalogs", "*.duckdb"))):
            out = subprocess.run([harness, "replicated-apply", "digest", path], capture_output=True, text=True,
                                 env=env).stdout
            lines += [line for line in out.splitlines() if line.startswith("digest=")]
        found.append(" ".join(lines))
    return found
