"""Pass/fail lines and client-thread waits shared by the DML stage checks."""
import shutil
import time

failures = []


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + detail), flush=True)
    if not ok:
        failures.append(name)


def finish(run_dir):
    """Prints the count of failures, removes the run folder when there were none; the exit code."""
    print("%d failures" % len(failures))
    if not failures:
        shutil.rmtree(run_dir, ignore_errors=True)
    return 1 if failures else 0


class ClientThreads:
    """Client threads in `self.threads` counting their answered requests in `self.answered`."""

    def wait_answered(self, count, seconds):
        deadline = time.monotonic() + seconds
        while self.answered < count and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.answered >= count

    def join(self, seconds):
        deadline = time.monotonic() + seconds
        for t in self.threads:
            t.join(max(0.1, deadline - time.monotonic()))
        return not any(t.is_alive() for t in self.threads)
