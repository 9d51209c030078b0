#!/usr/bin/python3
"""The README's section on running a cluster, run as written: its shell block makes the
certificates, its SQL blocks are typed into the shells they name (r1 to r4 each a
`build/tools/duckdb cluster/rN/rN.db`, the client a `build/tools/duckdb` of its own), in the order
they stand. Only the ports are swapped for free ones. Then two of the three voters are killed and
the survivor says within 5 s that it has no quorum.

    cluster_readme.py DUCKDB SOURCE_DIR
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

DUCKDB, SOURCE = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(SOURCE, "extensions/murre/tests/tools"))
from served_harness import ShellStatements, check, failures, free_ports, wait_until  # noqa: E402

ENV = {k: v for k, v in os.environ.items() if not k.startswith("MURRE_")}
SECTION = "## Running a Murre cluster"
LEADS = "SELECT value FROM murre_raft_status() WHERE key = 'raft_is_leader'"


def readme_blocks():
    """The section's fenced blocks in order: (language, text)."""
    text = open(os.path.join(SOURCE, "README.md")).read()
    start = text.index(SECTION)
    end = text.find("\n## ", start + len(SECTION))
    section = text[start:end if end != -1 else len(text)]
    return re.findall(r"```(\w+)\n(.*?)```", section, re.S)


def statements_by_shell(sql):
    """(shell name, statement) pairs: a "-- name" line says whose shell the statements after it go to."""
    out, shell, pending = [], None, ""
    for line in sql.splitlines():
        named = re.fullmatch(r"-- (\w+)", line.strip())
        if named:
            shell = named.group(1)
            continue
        pending += line + "\n"
        if line.rstrip().endswith(";"):
            out.append((shell, pending.strip()))
            pending = ""
    return out


class Shell(ShellStatements):
    """build/tools/duckdb [DATABASE] in the scratch directory, fed statements on its standard input."""

    def __init__(self, cwd, database=None):
        argv = ["build/tools/duckdb"] + ([database] if database else [])
        self.proc = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, env=ENV)

    def run(self, sql):
        out = super().run(sql.rstrip().rstrip(";"))
        # The marker's own header line ends what a statement printed.
        return re.sub(r"\n?'mark-\d+'$", "", out)


def expected(statement, out):
    """Whether OUT is what the README says STATEMENT answers."""
    if "murre_cluster_serve" in statement:
        return "murre:127.0.0.1:" in out and "Error" not in out
    for call, answer in (("murre_raft_add_learner", "ok,add_learner,r4,4,"),
                         ("murre_raft_promote_learner", "ok,promote_server,r4,4,"),
                         ("murre_raft_remove_server", "ok,remove_server,r4,4,"),
                         ("murre_raft_abort_membership_change", "no_membership_change_in_progress")):
        if call in statement:
            return answer in out
    if statement.startswith("SELECT * FROM c.main.notes"):
        return out.split() == ["id|body", "1|first", "2|second"]
    if statement.startswith("SELECT count(*) FROM s.main.notes"):
        # A stale read answers what the node has applied so far: both rows, none yet, or, one
        # entry earlier still, no table yet, as the README says.
        return out.split()[-1:] in (["0"], ["2"]) or "Table with name notes does not exist" in out
    return "Error" not in out


def main():
    blocks = readme_blocks()
    check("the section has its shell and SQL blocks",
          [lang for lang, _ in blocks][:1] == ["sh"] and len(blocks) >= 5, str([lang for lang, _ in blocks]))
    ports = free_ports(4)

    def localize(text):
        for i, port in enumerate(ports):
            text = text.replace("127.0.0.1:710%d" % (i + 1), "127.0.0.1:%d" % port)
        return text

    shells = {}
    with tempfile.TemporaryDirectory() as tmp:
        os.makedirs(os.path.join(tmp, "build/tools"))
        os.symlink(os.path.abspath(DUCKDB), os.path.join(tmp, "build/tools/duckdb"))
        try:
            for lang, text in blocks:
                if lang == "sh":
                    done = subprocess.run(["sh", "-e", "-c", text], cwd=tmp, capture_output=True, text=True,
                                          env=ENV, timeout=120)
                    check("the certificates are made", done.returncode == 0, done.stderr[-600:])
                    continue
                for name, statement in statements_by_shell(localize(text)):
                    if name not in shells:
                        shells[name] = Shell(tmp, None if name == "client" else "cluster/%s/%s.db" % (name, name))
                    out = shells[name].run(statement)
                    # A change that did not finish in time is run again, as the README says.
                    for _ in range(5):
                        if not out.startswith("membership_partial,") and "membership_partial," not in out:
                            break
                        sys.stderr.write("rerun after: %s\n" % out[:300])
                        out = shells[name].run(statement)
                    check("%s: %s" % (name, statement.splitlines()[0][:90]), expected(statement, out), out[-800:])
                    if "murre_cluster_serve" in statement and name == "r3":
                        # The README: a node leads within seconds.
                        check("a node leads", wait_until(lambda: any("true" in shells[n].run(LEADS) for n in
                                                                     ("r1", "r2", "r3") if n in shells), 60))
            quorum_lost(shells, tmp, ports)
        finally:
            for shell in shells.values():
                if shell.proc.poll() is None:
                    shell.proc.stdin.close()
                    shell.proc.wait(timeout=60)
    print("%d failures" % len(failures))
    return 1 if failures else 0


def quorum_lost(shells, tmp, ports):
    """Two of the three voters killed: a write through the third fails within 5 s, naming it."""
    for name in ("r1", "r3"):
        shells[name].proc.send_signal(signal.SIGKILL)
        shells[name].proc.wait(timeout=60)
    attach = ("ATTACH 'murre:127.0.0.1:%d' AS c (TYPE murre, TOKEN 'choose-a-token', "
              "cert_file 'cluster/client/client.pem', key_file 'cluster/client/client.key', "
              "client_ca_file 'cluster/client/ca.pem', "
              "catalog_id '11111111-1111-1111-1111-111111111111', tenant_id '7')" % ports[1])
    start = time.time()
    done = subprocess.run(["build/tools/duckdb", "-c", attach, "-c", "INSERT INTO c.main.notes VALUES (9, 'x')"],
                          cwd=tmp, capture_output=True, text=True, env=ENV, timeout=120)
    took = time.time() - start
    out = done.stdout + done.stderr
    print("     without a quorum the survivor answered after %.1f s" % took)
    check("without a quorum the survivor says so", "Raft is not initialized" in out, out[-600:])
    check("within 5 s", took <= 5, "%.1f s" % took)


if __name__ == "__main__":
    sys.exit(main())
