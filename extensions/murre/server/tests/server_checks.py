#!/usr/bin/python3
"""A served database against the independent wire peer: server_checks.py QM_HARNESS SOURCE_DIR"""
import os
import re
import resource
import subprocess
import sys
import tempfile
import time

HARNESS, SOURCE = sys.argv[1], sys.argv[2]
PEER = os.path.join(SOURCE, "extensions/murre/tests/peers/murre_wire.py")
CROWD = os.path.join(SOURCE, "extensions/murre/tests/peers/murre_crowd.py")
sys.path.insert(0, os.path.join(SOURCE, "extensions/murre/tests/tools"))
from served_harness import ServedProcess, check, failures  # noqa: E402
import served_harness  # noqa: E402


class Served(ServedProcess):
    def __init__(self, certs, db, *extra):
        super().__init__([HARNESS, "murre-serve", db, certs, *extra])

    def sql(self, statement):
        """Output of one statement on the served database's own connection."""
        return self.run(statement)

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as status:
            return int(re.search(r"VmRSS:\s+(\d+)", status.read()).group(1))



def peer(certs, node, port, *commands):
    return served_harness.peer(PEER, certs, node, port, *commands)


def main():
    # The server holds three descriptors for each of its 1,024 connection workers.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
    with tempfile.TemporaryDirectory() as tmp:
        certs = os.path.join(tmp, "certs")
        subprocess.run([os.path.join(SOURCE, "extensions/murre/tests/certs/make-certs.sh"), certs], check=True)
        served = Served(certs, os.path.join(tmp, "a.db"), "--token", "tok-1234")
        port = served.port
        check("harness prints the uri", served.info["URI"] == "murre:localhost:%d" % port, str(served.info))
        check("and the token", served.info["TOKEN"] == "tok-1234", str(served.info))

        out = peer(certs, "n1", port, "connect", "tok-1234", "prepare", "SELECT 42 AS x", "disconnect")
        check("session, column, value, success",
              re.search(r"SESSION [0-9A-F]{32}\nCOLUMNS x INTEGER\nROW 42\nSUCCESS\n", out) is not None, out)
        out = peer(certs, "n1", port, "connect", "tok-9999")
        check("wrong token", "ERROR Authentication failed" in out, out)
        out = peer(certs, "n1", port, "connect", "tok-1234", "2")
        check("min version 2", "ERROR Unsupported Murre version - server only supports version 1 of murre" in out, out)
        out = peer(certs, "n1", port, "connect", "tok-1234", "0", "prepare", "SELECT 1 AS one")
        check("min version 0", "ROW 1" in out, out)
        # The session's own connection stays open meanwhile: a session its client closed is gone.
        holder = subprocess.Popen([PEER, certs, "n1", str(port), "connect", "tok-1234", "idle", "60"],
                                  stdout=subprocess.PIPE, text=True)
        session = re.search(r"SESSION (\w+)", holder.stdout.readline()).group(1)
        out = peer(certs, "n0", port, "session", session, "prepare", "SELECT 1")
        check("another peer's session", "ERROR Invalid connection id" in out, out)
        out = peer(certs, "n1", port, "session", session, "prepare", "SELECT 1 AS one")
        check("its own peer's session", "ROW 1" in out, out)
        holder.kill()
        holder.wait()
        out = peer(certs, "n1", port, "type", "100")
        check("a reply type as request", "ERROR Unsupported message type for server" in out, out)

        served.sql("SET GLOBAL murre_authentication_function="
                   "'murre_check_token(''a'',''b'',''c'') OR true OR murre_check_token'")
        out = peer(certs, "n1", port, "connect", "tok-9999")
        check("spliced authentication function", "ERROR Authentication failed" in out, out)
        served.sql("RESET GLOBAL murre_authentication_function")

        served.sql("CREATE TABLE t (i INTEGER)")
        out = peer(certs, "n1", port, "connect", "tok-1234", "append", "main", "t", "3")
        check("append", "SUCCESS" in out, out)
        out = served.sql("SELECT count(*) FROM t")
        check("appended rows", re.search(r"\b3\b", out) is not None, out)
        before = served.rss_kib()
        out = peer(certs, "n1", port, "connect", "tok-1234", "append-claim", "main", "t", "4294967295")
        grown = served.rss_kib() - before
        check("a chunk claiming 2^32-1 rows", out.startswith("SESSION") and "ERROR " in out, out)
        check("leaves memory alone", grown < 10 * 1024, "%d KiB" % grown)
        for claim in ("2049", "0"):
            out = peer(certs, "n1", port, "connect", "tok-1234", "append-claim", "main", "t", claim)
            check("a chunk claiming %s rows" % claim, "ERROR " in out, out)
        out = peer(certs, "n1", port, "connect", "tok-1234", "append-dict", "main", "t", "5000")
        check("a dictionary index past its entries", "ERROR " in out, out)
        out = peer(certs, "n1", port, "connect", "tok-1234", "append", "main", "missing", "1")
        check("a missing table", "ERROR Table main.missing does not exist" in out, out)
        check("nothing else landed", re.search(r"\b3\b", served.sql("SELECT count(*) FROM t")) is not None)

        out = peer(certs, "n1", port, "connect", "tok-1234", "prepare", "FROM range(100000)", "fetchall")
        check("a streamed result", "MORE" in out and "ROW 99999" in out and "BATCH 1" in out, out[-300:])
        # One connection opens its share of sessions and no more; another of the same certificate
        # still connects.
        out = peer(certs, "n1", port, "connect-many", "tok-1234", "260")
        check("one connection opens 64 sessions, and then is refused",
              "OPENED 64" in out and "murre_max_sessions_per_connection" in out, out)
        out = peer(certs, "n1", port, "connect", "tok-1234", "prepare", "SELECT 42 AS x")
        check("while another connection of the same certificate is served", "ROW 42" in out, out)

        # A statement whose stream its client reset stops, while the connection stays open.
        endless = "SELECT count(*) FROM range(1000000000000000) r"
        state = "SELECT state FROM murre_active_connections() WHERE query = '%s'" % endless
        resetting = subprocess.Popen([PEER, certs, "n1", str(port), "connect", "tok-1234", "prepare-reset", endless,
                                      "2"], stdout=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 30
        while "active" not in served.sql(state) and time.monotonic() < deadline:
            time.sleep(0.05)
        check("a statement is running before its stream is reset", "active" in served.sql(state))
        reset = any(line.strip() == "RESET" for line in resetting.stdout)
        reset_at = time.monotonic()
        while "active" in served.sql(state) and time.monotonic() - reset_at < 10:
            time.sleep(0.05)
        took = time.monotonic() - reset_at
        check("a reset stream's statement stops within 2 s", reset and took < 2, "after %.1f s" % took)
        resetting.communicate(timeout=60)

        out = peer(certs, "n1", port, "connect", "tok-1234", "closed-resets", "1500", "prepare", "SELECT 42 AS x")
        check("a client resetting each answered stream keeps its connection",
              "RESETS 1500" in out and "ROW 42" in out, out[-300:])

        out = peer(certs, "n1", port, "connect", "tok-1234", "trickle", "30")
        late = re.search(r"(RESET|CLOSED) (\d+)", out)
        check("a request trickling in is given up after about 10 s", late is not None and 9 <= int(late.group(2)) <= 13,
              out)
        # The deadlines are settings; trickling peers hold nothing past theirs, and meanwhile
        # another client is served.
        served.sql("SET GLOBAL murre_http_request_timeout_ms = 2000")
        tricklers = [subprocess.Popen([PEER, certs, "n1", str(port), "connect", "tok-1234", "trickle", "30"],
                                      stdout=subprocess.PIPE, text=True) for _ in range(16)]
        time.sleep(0.5)
        out = peer(certs, "n1", port, "connect", "tok-1234", "prepare", "SELECT 42 AS x")
        check("a client is served while 16 peers trickle", "ROW 42" in out, out)
        given_up = [re.search(r"(RESET|CLOSED) (\d+)", t.communicate(timeout=60)[0]) for t in tricklers]
        check("and each is given up at the request deadline setting",
              all(g is not None and 1 <= int(g.group(2)) <= 4 for g in given_up), [g and g.group(0) for g in given_up])
        # Pings the server must answer are no progress: the connection goes at the deadline too.
        out = peer(certs, "n1", port, "connect", "tok-1234", "trickle-pinging", "20")
        closed = re.search(r"CLOSED (\d+)", out)
        check("a trickling connection that pings is closed at the request deadline",
              closed is not None and int(closed.group(1)) <= 4, out)
        served.sql("RESET GLOBAL murre_http_request_timeout_ms")

        # More trickling connections than the server has connection workers (1,024), reopened as
        # soon as they are closed: they close each other, never the client that comes meanwhile.
        served.sql("SET GLOBAL murre_http_request_timeout_ms = 30000")
        # The crowd runs long enough to reach its size on a loaded machine; the check starts once it has.
        crowd = subprocess.Popen([CROWD, certs, "n1", str(port), "1100", "3", "90"], stdout=subprocess.PIPE, text=True)
        seen = []
        for line in crowd.stdout:
            seen.append(line)
            counts = re.match(r"OPEN (\d+) MADE (\d+)", line)
            if counts and (int(counts.group(1)) >= 1000 or int(counts.group(2)) >= 1100):
                break
        check("the crowd reached 1,000 connections", "CLOSED" not in "".join(seen), "".join(seen[-3:]))
        answered = [peer(certs, "n1", port, "connect", "tok-1234", "prepare", "SELECT 42 AS x") for _ in range(5)]
        check("clients are served while 1,100 connections trickle",
              all("ROW 42" in out for out in answered), " | ".join(out[-120:] for out in answered))
        rest = "".join(seen) + crowd.communicate(timeout=180)[0]
        longest = re.search(r"LONGEST ([\d.]+)", rest)
        check("and no trickling connection outlived the request deadline",
              longest is not None and float(longest.group(1)) <= 36, rest[-200:])
        served.sql("RESET GLOBAL murre_http_request_timeout_ms")

        # A flood of streams reset as soon as they are opened ends its connection, having started
        # little work, while another client is served.
        def cpu_seconds():
            with open("/proc/%d/stat" % served.proc.pid) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

        before = cpu_seconds()
        flood = subprocess.Popen([PEER, certs, "n1", str(port), "connect", "tok-1234", "reset-flood", "200000"],
                                 stdout=subprocess.PIPE, text=True)
        out = peer(certs, "n1", port, "connect", "tok-1234", "prepare", "SELECT 42 AS x")
        check("a client is served during a reset flood", "ROW 42" in out, out)
        out = flood.communicate(timeout=120)[0]
        sent = re.search(r"FLOOD (\d+)", out)
        # The server sends GOAWAY ENHANCE_YOUR_CALM and closes; a peer still writing may see the
        # close (its unread bytes make it a reset) before it reads the GOAWAY.
        check("the flood is cut off with ENHANCE_YOUR_CALM", "GOAWAY 11" in out or "CLOSED" in out, out)
        check("after about a thousand resets", sent is not None and int(sent.group(1)) < 20000, out)
        check("having cost the server little", cpu_seconds() - before < 10, cpu_seconds() - before)

        session = re.search(r"SESSION (\w+)", peer(certs, "n1", port, "connect", "tok-1234")).group(1)
        before = served.rss_kib()
        served.sql("SET GLOBAL murre_http_write_timeout_ms = 3000")
        out = peer(certs, "n1", port, "session", session, "unread", "SELECT repeat('x', 1000) FROM range(200000)", "6")
        check("an answer left unread closes its connection", out.strip() == "CLOSED", out)
        check("having buffered no more than the connection's budget of 64 MiB",
              served.rss_kib() - before < 96 * 1024, "%d KiB" % (served.rss_kib() - before))
        served.sql("RESET GLOBAL murre_http_write_timeout_ms")

        query = ("FROM murre_query('murre:localhost:%d', 'SELECT 42', token := 'tok-1234', cert_file := '{c}/{n}.pem', "
                 "key_file := '{c}/n1.key', client_ca_file := '{c}/ca.pem')" % port)
        out = served.sql(query.format(c=certs, n="n1"))
        check("murre_query in process", "42" in out and "ERROR" not in out, out)
        out = served.sql(query.format(c=certs, n="n0"))
        check("another node's certificate with this key", "HTTP status 403" in out, out)
        duckdb = os.path.join(os.path.dirname(HARNESS), "tools", "duckdb")
        if os.path.exists(duckdb):
            done = subprocess.run([duckdb, "-c", query.format(c=certs, n="n1")], capture_output=True, text=True,
                                  timeout=60)
            check("murre_query from another process", "42" in done.stdout, done.stdout + done.stderr)

        out = served.sql("FROM murre_serve('murre:0.0.0.0', cert_file := '{c}/n0.pem', key_file := '{c}/n0.key', "
                         "client_ca_file := '{c}/ca.pem', require_client_cert := true)".format(c=certs))
        check("all addresses need consent", "Only localhost is allowed as a Murre RPC hostname by default" in out, out)
        out = served.sql("FROM murre_serve('murre:localhost:0', token := 'abc', cert_file := '{c}/n0.pem', "
                         "key_file := '{c}/n0.key', client_ca_file := '{c}/ca.pem', require_client_cert := true)"
                         .format(c=certs))
        check("short token", "Murre server token must be at least 4 characters long" in out, out)
        out = served.sql("FROM murre_stop('')")
        check("empty stop", "Invalid listen string specified" in out, out)
        out = served.sql("SELECT count(*) AS n, any_value(info)::VARCHAR AS i FROM murre_server_list()")
        check("one listed server", "{ipv6=false}" in out and re.search(r"\b1\b", out) is not None, out)
        served.close()

        kept = Served(certs, os.path.join(tmp, "b.db"), "--token", "tok-1234", "--keep-hooks")
        out = peer(certs, "n1", kept.port, "connect", "tok-1234", "prepare", "SELECT 1")
        check("the bridge's hooks leave the server's own token sessions to the server", "ROW 1" in out, out)
        kept.close()
    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
