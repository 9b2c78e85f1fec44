"""Running snippets in a fresh interpreter, for behaviour that depends on the
environment at import time or on process exit."""
import os
import signal
import subprocess
import sys
import textwrap

from testlib.timescale import scaled


def run_python(code, env=None, timeout=60, unset=(), **kwargs):
    """Runs `code` with this test's interpreter; returns the CompletedProcess.

    `env` adds to (and `unset` removes from) the current environment;
    `timeout` (seconds) is scaled by the tests' time scale.
    """
    full_env = dict(os.environ)
    for name in unset:
        full_env.pop(name, None)
    full_env.update(env or {})
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=full_env,
        capture_output=True,
        text=True,
        timeout=scaled(timeout),
        **kwargs,
    )


# The signal on which a child that may hang registers faulthandler:
#   faulthandler.register(signal.SIGUSR1, all_threads=True)
STACKS_SIGNAL = signal.SIGUSR1


def kill_showing_stacks(proc, grace=2.0):
    """Ends a child that did not exit in time: first asks it for every
    thread's stack (on STACKS_SIGNAL, written to its stderr), gives it
    `grace` seconds (scaled), then kills it and reaps it."""
    proc.send_signal(STACKS_SIGNAL)
    try:
        proc.wait(scaled(grace))
    except subprocess.TimeoutExpired:
        pass
    proc.kill()
    proc.wait(scaled(10))
