#!/usr/bin/python3
"""A Murre client written from the byte rules of the wire format, not from our codec.

    murre_wire.py CERTDIR NODE PORT COMMAND...

NODE names the client certificate (CERTDIR/NODE.pem and .key). Commands run in order over one
HTTP/2 connection:
    connect TOKEN [MIN [MAX]]        CONNECTION_REQUEST; prints SESSION <id>
    session ID                       use this session id from here on
    prepare SQL                      PREPARE_REQUEST; prints COLUMNS, ROW lines, MORE <uuid> when unfinished
    fetch                            FETCH_REQUEST of the last result; prints ROW lines and BATCH <index>
    fetchall                         FETCH until an empty batch
    append SCHEMA TABLE N            APPEND_REQUEST of one INTEGER column 0..N-1
    append-claim SCHEMA TABLE ROWS   a one-value chunk whose row count says ROWS
    append-dict SCHEMA TABLE INDEX   a dictionary vector of two rows selecting entry INDEX of one
    append-time SCHEMA TABLE MICROS  APPEND_REQUEST of one TIME value holding MICROS
    connect-many TOKEN N             N CONNECTION_REQUESTs; prints OPENED <n>, then the first refusal as
                                     REFUSED <message> (the run goes on)
    prepare-reset SQL SECONDS        PREPARE_REQUEST, and after SECONDS a RST_STREAM (CANCEL) of its
                                     stream; the connection stays open SECONDS more; prints RESET
    disconnect                       DISCONNECT_MESSAGE; prints SUCCESS
    type CODE                        a header of that type code with an empty body
    closed-resets N                  N answered GET / streams, each followed by a RST_STREAM
    reset-flood N                    N POST streams, each reset at once; prints FLOOD <sent> and
                                     GOAWAY <code> or CLOSED when the server gave up, else HELD
    trickle SECONDS                  a POST whose body comes one byte a second and never ends; prints
                                     RESET <s> or CLOSED <s> when the server gives up, HELD when it waits
    trickle-pinging SECONDS          the same with a PING each second, and a new such POST whenever the
                                     server resets one; prints CLOSED <s> when the server closes the
                                     connection, HELD when it keeps it
    unread SQL SECONDS               PREPARE_REQUEST, then nothing read for SECONDS; prints CLOSED when
                                     the server has closed the connection meanwhile, else OPEN
    idle SECONDS                     nothing sent for up to SECONDS; prints CLOSED <s> once the server
                                     closes the connection, else OPEN
    raft-rpc KIND [OPTIONS]          RAFT_RPC_REQUEST of a NuRaft heartbeat or append (KIND); prints the
                                     RAFT_RPC_RESPONSE field by field. OPTIONS: --group G (msg),
                                     --source ID (the node's number + 1), --target ID (1), --lease MICROS
                                     (a lease grant of that duration), --revoke GENERATION
    raft-batch N [PAD]               RAFT_RPC_BATCH_REQUEST of N heartbeats; with PAD the last inner
                                     message is PAD filler bytes. Prints each inner response
    typed-mutation GROUP [OPTIONS]   TYPED_MUTATION_REQUEST (after connect); prints SUCCESS <text>.
                                     OPTIONS: --payload-type N (3), --payload HEX, --request-id R,
                                     --catalog-id C, --tenant T, --catalog-group CG
    cluster-append SCHEMA TABLE N GROUP [OPTIONS]
                                     APPEND_REQUEST of one INTEGER column 0..N-1 for a cluster node,
                                     with --request-id, --catalog-id, --tenant, --catalog-group
    forward-typed-mutation GROUP [OPTIONS]
                                     FORWARDED_TYPED_MUTATION_REQUEST; the typed-mutation options and
                                     --timeout-ms N (5000), --session S, --origin NODE (this node)
    forward-read-index GROUP [--origin NODE]
                                     FORWARDED_READ_INDEX_REQUEST; prints read_index=<n>
    forward-multiraft GROUP [OPTIONS]
                                     FORWARDED_MULTIRAFT_PROPOSAL_REQUEST; --payload-type T
                                     (murre.replicated_entry.v1), --payload HEX, --request-id R,
                                     --origin NODE; prints the response's fields
    forward-membership GROUP ACTION [OPTIONS]
                                     FORWARDED_GROUP_MEMBERSHIP_REQUEST; --node-id N, --endpoint E,
                                     --raft-id N, --applied N, --snapshot N, --intent N, --origin NODE
An ERROR_RESPONSE prints ERROR <message>; a non-200 answer prints HTTP <status> <body>. Both
end the run with status 1.
"""
import socket
import ssl
import struct
import sys
import time

