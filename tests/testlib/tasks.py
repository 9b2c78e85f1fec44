"""Auto-annotation requests, a small model that predicts concepts, and
helpers to watch a task's threads, children and uploads.

    runner = make_runner(local_api, cls=ConceptModel)
    request = make_request(server.url("files/v.mp4"))
    task = AutoAnnotationTask("task-t1", request, runner=runner, base_url=local_api.base_url)
"""
import threading
import uuid

import psutil
from vantor_grpc.grpc.api import resources_pb2
from vantor_grpc.grpc.api.status import status_code_pb2
from vantor_grpc.grpc.api.utils import time_pb2

from testlib.runners import EchoRunner, JOIN_TIMEOUT


def task_concept(concept_id="c1", value=1.0, lower=0.5, upper=1.0, types=resources_pb2.TAG,
                 window=None):
    """A TaskConcept keeping `concept_id` scored in [lower, upper]; `window` is an optional
    ((h, m), (h, m)) time-of-day range, start inclusive, end exclusive."""
    tc = resources_pb2.TaskConcept()
    tc.concept.id = concept_id
    tc.concept.value = value
    cfg = tc.auto_annotation_config
    cfg.annotation_data_types = types
    cfg.status_code = status_code_pb2.ANNOTATION_SUCCESS
    cfg.threshold_range.lower = lower
    cfg.threshold_range.upper = upper
    cfg.threshold_range.is_lower_inclusive = True
    cfg.threshold_range.is_upper_inclusive = True
    if window is not None:
        (sh, sm), (eh, em) = window
        cfg.time_of_day_range.CopyFrom(time_pb2.TimeOfDayRange(
            start=time_pb2.TimeOfDay(hours=sh, minutes=sm), end=time_pb2.TimeOfDay(hours=eh, minutes=em),
            is_start_inclusive=True, is_end_inclusive=False))
    return tc


def make_request(url, task_id="t1", concepts=None, key="video-key", crossorigin="", sample_ms=0,
                 user_id="u1", app_id="app1", input_id="in1", model_version_id="mv1"):
    request = resources_pb2.AutoAnnotationRequest()
    task = request.task
    task.id = task_id
    task.user_id = user_id
    task.app_id = app_id
    task.input_source.type = resources_pb2.TaskInputSource.INPUT
    task.input_source.id = input_id
    task.worker.workers.add().model.model_version.id = model_version_id
    task.sample_ms = sample_ms
    for tc in concepts if concepts is not None else [task_concept()]:
        task.concepts.add().CopyFrom(tc)
    video = request.post_model_outputs_request.inputs.add().data.video
    video.url = url
    video.hosted.crossorigin = crossorigin
    request.authorization_value = key
    return request


def task_item(url, **request_options):
    """A work item carrying an auto-annotation request, with a fresh task id (cancelled
    ids are remembered for the life of the process): (item, task id)."""
    task_id = uuid.uuid4().hex[:12]
    item = resources_pb2.RunnerItem(id=f"task-{task_id}")
    item.processing_info.runner_method_type = resources_pb2.UNARY_UNARY
    item.auto_annotation_request.CopyFrom(make_request(url, task_id=task_id, **request_options))
    return item, task_id


def concept_output(scores=(("c1", 0.9),), code=status_code_pb2.SUCCESS):
    """A RunnerItemOutput with one output holding the given (id, score) concepts."""
    output = resources_pb2.RunnerItemOutput()
    response = output.multi_output_response
    response.status.code = code
    data = response.outputs.add().data
    for concept_id, score in scores:
        concept = data.concepts.add()
        concept.id = concept_id
        concept.value = score
    return output


class ConceptModel(EchoRunner):
    """A model that scores every frame: `predict_output(request)` makes the output
    (by default one concept c1 at 0.9). Records the image bytes it was given; `gate`,
    when an Event, is waited for before each frame is answered."""

    def __init__(self, *args, **kwargs):
        self.frames = []
        self.frames_lock = threading.Lock()
        self.predict_output = lambda request: concept_output()
        super().__init__(*args, **kwargs)

    def runner_item_predict(self, request):
        inputs = request.post_model_outputs_request.inputs
        if len(inputs) != 1 or not inputs[0].data.image.base64:
            return super().runner_item_predict(request)  # a work item of the runner's own
        with self.frames_lock:
            self.frames.append(inputs[0].data.image.base64)
        self.entered.set()
        if self.gate is not None:
            self.gate.wait(JOIN_TIMEOUT)
        return self.predict_output(request)


def notice_names(annotations):
    return [a.data.metadata["runner_notice"] for a in annotations if "runner_notice" in a.data.metadata]


def predictions(annotations):
    return [a for a in annotations if "runner_notice" not in a.data.metadata]


def frame_times(annotations):
    return [f.frame_info.time for a in annotations for f in a.data.frames]


def task_children():
    """The task's ffmpeg and ffprobe children of this process (the video server's own
    ffmpeg children are left out)."""
    found = []
    for child in psutil.Process().children(recursive=True):
        try:
            cmdline = child.cmdline()
        except psutil.NoSuchProcess:
            continue
        if cmdline and (cmdline[0].endswith("ffprobe") or "mjpeg" in cmdline):
            found.append(child)
    return found


def wait_done(task, timeout=JOIN_TIMEOUT):
    assert task._done.wait(timeout), "the task thread did not finish in time"
    if task.thread is not None:
        task.thread.join(timeout)
        assert not task.thread.is_alive()


def threads_of(task):
    """The threads of one task that are still alive."""
    threads = [task.thread, task.executor._consumer_thread, task.watchdog._thread,
               task.metrics_uploader._thread, task.concept_filter_refresher._refresh_thread]
    return [t for t in threads if t is not None and t.is_alive()]


def task_threads():
    """Live threads that belong to auto-annotation tasks: task threads and watchdogs
    ("(_run)"), upload executor consumers, metrics uploaders and refreshers."""
    return [t for t in threading.enumerate()
            if t.name.endswith(("(_run)", "(_consumer)", "(_upload_loop)"))
            or t.name == "concept-filter-time-of-day-refresh"]


class ShiftedWallClock:
    """Moves time.time() forward to a chosen UTC time of day, keeping its pace. Only
    forward: gRPC turns timeouts into deadlines on this clock, and a clock set back
    would make every call's deadline lie in the past."""

    def __init__(self, monkeypatch):
        import time as _time

        self._time = _time
        self._real = _time.time
        self.offset = 0.0
        monkeypatch.setattr(_time, "time", self)

    def __call__(self):
        return self._real() + self.offset

    def set_time_of_day(self, hours, minutes=0, seconds=0.0):
        """From now on time.time() reads the next instant at that UTC time of day."""
        now = self()
        target = hours * 3600 + minutes * 60 + seconds
        self.offset += (target - now % 86400) % 86400
