"""Watching log lines from tests, and waiting for them.

    with LogWatch() as logs:                      # the "vantor" logger, DEBUG
        ...
        logs.wait_for("No work to do")            # the first record containing it
        logs.wait_count("Loop iteration: ", 3)    # at least 3 such records
        logs.wait_for(lambda records: len(records) > 2)
        logs.messages()                            # every message so far

A LogWatch is a logging.Handler: as a context manager it watches one logger
(by name, at the level given); added to a logger of a test's own with
addHandler(), it keeps that logger's records. Records are kept with their
`created` time, level and thread, so tests can check the order and spacing of
lines without sleeping.
"""
import logging
import threading
import time

from testlib.timescale import scaled

DEFAULT_WAIT = scaled(20.0)


class LogWatch(logging.Handler):
    """Keeps every record it is handed; waits for records of other threads, bounded."""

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

    def lines(self):
        """(level name, message) of every record."""
        return [(r.levelname, r.rendered) for r in self.snapshot()]

    @staticmethod
    def _matching(records, text, level):
        return [r for r in records if text in r.rendered and (level is None or r.levelno == level)]

    def matching(self, text, level=None):
        """Records whose message contains `text` (and has `level`, if given)."""
        return self._matching(self.snapshot(), text, level)

    def count(self, text, level=None):
        return len(self.matching(text, level))

    # -- waiting -------------------------------------------------------------

    def _wait(self, holds, timeout, failure):
        """Waits until holds(records) is true; returns the records then. After `timeout`
        seconds fails with the text failure(records)."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while not holds(self.records):
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(
                        f"{failure(self.records)} within {timeout} s; "
                        f"last lines: {[r.rendered for r in self.records[-15:]]}"
                    )
                self._cond.wait(remaining)
            return list(self.records)

    def wait_count(self, text, count, timeout=DEFAULT_WAIT, level=None):
        """Waits until `count` records contain `text`; returns them (the first `count`)."""
        records = self._wait(
            lambda records: len(self._matching(records, text, level)) >= count, timeout,
            lambda records: f"{len(self._matching(records, text, level))} of {count} log lines "
                            f"containing {text!r}")
        return self._matching(records, text, level)[:count]

    def wait_for(self, what, timeout=DEFAULT_WAIT, level=None):
        """Waits for the first record containing `what` and returns it; or, when `what` is
        a callable, until what(records) holds, and returns the records."""
        if callable(what):
            return self._wait(what, timeout, lambda records: "condition on the log lines not met")
        return self.wait_count(what, 1, timeout, level)[0]


__all__ = ["LogWatch", "DEFAULT_WAIT"]
