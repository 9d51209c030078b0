#!/usr/bin/env python3
"""The fault proxy's delay and jitter: bytes keep their order, chunks arrive within the bounds,
and bad commands are refused while the proxy goes on."""
import os
import socket
import subprocess
import sys
import threading
import time

PROXY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "tools",
                     "tcp_fault_proxy.py")
failures = []


def check(name, ok, detail=""):
    if not ok:
        failures.append("%s %s" % (name, detail))


# An echo server on loopback that answers each chunk at once.
echo = socket.socket()
echo.bind(("127.0.0.1", 0))
echo.listen(8)


def serve():
    while True:
        try:
            c, _ = echo.accept()
        except OSError:
            return

        def pump(c=c):
            while True:
                data = c.recv(65536)
                if not data:
                    break
                c.sendall(data)
            c.close()
        threading.Thread(target=pump, daemon=True).start()


threading.Thread(target=serve, daemon=True).start()
proxy = subprocess.Popen([sys.executable, PROXY, "--listen", "127.0.0.1", "--target",
                          "127.0.0.1:%d" % echo.getsockname()[1]],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
port = int(proxy.stdout.readline().strip().split("=")[1])


def say(line):
    proxy.stdin.write(line + "\n")
    proxy.stdin.flush()
    return proxy.stdout.readline().strip()


for line, want in [("delay 0", "ok delay"), ("jitter 5", "error jitter must not exceed the delay"),
                   ("delay 60000", "ok delay"), ("jitter 60001", "error jitter must not exceed the delay"),
                   ("delay 40", "ok delay"), ("jitter 30", "ok jitter"), ("delay 20", "error jitter must not exceed the delay"),
                   ("delay x", "error unknown command: delay x"), ("frob", "error unknown command: frob")]:
    got = say(line)
    check("command %r" % line, got == want, "got %r" % got)

# 200 small writes, each answered by the echo: order kept and every chunk held 40..70 ms each way.
s = socket.create_connection(("127.0.0.1", port), 5)
s.settimeout(10)
sent = b"".join(b"%05d," % i for i in range(200))
start = time.monotonic()
for i in range(200):
    s.sendall(b"%05d," % i)
    time.sleep(0.001)
got = b""
first = None
while len(got) < len(sent):
    chunk = s.recv(65536)
    if not chunk:
        break
    if first is None:
        first = time.monotonic() - start
    got += chunk
total = time.monotonic() - start
check("order kept under jitter", got == sent, "got %d bytes" % len(got))
check("first answer after two delays", first is not None and 0.08 <= first <= 0.6, "first=%.3f" % (first or -1))
check("last answer within the bounds", total <= 0.2 + 0.14 + 0.5, "total=%.3f" % total)
s.close()
# Half a command line, then standard input closes: no command, and the proxy ends.
proxy.stdin.write("pass")
proxy.stdin.close()
try:
    proxy.wait(10)
except subprocess.TimeoutExpired:
    proxy.kill()
    failures.append("proxy did not end with its standard input")
for f in failures:
    print("FAIL", f)
print("ok" if not failures else "%d failures" % len(failures))
sys.exit(1 if failures else 0)
