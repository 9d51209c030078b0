#!/usr/bin/env python3
"""Canonical table hash, computed from a JSON description of a table's columns and rows.

The encoding: little-endian integers; Bytes(s) is a u64 length then s; Tag(t) is Bytes(t).
A type is Tag("type"), u32 type id, Bytes(type text). A value is Tag("value"), its type, a u8
present flag and, when present, the payload of its type. A row digest is SHA-256 over
Tag("murre-canonical-row-hash-v2-sha256") and the row's values; the table digest is SHA-256
over Tag("murre-canonical-table-hash-v3-sha256"), u64 column count, per column Bytes(name) and
its type, u64 row count and the row digests as Bytes, sorted ascending.

Fixture: {"tables": [{"name": ..., "columns": [[name, type], ...], "rows": [[cell, ...], ...]}]}
A type is {"id": n, "text": "..."} plus "child" (LIST, ARRAY with "size"), "fields" (STRUCT,
[[name, type], ...]), "key"/"value"/"entry" (MAP), "members" (UNION, [[name, type], ...]),
"width"/"scale" (DECIMAL). A cell is null for NULL; see payload() for each type's form.

Usage: canonical_hash.py FIXTURE.json   prints "name digest" per table
       canonical_hash.py --selftest
"""
import hashlib
import json
import struct
import sys


def u8(v):
    return struct.pack("<B", v & 0xFF)


def u16(v):
    return struct.pack("<H", v & 0xFFFF)


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def u64(v):
    return struct.pack("<Q", v & 0xFFFFFFFFFFFFFFFF)


def u128(v):
    v &= (1 << 128) - 1
    return u64(v) + u64(v >> 64)


def blob(b):
    if isinstance(b, str):
        b = b.encode("utf-8")
    return u64(len(b)) + b


def tag(t):
    return blob(t.encode("ascii"))


def enc_type(t):
    return tag("type") + u32(t["id"]) + blob(t["text"])


def enc_value(t, v):
    out = tag("value") + enc_type(t)
    if v is None:
        return out + u8(0)
    return out + u8(1) + payload(t, v)


def cell_bytes(v):
    if isinstance(v, dict) and "hex" in v:
        return bytes.fromhex(v["hex"])
    return v.encode("utf-8")


def float_bits(v, fmt, size):
    if isinstance(v, dict):
        return int(v["bits"], 16)
    return int.from_bytes(struct.pack("<" + fmt, v), "little")


def uuid_internal(text):
    raw = bytes.fromhex(text.replace("-", ""))
    return int.from_bytes(raw, "big") ^ (1 << 127)


def payload(t, v):
    i = t["id"]
    if i == 10:
        return u8(1 if v else 0)
    if i in (11, 28):
        return u8(v)
    if i in (12, 29):
        return u16(v)
    if i in (13, 30, 15):
        return u32(v)
    if i in (14, 31, 16, 17, 18, 19, 20, 32, 34, 35):
        return u64(v)
    if i == 21:
        return u8(t["width"]) + u8(t["scale"]) + u128(v)
    if i == 22:
        return u32(float_bits(v, "f", 4))
    if i == 23:
        return u64(float_bits(v, "d", 8))
    if i in (24, 25, 26, 36, 39, 60):
        return blob(cell_bytes(v))
    if i == 27:
        return u32(v[0]) + u32(v[1]) + u64(v[2])
    if i in (49, 50):
        return u128(v)
    if i == 54:
        return u128(uuid_internal(v))
    if i == 100:
        out = u64(len(t["fields"]))
        for (name, ft), fv in zip(t["fields"], v):
            out += blob(name) + enc_type(ft) + enc_value(ft, fv)
        return out
    if i == 101:
        return enc_type(t["child"]) + u64(len(v)) + b"".join(enc_value(t["child"], e) for e in v)
    if i == 102:
        out = enc_type(t["key"]) + enc_type(t["value"]) + u64(len(v))
        return out + b"".join(enc_value(t["entry"], e) for e in v)
    if i == 104:
        return blob(v)
    if i == 107:
        member = t["members"][v["tag"]][1]
        return u8(v["tag"]) + enc_type(member) + enc_value(member, v["value"])
    if i == 108:
        return enc_type(t["child"]) + u64(t["size"]) + u64(len(v)) + b"".join(enc_value(t["child"], e) for e in v)
    if i == 109:
        return tag("variant-v2") + variant_node(v)
    raise ValueError("unsupported type id %d" % i)


