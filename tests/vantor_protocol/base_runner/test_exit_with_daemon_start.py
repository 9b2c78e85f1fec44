"""A host that runs start() on a daemon thread and lets the interpreter exit.

At exit the interpreter ends daemon threads wherever they are; a start() still
inside the runner's C++ frames then would be unwound without the GIL. The
exit-time stop therefore waits for start() to return. Each run must exit
cleanly, however many polling threads it had.
"""
import os
import subprocess
import sys
import textwrap

import pytest

from testlib.runners import child_env

CHILD = textwrap.dedent(
    """
    import os, sys, threading
    from vantor_local_api.client import LocalApi, make_item
    from testlib.runners import EchoRunner

    api = LocalApi(os.environ["ADMIN"], work_address=os.environ["WORK"])
    before = len(api.control_calls())
    runner = EchoRunner("r1", "np1", "cc1", user_id="u1", pat="test-pat",
                        base_url=api.base_url, num_parallel_polls=int(os.environ["POLLS"]))
    threading.Thread(target=runner.start, daemon=True).start()
    api.control_calls(count=before + 1, timeout=20)
    plan = api.enqueue_item(make_item(os.environ["ITEM"], "unary", texts=["x"]))
    api.wait_call(plan, timeout=20)
    api.close()
    print("exiting", flush=True)
    """
)


@pytest.mark.parametrize("polls", [1, 4])
def test_interpreter_exit_with_start_on_a_daemon_thread(local_api, polls):
    for run in range(4):
        # The child keeps this process's environment (a sanitizer runtime's
        # preload and options among it) and adds its own settings.
        env = dict(os.environ)
        env.update(child_env(
            ADMIN=local_api.admin_address,
            WORK=local_api.work_address,
            POLLS=str(polls),
            ITEM=f"daemon-exit-{polls}-{run}",
        ))
        proc = subprocess.run(
            [sys.executable, "-c", CHILD], env=env, capture_output=True, text=True, timeout=60
        )
        assert proc.returncode == 0, proc.stderr[-3000:]
        assert proc.stdout.strip() == "exiting"
        assert "Fatal Python error" not in proc.stderr
        assert "terminate called" not in proc.stderr
