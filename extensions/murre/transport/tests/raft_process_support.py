"""What the Raft transport's process checks share: the case line and a child taking commands."""
import subprocess

failures = 0


def check(name, got, expected):
    global failures
    ok = got == expected
    failures += not ok
    print("%s %s: %r%s" % ("ok" if ok else "FAIL", name, got, "" if ok else " (expected %r)" % (expected,)), flush=True)


class Process:
    """A child that prints PORT=n first and then takes commands on standard input."""

    def __init__(self, argv):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("PORT="):
            raise RuntimeError("%s did not start: %r" % (argv[:2], line))
        self.port = int(line[5:])

    def command_lines(self, text, answer_lines):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        return [self.proc.stdout.readline().rstrip("\n") for _ in range(answer_lines)]

    def command(self, text):
        return self.command_lines(text, 1)[0]

    def quit(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        self.proc.wait(timeout=30)
