"""Helpers of the auto-annotation tests: a handler that keeps records, clocks that move only
when told, and a check that an interpreter exits cleanly while daemon threads are busy."""
import logging
import threading
from datetime import datetime, timezone

from testlib.subproc import run_python
from testlib.timescale import scaled

WAIT = scaled(10.0)


class Records(logging.Handler):
    """Keeps every record it is handed; a test can wait for records of other threads."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []
        self._changed = threading.Condition()

    def emit(self, record):
        with self._changed:
            self.records.append(record)
            self._changed.notify_all()

    def lines(self):
        """(level name, message) of every record."""
        return [(r.levelname, r.getMessage()) for r in self.records]

    def messages(self, level):
        return [r.getMessage() for r in self.records if r.levelno == level]

    def wait_for(self, predicate, timeout=WAIT):
        """Waits until predicate(records) holds."""
        with self._changed:
            assert self._changed.wait_for(lambda: predicate(self.records), timeout)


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
