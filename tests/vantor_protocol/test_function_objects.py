"""Every function and method the package binds carries what a Python function
carries: its name and qualified name, its module, a signature that inspect
and help() read, a __dict__, and binding to instances like a Python function."""
import abc
import functools
import inspect
import pydoc

import pytest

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

MODULES = [
    br,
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
                    kind = "classmethod" if isinstance(member, classmethod) else "method"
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
                     "vantor_protocol.utils.grpc_server.GRPCServer.__init__"]:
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
