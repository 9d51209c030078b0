#!/usr/bin/python3
"""A follower of served duckdb nodes whose group databases are on a small file system of their
own stops applying once that file system is full, naming the cause, while the other two go on
taking writes. Once space is back it is killed with SIGKILL and started: it applies what it
missed, serves, and holds every acknowledged row once. Needs root to mount the file system;
without it the check is skipped.

    full_group_disk.py DUCKDB SOURCE_DIR
"""
import os
import subprocess
import sys
import tempfile

DUCKDB, SOURCE = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(SOURCE, "extensions/murre/tests/tools"))
from served_harness import check, failures, shell_client, shell_cluster, shell_leader, wait_until  # noqa: E402

ENV = {k: v for k, v in os.environ.items() if not k.startswith("MURRE_")}
BATCH = 20000


def status(node, key):
    out = node.run("SELECT value FROM murre_raft_status() WHERE key = '%s'" % key).splitlines()
    return out[-1] if out else ""


def number(node, key):
    value = status(node, key)
    return int(value) if value.isdigit() else -1


def write_batch(nodes, victim, certs, sql, lo):
    """Runs one batch of ids LO.. through a leader other than VICTIM (which cannot apply once full):
    whether it was taken, asked again while its answer leaves that open (the leader changed under
    it), judged by the batch's rows on a healthy leader that has applied all it committed."""
    for _ in range(5):
        if not wait_until(lambda: shell_leader(nodes) not in (None, victim), 60):
            return False, "no leader but %s within 60 s" % victim.name
        leader = shell_leader(nodes)
        out = shell_client(leader, certs, sql % (lo, lo + BATCH))
        if out.split() == ["Count", str(BATCH)]:
            return True, out
        wait_until(lambda: number(leader, "raft_local_applied_index") >= number(leader, "raft_commit_index"), 60)
        got = shell_client(leader, certs, "SELECT count(*) FROM c.main.t WHERE id >= %d AND id < %d" % (lo, lo + BATCH))
        held = got.split()[-1] if "Error" not in got else got
        if held == str(BATCH):
            return True, out
        if held != "0":
            return False, "%s; then %s of its %d rows" % (out[-300:], held, BATCH)
    return False, out[-400:]


def ids(node, certs):
    """(rows, distinct ids, largest id) read through NODE, or the error."""
    out = shell_client(node, certs, "SELECT count(*) AS n, count(DISTINCT id) AS d, max(id) AS hi FROM c.main.t")
    lines = out.split()
    return tuple(int(v) for v in lines[1].split(",")) if len(lines) == 2 and "Error" not in out else out[-400:]


def main():
    with tempfile.TemporaryDirectory() as tmp:
        # Every node's group databases on a file system of its own; a follower's is made small.
        mounts = {}
        for name in ("r1", "r2", "r3"):
            mounts[name] = os.path.join(tmp, name + "-catalogs")
            os.makedirs(mounts[name])
            mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512m", "tmpfs", mounts[name]],
                                     capture_output=True, text=True)
            if mounted.returncode != 0:
                print("skipped: cannot mount a file system for the group databases: %s" % mounted.stderr.strip())
                return 0
            os.makedirs(os.path.join(tmp, name + "-raft"))
            os.symlink(mounts[name], os.path.join(tmp, name + "-raft", "catalogs"))
        nodes = []
        try:
            certs, nodes = shell_cluster(DUCKDB, tmp, SOURCE, env=ENV, serve_extra="group_id := 'gdisk'")
            leader = shell_leader(nodes)
            victim = next(n for n in nodes if n is not leader)
            catalogs = mounts[victim.name]
            subprocess.run(["mount", "-o", "remount,size=8m", catalogs], check=True)
            out = shell_client(leader, certs, "CREATE TABLE c.main.t (id BIGINT, v VARCHAR)")
            check("a table is made", "Error" not in out, out)
            acked = 0
            for batch in range(40):
                taken, out = write_batch(nodes, victim, certs,
                                         "INSERT INTO c.main.t SELECT i, repeat('x', 200) || i FROM range(%d, %d) r(i)",
                                         acked)
                if not taken:
                    check("the other two take writes", False, out)
                    break
                acked += BATCH
                if number(victim, "raft_typed_apply_errors") > 0:
                    break
            said = status(victim, "raft_typed_apply_last_error")
            check("%s stops applying once its group databases' file system is full, naming the cause" % victim.name,
                  "No space left on device" in said, said[-400:])
            for more in range(2):
                taken, out = write_batch(nodes, victim, certs,
                                         "INSERT INTO c.main.t SELECT i, 'after' FROM range(%d, %d) r(i)", acked)
                check("the other two go on taking writes", taken, out)
                acked += BATCH if taken else 0
            subprocess.run(["mount", "-o", "remount,size=512m", catalogs], check=True)
            victim.kill9()
            try:
                victim.start()
            except RuntimeError as e:
                check("%s starts once space is back" % victim.name, False, str(e)[-600:])
                return 1
            commit = number(shell_leader(nodes), "raft_commit_index")
            caught_up = wait_until(lambda: number(victim, "raft_local_applied_index") >= commit, 120)
            check("%s applies what it missed" % victim.name, caught_up,
                  "applied %d, leader's commit %d, %s" % (number(victim, "raft_local_applied_index"), commit,
                                                          status(victim, "raft_typed_apply_last_error")[-300:]))
            got = ids(victim, certs)
            check("%s serves every acknowledged row once" % victim.name, got == (acked, acked, acked - 1),
                  "%s, %d acknowledged" % (got, acked))
            print("     %d rows acknowledged" % acked)
        finally:
            for n in nodes:
                n.stop()
            for catalogs in mounts.values():
                subprocess.run(["umount", "-l", catalogs], capture_output=True)
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
