"""SIGTERM while a runner's auto-annotation task is at each of its moments:
probing a source that never answers, starting ffmpeg on one, reading frames,
an upload held by the API, the metrics upload held (a periodic one, and the
last one of the task's own end), waiting for its window, and a model that
holds a frame. The runner (one polling thread, start() on the main thread;
four for the probe once more) must exit within its grace period and a little
more, leave no child behind and say what it waited for."""
import datetime
import os
import signal
import subprocess
import textwrap
import time
import uuid

import psutil
import pytest
from vantor_grpc.grpc.api import resources_pb2

from testlib import media
from testlib.runners import child_env
from testlib.subproc import ChildPython, kill_showing_stacks
from testlib.tasks import make_request, task_concept
from testlib.timescale import scaled

if os.name != "posix":
    pytest.skip("needs SIGTERM", allow_module_level=True)

GRACE = 1.0
# What the process may take from the signal to its exit: the grace period,
# the two seconds a stop may take beyond it, and room for a loaded machine.
# Each moment took 11 to 60 s before the stop could end them all.
EXIT_BOUND = GRACE + 2.0 + scaled(3.0)
WAIT = scaled(30.0)

CHILD = textwrap.dedent("""
    import faulthandler, os, signal, sys, threading
    from testlib.runners import make_runner
    from testlib.tasks import ConceptModel

    faulthandler.register(signal.SIGUSR1, all_threads=True)

    class Api:
        base_url = os.environ["TEST_BASE_URL"]

    class Model(ConceptModel):
        def check_admission(self):
            # Only the primary polling thread takes work: it alone serves tasks.
            return False

        def runner_item_predict(self, request):
            out = super().runner_item_predict(request)
            if len(self.frames) == 1:
                print("PREDICTING", flush=True)
                if os.environ.get("TEST_MODEL_HOLDS_FRAME"):
                    threading.Event().wait()  # a model stuck in native code, say
            return out

    runner = make_runner(Api, cls=Model, num_parallel_polls=int(os.environ.get("TEST_POLLS", "1")))
    runner.start()
    print("RETURNED", flush=True)
""")


class Runner(ChildPython):
    """The runner's process; its stdout lines can be awaited."""

    expect_timeout = WAIT

    def __init__(self, local_api, ca, **env):
        super().__init__(CHILD, env=child_env(TEST_BASE_URL=local_api.base_url, VANTOR_STOP_GRACE_PERIOD_SEC=str(GRACE),
                                              VANTOR_FFMPEG_CA_FILE=ca.ca_cert, **env),
                         stdin=subprocess.DEVNULL)

    def sigterm(self):
        """Sends SIGTERM; returns the seconds until the process exited."""
        sent = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(scaled(60))
        except subprocess.TimeoutExpired:
            kill_showing_stacks(self.proc)
        took = time.monotonic() - sent
        self.err_reader.join(scaled(10))
        return took


@pytest.fixture
def runner_process(local_api, trust_ca):
    made = []

    def start(**env):
        made.append(Runner(local_api, trust_ca, **env))
        return made[-1]

    yield start
    for r in made:
        r.close()


def task_item(url, **options):
    task_id = uuid.uuid4().hex[:12]
    item = resources_pb2.RunnerItem(id=f"task-{task_id}")
    item.processing_info.runner_method_type = resources_pb2.UNARY_UNARY
    item.auto_annotation_request.CopyFrom(make_request(url, task_id=task_id, **options))
    return item, task_id


def requested(video_server, path, agent=None):
    """Waits until `path` was requested (by a client of that User-Agent, if given)."""
    deadline = time.monotonic() + WAIT
    while not any(p == path and agent in (None, a) for p, a in video_server.agents()):
        assert time.monotonic() < deadline, f"{path} was not requested"
        time.sleep(0.02)  # the server's request log is all there is to watch


def closed_window():
    """A time-of-day window that opens five minutes from now (UTC), within the task's
    longest wait for it."""
    start = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(minutes=5)
    end = start + datetime.timedelta(hours=1)
    return [task_concept(window=((start.hour, start.minute), (end.hour, end.minute)))]


