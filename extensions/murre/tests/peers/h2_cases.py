#!/usr/bin/python3
"""Frame-level HTTP/2 limit cases against a Murre transport: h2_cases.py CERTDIR PORT

Prints one line per case, "ok NAME: what happened" or "FAIL NAME: what happened", and exits 1
when any case failed. The client presents n1's certificate and speaks HTTP/2 through python3-h2.
"""
import collections
import socket
import ssl
import sys
import time

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.settings

ENHANCE_YOUR_CALM = h2.errors.ErrorCodes.ENHANCE_YOUR_CALM
REFUSED_STREAM = h2.errors.ErrorCodes.REFUSED_STREAM


class Client:
    def __init__(self, certs, port):
        context = ssl.create_default_context(cafile=f"{certs}/ca.pem")
        context.load_cert_chain(f"{certs}/n1.pem", f"{certs}/n1.key")
        context.set_alpn_protocols(["h2"])
        raw = socket.create_connection(("127.0.0.1", port), timeout=30)
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock = context.wrap_socket(raw, server_hostname="n0")
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.conn.initiate_connection()
        self.conn.increment_flow_control_window(64 * 1024 * 1024)
        self.flush()
        self.responses = {}
        self.bodies = collections.defaultdict(bytearray)
        self.ended = set()
        self.resets = {}
        self.settings_seen = False
        self.goaway = None
        self.pings = set()
        while not self.settings_seen:
            self.pump()

    def lift_stream_cap(self):
        # Let the client open more streams than the server allows, to see the server refuse them.
        self.conn.remote_settings._settings[h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS] = collections.deque([100000])

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def pump(self, timeout=30):
        self.sock.settimeout(timeout)
        data = self.sock.recv(1 << 20)
        if not data:
            raise ConnectionError("server closed the connection")
        for event in self.conn.receive_data(data):
            if isinstance(event, h2.events.RemoteSettingsChanged):
                self.settings_seen = True
            elif isinstance(event, h2.events.ResponseReceived):
                self.responses[event.stream_id] = dict(event.headers)
            elif isinstance(event, h2.events.DataReceived):
                self.bodies[event.stream_id] += event.data
                self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.PingAckReceived):
                self.pings.add(event.ping_data)
            elif isinstance(event, h2.events.StreamEnded):
                self.ended.add(event.stream_id)
            elif isinstance(event, h2.events.StreamReset):
                self.resets[event.stream_id] = event.error_code
            elif isinstance(event, h2.events.ConnectionTerminated):
                self.goaway = h2.errors.ErrorCodes(event.error_code).name
        self.flush()

    def wait(self, stream_ids, deadline=30):
        end = time.time() + deadline
        while any(s not in self.ended and s not in self.resets for s in stream_ids):
            if time.time() > end:
                raise TimeoutError("no answer on streams %s" % [s for s in stream_ids if s not in self.ended][:5])
            self.pump(max(0.1, end - time.time()))

    def headers(self, extra=(), method="POST", path="/murre"):
        return [(":method", method), (":path", path), (":scheme", "https"), (":authority", "n0")] + list(extra)

    def send_body(self, stream_id, body):
        view = memoryview(body)
        while view:
            window = min(self.conn.local_flow_control_window(stream_id), self.conn.max_outbound_frame_size)
            if window <= 0:
                self.flush()
                self.pump()
                continue
            chunk, view = view[:window], view[window:]
            self.conn.send_data(stream_id, bytes(chunk), end_stream=not view)
        if not body:
            self.conn.end_stream(stream_id)
        self.flush()

    def request(self, body=b"", extra=(), method="POST", path="/murre"):
        stream_id = self.conn.get_next_available_stream_id()
        self.conn.send_headers(stream_id, self.headers(extra, method, path), end_stream=not body)
        self.flush()
        if body:
            self.send_body(stream_id, body)
        return stream_id

    def outcome(self, stream_id):
        if stream_id in self.resets:
            return "reset %s" % h2.errors.ErrorCodes(self.resets[stream_id]).name
        return "status %s" % self.responses.get(stream_id, {}).get(":status")

    def close(self):
        try:
            self.conn.close_connection()
            self.flush()
            self.sock.close()
        except OSError:
            pass


def pad_headers(total):
    """Extra headers that bring a request's header list (names plus values) to `total` bytes.

    One repeated header compresses to an index, so the block stays a few frames long and the
    server sees the full uncompressed size.
    """
    left = total - sum(len(n) + len(v) for n, v in Client.headers(None))
    extra = []
    while left >= 2 * 104:
        extra.append(("x-pad", "a" * 99))
        left -= 104
    extra.append(("x-pad-last", "b" * (left - 10)))
    return extra


def case_header_list(certs, port):
    out = []
    for total, expected in ((1048576, "status 200"), (1048577, "reset ENHANCE_YOUR_CALM")):
        c = Client(certs, port)
        s = c.request(b"ok", pad_headers(total))
        c.wait([s])
        out.append(("header list %d" % total, c.outcome(s), expected))
        c.close()
    return out