import h2.config
import h2.exceptions
import h2.connection
import h2.events

CONNECTION_REQUEST, CONNECTION_RESPONSE, PREPARE_REQUEST, PREPARE_RESPONSE = 1, 2, 3, 4
TYPED_MUTATION_REQUEST, FORWARDED_TYPED_MUTATION_REQUEST = 14, 15
FORWARDED_READ_INDEX_REQUEST, FORWARDED_READ_INDEX_RESPONSE = 16, 17
FORWARDED_MULTIRAFT_PROPOSAL_REQUEST, FORWARDED_MULTIRAFT_PROPOSAL_RESPONSE = 18, 19
FORWARDED_GROUP_MEMBERSHIP_REQUEST = 20
FETCH_REQUEST, FETCH_RESPONSE, APPEND_REQUEST, SUCCESS_RESPONSE = 7, 8, 9, 10
DISCONNECT_MESSAGE, ERROR_RESPONSE = 11, 100
RAFT_RPC_REQUEST, RAFT_RPC_RESPONSE, RAFT_RPC_BATCH_REQUEST, RAFT_RPC_BATCH_RESPONSE = 12, 13, 21, 22
NURAFT_APPEND_ENTRIES_REQUEST = 3
NO_QUERY_ID = (1 << 64) - 1
END = b"\xff\xff"

# Logical type ids and the widths of their values.
TYPE_NAMES = {10: "BOOLEAN", 11: "TINYINT", 12: "SMALLINT", 13: "INTEGER", 14: "BIGINT", 15: "DATE",
              25: "VARCHAR", 28: "UTINYINT", 29: "USMALLINT", 30: "UINTEGER", 31: "UBIGINT"}
WIDTHS = {10: ("<?", 1), 11: ("<b", 1), 12: ("<h", 2), 13: ("<i", 4), 14: ("<q", 8), 15: ("<i", 4),
          28: ("<B", 1), 29: ("<H", 2), 30: ("<I", 4), 31: ("<Q", 8)}
INTEGER, TIME, VARCHAR = 13, 16, 25


def uvarint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def svarint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        done = (value == 0 and not byte & 0x40) or (value == -1 and byte & 0x40)
        out.append(byte if done else byte | 0x80)
        if done:
            return bytes(out)


def field(fid):
    return struct.pack("<H", fid)


def text(value):
    data = value.encode()
    return uvarint(len(data)) + data


def header(kind, connection_id=""):
    out = field(1) + uvarint(kind)
    if connection_id:
        out += field(2) + text(connection_id)
    return out + field(3) + uvarint(NO_QUERY_ID) + END


def hugeint(upper, lower):
    return svarint(upper) + uvarint(lower)


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def u16(self):
        value = struct.unpack_from("<H", self.data, self.pos)[0]
        self.pos += 2
        return value

    def peek16(self):
        return struct.unpack_from("<H", self.data, self.pos)[0]

    def uvarint(self):
        result = shift = 0
        while True:
            byte = self.data[self.pos]
            self.pos += 1
            result |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                return result

    def svarint(self):
        result = shift = 0
        while True:
            byte = self.data[self.pos]
            self.pos += 1
            result |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                if byte & 0x40:
                    result -= 1 << shift
                return result

    def blob(self):
        size = self.uvarint()
        value = self.data[self.pos:self.pos + size]
        self.pos += size
        return value

    def text(self):
        return self.blob().decode()

    def fields(self):
        """Yields the field ids of one object; the caller reads each value."""
        while True:
            fid = self.u16()
            if fid == 0xFFFF:
                return
            yield fid


def read_type(r):
    type_id = None
    for fid in r.fields():
        if fid == 100:
            type_id = r.uvarint()
        else:
            raise ValueError("type with extra information (field %d) is not decoded" % fid)
    return type_id


