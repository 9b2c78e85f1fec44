"""Every function and method the package binds carries what a Python function
carries: its name and qualified name, its module, a signature that inspect
and help() read, a __dict__, and binding to instances like a Python function."""
import abc
import functools
import inspect
import pydoc

import pytest

import vantor_protocol.auto_annotation_task
import vantor_protocol.base_runner as br
import vantor_protocol.utils.batcher
import vantor_protocol.utils.buffered_stream
import vantor_protocol.utils.constants
import vantor_protocol.utils.ffmpeg
import vantor_protocol.utils.grpc_server
import vantor_protocol.utils.health
import vantor_protocol.utils.pid_controller
import vantor_protocol.utils.thread_pool_executor_limited_deque
import vantor_protocol.utils.video_metadata
import vantor_protocol.utils.watchdog
import vantor_protocol.utils.auto_annotation_task.concept_filter
import vantor_protocol.utils.auto_annotation_task.frame_drop_chance
import vantor_protocol.utils.auto_annotation_task.logger
import vantor_protocol.utils.auto_annotation_task.metrics

MODULES = [
    br,
    vantor_protocol.auto_annotation_task,
    vantor_protocol.utils.auto_annotation_task.concept_filter,
    vantor_protocol.utils.auto_annotation_task.frame_drop_chance,
    vantor_protocol.utils.auto_annotation_task.logger,
    vantor_protocol.utils.auto_annotation_task.metrics,
    vantor_protocol.utils.batcher,
    vantor_protocol.utils.buffered_stream,
    vantor_protocol.utils.constants,
    vantor_protocol.utils.ffmpeg,
    vantor_protocol.utils.grpc_server,
    vantor_protocol.utils.health,
    vantor_protocol.utils.pid_controller,
    vantor_protocol.utils.thread_pool_executor_limited_deque,
    vantor_protocol.utils.video_metadata,
    vantor_protocol.utils.watchdog,
]


def is_package_function(value):
    return type(value).__module__ == "vantor_protocol" and type(value).__name__ == "function"


def unwrapped(member):
    """The functions a class member holds: itself, or what a property,
    classmethod or staticmethod wraps."""
    if isinstance(member, property):
        return [f for f in (member.fget, member.fset, member.fdel) if f is not None]
    if isinstance(member, (classmethod, staticmethod)):
        return [member.__func__]
    return [member]


# Module state that holds a function under a name of its own.
ALIASES = {"vantor_protocol.base_runner._abort_callback"}


def package_functions():
    """(where, function, expected __name__, expected __qualname__, module, kind)."""
    found = []
    for module in MODULES:
        for name, value in vars(module).items():
            if f"{module.__name__}.{name}" in ALIASES:
                continue
            if is_package_function(value) and value.__module__ == module.__name__:
                found.append((f"{module.__name__}.{name}", value, name, name, module.__name__,
                              "function"))
            if isinstance(value, type) and value.__module__ == module.__name__:
                for attr, member in vars(value).items():
                    kind = ("classmethod" if isinstance(member, classmethod) else
                            "staticmethod" if isinstance(member, staticmethod) else "method")
                    for function in unwrapped(member):
                        if is_package_function(function):
                            found.append((f"{module.__name__}.{value.__qualname__}.{attr}",
                                          function, attr, f"{value.__qualname__}.{attr}",
                                          module.__name__, kind))
    return found


FUNCTIONS = package_functions()


def test_the_package_binds_its_functions_this_way():
    # Bound methods of C types aside, nothing a module or class of the package
    # defines is a bare built-in function any more.
    names = {where for where, *_ in FUNCTIONS}
    for expected in ["vantor_protocol.base_runner.BaseRunner.__init__",
                     "vantor_protocol.base_runner.BaseRunner.start",
                     "vantor_protocol.base_runner.BaseRunner.runner_item_predict",
                     "vantor_protocol.base_runner.BaseRunner.admission_control_backoff",
                     "vantor_protocol.base_runner.get_item_id",
                     "vantor_protocol.base_runner._trigger_abort",
                     "vantor_protocol.utils.health.HealthProbeRequestHandler.do_GET",
                     "vantor_protocol.utils.buffered_stream.BufferedStream.get_executor",
                     "vantor_protocol.utils.grpc_server.GRPCServer.__init__",
                     "vantor_protocol.auto_annotation_task.AutoAnnotationTask.start",
                     "vantor_protocol.auto_annotation_task.extract_task_id_from_runner_item_id",
                     "vantor_protocol.utils.auto_annotation_task.concept_filter._in_range",
                     "vantor_protocol.utils.auto_annotation_task.concept_filter.ConceptFilter._filter_concept",
                     "vantor_protocol.utils.auto_annotation_task.logger.Logger.log",
                     "vantor_protocol.utils.auto_annotation_task.metrics.TaskMetrics.avg_upload_latency_str",
                     "vantor_protocol.utils.auto_annotation_task.metrics.TaskMetrics._seconds_str",
                     "vantor_protocol.utils.auto_annotation_task.frame_drop_chance.FrameDropChanceController.adjust"]:
        assert expected in names
    for module in MODULES:
        for name, value in vars(module).items():
            assert not (inspect.isbuiltin(value) and getattr(value, "__module__", None) == module.__name__), name