def case_body(certs, port):
    out = []
    for size, expected in ((16 * 1024 * 1024, "status 200"), (16 * 1024 * 1024 + 1, "reset ENHANCE_YOUR_CALM")):
        c = Client(certs, port)
        s = c.request(b"b" * size)
        c.wait([s], 60)
        got = c.outcome(s)
        if got == "status 200" and len(c.bodies[s]) != size:
            got = "status 200 with %d bytes" % len(c.bodies[s])
        out.append(("body %d" % size, got, expected))
        c.close()
    return out


def case_method_and_path(certs, port):
    out = []
    for name, method, path, expected in (("method 16", "M" * 16, "/murre", "status 404"),
                                         ("method 17", "M" * 17, "/murre", "reset"),
                                         ("path 4096", "GET", "/" + "p" * 4095, "status 404"),
                                         ("path 4097", "GET", "/" + "p" * 4096, "reset")):
        c = Client(certs, port)
        s = c.request(method=method, path=path)
        c.wait([s])
        got = c.outcome(s)
        out.append((name, got.split(" ")[0] if expected == "reset" else got, expected))
        c.close()
    return out


def case_streams(certs, port):
    """256 open streams are held; the library ends a connection that opens one more than it advertised."""
    c = Client(certs, port)
    c.lift_stream_cap()
    ids = []
    for _ in range(256):
        s = c.conn.get_next_available_stream_id()
        c.conn.send_headers(s, c.headers(), end_stream=False)
        ids.append(s)
    c.conn.ping(b"held-256")
    c.flush()
    end = time.time() + 5
    while time.time() < end and b"held-256" not in c.pings:
        c.pump(5)
    held = "256 held" if b"held-256" in c.pings and not c.resets and not c.goaway else "%d reset" % len(c.resets)
    s = c.conn.get_next_available_stream_id()
    c.conn.send_headers(s, c.headers(), end_stream=False)
    c.flush()
    end = time.time() + 5
    while time.time() < end and not c.goaway and s not in c.resets:
        try:
            c.pump(5)
        except (ConnectionError, OSError):
            break
    extra = "reset" if s in c.resets else "GOAWAY %s" % c.goaway
    c.close()
    return [("streams 256 and 257", "%s, 257th %s" % (held, extra), "256 held, 257th GOAWAY PROTOCOL_ERROR")]


def case_reset_during_handler(certs, port):
    """Streams reset while their handlers run must not keep the connection's budget."""
    c = Client(certs, port)
    body = b"sleep:200" + b"x" * (1024 * 1024 - 9)
    for _ in range(10):
        batch = [c.request(body) for _ in range(10)]
        time.sleep(0.05)
        for s in batch:
            c.conn.reset_stream(s, h2.errors.ErrorCodes.CANCEL)
        c.flush()
    time.sleep(1.0)
    s = c.request(b"y" * (1024 * 1024))
    c.wait([s], 30)
    got = c.outcome(s)
    c.close()
    return [("100 reset 1 MiB handlers, then 1 MiB", got, "status 200")]


def case_rapid_reset(certs, port):
    """Opening and resetting streams must not queue handlers without bound."""
    c = Client(certs, port)
    c.lift_stream_cap()
    for _ in range(256):
        s = c.request(b"sleep:500")
        c.conn.reset_stream(s, h2.errors.ErrorCodes.CANCEL)
    c.flush()
    later = [c.request(b"sleep:500") for _ in range(44)]
    c.wait(later, 30)
    refused = sum(1 for s in later if c.resets.get(s) == REFUSED_STREAM)
    c.close()
    return [("256 reset sleep:500, then 44 more", "%d refused" % refused, "44 refused")]


def case_trailers(certs, port):
    c = Client(certs, port)
    s = c.conn.get_next_available_stream_id()
    c.conn.send_headers(s, c.headers(), end_stream=False)
    c.conn.send_data(s, b"echo", end_stream=False)
    c.conn.send_headers(s, [("x-trailer", "1")], end_stream=True)
    c.flush()
    # A request that ends in trailers is not answered; the connection stays usable.
    t = c.request(b"after")
    c.wait([t])
    got = c.outcome(t)
    c.close()
    return [("trailers, then a request", got, "status 200")]


def case_goaway_mid_response(certs, port):
    c = Client(certs, port)
    s = c.request(b"sleep:100" + b"z" * (8 * 1024 * 1024))
    c.conn.close_connection()
    c.flush()
    time.sleep(0.5)
    c.sock.close()
    # The server must still answer others.
    d = Client(certs, port)
    t = d.request(b"still")
    d.wait([t])
    got = d.outcome(t)
    d.close()
    return [("GOAWAY mid-response, then a new connection", got, "status 200")]


CASES = [case_header_list, case_body, case_method_and_path, case_streams, case_reset_during_handler,
         case_rapid_reset, case_trailers, case_goaway_mid_response]


def main():
    certs, port = sys.argv[1], int(sys.argv[2])
    only = set(sys.argv[3:])
    failed = 0
    for case in CASES:
        if only and case.__name__ not in only:
            continue
        try:
            results = case(certs, port)
        except Exception as e:  # a case that breaks is a failure, the others still run
            results = [(case.__name__, "error %s: %s" % (type(e).__name__, e), "no error")]
        for name, got, expected in results:
            ok = got == expected
            failed += not ok
            print("%s %s: %s%s" % ("ok" if ok else "FAIL", name, got, "" if ok else " (expected %s)" % expected),
                  flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