# A VARIANT node: {"kind": k, "v": ...}; OBJECT {"kind": 29, "fields": [[key, node], ...]},
# ARRAY {"kind": 30, "items": [node, ...]}, DECIMAL {"kind": 15, "width", "scale", "v"}.
def variant_node(n):
    k = n["kind"]
    out = tag("variant-node-v1") + u8(k)
    v = n.get("v")
    if k == 0:
        return out
    if k == 1:
        return out + u8(1)
    if k == 2:
        return out + u8(0)
    if k in (3, 8):
        return out + u8(v)
    if k in (4, 9):
        return out + u16(v)
    if k in (5, 10, 19):
        return out + u32(v)
    if k == 13:
        return out + u32(float_bits(v, "f", 4))
    if k == 14:
        return out + u64(float_bits(v, "d", 8))
    if k in (6, 11, 20, 21, 22, 23, 24, 25, 26, 27):
        return out + u64(v)
    if k in (7, 12):
        return out + u128(v)
    if k == 18:
        return out + u128(uuid_internal(v))
    if k == 15:
        w = n["width"]
        head = u8(w) + u8(n["scale"])
        if w <= 4:
            return out + head + u16(v)
        if w <= 9:
            return out + head + u32(v)
        if w <= 18:
            return out + head + u64(v)
        return out + head + u128(v)
    if k in (16, 17, 31, 32, 33):
        return out + blob(cell_bytes(v))
    if k == 28:
        return out + u32(v[0]) + u32(v[1]) + u64(v[2])
    if k == 29:
        pairs = sorted((key.encode("utf-8"), hashlib.sha256(variant_node(child)).digest()) for key, child in n["fields"])
        return out + u64(len(pairs)) + b"".join(blob(key) + blob(d) for key, d in pairs)
    if k == 30:
        return out + u64(len(n["items"])) + b"".join(variant_node(c) for c in n["items"])
    raise ValueError("unsupported variant kind %d" % k)


def table_digest(table):
    columns = table["columns"]
    h = hashlib.sha256()
    h.update(tag("murre-canonical-table-hash-v3-sha256") + u64(len(columns)))
    for name, t in columns:
        h.update(blob(name) + enc_type(t))
    rows = []
    for row in table["rows"]:
        data = tag("murre-canonical-row-hash-v2-sha256")
        for (_, t), v in zip(columns, row):
            data += enc_value(t, v)
        rows.append(hashlib.sha256(data).digest())
    rows.sort()
    h.update(u64(len(rows)))
    for d in rows:
        h.update(blob(d))
    return h.hexdigest()


def selftest():
    assert tag("type") == b"\x04" + b"\x00" * 7 + b"type"
    integer = {"id": 13, "text": "INTEGER"}
    assert enc_value(integer, None).endswith(b"\x00")
    assert enc_value(integer, -1).endswith(b"\x01\xff\xff\xff\xff")
    assert payload({"id": 23, "text": "DOUBLE"}, 0.0) != payload({"id": 23, "text": "DOUBLE"}, -0.0)
    t = {"name": "t", "columns": [["a", integer]], "rows": [[1], [2], [None]]}
    r = dict(t, rows=list(reversed(t["rows"])))
    assert table_digest(t) == table_digest(r)
    assert table_digest(t) != table_digest(dict(t, columns=[["b", integer]]))
    a = {"kind": 29, "fields": [["x", {"kind": 5, "v": 1}], ["y", {"kind": 16, "v": "s"}]]}
    b = {"kind": 29, "fields": list(reversed(a["fields"]))}
    assert variant_node(a) == variant_node(b)
    assert u128(-1) == b"\xff" * 16
    print("ok")


def main(argv):
    if argv[1:] == ["--selftest"]:
        selftest()
        return 0
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        fixture = json.load(f)
    for table in fixture["tables"]:
        print(table["name"], table_digest(table))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
