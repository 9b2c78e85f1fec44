"""Running snippets in a fresh interpreter, for behaviour that depends on the
environment at import time, on signals or on process exit."""
import os
import queue
import signal
import subprocess
import sys
import textwrap
import threading
import time

import psutil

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


class ChildPython:
    """A child interpreter running `code` (with `env` added to the current
    environment) while the test goes on: its stdout lines can be awaited, its
    stderr is kept.

        child = ChildPython(code, env={...})
        child.expect("READY")          # the next line that is READY, within expect_timeout
        child.proc.send_signal(...)
        assert child.wait() == 0, child.stderr()
        child.close()                  # kills it if it is still running
    """

    expect_timeout = scaled(20.0)
    exit_timeout = scaled(30.0)

    def __init__(self, code, env=None, stdin=subprocess.PIPE):
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.proc = subprocess.Popen([sys.executable, "-c", code], stdin=stdin, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=full_env)
        self.lines = queue.Queue()
        self.stderr_lines = []
        threading.Thread(target=self._read, args=(self.proc.stdout, self.lines.put), daemon=True).start()
        self.err_reader = threading.Thread(target=self._read, args=(self.proc.stderr, self.stderr_lines.append),
                                           daemon=True)
        self.err_reader.start()

    @staticmethod
    def _read(stream, sink):
        for line in stream:
            sink(line.rstrip("\n"))

    def expect(self, word, timeout=None):
        """Reads stdout lines until one is `word`; fails after `timeout` seconds
        (expect_timeout when not given)."""
        deadline = time.monotonic() + (self.expect_timeout if timeout is None else timeout)
        skipped = []
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError(f"child did not print {word!r} (printed {skipped!r}); stderr:\n"
                                     + self.stderr()) from None
            if line == word:
                return
            skipped.append(line)

    def wait(self, timeout=None):
        """The child's exit status; fails, showing its threads' stacks, when it
        does not exit within `timeout` seconds (exit_timeout when not given)."""
        try:
            code = self.proc.wait(self.exit_timeout if timeout is None else timeout)
        except subprocess.TimeoutExpired:
            kill_showing_stacks(self.proc)
            self.err_reader.join(scaled(10))
            raise AssertionError("child did not exit in time; stderr:\n" + self.stderr()) from None
        self.err_reader.join(scaled(10))
        return code

    def stderr(self):
        return "\n".join(self.stderr_lines)

    def children(self):
        """The child's own child processes, and theirs."""
        return psutil.Process(self.proc.pid).children(recursive=True)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(scaled(10))