# moment: (url of the task's video, request options, env of the runner,
# how to reach the moment, what the log names, the exit status)
MOMENTS = {
    "probing": ("silent/never", {}, {},
                lambda api, server, proc: requested(server, "/silent/never"),
                "ending the video probe: the runner is stopping", 0),
    # The main thread waits for the polling threads; the primary one probes.
    "probing-four-polls": ("silent/never", {}, {"TEST_POLLS": "4"},
                           lambda api, server, proc: requested(server, "/silent/never"),
                           "ending the video probe: the runner is stopping", 0),
    "starting-ffmpeg": ("silent-to-transcode/v.ts", {},
                        {"VANTOR_FFMPEG_INPUT_ARGS": "-user_agent " + media.TRANSCODE_AGENT},
                        lambda api, server, proc: requested(server, "/silent-to-transcode/v.ts",
                                                            media.TRANSCODE_AGENT),
                        None, 0),
    "reading-frames": ("live/600", {}, {},
                       lambda api, server, proc: proc.expect("PREDICTING"),
                       None, 0),
    "upload-held": ("files/v.mp4", {}, {},
                    lambda api, server, proc: api.wait_held("annotations", 1, timeout=WAIT),
                    "the stop has no time left for the uploads:", 0),
    "metrics-held": ("live/600", {}, {"VANTOR_TASK_METRICS_UPLOAD_INTERVAL_SECONDS": "0.2"},
                     lambda api, server, proc: api.wait_held("metrics", 1, timeout=WAIT),
                     "the metrics upload did not finish within", 0),
    # The task's own end waits for its last metrics upload.
    "last-metrics-held": ("files/v.mp4", {}, {"VANTOR_TASK_METRICS_UPLOAD_INTERVAL_SECONDS": "3600"},
                          lambda api, server, proc: api.wait_held("metrics", 1, timeout=WAIT),
                          "the stop had no time left for the metrics upload", 0),
    "waiting-for-the-window": ("files/v.mp4", {"concepts": closed_window()}, {},
                               lambda api, server, proc: api.annotations(notice="task-inactive", timeout=WAIT),
                               None, 0),
    # A model that never returns its frame: it, and not the runner, keeps the
    # process from ending by itself.
    "model-holds-a-frame": ("live/600", {}, {"TEST_MODEL_HOLDS_FRAME": "1"},
                            lambda api, server, proc: proc.expect("PREDICTING"),
                            None, 1),
}


@pytest.mark.parametrize("moment", list(MOMENTS))
def test_sigterm_ends_the_runner_within_its_grace_period(local_api, video_server, runner_process, moment):
    path, options, env, reach, named, status = MOMENTS[moment]
    if moment == "upload-held":
        local_api.delay_annotations(3600, times=10_000)
    if moment in ("metrics-held", "last-metrics-held"):
        local_api.delay_metrics(3600, times=10_000)
    proc = runner_process(**env)
    local_api.calls(count=1, timeout=WAIT)  # the runner polls
    item, task_id = task_item(video_server.url(path), **options)
    local_api.enqueue_item(item)
    reach(local_api, video_server, proc)
    children = proc.children()
    took = proc.sigterm()
    err = proc.stderr()
    assert proc.proc.returncode == status, err
    assert took < EXIT_BOUND, f"exited {took:.1f} s after SIGTERM:\n{err}"
    assert not [c for c in children if c.is_running() and c.status() != psutil.STATUS_ZOMBIE]
    assert "RETURNED" in [proc.lines.get_nowait() for _ in range(proc.lines.qsize())]
    assert "Exception in thread" not in err and "(the model holds the interpreter)" not in err
    if named is not None:
        assert f"[{task_id[:6]}] {named}" in err, err
    held = ("Exiting with status 1: the model is still predicting a frame of the auto-annotation tasks the "
            f"stop gave up on: {task_id}")
    assert (held in err) == (status == 1), err
    assert "the model is still working on the items" not in err
    local_api.reset()  # ends what the server still holds