@pytest.mark.parametrize("where, function, name, qualname, module, kind", FUNCTIONS,
                         ids=[f[0] for f in FUNCTIONS])
def test_names_module_and_signature(where, function, name, qualname, module, kind):
    assert function.__name__ == name
    assert function.__qualname__ == qualname
    assert function.__module__ == module
    assert repr(function).startswith(f"<function {qualname} at 0x")
    assert function.__doc__ is None or isinstance(function.__doc__, str)
    assert function.__annotations__ is function.__annotations__  # one dict, kept
    parameters = list(inspect.signature(function).parameters)
    if kind == "method":
        assert parameters[0] == "self", parameters
    elif kind == "classmethod":
        assert parameters[0] == "cls", parameters
    function.__dict__["probe"] = 1  # a __dict__ of its own, as functools.wraps needs
    del function.__dict__["probe"]


@pytest.mark.parametrize("name, signature", [
    ("__init__", "(self, runner_id, nodepool_id, compute_cluster_id, user_id=None, check_runner_exists=True, "
                 "base_url='https://api.vantor.com', pat=None, token=None, num_parallel_polls=4, "
                 "health_check_port=8080, **kwargs)"),
    ("start", "(self)"),
    ("stop", "(self, signum=None, frame=None)"),
    ("runner_item_predict", "(self, request)"),
    ("runner_item_generate", "(self, request)"),
    ("runner_item_stream", "(self, request_iterator)"),
    ("get_runner_item_output_for_status", "(self, status)"),
    ("check_admission", "(self) -> bool"),
])
def test_runner_signatures(name, signature):
    assert str(inspect.signature(getattr(br.BaseRunner, name))) == signature


def test_module_function_signatures():
    assert str(inspect.signature(br.get_item_id)) == "()"
    assert str(inspect.signature(br.register_item_abort_callback)) == "(callback)"
    assert str(inspect.signature(br._trigger_abort)) == "(base_runner, item_id)"
    assert str(inspect.signature(br.BaseRunner.admission_control_backoff.fget)) == "(self) -> float"
    # The class's own signature is its constructor's, without self.
    assert str(inspect.signature(br.BaseRunner)).startswith("(runner_id, nodepool_id, ")


AAT = vantor_protocol.auto_annotation_task
TASK_UTILS = vantor_protocol.utils.auto_annotation_task


@pytest.mark.parametrize("function, signature", [
    (AAT.extract_task_id_from_runner_item_id, "(item_id)"),
    (AAT._args_from_env, "(name, default)"),
    (AAT.AutoAnnotationTask.__init__, "(self, item_id, request, runner, **kwargs)"),
    (AAT.AutoAnnotationTask.stop, "(self, wait, skip_wait_concept_filter_refresher=False)"),
    (AAT.AutoAnnotationTask._make_annotations, "(self, frame_time, frame_data=None, metadata=None)"),
    # Plain C functions: their text signatures.
    (TASK_UTILS.concept_filter._in_range, "(value, threshold)"),
    (TASK_UTILS.concept_filter.ConceptFilter.filter,
     f"(self, data, data_type={AAT.resources_pb2.AnnotationDataType.Value('TAG')}, parent_region=None)"),
    (TASK_UTILS.frame_drop_chance.FrameDropChanceController.__init__,
     "(self, executor, update_interval=datetime.timedelta(seconds=1))"),
    (TASK_UTILS.concept_filter.ConceptFilter._filter_concept,
     "(filter_config, concept, data_type, parent_region)"),
    (TASK_UTILS.concept_filter.ConceptFilterRefresher.wait_for_task_activation,
     "(self, max_wait, wait_interval=None, wait_callback=None)"),
    (TASK_UTILS.logger.Logger.log, "(self, level, msg, *args, **kwargs)"),
    (TASK_UTILS.logger.FrameLogger.__init__,
     "(self, logger, log_interval_seconds=1.0, metrics_collector=None)"),
    (TASK_UTILS.metrics.MetricsUploader.stop, "(self, wait=True, timeout=10.0)"),
    (TASK_UTILS.metrics.TaskMetrics._seconds_str, "(duration)"),
    (TASK_UTILS.metrics.TaskMetrics.avg_upload_latency_str.fget, "(self)"),
    (TASK_UTILS.frame_drop_chance.FrameDropChanceController.adjust, "(self)"),
])
def test_auto_annotation_signatures(function, signature):
    assert str(inspect.signature(function)) == signature


