"""Shared fixtures: the local API server (the platform's stand-in) in a process
of its own, and the package's log records."""

import logging
import signal
import sys

import pytest

from testlib.timescale import TIME_SCALE, scaled

LOCAL_API_STARTUP_TIMEOUT = scaled(30.0)

# A test run started in the background of a non-interactive shell inherits
# SIGINT ignored, and so would every child interpreter the tests start: the
# Ctrl-C tests need the interpreter's usual handler, as a terminal gives it.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


def pytest_collection_modifyitems(config, items):
    """Every test's time limit (its timeout mark, or the configured one)
    scales with the tests' time scale."""
    if TIME_SCALE == 1:
        return
    default = config.getini("timeout")
    for item in items:
        mark = item.get_closest_marker("timeout")
        limit = (mark.args[0] if mark.args else mark.kwargs.get("timeout")) if mark else default
        if limit:
            item.add_marker(pytest.mark.timeout(scaled(float(limit))), append=False)


def start_local_api(args=()):
    """Start `python -m vantor_local_api` with the interpreter running pytest.

    Returns a LocalApiProcess: `.api` is the admin client (LocalApi, with
    `.work_address` and `.base_url`), `.terminate()` stops the process.
    """
    try:
        from vantor_local_api.process import LocalApiProcess
    except ImportError as e:  # pragma: no cover - set-up error
        pytest.fail(f"the stand-ins are not installed ({e}): pip install --no-build-isolation ./standins")
    return LocalApiProcess(python=sys.executable, args=args, startup_timeout=LOCAL_API_STARTUP_TIMEOUT)


@pytest.fixture
def local_api_process():
    """A fresh local API server for one test; yields its LocalApiProcess (a test may
    terminate it itself)."""
    child = start_local_api()
    try:
        yield child
    finally:
        child.terminate()


@pytest.fixture
def local_api(local_api_process):
    """A fresh local API server for one test; yields its LocalApi admin client."""
    return local_api_process.api


@pytest.fixture
def vantor_logs(caplog):
    """pytest's caplog, capturing the "vantor" logger from DEBUG up."""
    caplog.set_level(logging.DEBUG, logger="vantor")
    return caplog


# The same fixture under the shorter name some tests use: pytest registers a
# fixture under each name the conftest binds it to.
logs = vantor_logs
