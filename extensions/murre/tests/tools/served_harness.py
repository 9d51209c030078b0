"""A qm-harness process that serves a database and reads SQL on its standard input, and the
wire peer run against it: shared by the served-database and cluster-node process checks."""
import subprocess

failures = []


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + detail))
    if not ok:
        failures.append(name)


class ServedProcess:
    """Starts ARGV, reads its three KEY=VALUE lines (URI among them) and answers stdin lines."""

    def __init__(self, argv, env=None):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        self.info = {}
        for _ in range(3):
            key, _, value = self.proc.stdout.readline().strip().partition("=")
            self.info[key] = value
        self.port = int(self.info["URI"].rsplit(":", 1)[1])
        self.marks = 0

    def run(self, line):
        """What one stdin line prints, up to a marker query."""
        self.marks += 1
        mark = "mark-%d" % self.marks
        self.proc.stdin.write(line + "\nSELECT '%s' AS m\n" % mark)
        self.proc.stdin.flush()
        lines = []
        while True:
            out = self.proc.stdout.readline()
            if not out or mark in out:
                break
            lines.append(out)
        return "".join(lines)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


class ShellStatements:
    """For a duckdb shell process in self.proc fed statements on its standard input: what one
    statement prints, up to a marker query, stripped."""

    marks = 0

    def run(self, sql):
        self.marks += 1
        mark = "mark-%d" % self.marks
        self.proc.stdin.write(sql + ";\nSELECT '%s';\n" % mark)
        self.proc.stdin.flush()
        lines = []
        while True:
            line = self.proc.stdout.readline()
            if not line or line.strip() == mark:
                break
            lines.append(line)
        return "".join(lines).strip()


def peer(wire_peer, certs, node, port, *commands):
    done = subprocess.run([wire_peer, certs, node, str(port), *commands], capture_output=True, text=True,
                          timeout=60)
    return done.stdout + done.stderr
