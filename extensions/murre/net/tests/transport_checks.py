#!/usr/bin/python3
"""The echo transport against real peers: curl, openssl s_client, raw sockets and h2_cases.py.

transport_checks.py QM_HARNESS SOURCE_DIR; prints one line per case and exits 1 on any failure.
"""
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

HARNESS, SOURCE = sys.argv[1], sys.argv[2]
MURRE_TESTS = os.path.join(SOURCE, "extensions/murre/tests")
failures = 0


def check(name, got, expected):
    global failures
    ok = got == expected
    failures += not ok
    print("%s %s: %r%s" % ("ok" if ok else "FAIL", name, got, "" if ok else " (expected %r)" % (expected,)), flush=True)


class Echo:
    def __init__(self, certs, *extra):
        self.log_path = tempfile.mktemp(prefix="murre-echo-", suffix=".log")
        self.log = open(self.log_path, "w+")
        self.proc = subprocess.Popen([HARNESS, "murre-echo", certs, *extra], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.log, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("PORT="):
            raise RuntimeError("murre-echo did not start: %r %s" % (line, open(self.log_path).read()))
        self.port = int(line[5:])

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def status(self):
        self.command("status")
        rows = [self.proc.stdout.readline().rstrip("\n").split("\t") for _ in range(40)]
        return rows

    def stat(self, key):
        return dict(self.status())[key]

    def logged(self):
        return open(self.log_path).read()

    def wait_log(self, text, seconds=5):
        end = time.time() + seconds
        while time.time() < end:
            if text in self.logged():
                return True
            time.sleep(0.05)
        return False

    def wait_stat(self, key, value, seconds=30):
        """Whether KEY reads VALUE within SECONDS."""
        end = time.time() + seconds
        while self.stat(key) != value and time.time() < end:
            time.sleep(0.05)
        return self.stat(key) == value

    def quit(self):
        self.command("quit")
        self.proc.wait(30)
        self.log.close()
        os.unlink(self.log_path)


def curl(certs, port, *args, cert="n1"):
    base = ["curl", "-sS", "--http2", "--cacert", f"{certs}/ca.pem", "--connect-to", f"n0:{port}:127.0.0.1:{port}",
            "--max-time", "20"]
    if cert:
        base += ["--cert", f"{certs}/{cert}.pem", "--key", f"{certs}/{cert}.key"]
    return subprocess.run(base + list(args), capture_output=True, text=True)


def status_and_body(certs, port, *args, cert="n1"):
    r = curl(certs, port, "-w", "\n%{http_code}", *args, cert=cert)
    body, _, code = r.stdout.rpartition("\n")
    return code, body


def endpoint_cases(certs, echo):
    p = echo.port
    url = f"https://n0:{p}"
    check("GET /", status_and_body(certs, p, url + "/"),
          ("200", "This is a DuckDB Murre RPC endpoint. Use ATTACH 'murre:...' to connect here.\n"))
    options = curl(certs, p, "-i", "-X", "OPTIONS", url + "/murre").stdout.lower()
    check("OPTIONS /murre", ["204" in options.splitlines()[0],
                             "access-control-allow-origin: *" in options,
                             "access-control-allow-methods: get, post, options" in options,
                             "access-control-allow-headers: *" in options], [True] * 4)
    for method, path in (("GET", "/murre"), ("POST", "/"), ("DELETE", "/murre")):
        check(f"{method} {path}", status_and_body(certs, p, "-X", method, url + path), ("404", "Not found\n"))
    check("POST echo", status_and_body(certs, p, "--data-binary", "hello", url + "/murre"), ("200", "hello"))
    empty = curl(certs, p, "-i", "-X", "POST", "--data-binary", "", url + "/murre").stdout
    check("POST empty body", [empty.splitlines()[0].strip(), "application/vnd.duckdb" in empty,
                              empty.endswith("\n\n")], ["HTTP/2 200", True, True])
    code, body = status_and_body(certs, p, "--data-binary", "throw", url + "/murre")
    check("POST throw", (code, body), ("500", "Murre RPC handler exception: echo dispatch was asked to throw\n"))


def s_client(certs, port, *args):
    cmd = ["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-CAfile", f"{certs}/ca.pem", "-quiet"] + list(args)
    return subprocess.run(cmd, input="", capture_output=True, text=True, timeout=30)


def tls_cases(certs, echo):
    p = echo.port
    url = f"https://n0:{p}/"
    ok_text = "This is a DuckDB Murre RPC endpoint"
    table = (
        ("no client certificate", None, "Murre mTLS handshake failed (client certificate: no certificate): "),
        ("another CA", "other",
         "Murre mTLS handshake failed (client certificate: subject /CN=other, issuer /CN=Murre other CA): "),
        ("no clientAuth", "noeku", "Murre mTLS admission rejected: Murre mTLS peer certificate is missing clientAuth EKU"),
        ("no SAN", "nosan",
         "Murre mTLS admission rejected: Murre mTLS peer certificate must carry node_id in subjectAltName"),
        ("DNS SAN only", "dnsonly",
         "Murre mTLS admission rejected: Murre mTLS peer certificate must carry node_id in subjectAltName"),
    )
    for name, cert, line in table:
        r = curl(certs, p, url, cert=cert)
        check(f"TLS {name}", [ok_text in r.stdout, echo.wait_log(line)], [False, True])
    check("TLS zero byte in URI SAN, then a clean one", ok_text in curl(certs, p, url, cert="zerouri").stdout, True)
    before = echo.logged().count("Murre mTLS handshake failed")
    r = s_client(certs, p, "-cert", f"{certs}/n1.pem", "-key", f"{certs}/n1.key", "-alpn", "http/1.1")
    check("ALPN http/1.1 only", [r.returncode != 0, echo.wait_log("Murre mTLS handshake failed")
                                 and echo.logged().count("Murre mTLS handshake failed") > before], [True, True])
    before = len(echo.logged())
    r = s_client(certs, p, "-cert", f"{certs}/n1.pem", "-key", f"{certs}/n1.key")
    time.sleep(0.3)
    check("no ALPN: closed without a log line", echo.logged()[before:], "")
    r = s_client(certs, p, "-cert", f"{certs}/n1.pem", "-key", f"{certs}/n1.key", "-tls1_1", "-alpn", "h2")
    check("TLS 1.1", [r.returncode != 0, echo.wait_log("Murre mTLS handshake failed")], [True, True])


def status_cases(certs, echo):
    rows = echo.status()
    keys = [k for k, _ in rows]
    expected = open(os.path.join(os.path.dirname(__file__), "status_keys.txt")).read().split()
    check("status keys in order", keys, expected)
    values = dict(rows)
    check("fresh status", [values["murre_http_accepting_handlers"], values["murre_http_max_active_handlers"],
                           values["murre_http_connection_worker_capacity"]], ["true", "256", "1024"])


def pre_auth_cases(certs, echo):
    p = echo.port
    same = [socket.create_connection(("127.0.0.1", p)) for _ in range(33)]
    echo.wait_stat("murre_http_pre_auth_in_flight", "33")
    check("33 handshakes from one address within their time", [echo.stat("murre_http_pre_auth_rejections"),
                                                               echo.stat("murre_http_pre_auth_per_ip_rejections")],
          ["0", "0"])
    for s in same:
        s.close()
    echo.wait_stat("murre_http_pre_auth_in_flight", "0")
    many = []
    for i in range(65):
        s = socket.socket()
        s.bind((f"127.0.{1 + i // 200}.{2 + i % 200}", 0))
        s.connect(("127.0.0.1", p))
        many.append(s)
    echo.wait_stat("murre_http_pre_auth_in_flight", "65")
    check("65 handshakes from several addresses within their time",
          [echo.stat("murre_http_pre_auth_rejections"), echo.stat("murre_http_pre_auth_per_ip_rejections")],
          ["0", "0"])
    for s in many:
        s.close()


def handshake_timeout_case(certs, echo):
    s = socket.create_connection(("127.0.0.1", echo.port))
    start = time.time()
    s.settimeout(20)
    try:
        data = s.recv(1)
    except OSError:
        data = b""
    waited = time.time() - start
    check("silent TCP peer closed after about 10 s", [data, 9 <= waited <= 12], [b"", True])
    check("handshake time-outs", echo.stat("murre_mtls_handshake_timeouts"), "1")


def admission_cases(certs):
    echo = Echo(certs, "--max-handlers", "1")
    url = f"https://n0:{echo.port}/murre"
    results = []
    threads = [threading.Thread(target=lambda: results.append(
        status_and_body(certs, echo.port, "--data-binary", "sleep:300", url))) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    check("limit 1: two parallel requests", sorted(results),
          [("200", "sleep:300"), ("503", "Murre RPC server is overloaded; retry later\n")])
    check("limit 1: rejections", echo.stat("murre_http_handler_rejections"), "1")
    # Connections already open keep being served after stop, so stop with one held open.
    echo.command("stop")
    echo.proc.stdout.readline()
    check("after stop: accepting", echo.stat("murre_http_accepting_handlers"), "false")
    echo.quit()
    # A stop while a handler runs lets it finish.
    echo = Echo(certs)
    url = f"https://n0:{echo.port}/murre"
    running = []
    t = threading.Thread(target=lambda: running.append(
        status_and_body(certs, echo.port, "--data-binary", "sleep:1000", url)))
    t.start()
    check("a handler runs", echo.wait_stat("murre_http_active_handlers", "1"), True)
    echo.command("stop")
    echo.proc.stdout.readline()
    t.join()
    # Stopping shuts the open connections down: the handler still runs to its end, unanswered.
    check("stop with a running handler: the client", running, [("000", "")])
    echo.wait_stat("murre_http_active_handlers", "0")
    check("stop with a running handler: it finished", [echo.stat("murre_http_active_handlers"),
                                                       echo.stat("murre_http_max_active_observed")], ["0", "1"])
    check("after stop: new connections", curl(certs, echo.port, url).returncode != 0, True)
    echo.quit()
    # A stop asked for by one of the server's own handlers answers that request.
    echo = Echo(certs)
    url = f"https://n0:{echo.port}/murre"
    opts = ["--http2", "--cacert", f"{certs}/ca.pem", "--connect-to", f"n0:{echo.port}:127.0.0.1:{echo.port}",
            "--cert", f"{certs}/n1.pem", "--key", f"{certs}/n1.key", "-w", "|%{http_code}\n"]
    r = subprocess.run(["curl", "-sS"] + opts + ["--data-binary", "stop", url, "--next"] + opts +
                       ["--data-binary", "again", url], capture_output=True, text=True, timeout=30)
    check("stop from a handler, then on the same connection", r.stdout,
          "stop|200\nMurre RPC server is stopping\n|503\n")
    check("stop from a handler: accepting", echo.stat("murre_http_accepting_handlers"), "false")
    check("stop from a handler: new connections", curl(certs, echo.port, url).returncode != 0, True)
    echo.quit()
    for limit, expected in (("0", "1"), ("3", "3"), ("1000", "256"), ("NULL", "256")):
        e = Echo(certs, "--max-handlers", limit)
        check(f"limit setting {limit}", e.stat("murre_http_max_active_handlers"), expected)
        e.quit()


def main():
    certs = tempfile.mkdtemp(prefix="murre-certs-")
    subprocess.run([os.path.join(MURRE_TESTS, "certs/make-certs.sh"), certs], check=True)
    echo = Echo(certs)
    try:
        status_cases(certs, echo)
        endpoint_cases(certs, echo)
        tls_cases(certs, echo)
        handshake_timeout_case(certs, echo)
        pre_auth_cases(certs, echo)
        r = subprocess.run([sys.executable, os.path.join(MURRE_TESTS, "peers/h2_cases.py"), certs, str(echo.port)],
                           capture_output=True, text=True, timeout=600)
        print(r.stdout, end="")
        check("h2_cases.py", r.returncode, 0)
    finally:
        echo.quit()
    admission_cases(certs)
    subprocess.run(["rm", "-rf", certs])
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