def read_vector(r, type_id, rows):
    vector_type, seq, sel, values, valid = 0, None, None, [], None
    for fid in r.fields():
        if fid == 90:
            vector_type = r.uvarint()
        elif fid == 91 and vector_type == 4:
            seq = [r.svarint(), 0]
        elif fid == 92 and vector_type == 4:
            seq[1] = r.svarint()
        elif fid == 91:
            sel = struct.unpack("<%dI" % rows, r.blob())
        elif fid == 92:
            r.uvarint()
        elif fid == 100:
            has_mask = r.data[r.pos]
            r.pos += 1
        elif fid == 101:
            mask = r.blob()
            valid = [bool(mask[i // 8] >> (i % 8) & 1) for i in range(len(mask) * 8)]
        elif fid == 102 and type_id == VARCHAR:
            values = [r.text() for _ in range(r.uvarint())]
        elif fid == 102:
            fmt, width = WIDTHS[type_id]
            data = r.blob()
            values = [struct.unpack_from(fmt, data, i)[0] for i in range(0, len(data), width)]
        else:
            raise ValueError("unexpected vector field %d" % fid)
    if vector_type == 4:
        return [seq[0] + i * seq[1] for i in range(rows)]
    if valid is not None:
        values = [v if valid[i] else None for i, v in enumerate(values)]
    if vector_type == 2:
        return values * rows
    if sel is not None:
        return [values[i] for i in sel]
    return values


def read_chunk(r):
    rows, types, columns = 0, [], []
    for fid in r.fields():
        if fid == 100:
            rows = r.uvarint()
        elif fid == 101:
            types = [read_type(r) for _ in range(r.uvarint())]
        elif fid == 102:
            count = r.uvarint()
            columns = [read_vector(r, types[i], rows) for i in range(count)]
    return list(zip(*columns)) if columns else []


def read_chunks(r):
    rows = []
    for _ in range(r.uvarint()):
        if r.data[r.pos] == 0:
            r.pos += 1
            continue
        r.pos += 1
        for fid in r.fields():
            if fid != 300:
                raise ValueError("unexpected chunk wrapper field %d" % fid)
            rows += read_chunk(r)
    return rows


def chunk(type_id, rows_claimed, vector):
    """A chunk object of one column; `vector` holds the vector's fields."""
    return (field(100) + uvarint(rows_claimed) + field(101) + uvarint(1) + field(100) + uvarint(type_id) + END
            + field(102) + uvarint(1) + vector + END + END)


def append_body(schema, table, chunk_bytes):
    # append_chunk is a nullable object holding property 300, the chunk.
    return (field(1) + text(schema) + field(2) + text(table) + field(3) + b"\x01" + field(300) + chunk_bytes + END
            + END)


def times(micros):
    return field(100) + b"\x00" + field(102) + uvarint(8) + struct.pack("<q", micros)


def integers(count):
    data = b"".join(struct.pack("<i", i) for i in range(count))
    return field(100) + b"\x00" + field(102) + uvarint(len(data)) + data


class Peer:
    def __init__(self, certs, node, port):
        context = ssl.create_default_context(ssl.Purpose.SERVER_AUTH, cafile="%s/ca.pem" % certs)
        context.load_cert_chain("%s/%s.pem" % (certs, node), "%s/%s.key" % (certs, node))
        context.set_alpn_protocols(["h2"])
        raw = socket.create_connection(("127.0.0.1", port), timeout=30)
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        # The address it dials: a cluster node's certificate names it, and no "localhost".
        self.sock = context.wrap_socket(raw, server_hostname="127.0.0.1")
        self.h2 = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        self.h2.initiate_connection()
        self.sock.sendall(self.h2.data_to_send())
        self.authority = "localhost:%d" % port
        self.session = ""
        self.result_uuid = None

    def post(self, body):
        stream = self.h2.get_next_available_stream_id()
        self.h2.send_headers(stream, [(":method", "POST"), (":path", "/murre"), (":scheme", "https"),
                                      (":authority", self.authority), ("content-type", "application/vnd.duckdb"),
                                      ("content-length", str(len(body)))])
        for start in range(0, len(body), 16384):
            while self.h2.local_flow_control_window(stream) < min(16384, len(body) - start):
                self.pump(stream)
            self.h2.send_data(stream, body[start:start + 16384])
            self.sock.sendall(self.h2.data_to_send())
        self.h2.end_stream(stream)
        self.sock.sendall(self.h2.data_to_send())
        self.status, self.body, self.done = None, b"", False
        while not self.done:
            self.pump(stream)
        if self.status != 200:
            print("HTTP %s %s" % (self.status, self.body.decode(errors="replace").strip()))
            sys.exit(1)
        return self.body

    def pump(self, stream):
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("server closed the connection")
        for event in self.h2.receive_data(data):
            if isinstance(event, h2.events.ResponseReceived):
                self.status = int(dict(event.headers)[b":status"])
            elif isinstance(event, h2.events.DataReceived):
                self.body += event.data
                self.h2.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, (h2.events.StreamEnded, h2.events.StreamReset)) and event.stream_id == stream:
                self.done = True
            elif isinstance(event, h2.events.ConnectionTerminated):
                print("GOAWAY %d" % event.error_code)
                sys.exit(1)
        self.sock.sendall(self.h2.data_to_send())

    def closed_resets(self, count):
        """GET / answered, then RST_STREAM (STREAM_CLOSED) of the closed stream, as libcurl ends a transfer."""
        for _ in range(count):
            stream = self.h2.get_next_available_stream_id()
            self.h2.send_headers(stream, [(":method", "GET"), (":path", "/"), (":scheme", "https"),
                                          (":authority", self.authority)], end_stream=True)
            self.sock.sendall(self.h2.data_to_send())
            self.status, self.body, self.done = None, b"", False
            while not self.done:
                self.pump(stream)
            self.sock.sendall(struct.pack(">I", 4)[1:] + bytes([3, 0]) + struct.pack(">II", stream, 5))
        print("RESETS %d" % count)

    def reset_flood(self, count):
        """A stream opened and reset at once, again and again, reading only what the server sends."""
        body = header(PREPARE_REQUEST, self.session) + field(1) + text("SELECT 1") + END
        self.sock.settimeout(0.002)
        sent, outcome = 0, "HELD"
        try:
            while sent < count and outcome == "HELD":
                for _ in range(50):
                    stream = self.h2.get_next_available_stream_id()
                    self.h2.send_headers(stream, [(":method", "POST"), (":path", "/murre"), (":scheme", "https"),
                                                  (":authority", self.authority)])
                    self.h2.send_data(stream, body, end_stream=True)
                    self.h2.reset_stream(stream, error_code=8)
                    sent += 1
                self.sock.sendall(self.h2.data_to_send())
                try:
                    data = self.sock.recv(1 << 20)
                    if not data:
                        outcome = "CLOSED"
                    for event in self.h2.receive_data(data):
                        if isinstance(event, h2.events.ConnectionTerminated):
                            outcome = "GOAWAY %d" % event.error_code
                    self.sock.sendall(self.h2.data_to_send())
                except (socket.timeout, ssl.SSLWantReadError):
                    pass
        except (OSError, h2.exceptions.ProtocolError):
            outcome = "CLOSED" if outcome == "HELD" else outcome
        print("FLOOD %d" % sent)
        print(outcome)

    def trickle(self, seconds):
        stream = self.h2.get_next_available_stream_id()
        self.h2.send_headers(stream, [(":method", "POST"), (":path", "/murre"), (":scheme", "https"),
                                      (":authority", self.authority), ("content-type", "application/vnd.duckdb")])
        self.sock.sendall(self.h2.data_to_send())
        start = time.time()
        self.sock.settimeout(1)
        while time.time() - start < seconds:
            try:
                self.h2.send_data(stream, b"\x01")
                self.sock.sendall(self.h2.data_to_send())
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except (OSError, h2.exceptions.ProtocolError, h2.exceptions.StreamClosedError):
                data = b""
            if not data:
                print("CLOSED %d" % round(time.time() - start))
                return
            for event in self.h2.receive_data(data):
                if isinstance(event, h2.events.StreamReset) and event.stream_id == stream:
                    print("RESET %d" % round(time.time() - start))
                    return
        print("HELD")

    def trickle_pinging(self, seconds):
        stream = None
        start = time.time()
        self.sock.settimeout(1)
        while time.time() - start < seconds:
            try:
                if stream is None:
                    stream = self.h2.get_next_available_stream_id()
                    self.h2.send_headers(stream, [(":method", "POST"), (":path", "/murre"), (":scheme", "https"),
                                                  (":authority", self.authority)])
                self.h2.send_data(stream, b"\x01")
                self.h2.ping(b"murre-pi")
                self.sock.sendall(self.h2.data_to_send())
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except (OSError, h2.exceptions.ProtocolError):
                data = b""
            if not data:
                break
            for event in self.h2.receive_data(data):
                if isinstance(event, h2.events.StreamReset) and event.stream_id == stream:
                    stream = None
                elif isinstance(event, h2.events.ConnectionTerminated):
                    data = b""
            if not data:
                break
        else:
            print("HELD")
            return
        print("CLOSED %d" % round(time.time() - start))

    def idle(self, seconds):
        start = time.time()
        self.sock.settimeout(1)
        while time.time() - start < seconds:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                data = b""
            if not data or any(isinstance(e, h2.events.ConnectionTerminated) for e in self.h2.receive_data(data)):
                print("CLOSED %d" % round(time.time() - start), flush=True)
                return
        print("OPEN")

    def unread(self, sql, seconds):
        stream = self.h2.get_next_available_stream_id()
        body = header(PREPARE_REQUEST, self.session) + field(1) + text(sql) + END
        self.h2.send_headers(stream, [(":method", "POST"), (":path", "/murre"), (":scheme", "https"),
                                      (":authority", self.authority), ("content-type", "application/vnd.duckdb")])
        self.h2.send_data(stream, body, end_stream=True)
        # A window as large as the server's answer: only the socket holds the answer back.
        self.h2.increment_flow_control_window(1 << 30)
        self.h2.increment_flow_control_window(1 << 30, stream)
        self.sock.sendall(self.h2.data_to_send())
        time.sleep(seconds)
        self.sock.settimeout(5)
        try:
            while self.sock.recv(1 << 20):
                pass
            print("CLOSED")
        except (socket.timeout, ssl.SSLError):
            print("OPEN")
        except OSError:
            print("CLOSED")

    def connect_many(self, token, count):
        opened, refusal = 0, None
        for _ in range(count):
            reply = Reader(self.post(header(CONNECTION_REQUEST) + field(1) + text(token) + END))
            kind = read_message_type(reply)
            if kind == CONNECTION_RESPONSE:
                opened += 1
            elif refusal is None:
                refusal = "".join(reply.text() for _ in reply.fields())
        print("OPENED %d" % opened)
        if refusal is not None:
            print("REFUSED %s" % refusal)

    def prepare_reset(self, sql, seconds):
        stream = self.h2.get_next_available_stream_id()
        body = header(PREPARE_REQUEST, self.session) + field(1) + text(sql) + END
        self.h2.send_headers(stream, [(":method", "POST"), (":path", "/murre"), (":scheme", "https"),
                                      (":authority", self.authority), ("content-type", "application/vnd.duckdb")])
        self.h2.send_data(stream, body, end_stream=True)
        self.sock.sendall(self.h2.data_to_send())
        time.sleep(seconds)
        self.h2.reset_stream(stream, error_code=8)
        self.sock.sendall(self.h2.data_to_send())
        print("RESET", flush=True)
        time.sleep(seconds)

    def request(self, kind, body, expect):
        reply = Reader(self.post(header(kind, self.session) + body))
        got = connection_id = None
        for fid in reply.fields():
            if fid == 1:
                got = reply.uvarint()
            elif fid == 2:
                connection_id = reply.text()
            elif fid == 3:
                reply.uvarint()
        if got == ERROR_RESPONSE:
            message = ""
            for fid in reply.fields():
                message = reply.text()
            print("ERROR %s" % message)
            sys.exit(1)
        if got != expect:
            raise ValueError("expected reply type %d, got %s" % (expect, got))
        return reply, connection_id

    def connect(self, token, low=0, high=1):
        body = field(1) + text(token)
        if low:
            body += field(4) + uvarint(low)
        if high:
            body += field(5) + uvarint(high)
        reply, self.session = self.request(CONNECTION_REQUEST, body + END, CONNECTION_RESPONSE)
        print("SESSION %s" % self.session)

    def prepare(self, sql):
        reply, _ = self.request(PREPARE_REQUEST, field(1) + text(sql) + END, PREPARE_RESPONSE)
        types, names, more, rows = [], [], False, []
        for fid in reply.fields():
            if fid == 1:
                types = [read_type(reply) for _ in range(reply.uvarint())]
            elif fid == 2:
                names = [reply.text() for _ in range(reply.uvarint())]
            elif fid == 3:
                more = reply.data[reply.pos] == 1
                reply.pos += 1
            elif fid == 4:
                rows = read_chunks(reply)
            elif fid == 5:
                self.result_uuid = (reply.svarint(), reply.uvarint())
        print("COLUMNS " + ", ".join("%s %s" % (n, TYPE_NAMES.get(t, t)) for n, t in zip(names, types)))
        print_rows(rows)
        if more:
            print("MORE")

    def fetch(self):
        upper, lower = self.result_uuid
        reply, _ = self.request(FETCH_REQUEST, field(1) + hugeint(upper, lower) + END, FETCH_RESPONSE)
        rows, index = [], None
        for fid in reply.fields():
            if fid == 1:
                rows = read_chunks(reply)
            elif fid == 2:
                index = reply.uvarint()
        print_rows(rows)
        print("BATCH %s" % ("none" if index == NO_QUERY_ID else index))
        return rows

    def success(self, kind, body):
        self.request(kind, body, SUCCESS_RESPONSE)
        print("SUCCESS")


def message_body(*fields):
    """An object of (id, encoded value) pairs; values equal to their default are left out."""
    out = b""
    for fid, value in fields:
        if value not in (b"", None):
            out += field(fid) + value
    return out + END


def opt_text(value):
    return text(value) if value else b""


def opt_uint(value):
    return uvarint(value) if value else b""


def take_options(args, defaults):
    options = dict(defaults)
    while args and args[0] in options:
        key = args.pop(0)
        options[key] = args.pop(0)
    return options


# A canonical scope, so that a request reaches the checks past the scope's ("" sends none).
MUTATION_OPTIONS = {"--payload-type": "3", "--payload": "", "--request-id": "",
                    "--catalog-id": "11111111-1111-1111-1111-111111111111", "--tenant": "7", "--catalog-group": ""}


def read_success(reply):
    result = ""
    for fid in reply.fields():
        result = reply.text()
    return result


def nuraft_request(source, target, entries):
    """The NuRaft request envelope: magic, version, type, ids, term and log position, entries."""
    out = b"TRFM" + struct.pack("<HBiiQQQQI", 1, NURAFT_APPEND_ENTRIES_REQUEST, source, target, 3, 3, 10, 9,
                                len(entries))
    for data in entries:
        out += struct.pack("<QBQBII", 3, 1, 0, 0, 0, len(data)) + data
    return out


def raft_rpc_body(group, source, target, kind, lease=0, revoke=0):
    entries = [b"entry"] if kind == "append" else []
    body = field(1) + text(group) + field(2) + uvarint(source) + field(3) + uvarint(target)
    body += field(4) + text("append_entries_request")
    payload = nuraft_request(source, target, entries)
    body += field(5) + uvarint(len(payload)) + payload
    if entries:
        body += field(6) + b"\x01"
    body += field(7) + uvarint(1)
    if lease:
        now = int(time.time() * 1000000)
        # version, term, committed index, (membership index 0), issued at, duration, generation
        for fid, value in ((8, 2), (9, 3), (10, 100), (12, now), (13, lease), (14, 9)):
            body += field(fid) + uvarint(value)
    if revoke:
        for fid, value in ((15, 2), (16, revoke), (17, 3), (18, 6)):
            body += field(fid) + uvarint(value)
    return body + END


def print_raft_response(r):
    names = {1: "group_id", 2: "source_raft_id", 3: "target_raft_id", 4: "rpc_type", 5: "ok", 6: "payload",
             7: "error", 8: "source_cluster_abi", 9: "revocation_ack_version", 10: "revocation_ack_generation",
             11: "revocation_ack_term", 12: "revocation_ack_membership_config_index", 13: "responder_stamp"}
    values = {name: 0 for name in names.values()}
    values.update({"group_id": "", "rpc_type": "", "error": "", "payload": 0, "ok": False})
    for fid in r.fields():
        name = names.get(fid)
        if name is None:
            raise ValueError("unexpected Raft RPC response field %d" % fid)
        if fid in (1, 4, 7):
            values[name] = r.text()
        elif fid == 5:
            values[name] = r.data[r.pos] == 1
            r.pos += 1
        elif fid == 6:
            values[name] = len(r.blob())
        else:
            values[name] = r.uvarint()
    print("RAFT_RPC_RESPONSE " + " ".join("%s=%s" % (k, str(v).lower() if isinstance(v, bool) else v)
                                          for k, v in values.items()))


def read_message_type(r):
    kind = None
    for fid in r.fields():
        if fid == 1:
            kind = r.uvarint()
        elif fid == 2:
            r.text()
        elif fid == 3:
            r.uvarint()
    return kind


def print_rows(rows):
    for row in rows:
        print("ROW " + "\t".join("NULL" if v is None else str(v) for v in row))


def peer_number(node):
    """The number in a node name such as n2; 0 when it has none."""
    digits = "".join(c for c in node if c.isdigit())
    return digits or "0"


def main(argv):
    if len(argv) < 4:
        print(__doc__)
        return 2
    peer = Peer(argv[0], argv[1], int(argv[2]))
    args = argv[3:]
    while args:
        command = args.pop(0)
        if command == "connect":
            token = args.pop(0)
            numbers = []
            while args and args[0].isdigit():
                numbers.append(int(args.pop(0)))
            peer.connect(token, *numbers)
        elif command == "session":
            peer.session = args.pop(0)
        elif command == "prepare":
            peer.prepare(args.pop(0))
        elif command == "fetch":
            peer.fetch()
        elif command == "fetchall":
            while peer.fetch():
                pass
        elif command == "append":
            schema, table, count = args.pop(0), args.pop(0), int(args.pop(0))
            peer.success(APPEND_REQUEST, append_body(schema, table, chunk(INTEGER, count, integers(count))))
        elif command == "append-claim":
            schema, table, claimed = args.pop(0), args.pop(0), int(args.pop(0))
            peer.success(APPEND_REQUEST, append_body(schema, table, chunk(INTEGER, claimed, integers(1))))
        elif command == "append-dict":
            schema, table, index = args.pop(0), args.pop(0), int(args.pop(0))
            vector = (field(90) + uvarint(3) + field(91) + uvarint(8) + struct.pack("<II", index, index)
                      + field(92) + uvarint(1) + integers(1))
            peer.success(APPEND_REQUEST, append_body(schema, table, chunk(INTEGER, 2, vector)))
        elif command == "append-time":
            schema, table, micros = args.pop(0), args.pop(0), int(args.pop(0))
            peer.success(APPEND_REQUEST, append_body(schema, table, chunk(TIME, 1, times(micros))))
        elif command == "reset-flood":
            peer.reset_flood(int(args.pop(0)))
        elif command == "trickle":
            peer.trickle(int(args.pop(0)))
        elif command == "trickle-pinging":
            peer.trickle_pinging(int(args.pop(0)))
        elif command == "unread":
            peer.unread(args.pop(0), int(args.pop(0)))
        elif command == "idle":
            peer.idle(int(args.pop(0)))
        elif command == "closed-resets":
            peer.closed_resets(int(args.pop(0)))
        elif command == "connect-many":
            peer.connect_many(args.pop(0), int(args.pop(0)))
        elif command == "prepare-reset":
            peer.prepare_reset(args.pop(0), float(args.pop(0)))
        elif command == "disconnect":
            peer.success(DISCONNECT_MESSAGE, END)
        elif command == "raft-rpc":
            kind = args.pop(0)
            options = {"--group": "msg", "--source": str(int(peer_number(argv[1])) + 1), "--target": "1",
                       "--lease": "0", "--revoke": "0"}
            while args and args[0] in options:
                key = args.pop(0)
                options[key] = args.pop(0)
            body = raft_rpc_body(options["--group"], int(options["--source"]), int(options["--target"]), kind,
                                 int(options["--lease"]), int(options["--revoke"]))
            reply, _ = peer.request(RAFT_RPC_REQUEST, body, RAFT_RPC_RESPONSE)
            print_raft_response(reply)
        elif command == "raft-batch":
            count = int(args.pop(0))
            pad = int(args.pop(0)) if args and args[0].isdigit() else 0
            source = int(peer_number(argv[1])) + 1
            inner = [header(RAFT_RPC_REQUEST) + raft_rpc_body("msg", source, 1, "heartbeat") for _ in range(count)]
            if pad and inner:
                inner[-1] = b"\x00" * pad
            body = field(1) + uvarint(len(inner)) + b"".join(uvarint(len(m)) + m for m in inner) + END
            reply, _ = peer.request(RAFT_RPC_BATCH_REQUEST, body, RAFT_RPC_BATCH_RESPONSE)
            for fid in reply.fields():
                for _ in range(reply.uvarint()):
                    message = Reader(reply.blob())
                    if read_message_type(message) != RAFT_RPC_RESPONSE:
                        raise ValueError("batch holds a message that is no RAFT_RPC_RESPONSE")
                    print_raft_response(message)
        elif command == "typed-mutation":
            group = args.pop(0)
            o = take_options(args, MUTATION_OPTIONS)
            payload = bytes.fromhex(o["--payload"])
            request = message_body((1, opt_uint(int(o["--payload-type"]))), (2, opt_text(o["--request-id"])),
                           (3, uvarint(len(payload)) + payload if payload else b""),
                           (4, opt_text(o["--catalog-id"])), (5, opt_text(o["--tenant"])), (6, opt_text(group)),
                           (7, opt_text(o["--catalog-group"])))
            reply, _ = peer.request(TYPED_MUTATION_REQUEST, request, SUCCESS_RESPONSE)
            print("SUCCESS %s" % read_success(reply))
        elif command == "cluster-append":
            schema, table, count, group = args.pop(0), args.pop(0), int(args.pop(0)), args.pop(0)
            o = take_options(args, {"--request-id": "", "--catalog-id": MUTATION_OPTIONS["--catalog-id"],
                                    "--tenant": "7", "--catalog-group": ""})
            rows = chunk(INTEGER, count, integers(count))
            request = message_body((1, opt_text(schema)), (2, opt_text(table)), (3, b"\x01" + field(300) + rows + END),
                           (4, opt_text(o["--request-id"])), (5, opt_text(o["--catalog-id"])),
                           (6, opt_text(o["--tenant"])), (7, opt_text(group)), (8, opt_text(o["--catalog-group"])))
            reply, _ = peer.request(APPEND_REQUEST, request, SUCCESS_RESPONSE)
            print("SUCCESS %s" % read_success(reply))
        elif command == "forward-typed-mutation":
            group = args.pop(0)
            o = take_options(args, dict(MUTATION_OPTIONS, **{"--timeout-ms": "5000", "--session": "",
                                                             "--origin": argv[1]}))
            payload = bytes.fromhex(o["--payload"])
            request = message_body((1, opt_text(o["--origin"])), (2, opt_text(o["--catalog-id"])),
                           (3, opt_text(o["--tenant"])), (4, opt_text(o["--session"])),
                           (5, opt_uint(int(o["--payload-type"]))), (6, opt_text(o["--request-id"])),
                           (7, uvarint(len(payload)) + payload if payload else b""), (8, opt_text(group)),
                           (9, opt_text(o["--catalog-group"])), (10, opt_uint(int(o["--timeout-ms"]))))
            reply, _ = peer.request(FORWARDED_TYPED_MUTATION_REQUEST, request, SUCCESS_RESPONSE)
            print("SUCCESS %s" % read_success(reply))
        elif command == "forward-read-index":
            group = args.pop(0)
            o = take_options(args, {"--origin": argv[1]})
            request = message_body((1, opt_text(o["--origin"])), (2, opt_text(group)))
            reply, _ = peer.request(FORWARDED_READ_INDEX_REQUEST, request, FORWARDED_READ_INDEX_RESPONSE)
            index = 0
            for fid in reply.fields():
                index = reply.uvarint()
            print("read_index=%d" % index)
        elif command == "forward-multiraft":
            group = args.pop(0)
            o = take_options(args, {"--payload-type": "murre.replicated_entry.v1", "--payload": "",
                                    "--request-id": "", "--origin": argv[1]})
            payload = bytes.fromhex(o["--payload"])
            request = message_body((1, opt_text(o["--origin"])), (9, opt_text(group)), (10, opt_text(o["--request-id"])),
                           (11, opt_text(o["--payload-type"])),
                           (12, uvarint(len(payload)) + payload if payload else b""))
            reply, _ = peer.request(FORWARDED_MULTIRAFT_PROPOSAL_REQUEST, request,
                                    FORWARDED_MULTIRAFT_PROPOSAL_RESPONSE)
            names = {1: "code", 2: "raft_group_id", 3: "request_id", 4: "pending_index", 5: "applied_index",
                     6: "reason"}
            for fid in reply.fields():
                value = reply.uvarint() if fid in (1, 4, 5) else reply.text()
                print("%s=%s" % (names.get(fid, fid), value))
        elif command == "forward-membership":
            group, action = args.pop(0), args.pop(0)
            o = take_options(args, {"--node-id": "", "--endpoint": "", "--raft-id": "0", "--applied": "0",
                                    "--snapshot": "0", "--intent": "0", "--origin": argv[1]})
            request = message_body((1, opt_text(o["--origin"])), (2, opt_text(group)), (3, opt_text(action)),
                           (4, opt_text(o["--node-id"])), (5, opt_text(o["--endpoint"])),
                           (6, opt_uint(int(o["--raft-id"]))), (7, opt_uint(int(o["--applied"]))),
                           (8, opt_uint(int(o["--snapshot"]))), (9, opt_uint(int(o["--intent"]))))
            reply, _ = peer.request(FORWARDED_GROUP_MEMBERSHIP_REQUEST, request, SUCCESS_RESPONSE)
            print("SUCCESS %s" % read_success(reply))
        elif command == "type":
            peer.request(int(args.pop(0)), END, SUCCESS_RESPONSE)
        else:
            print("unknown command %s" % command)
            return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
