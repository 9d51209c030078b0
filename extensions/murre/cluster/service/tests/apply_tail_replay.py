#!/usr/bin/python3
"""A node whose group database lost the commits it made since some moment, as a crash of the
machine loses what was written but never synced, applies them again from its own Raft log when
it starts: after a follower, the leader and then all three nodes lose their tail, every
acknowledged row is on every node once and the three group databases have one digest.

The loss is made with kill -9 and copies: the node is killed, its group databases are copied,
it starts and applies more writes, and is killed again with the copies put back.

    apply_tail_replay.py DUCKDB QM_HARNESS SOURCE_DIR
"""
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time

DUCKDB, HARNESS, SOURCE = sys.argv[1], sys.argv[2], sys.argv[3]
sys.path.insert(0, os.path.join(SOURCE, "extensions/murre/tests/tools"))
from served_harness import check, failures, group_digests, shell_cluster, shell_leader  # noqa: E402

ENV = {k: v for k, v in os.environ.items() if not k.startswith("MURRE_")}
TOKEN = "tok-1234"
CATALOG = "11111111-1111-1111-1111-111111111111"


def attach(node, certs):
    return ("ATTACH 'murre:127.0.0.1:%d' AS c (TYPE murre, TOKEN '%s', cert_file '%s/n1.pem', key_file '%s/n1.key', "
            "client_ca_file '%s/ca.pem', catalog_id '%s', tenant_id '7')"
            % (node.port, TOKEN, certs, certs, certs, CATALOG))


def client(node, certs, *statements):
    args = [DUCKDB, "-csv", "-c", attach(node, certs)]
    for statement in statements:
        args += ["-c", statement]
    done = subprocess.run(args, capture_output=True, text=True, timeout=300, env=ENV)
    return done.stdout + done.stderr


def write(leader, certs, first):
    """Twenty single-row INSERTs and one of a thousand rows from id FIRST on; the ids acknowledged."""
    statements = ["INSERT INTO c.main.t VALUES (%d, 'one')" % (first + i) for i in range(20)]
    statements.append("INSERT INTO c.main.t SELECT i, 'many' FROM range(%d, %d) r(i)" % (first + 20, first + 1020))
    out = client(leader, certs, *statements)
    answers = [line for line in out.split() if line != "Count"]
    acked = set()
    for i, answer in enumerate(answers[:21]):
        if i < 20 and answer == "1":
            acked.add(first + i)
        elif i == 20 and answer == "1000":
            acked.update(range(first + 20, first + 1020))
    return acked, out


def ids_through(node, certs, seconds=90):
    """Count, distinct count and sum of the ids read through NODE; a node still catching up refuses
    linearizable reads for a moment, so it is asked again."""
    deadline = time.time() + seconds
    while True:
        out = client(node, certs, "SELECT count(*) AS n, count(DISTINCT id) AS d, sum(id) AS s FROM c.main.t")
        got = out.split()
        if len(got) == 2 and got[0] == "n,d,s":
            return tuple(int(x) for x in got[1].split(","))
        if time.time() > deadline:
            return None
        time.sleep(0.5)


def group_files(node):
    return [p for p in glob.glob(os.path.join(node.raft_dir(), "catalogs", "*")) if os.path.isfile(p)]


def lose_tail(nodes, victims, certs, acked, first):
    """Kill the victims, keep copies of their group databases, write through the leader until the
    victims applied it, kill them again and put the copies back: what they applied since is lost."""
    for v in victims:
        v.kill9()
    copies = {}
    for v in victims:
        copies[v.name] = {p: open(p, "rb").read() for p in group_files(v)}
        check("%s has a group database to copy" % v.name, copies[v.name] != {})
    for v in victims:
        v.start()
    leader = shell_leader(nodes)
    check("a leader once the victims are back", leader is not None)
    more, out = write(leader, certs, first)
    check("writes after the copy are acknowledged", len(more) == 1020, out[-600:])
    acked |= more
    want = (len(acked), len(acked), sum(acked))
    for v in victims:
        check("%s applied them before it loses them" % v.name, ids_through(v, certs) == want)
    for v in victims:
        v.kill9()
    for v in victims:
        for path in group_files(v):
            if path not in copies[v.name]:
                os.remove(path)
        for path, data in copies[v.name].items():
            with open(path, "wb") as f:
                f.write(data)
    for v in victims:
        v.start()
    check("a leader after the victims lost their tail", shell_leader(nodes) is not None)
    for node in nodes:
        got = ids_through(node, certs)
        check("%s holds every acknowledged row once after %s lost its tail"
              % (node.name, "+".join(v.name for v in victims)), got == want, "%s, expected %s" % (got, want))


def main():
    with tempfile.TemporaryDirectory() as tmp:
        certs, nodes = shell_cluster(DUCKDB, tmp, SOURCE, env=ENV)
        try:
            leader = shell_leader(nodes)
            check("one node leads", leader is not None)
            if leader is None:
                return 1
            out = client(leader, certs, "CREATE TABLE c.main.t (id BIGINT, v VARCHAR)")
            check("the table is made", "Error" not in out, out[-600:])
            acked, out = write(leader, certs, 0)
            check("the first writes are acknowledged", len(acked) == 1020, out[-600:])
            follower = next(n for n in nodes if n is not leader)
            lose_tail(nodes, [follower], certs, acked, 10000)
            lose_tail(nodes, [shell_leader(nodes)], certs, acked, 20000)
            lose_tail(nodes, list(nodes), certs, acked, 30000)
        finally:
            for n in nodes:
                n.stop()
        found = group_digests(HARNESS, nodes, ENV)
        check("every node ends with the same digest", len(set(found)) == 1 and found[0] != "", str(found))
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
