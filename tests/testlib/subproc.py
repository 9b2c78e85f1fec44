"""Running snippets in a fresh interpreter, for behaviour that depends on the
environment at import time or on process exit."""
import os
import subprocess
import sys
import textwrap


def run_python(code, env=None, timeout=60, unset=(), **kwargs):
    """Runs `code` with this test's interpreter; returns the CompletedProcess.

    `env` adds to (and `unset` removes from) the current environment.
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
        timeout=timeout,
        **kwargs,
    )
