#!/usr/bin/python3
"""A served duckdb node whose Raft log directory is on a small file system of its own (the group
databases elsewhere) takes writes until that file system is full, and then stops, naming the
cause and the file: "No space left on device". Needs root to mount the file system; without it
the check is skipped.

    full_log_disk.py DUCKDB SOURCE_DIR
"""
import os
import subprocess
import sys
import tempfile

DUCKDB, SOURCE = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(SOURCE, "extensions/murre/tests/tools"))
from served_harness import check, failures, shell_client, shell_cluster  # noqa: E402

ENV = {k: v for k, v in os.environ.items() if not k.startswith("MURRE_")}


def main():
    with tempfile.TemporaryDirectory() as tmp:
        raft = os.path.join(tmp, "r1-raft")
        os.makedirs(raft)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=24m", "tmpfs", raft], capture_output=True,
                                 text=True)
        if mounted.returncode != 0:
            print("skipped: cannot mount a file system for the Raft log: %s" % mounted.stderr.strip())
            return 0
        try:
            os.makedirs(os.path.join(tmp, "catalogs"))
            os.symlink(os.path.join(tmp, "catalogs"), os.path.join(raft, "catalogs"))
            certs, nodes = shell_cluster(DUCKDB, tmp, SOURCE, names=("r1",), env=ENV, serve_extra="group_id := 'df'")
            node = nodes[0]
            out = shell_client(node, certs, "CREATE TABLE c.main.t (id BIGINT, v VARCHAR)")
            check("a table is made", "Error" not in out, out)
            for batch in range(200):
                if not node.alive():
                    break
                shell_client(node, certs, "INSERT INTO c.main.t SELECT i, repeat('x', 200) || i FROM range(%d, %d) r(i)"
                             % (batch * 20000, (batch + 1) * 20000))
            node.proc.wait(timeout=60)
            said = node.proc.stdout.read()
            check("the node stops once the log's file system is full", node.proc.returncode == 88,
                  "exit %s: %s" % (node.proc.returncode, said[-800:]))
            check("it names the cause and the file", "No space left on device" in said and raft in said, said[-800:])
            print("     " + "\n     ".join(line for line in said.splitlines() if "log-store" in line))
        finally:
            subprocess.run(["umount", "-l", raft], capture_output=True)
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
