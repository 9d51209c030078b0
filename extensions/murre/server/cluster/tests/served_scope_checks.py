#!/usr/bin/python3
"""Three build/tools/duckdb processes serve murre_cluster_serve on loopback; three clients of the
same CA (n1, n2 and m9) attach them with the cluster's token. Without bindings every client names
every tenant, as the defaults allow; with murre_identity_scopes binding n1 to tenant 7 and n2 to
tenant 8 on every node, a client naming a tenant it is not bound to is refused on the leader and
on both followers, for reads and for writes, also one attached before its binding went away, while
a bound client reads and writes its tenant through any node (the followers forwarding its writes).

    served_scope_checks.py DUCKDB SOURCE_DIR
"""
import os
import subprocess
import sys
import tempfile

DUCKDB, SOURCE = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(SOURCE, "extensions/murre/tests/tools"))
from served_harness import (CATALOG, ShellStatements, attach_sql, check, elected_shell_cluster,  # noqa: E402
                            failures, shell_client)

USER_ENV = {k: v for k, v in os.environ.items() if not k.startswith("MURRE_")}


def client(node, certs, cert, tenant, *statements):
    """What a duckdb process with CERT's certificate, attached to NODE as TENANT, prints last."""
    out = shell_client(node, certs, *statements, tenant=tenant, timeout=300, cert=cert).strip()
    return out if "Error" in out else out.splitlines()[-1] if out else ""


class AttachedClient(ShellStatements):
    """A duckdb process that stays attached, fed statements on its standard input (it ends at the
    first that fails)."""

    def __init__(self, node, certs, cert, tenant):
        self.proc = subprocess.Popen([DUCKDB, "-csv", "-noheader"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, env=USER_ENV)
        self.attached = self.run(attach_sql(node, certs, tenant, cert))

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def refused(out, cert, tenant):
    return "may not name tenant %s of catalog %s (murre_identity_scopes)" % (tenant, CATALOG) in out and \
        ('identity "%s"' % cert) in out


def main():
    with tempfile.TemporaryDirectory(prefix="served-scopes-") as tmp:
        with elected_shell_cluster(DUCKDB, tmp, SOURCE, env=USER_ENV) as (certs, nodes, leader):
            if leader is None:
                return
            followers = [n for n in nodes if n is not leader]
            roles = [(leader, "the leader")] + [(f, "follower " + f.name) for f in followers]
            for cert, tenant in (("n1", "7"), ("n2", "8")):
                out = client(leader, certs, cert, tenant, "CREATE TABLE c.main.t%s (v VARCHAR)" % tenant,
                             "INSERT INTO c.main.t%s VALUES ('ROW_OF_%s')" % (tenant, tenant))
                check("%s makes tenant %s's table" % (cert, tenant), "Error" not in out, out)
            # The defaults: every holder of the token and of a certificate of the CA names every tenant.
            out = client(followers[1], certs, "m9", "8", "SELECT v FROM c.main.t8")
            check("without bindings m9 reads tenant 8's table", out == "ROW_OF_8", out)

            kept = [AttachedClient(followers[0], certs, "n1", "7") for _ in range(2)]
            check("n1 stays attached as tenant 7 on %s" % followers[0].name,
                  all("Error" not in k.attached for k in kept), kept[0].attached)
            for node in nodes:
                node.run("SET GLOBAL murre_identity_scopes = 'n1=7; n2=8'")
            for node, role in roles:
                for cert in ("n1", "m9"):
                    out = client(node, certs, cert, "8", "SELECT v FROM c.main.t8")
                    check("%s naming tenant 8 is refused on %s" % (cert, role),
                          refused(out, cert, "8") and "ROW_OF_8" not in out, out)
                out = client(node, certs, "n2", "8", "INSERT INTO c.main.t8 VALUES ('BY_N2_ON_%s')" % node.name,
                             "SELECT count(*) FROM c.main.t8")
                check("n2 writes and reads tenant 8 on %s" % role, "Error" not in out, out)
                out = client(node, certs, "n1", "7", "SELECT v FROM c.main.t7")
                check("n1 reads tenant 7 on %s" % role, out == "ROW_OF_7", out)
                out = client(node, certs, "m9", "7", "SELECT v FROM c.main.t7")
                check("m9, bound to nothing, is refused tenant 7 on %s" % role, refused(out, "m9", "7"), out)
            for node, role in roles:
                out = client(node, certs, "n2", "8", "SELECT string_agg(v, ',' ORDER BY v) FROM c.main.t8")
                check("every write of n2 is on %s" % role,
                      out == '"BY_N2_ON_r1,BY_N2_ON_r2,BY_N2_ON_r3,ROW_OF_8"', out)

            # A client attached before its binding went away: its next read and write are refused.
            for node in nodes:
                node.run("SET GLOBAL murre_identity_scopes = 'n2=8'")
            out = kept[0].run("INSERT INTO c.main.t7 VALUES ('AFTER_UNBINDING')")
            check("n1's write to tenant 7 is refused once it is bound to nothing", refused(out, "n1", "7"), out)
            out = kept[1].run("SELECT v FROM c.main.t7")
            check("and so is its read", refused(out, "n1", "7") and "ROW_OF_7" not in out, out)
            for k in kept:
                k.close()
            for node in nodes:
                node.run("RESET GLOBAL murre_identity_scopes")
            out = client(leader, certs, "n1", "7", "SELECT string_agg(v, ',') FROM c.main.t7")
            check("tenant 7 holds no refused row", out == "ROW_OF_7", out)
    print("%d failed" % len(failures))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
