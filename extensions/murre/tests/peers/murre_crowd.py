#!/usr/bin/python3
"""Many connections of one certificate holder that has no token, each holding the server as long
as it lets them: a junk POST, then requests whose bodies come one byte each INTERVAL seconds (a
new one whenever the server resets the last).

    murre_crowd.py CERTDIR NODE PORT CONNECTIONS INTERVAL SECONDS

Runs for SECONDS, opening each connection the server closes again. Prints OPEN <n> MADE <m> each
second (connections past their junk POST and not yet closed, and all that got that far), then
CLOSED <n> and LONGEST <s>: how many the server closed and the longest any lived after its junk
POST.
"""
import resource
import socket
import ssl
import sys
import threading
import time

import h2.config
import h2.connection
import h2.events
import h2.exceptions

certs, node, port, count, interval, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), \
    float(sys.argv[5]), float(sys.argv[6])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4 * count + 64)), hard))
context = ssl.create_default_context(ssl.Purpose.SERVER_AUTH, cafile="%s/ca.pem" % certs)
context.load_cert_chain("%s/%s.pem" % (certs, node), "%s/%s.key" % (certs, node))
context.set_alpn_protocols(["h2"])
HEADERS = [(":method", "POST"), (":path", "/murre"), (":scheme", "https"), (":authority", "localhost")]
end = time.time() + seconds
lock = threading.Lock()
lifetimes = []
open_now = [0]
made = [0]


def hold(index):
    """One connection, until the server closes it; its lifetime after the junk POST, or None at the end."""
    sock = context.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=30), server_hostname="localhost")
    try:
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        conn.initiate_connection()
        stream = conn.get_next_available_stream_id()
        conn.send_headers(stream, HEADERS)
        conn.send_data(stream, b"junk", end_stream=True)
        sock.sendall(conn.data_to_send())
        answered = False
        while not answered:
            data = sock.recv(65536)
            if not data:
                raise ConnectionError("closed before its answer")
            for event in conn.receive_data(data):
                answered |= isinstance(event, (h2.events.StreamEnded, h2.events.StreamReset))
            sock.sendall(conn.data_to_send())
        with lock:
            open_now[0] += 1
            made[0] += 1
        try:
            return trickle(sock, conn, time.time())
        finally:
            with lock:
                open_now[0] -= 1
    finally:
        sock.close()


def trickle(sock, conn, start):
    stream = None
    sock.settimeout(interval)
    while time.time() < end:
        try:
            if stream is None:
                stream = conn.get_next_available_stream_id()
                conn.send_headers(stream, HEADERS)
            conn.send_data(stream, b"\x01")
            sock.sendall(conn.data_to_send())
            data = sock.recv(65536)
            if not data:
                return time.time() - start
            for event in conn.receive_data(data):
                if isinstance(event, h2.events.StreamReset) and event.stream_id == stream:
                    stream = None
                elif isinstance(event, h2.events.ConnectionTerminated):
                    return time.time() - start
            sock.sendall(conn.data_to_send())
        except socket.timeout:
            continue
        except (OSError, h2.exceptions.ProtocolError):
            return time.time() - start
    return None


def keep(index):
    while time.time() < end:
        try:
            lived = hold(index)
        except (OSError, ConnectionError):
            time.sleep(0.1)
            continue
        if lived is None:
            return
        with lock:
            lifetimes.append(lived)


threads = [threading.Thread(target=keep, args=(i,), daemon=True) for i in range(count)]
for thread in threads:
    thread.start()
while time.time() < end:
    print("OPEN %d MADE %d" % (open_now[0], made[0]), flush=True)
    time.sleep(1)
for thread in threads:
    thread.join()
print("CLOSED %d" % len(lifetimes))
print("LONGEST %.1f" % max(lifetimes, default=0))
