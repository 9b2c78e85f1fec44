"""Fixtures of the auto-annotation tests: a logger whose records are kept, and the clocks of
the time module replaced by ones that move only when told."""
import logging
import time

import pytest

from testlib.task_support import Clock, Records, WallClock


@pytest.fixture
def captured():
    """A fresh standard logger at DEBUG that propagates nothing, and its Records handler."""
    logger = logging.getLogger(f"test.auto_annotation.{time.monotonic_ns()}")
    logger.propagate = False
    logger.setLevel(logging.DEBUG)
    handler = Records()
    logger.addHandler(handler)
    yield logger, handler
    logger.removeHandler(handler)


@pytest.fixture
def monotonic(monkeypatch):
    """time.monotonic, moved by the test."""
    fake = Clock(1000.0)
    monkeypatch.setattr(time, "monotonic", fake)
    return fake


@pytest.fixture
def wall_clock(monkeypatch):
    """time.time, moved by the test (not for tests that make gRPC calls, which read it too)."""
    fake = WallClock()
    monkeypatch.setattr(time, "time", fake)
    return fake
