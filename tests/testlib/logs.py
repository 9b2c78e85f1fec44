"""Reading the "vantor" logger's records, and a bounded wait for conditions
that no event reports (log lines written by other threads)."""
import time

from testlib.runners import JOIN_TIMEOUT


def messages(caplog, level=None):
    """The messages of the "vantor" logger, optionally of one level only."""
    return [r.getMessage() for r in caplog.records
            if r.name == "vantor" and (level is None or r.levelno == level)]


def wait_for(predicate, timeout=JOIN_TIMEOUT):
    """Polls `predicate` every 10 ms; fails after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("condition not met in time")
        time.sleep(0.01)
