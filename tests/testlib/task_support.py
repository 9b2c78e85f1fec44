"""Helpers of the auto-annotation tests: a handler that keeps records (testlib.logwatch's, under
the name Records), clocks that move only when told, and a check that an interpreter exits
cleanly while daemon threads are busy."""
from datetime import datetime, timezone

from testlib.logwatch import LogWatch
from testlib.subproc import run_python
from testlib.timescale import scaled

WAIT = scaled(10.0)


# The auto-annotation tests' name for the log handler that keeps records and waits for them.
Records = LogWatch


class Clock:
    """Stands in for a clock function of the time module; `fail` makes the next reading raise."""

    def __init__(self, now):
        self.now = now
        self.fail = None

    def __call__(self):
        if self.fail is not None:
            error, self.fail = self.fail, None
            raise error
        return self.now


class WallClock(Clock):
    """time.time on 2024-05-01 (UTC); set() moves it to a time of day."""

    MIDNIGHT = datetime(2024, 5, 1, tzinfo=timezone.utc).timestamp()

    def __init__(self):
        super().__init__(self.MIDNIGHT + 12 * 3600)

    def set(self, h, m=0, s=0, us=0):
        self.now = self.MIDNIGHT + h * 3600 + m * 60 + s + us / 1e6

    def instant(self):
        return datetime.fromtimestamp(self.now, timezone.utc)


def assert_exits_cleanly(code, expected_in_stderr, runs=3):
    """Runs `code` (which ends with print("leaving") while daemon threads are busy) in fresh
    interpreters: every run must end normally."""
    for _ in range(runs):
        proc = run_python(code, timeout=60)
        assert proc.returncode == 0, proc.stderr[-2000:]
        assert proc.stdout == "leaving\n"
        assert expected_in_stderr in proc.stderr
