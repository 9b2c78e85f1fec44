"""Run the local API server in a process of its own."""

import contextlib
import os
import queue
import re
import subprocess
import sys
import threading

from vantor_local_api.client import LocalApi

_LISTENING = re.compile(r"^LISTENING work=(\S+) admin=(\S+)$")


class LocalApiProcess:
    """A `python -m vantor_local_api` child process and an admin client for it."""

    def __init__(self, python=None, args=(), startup_timeout=30.0, env=None):
        command = [python or sys.executable, "-m", "vantor_local_api", *args]
        self.process = subprocess.Popen(
            command,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            text=True,
            env=env if env is not None else os.environ.copy(),
        )
        lines = queue.Queue()
        reader = threading.Thread(target=lambda: lines.put(self.process.stdout.readline()), daemon=True)
        reader.start()
        try:
            line = lines.get(timeout=startup_timeout).strip()
        except queue.Empty:
            self.terminate()
            raise TimeoutError(f"the local API did not start within {startup_timeout} s") from None
        match = _LISTENING.match(line)
        if not match:
            self.terminate()
            raise RuntimeError(f"the local API failed to start (first line {line!r}, exit {self.process.poll()})")
        self.work_address, self.admin_address = match.groups()
        self.api = LocalApi(self.admin_address, work_address=self.work_address)

    def terminate(self, timeout=10.0):
        """SIGTERM, then SIGKILL after `timeout` seconds; returns the exit status."""
        api = getattr(self, "api", None)
        if api is not None:
            api.close()
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout)
        if self.process.stdout:
            self.process.stdout.close()
        return self.process.returncode


@contextlib.contextmanager
def local_api_process(**options):
    """Start the server in its own process; yields its LocalApi; stops it afterwards."""
    child = LocalApiProcess(**options)
    try:
        yield child.api
    finally:
        child.terminate()