def test_derived_properties_are_named_after_their_field():
    metrics = TASK_UTILS.metrics.TaskMetrics
    getter = metrics.__dict__["max_stream_delay_proto"].fget
    assert getter.__name__ == "max_stream_delay_proto"
    assert getter.__qualname__ == "TaskMetrics.max_stream_delay_proto"
    assert getter.__module__ == "vantor_protocol.utils.auto_annotation_task.metrics"
    sample = metrics(max_stream_delay=AAT.datetime.timedelta(seconds=1, microseconds=5))
    assert (sample.max_stream_delay_proto.seconds, sample.max_stream_delay_proto.nanos) == (1, 5000)
    assert sample.max_stream_delay_str != sample.avg_upload_latency_str == "N/A"


class _Probe:
    """A plain class that borrows package functions, as a subclass would."""
    admission = br.BaseRunner.check_admission
    stream_exit = vantor_protocol.utils.buffered_stream.UnbufferedStream.__exit__


def test_binding_like_a_python_function():
    function = br.BaseRunner.__dict__["check_admission"]
    assert br.BaseRunner.check_admission is function  # on the class: the function itself
    probe = _Probe()
    bound = probe.admission
    assert bound.__self__ is probe and bound.__func__ is function
    assert bound() is True  # no probe server runs in this process
    # Placed in another class later, it keeps the name of the class it was made in.
    assert _Probe.__dict__["admission"].__qualname__ == "BaseRunner.check_admission"
    stream = vantor_protocol.utils.buffered_stream.UnbufferedStream(iter(()))
    assert vantor_protocol.utils.buffered_stream.UnbufferedStream.__exit__(stream, None, None, None) is None


def test_abstract_operations_and_decorators():
    for name in ("get_runner_item_output_for_status", "runner_item_predict",
                 "runner_item_generate", "runner_item_stream"):
        assert getattr(br.BaseRunner, name).__isabstractmethod__ is True
    assert not getattr(br.BaseRunner.start, "__isabstractmethod__", False)

    @functools.wraps(br.BaseRunner.start)
    def wrapper(*args, **kwargs):
        return None

    assert wrapper.__qualname__ == "BaseRunner.start" and wrapper.__wrapped__ is br.BaseRunner.start
    # abc.abstractmethod can mark one, as it marks a Python function.
    marked = abc.abstractmethod(vantor_protocol.utils.batcher.Batcher.__dict__["peek_last"])
    try:
        assert marked.__isabstractmethod__ is True
    finally:
        del marked.__dict__["__isabstractmethod__"]


def test_help_renders_the_runner():
    text = pydoc.render_doc(br.BaseRunner, renderer=pydoc.plaintext)
    assert "start(self)" in text
    assert "stop(self, signum=None, frame=None)" in text
    assert "check_admission(self) -> bool" in text


def test_a_bad_call_fails_as_pybind11_reports_it():
    with pytest.raises(TypeError):
        br.BaseRunner.stop()  # no self
    with pytest.raises(TypeError):
        br.register_item_abort_callback(1, 2)


@pytest.mark.parametrize("name, receives, returns", [
    ("runner_item_predict", "request: a RunnerItem", "Returns one RunnerItemOutput"),
    ("runner_item_generate", "request: a RunnerItem", "Returns an iterator"),
    ("runner_item_stream", "request_iterator: an iterator of RunnerItem", "Returns an iterator of RunnerItemOutput"),
    ("get_runner_item_output_for_status", "status: a Status", "Returns one RunnerItemOutput carrying that status"),
])
def test_model_operations_say_what_they_receive_and_return(name, receives, returns):
    function = getattr(br.BaseRunner, name)
    doc = inspect.getdoc(function)
    assert receives in doc and returns in doc
    # help() shows the signature and the text.
    shown = pydoc.render_doc(function, renderer=pydoc.plaintext)
    assert name + str(inspect.signature(function)) in shown and receives in shown
