"""Task construction: the request checks in their order, the collaborators
and attributes, and a failed construction that leaves no thread behind."""
import pytest
from vantor_grpc.grpc.api import resources_pb2

import vantor_protocol.auto_annotation_task as aat
from testlib.tasks import make_request, task_threads

URL = "https://videos.example/v.mp4"


def construct(runner, item_id, request, **kwargs):
    kwargs.setdefault("base_url", runner.base)
    return aat.AutoAnnotationTask(item_id, request, runner=runner, **kwargs)


def edited(change, **options):
    request = make_request(URL, **options)
    change(request)
    return request


def clear_inputs(r):
    del r.post_model_outputs_request.inputs[:]


def two_inputs(r):
    r.post_model_outputs_request.inputs.add().data.video.url = URL


def no_url(r):
    r.post_model_outputs_request.inputs[0].data.video.url = ""


def no_concepts(r):
    del r.task.concepts[:]


def bad_concept(r):
    r.task.concepts[0].auto_annotation_config.annotation_data_types = resources_pb2.POLYGON


def no_user(r):
    r.task.user_id = ""
    r.task.app_id = ""
    r.task.input_source.type = resources_pb2.TaskInputSource.DATASET


def no_app(r):
    r.task.app_id = ""


def dataset_source(r):
    r.task.input_source.type = resources_pb2.TaskInputSource.DATASET


def no_input_id(r):
    r.task.input_source.id = ""


def no_workers(r):
    del r.task.worker.workers[:]


def no_model_version(r):
    r.task.worker.workers[0].model.model_version.id = ""


def url_with_line_break(r):
    r.post_model_outputs_request.inputs[0].data.video.url = URL + "\r\nX-Injected: 1"


def key_with_line_break(r):
    r.authorization_value = "key\r\nX-Injected: 1"


def unchanged(r):
    pass


@pytest.mark.parametrize(
    "item_id, change, error, message",
    [
        ("Task-t1", unchanged, ValueError, "item_id for auto annotation task must start with 'task-'."),
        ("", unchanged, ValueError, "item_id for auto annotation task must start with 'task-'."),
        ("task-", unchanged, ValueError, "Invalid format for auto annotation task item id 'task-'; missing task ID."),
        ("task--7", unchanged, ValueError, "Invalid format for auto annotation task item id 'task--7'; missing task ID."),
        ("task-abc-7", clear_inputs, ValueError,
         "Mismatched task ID in auto annotation request. item_id is 'task-abc-7', but request.task.id is 't1'. "
         "The item id must be 'task-' followed by the task id: 'task-t1' for this task, optionally followed by "
         "'-' and more."),
        ("task-t1", clear_inputs, ValueError, "Expected exactly one input for auto-annotation task."),
        ("task-t1", two_inputs, ValueError, "Expected exactly one input for auto-annotation task."),
        ("task-t1", no_url, ValueError, "Input video URL is missing."),
        ("task-t1", url_with_line_break, ValueError, "Input video URL must not contain control characters."),
        ("task-t1", key_with_line_break, ValueError, "Authorization value must not contain control characters."),
        ("task-t1", no_concepts, ValueError, "At least one task concept must be provided"),
        ("task-t1", bad_concept, NotImplementedError, "Unsupported annotation data types: 4"),
        ("task-t1", no_user, ValueError, "User ID is missing in auto-annotation request."),
        ("task-t1", no_app, ValueError, "App ID is missing in auto-annotation request."),
        ("task-t1", dataset_source, NotImplementedError, "Input source type 2 not supported."),
        ("task-t1", no_input_id, ValueError, "Input ID is missing in auto-annotation request."),
        ("task-t1", no_workers, IndexError, None),
        ("task-t1", no_model_version, ValueError, "Model version ID is missing in auto-annotation request."),
    ],
    ids=["capital-prefix", "empty-id", "no-task-id", "dash-after-prefix", "mismatch-before-inputs",
         "no-input", "two-inputs", "no-url", "url-line-break", "key-line-break", "no-concepts",
         "unsupported-concept", "user-before-app-and-source", "no-app", "dataset-source",
         "no-input-id", "no-workers", "no-model-version"],
)
def test_refused_requests(runner, item_id, change, error, message):
    threads = set(task_threads())
    with pytest.raises(error) as caught:
        construct(runner, item_id, edited(change))
    if message is not None:
        assert str(caught.value) == message
    assert set(task_threads()) == threads


