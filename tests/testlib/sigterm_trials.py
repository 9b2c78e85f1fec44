"""SIGTERM at a random moment of a working runner, as one repeatable trial.

    result = sigterm_trial(api, seed)      # api: a LocalApi admin client
    result.problems()                      # what went wrong ([] when nothing)

A trial starts a runner process (four polling threads, start() on the main
thread, a model whose operations take a few milliseconds), queues work items
of the three kinds, waits until the runner has taken work, waits a delay
drawn from `seed`, sends SIGTERM and times the exit. The runner's own
handler stops it: the process must exit with status 0 within the bound,
with nothing on its error stream that means a crash, and the server must
have received no output twice. The tests run a short table of seeds; the
benchmark's stress mode runs many.
"""
import dataclasses
import os
import random
import signal
import subprocess
import sys
import textwrap
import time

from vantor_local_api.client import follow_up, make_item, stream_end

from testlib.runners import child_env, output_texts
from testlib.subproc import kill_showing_stacks
from testlib.timescale import scaled

STOP_BOUND = scaled(10.0)  # seconds from SIGTERM to exit, with room for a loaded machine
START_WAIT = scaled(30.0)
ITEMS = 200  # more than the runner finishes before the latest signal

CHILD = textwrap.dedent(
    """
    import faulthandler, os, random, signal, sys, time
    from testlib.runners import EchoRunner, text_output

    # A runner that does not stop shows where its threads are.
    faulthandler.register(signal.SIGUSR1, all_threads=True)

    rng = random.Random(int(os.environ["TRIAL_SEED"]))

    class Model(EchoRunner):
        def runner_item_predict(self, request):
            time.sleep(rng.uniform(0, 0.05))
            return super().runner_item_predict(request)

        def runner_item_generate(self, request):
            for output in super().runner_item_generate(request):
                time.sleep(rng.uniform(0, 0.02))
                yield output

    runner = Model("r1", "np1", "cc1", user_id="u1", pat="test-pat",
                   base_url=os.environ["TRIAL_BASE_URL"], num_parallel_polls=4)
    runner.start()
    print("RETURNED", flush=True)
    """
)

# What a crash, a failed clean-up or an uncaught error writes to stderr.
CRASH_MARKS = ("Fatal Python error", "terminate called", "Segmentation fault", "Exception in thread",
               "Logging error", "AddressSanitizer", "runtime error:")


@dataclasses.dataclass
class TrialResult:
    seed: int
    delay: float
    returncode: int
    stop_seconds: float
    stdout: str
    stderr: str
    duplicates: list

    def problems(self):
        found = []
        if self.returncode != 0:
            found.append(f"exit status {self.returncode}")
        if self.stop_seconds > STOP_BOUND:
            found.append(f"stopped after {self.stop_seconds:.2f} s")
        if "RETURNED" not in self.stdout:
            found.append("start() did not return")
        found += [f"stderr has {mark!r}" for mark in CRASH_MARKS if mark in self.stderr]
        if self.duplicates:
            found.append(f"posted twice: {self.duplicates[:5]}")
        return found


def _queue_work(api, tag, rng):
    for n in range(ITEMS):
        kind = rng.choice(("unary", "generate", "stream"))
        item_id = f"{tag}-{n}"
        if kind == "stream":
            api.enqueue_item(make_item(item_id, "stream", texts=["s"]),
                             follow_ups=[follow_up(make_item(item_id + "-more", texts=["t"])), stream_end()])
        else:
            texts = [f"{item_id}-{k}" for k in range(rng.randint(1, 3))]
            api.enqueue_item(make_item(item_id, kind, texts=texts))


def _duplicates(api, tag):
    """Item ids of the trial with an output request the server got twice."""
    seen, twice = set(), []
    for call in api.calls():
        for request in call.outputs:
            if not request.runner_item_id.startswith(tag):
                continue
            key = request.SerializeToString(deterministic=True)
            if key in seen:
                twice.append(request.runner_item_id)
            seen.add(key)
    return twice


def sigterm_trial(api, seed, max_delay=1.5, python=sys.executable):
    """One trial against the local API behind `api`; returns a TrialResult."""
    rng = random.Random(seed)
    tag = f"sigterm-{seed}-{os.getpid()}-{time.monotonic_ns()}"
    env = dict(os.environ)
    env.update(child_env(TRIAL_SEED=str(seed), TRIAL_BASE_URL=api.base_url))
    before = len(api.calls(omit_outputs=True))
    _queue_work(api, tag, rng)
    proc = subprocess.Popen([python, "-c", CHILD], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        # Work is under way once the runner has opened its calls.
        api.calls(count=before + 1, timeout=START_WAIT, omit_outputs=True)
        delay = rng.uniform(0, max_delay)
        time.sleep(delay)  # the random moment is the trial itself
        sent = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        try:
            out, err = proc.communicate(timeout=STOP_BOUND * 3)
        except subprocess.TimeoutExpired:
            kill_showing_stacks(proc, grace=1.0)
            out, err = proc.communicate(timeout=scaled(30))
        stop_seconds = time.monotonic() - sent
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(scaled(30))
    return TrialResult(seed, delay, proc.returncode, stop_seconds, out, err, _duplicates(api, tag))
