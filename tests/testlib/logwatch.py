"""Watching the runner's log lines from tests, and waiting for them.

    with LogWatch() as logs:                      # the "vantor" logger, DEBUG
        ...
        logs.wait_for("No work to do")            # the first record containing it
        logs.wait_count("Loop iteration: ", 3)    # at least 3 such records
        logs.messages()                            # every message so far

Records are kept with their `created` time, level and thread, so tests can
check the order and spacing of lines without sleeping.
"""
import logging
import threading
import time

from testlib.timescale import scaled

DEFAULT_WAIT = scaled(20.0)


class LogWatch(logging.Handler):
    """Collects the records of one logger while active; waits are bounded."""

    def __init__(self, logger_name="vantor", level=logging.DEBUG):
        super().__init__(level=logging.DEBUG)
        self._logger = logging.getLogger(logger_name)
        self._level = level
        self._saved_level = None
        self._cond = threading.Condition()
        self.records = []

    def emit(self, record):
        try:
            record.rendered = record.getMessage()
        except Exception:  # a bad format must not break the runner under test
            record.rendered = str(record.msg)
        with self._cond:
            self.records.append(record)
            self._cond.notify_all()

    def __enter__(self):
        self._saved_level = self._logger.level
        self._logger.setLevel(self._level)
        self._logger.addHandler(self)
        return self

    def __exit__(self, *exc):
        self._logger.removeHandler(self)
        self._logger.setLevel(self._saved_level)
        return False

    # -- reading -------------------------------------------------------------

    def snapshot(self):
        with self._cond:
            return list(self.records)

    def messages(self, level=None):
        return [r.rendered for r in self.snapshot() if level is None or r.levelno == level]

    def matching(self, text, level=None):
        """Records whose message contains `text` (and has `level`, if given)."""
        return [r for r in self.snapshot() if text in r.rendered and (level is None or r.levelno == level)]

    def count(self, text, level=None):
        return len(self.matching(text, level))

    # -- waiting -------------------------------------------------------------

    def wait_count(self, text, count, timeout=DEFAULT_WAIT, level=None):
        """Waits until `count` records contain `text`; returns them (the first `count`)."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [r for r in self.records if text in r.rendered and (level is None or r.levelno == level)]
                if len(found) >= count:
                    return found[:count]
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(
                        f"{len(found)} of {count} log lines containing {text!r} within {timeout} s; "
                        f"last lines: {[r.rendered for r in self.records[-15:]]}"
                    )
                self._cond.wait(remaining)

    def wait_for(self, text, timeout=DEFAULT_WAIT, level=None):
        """Waits for the first record containing `text`; returns it."""
        return self.wait_count(text, 1, timeout, level)[0]


__all__ = ["LogWatch", "DEFAULT_WAIT"]