@pytest.mark.parametrize(
    "item_id, request_task_id, what_it_must_be",
    [
        ("task-abc", "abd", "The item id must be 'task-' followed by the task id: 'task-abd' for this task, "
                            "optionally followed by '-' and more."),
        # Taken for the task id itself, the item id reads like the request's.
        ("task-1", "task-1", "The item id must be 'task-' followed by the task id, which ends at the next '-': "
                             "request.task.id 'task-1' contains '-', so no item id can name it."),
        ("task-t1", "", "The item id must be 'task-' followed by the task id, and request.task.id is empty."),
    ],
    ids=["other-id", "item-id-for-task-id", "empty-task-id"],
)
def test_a_mismatched_task_id_says_what_the_item_id_must_be(runner, item_id, request_task_id,
                                                             what_it_must_be):
    with pytest.raises(ValueError) as caught:
        construct(runner, item_id, make_request(URL, task_id=request_task_id))
    assert str(caught.value) == (
        f"Mismatched task ID in auto annotation request. item_id is '{item_id}', but request.task.id is "
        f"'{request_task_id}'. {what_it_must_be}")


@pytest.mark.parametrize(
    "setting, value, message",
    [("FRAME_DELAY_STOP", aat.datetime.timedelta(0), "interval must be greater than 0"),
     ("ANNOTATIONS_UPLOAD_QUEUE_SIZE", 0, "max_queue_size must be greater than 0")],
    ids=["stop-delay-0", "queue-size-0"],
)
def test_a_setting_refused_where_it_is_used_fails_the_construction_and_leaks_no_thread(
        runner, monkeypatch, setting, value, message):
    monkeypatch.setattr(aat, setting, value)
    threads = set(task_threads())
    with pytest.raises(ValueError, match=f"^{message}$"):
        construct(runner, "task-t1", make_request(URL))
    assert set(task_threads()) == threads


def test_a_task_holds_its_collaborators_in_order(runner):
    request = make_request(URL, crossorigin="use-credentials", key="k1", sample_ms=0)
    task = construct(runner, "task-t1-2", request)
    try:
        names = [n for n in vars(task) if not n.startswith("_") or n in (
            "_stop", "_done", "_is_livestream", "_at_least_one_prediction_uploaded")]
        assert names == [
            "item_id", "task_id", "logger", "video_url", "video_crossorigin", "authorization_value",
            "runner", "concept_filter", "concept_filter_refresher", "client", "input_id",
            "model_version_id", "sample_ms", "executor", "metrics_collector", "metrics_uploader",
            "frame_drop_chance_controller", "frame_logger", "watchdog", "ffmpeg", "thread", "_stop",
            "_done", "_is_livestream", "_at_least_one_prediction_uploaded"]
        assert (task.item_id, task.task_id, task.video_url, task.video_crossorigin) == (
            "task-t1-2", "t1", URL, "use-credentials")
        assert (task.authorization_value, task.input_id, task.model_version_id, task.sample_ms) == (
            "k1", "in1", "mv1", 0)
        assert isinstance(task.logger, aat.Logger) and task.logger.logger is runner.logger
        assert task.logger.extra == {"task_id": "t1"}
        assert task.client.logger is task.logger
        assert task.client.user_app_id.user_id == "u1" and task.client.user_app_id.app_id == "app1"
        assert task.client.base == runner.base
        assert task.executor._max_queue_size == aat.ANNOTATIONS_UPLOAD_QUEUE_SIZE
        assert task.watchdog.interval == aat.FRAME_DELAY_STOP
        assert task.concept_filter_refresher.interval == aat.TIME_OF_DAY_REFRESH_INTERVAL
        assert task.frame_drop_chance_controller is None and task.ffmpeg is None and task.thread is None
        assert not task._is_livestream and not task.is_done()
        assert not task._stop.is_set() and not task._at_least_one_prediction_uploaded.is_set()
        assert task.refresh("task-t1-3", request) is None
    finally:
        task.stop(wait=True)


def test_extra_keywords_reach_the_client_and_may_not_repeat_its_own(runner):
    with pytest.raises(TypeError, match="multiple values for keyword argument 'pat'"):
        construct(runner, "task-t1", make_request(URL), pat="other")
    with pytest.raises(ValueError, match="API base URL"):
        construct(runner, "task-t1", make_request(URL), base_url="ftp://nowhere")


def test_module_surface():
    assert aat.AutoAnnotationTask.__doc__ == "A class representing an automatic annotation task."
    assert aat.extract_task_id_from_runner_item_id("task-abc-7-x") == "abc"
    docs = {
        "start": "Starts the auto-annotation task in a separate thread.",
        "stop": "Stops the auto-annotation task.",
        "is_done": "Returns True if the task has completed, either successfully or due to an error.",
        "_run": "Runs the auto-annotation task, reading frames from file and posting them to the API.",
        "_predict_frame": "Posts a single frame to the runner and returns the output.",
    }
    for name, doc in docs.items():
        assert getattr(aat.AutoAnnotationTask, name).__doc__.strip().endswith(doc), name
