"""BaseRunner as a class and as a constructed object: bases and abstract
operations, construction from arguments and environment, the runner
description, the attribute fallback, the text form and admission."""
import abc
import atexit
import inspect
import logging
import re
import signal
import threading

import pytest

import vantor_protocol
import vantor_protocol.base_runner as br
from vantor.client.base import BaseClient
from vantor_grpc.grpc.api import resources_pb2
from vantor_grpc.grpc.api.status import status_code_pb2, status_pb2
from vantor_protocol.utils.health import HealthProbeRequestHandler

from testlib.runners import EchoRunner, child_env
from testlib.subproc import run_python

# Loopback, nothing listens: construction creates a channel but never uses it.
NOWHERE = "http://127.0.0.1:1"
ENV_SETTINGS = ("VANTOR_USER_ID", "VANTOR_MAX_BATCH_SIZE", "MAX_CONN_ERROR_INTERVAL_SEC",
                "VANTOR_RUNNER_REPLICA_ID", "VANTOR_STOP_GRACE_PERIOD_SEC")


@pytest.fixture
def new_runner(monkeypatch):
    """Constructs runners (EchoRunner by default) and undoes what construction
    registers process-wide: the SIGTERM handler and the exit-time stops."""
    for name in ENV_SETTINGS:
        monkeypatch.delenv(name, raising=False)
    saved_handler = signal.getsignal(signal.SIGTERM)
    saved_threading_exits = list(threading._threading_atexits)
    made = []

    def make(*args, cls=EchoRunner, **kwargs):
        if not args:
            args = ("r1", "np1", "cc1")
        kwargs.setdefault("pat", "test-pat")
        kwargs.setdefault("base_url", NOWHERE)
        runner = cls.__new__(cls)
        made.append(runner)
        runner.__init__(*args, **kwargs)
        return runner

    yield make
    signal.signal(signal.SIGTERM, saved_handler)
    threading._threading_atexits[:] = saved_threading_exits
    for runner in made:
        try:
            atexit.unregister(runner.stop)
        except AttributeError:  # construction failed before the stop could be looked up
            pass
        channel = runner.__dict__.get("channel")
        if channel is not None:
            channel.close()


# ---- the class ----------------------------------------------------------

ABSTRACT = {
    "get_runner_item_output_for_status": "set_runner_item_output_status() not implemented in base class.",
    "runner_item_predict": "runner_item_predict() not implemented",
    "runner_item_generate": "runner_item_generate() not implemented",
    "runner_item_stream": "runner_item_stream() not implemented",
}


def test_class_bases_metaclass_and_docs():
    cls = br.BaseRunner
    assert cls.__bases__ == (BaseClient, HealthProbeRequestHandler, abc.ABC)
    assert type(cls) is abc.ABCMeta
    assert cls.__module__ == "vantor_protocol.base_runner"
    assert cls.__qualname__ == "BaseRunner"
    assert "start()" in cls.__doc__ and "ubclass" in cls.__doc__
    assert cls.__abstractmethods__ == frozenset(ABSTRACT)
    # No data of its own: the health flags are the handler class's.
    for flag in ("is_alive", "is_ready", "is_startup"):
        assert flag not in cls.__dict__


def test_method_order():
    own = [name for name in br.BaseRunner.__dict__
           if name not in ("__module__", "__qualname__", "__doc__", "__abstractmethods__", "_abc_impl",
                           "__dict__", "__weakref__")]
    assert own == [
        "__init__", "_update_stub", "_register_stream", "_unregister_stream", "_task_runner_item_ids",
        "_run_init_process", "start", "stop", "force_stop", "get_runner_item_output_for_status",
        "runner_item_predict", "runner_item_generate", "runner_item_stream", "admission_control_backoff",
        "check_admission", "_long_poll_loop", "_truncate_runner_item_output", "__getattr__", "__str__",
    ]


@pytest.mark.parametrize("name, defaults", [
    ("__init__", [("runner_id", inspect.Parameter.empty), ("nodepool_id", inspect.Parameter.empty),
                  ("compute_cluster_id", inspect.Parameter.empty), ("user_id", None),
                  ("check_runner_exists", True), ("base_url", "https://api.vantor.com"), ("pat", None),
                  ("token", None), ("num_parallel_polls", 4), ("health_check_port", 8080),
                  ("kwargs", inspect.Parameter.empty)]),
    ("_update_stub", [("current_active_stub", None)]),
    ("stop", [("signum", None), ("frame", None)]),
    ("force_stop", [("signum", None), ("frame", None)]),
])
def test_parameter_defaults(name, defaults):
    method = getattr(br.BaseRunner, name)
    params = list(inspect.signature(method).parameters.values())
    assert params[0].name == "self"
    assert [(p.name, p.default) for p in params[1:]] == defaults
    assert method.__qualname__ == "BaseRunner." + name
    if name == "__init__":
        assert params[-1].kind is inspect.Parameter.VAR_KEYWORD


def test_admission_hooks_declared_types():
    prop = br.BaseRunner.__dict__["admission_control_backoff"]
    assert isinstance(prop, property) and prop.fset is None
    assert prop.fget.__annotations__ == {"return": float}
    assert br.BaseRunner.check_admission.__annotations__ == {"return": bool}


def test_user_error_class():
    err = br.UserError
    assert err.__bases__ == (Exception,)
    assert err.__doc__ == "User Error"
    assert err.__module__ == "vantor_protocol.base_runner"
    assert str(err("m")) == "m"
    assert "UserError" not in vantor_protocol.__all__


def _full_runner_namespace(skip):
    ns = {}
    for name in ABSTRACT:
        if name != skip:
            ns[name] = lambda self, arg: None
    return ns


@pytest.mark.parametrize("missing", sorted(ABSTRACT))
def test_subclass_missing_an_operation_cannot_be_constructed(missing, new_runner):
    cls = type("Partial", (br.BaseRunner,), _full_runner_namespace(missing))
    with pytest.raises(TypeError, match=missing):
        cls("r1", "np1", "cc1", user_id="u1", pat="test-pat", base_url=NOWHERE)
    # With all four it constructs.
    complete = type("Complete", (br.BaseRunner,), _full_runner_namespace(None))
    runner = new_runner(cls=complete, user_id="u1")
    assert runner.runner_id == "r1"


@pytest.mark.parametrize("name", sorted(ABSTRACT))
def test_base_versions_raise_not_implemented(name, new_runner):
    runner = new_runner(user_id="u1")
    with pytest.raises(NotImplementedError) as info:
        getattr(br.BaseRunner, name)(runner, None)
    assert str(info.value) == ABSTRACT[name]


# ---- construction ---------------------------------------------------------

@pytest.mark.parametrize("user_id, env, expected", [
    ("u2", "u1", "u2"),
    ("", "u1", "u1"),
    (None, "u1", "u1"),
    (None, None, br.UserError),
    (None, "", br.UserError),
    ("", "", br.UserError),
])
def test_user_id(user_id, env, expected, new_runner, monkeypatch):
    if env is not None:
        monkeypatch.setenv("VANTOR_USER_ID", env)
    if expected is br.UserError:
        handler = signal.getsignal(signal.SIGTERM)
        with pytest.raises(br.UserError) as info:
            new_runner(user_id=user_id)
        assert str(info.value) == (
            "Set VANTOR_USER_ID as environment variables or pass user_id as input arguments")
        assert signal.getsignal(signal.SIGTERM) is handler  # nothing registered
    else:
        runner = new_runner(user_id=user_id)
        assert runner.user_id == expected
        assert runner.user_app_id.user_id == expected


def test_fields_after_construction(new_runner):
    runner = new_runner(user_id="u1")
    assert (runner.runner_id, runner.nodepool_id, runner.compute_cluster_id) == ("r1", "np1", "cc1")
    assert runner.logger is br.logger
    assert runner.num_parallel_polls == 4 and runner.is_stop is False
    assert runner.auto_annotation_tasks == {}
    assert runner._conn_error_count == 0 and runner._active_streams == set()
    for lock in ("auto_annotation_tasks_lock", "_error_lock", "_active_streams_lock", "_stub_update_lock"):
        assert type(getattr(runner, lock)) is type(threading.Lock())
    assert runner.base == NOWHERE
    assert runner.stub is not None and runner.channel is not None


def test_description_from_keywords_with_id_overridden(new_runner):
    runner = new_runner(user_id="u1", id="other", description="d", labels=["a", "b"])
    assert list(runner.kwargs) == ["id", "description", "labels"]
    assert runner.kwargs["id"] == "r1"
    assert isinstance(runner.runner_info, resources_pb2.Runner)
    assert runner.runner_info.id == "r1" and runner.id == "r1"
    assert runner.description == "d"
    assert list(runner.labels) == ["a", "b"]
    assert str(runner) == "Runner Details: \nid=r1, description=d, labels=['a', 'b']\n"


def test_text_form_without_keywords(new_runner):
    assert str(new_runner(user_id="u1")) == "Runner Details: \nid=r1\n"


def test_bad_description_keyword_fails_before_registering(new_runner):
    handler = signal.getsignal(signal.SIGTERM)
    exits = list(threading._threading_atexits)
    with pytest.raises(ValueError):
        new_runner(user_id="u1", no_such_field=1)
    with pytest.raises(TypeError):
        new_runner(user_id="u1", description=5)
    assert signal.getsignal(signal.SIGTERM) is handler
    assert threading._threading_atexits == exits


def test_getattr_falls_back_to_description(new_runner):
    runner = new_runner(user_id="u1")
    assert not hasattr(runner, "pool")
    with pytest.raises(AttributeError):
        runner.no_such_attribute


def test_getattr_before_description_exists(new_runner):
    seen = {}

    class Early(EchoRunner):
        def __init__(self, *args, **kwargs):
            for name in ("id", "pool", "runner_info"):
                try:
                    getattr(self, name)
                except AttributeError as e:
                    seen[name] = e
            super().__init__(*args, **kwargs)

    runner = new_runner(cls=Early, user_id="u1")
    assert sorted(seen) == ["id", "pool", "runner_info"]
    assert runner.id == "r1"


@pytest.mark.parametrize("env, polls, limit, permits", [
    (None, 4, 4, 4),
    (None, 2, 2, 2),
    ("8", 4, 8, 8),
    (" +1_6 ", 4, 16, 16),
    ("", 4, "", None),
])
def test_batch_limit(env, polls, limit, permits, new_runner, monkeypatch):
    if env is not None:
        monkeypatch.setenv("VANTOR_MAX_BATCH_SIZE", env)
    runner = new_runner(user_id="u1", num_parallel_polls=polls)
    assert runner.max_batch_inputs == limit and type(runner.max_batch_inputs) is type(limit)
    if permits is None:
        assert runner.input_semaphore is None
    else:
        assert isinstance(runner.input_semaphore, br.MultiAcquireSemaphore)
        assert runner.input_semaphore._value == permits


@pytest.mark.parametrize("env, polls, names", [
    ("abc", 4, None),
    ("4.5", 4, None),
    ("1__0", 4, None),
    ("0", 4, "VANTOR_MAX_BATCH_SIZE"),
    ("-3", 4, "VANTOR_MAX_BATCH_SIZE"),
    (None, -1, "num_parallel_polls"),
    # No polling thread could ever take an item.
    (None, 0, "num_parallel_polls"),
])
def test_batch_limit_refused(env, polls, names, new_runner, monkeypatch):
    if env is not None:
        monkeypatch.setenv("VANTOR_MAX_BATCH_SIZE", env)
    handler = signal.getsignal(signal.SIGTERM)
    with pytest.raises(ValueError) as info:
        new_runner(user_id="u1", num_parallel_polls=polls)
    if names is None:
        assert "invalid literal for int()" in str(info.value)
    else:
        assert names in str(info.value)
    assert signal.getsignal(signal.SIGTERM) is handler


@pytest.mark.parametrize("env, kwargs, error, message", [
    ({"VANTOR_MAX_BATCH_SIZE": "abc"}, {}, ValueError,
     "Invalid value of VANTOR_MAX_BATCH_SIZE: invalid literal for int() with base 10: 'abc'"),
    ({"VANTOR_MAX_BATCH_SIZE": "2.5"}, {}, ValueError,
     "Invalid value of VANTOR_MAX_BATCH_SIZE: invalid literal for int() with base 10: '2.5'"),
    ({"VANTOR_MAX_BATCH_SIZE": "999999999999999999999"}, {}, ValueError,
     "VANTOR_MAX_BATCH_SIZE gives a batch limit of '999999999999999999999', but the limit must be a whole "
     "number of inputs from 1 to 2147483647"),
    ({}, {"num_parallel_polls": 0}, ValueError,
     "num_parallel_polls must be a whole number of polling threads of at least 1, not 0"),
    ({}, {"num_parallel_polls": -2}, ValueError,
     "num_parallel_polls must be a whole number of polling threads of at least 1, not -2"),
    ({}, {"num_parallel_polls": "4"}, TypeError,
     "num_parallel_polls must be a whole number of polling threads, not '4' (str)"),
    ({}, {"base_url": "not a url"}, ValueError, "Invalid base_url 'not a url': "),
    ({}, {"base_url": "https://api.vantor.com:99999"}, ValueError, "Invalid base_url 'https://api.vantor.com:99999': "),
    ({}, {"base_url": 42}, TypeError, "base_url must be a text such as https://api.vantor.com, not 42 (int)"),
    ({"VANTOR_STOP_GRACE_PERIOD_SEC": "0"}, {}, ValueError,
     "VANTOR_STOP_GRACE_PERIOD_SEC must be a positive number of seconds, not '0'"),
    ({"VANTOR_STOP_GRACE_PERIOD_SEC": "-5"}, {}, ValueError,
     "VANTOR_STOP_GRACE_PERIOD_SEC must be a positive number of seconds, not '-5'"),
    ({"VANTOR_STOP_GRACE_PERIOD_SEC": "nan"}, {}, ValueError,
     "VANTOR_STOP_GRACE_PERIOD_SEC must be a positive number of seconds, not 'nan'"),
    ({"VANTOR_STOP_GRACE_PERIOD_SEC": "soon"}, {}, ValueError,
     "Invalid value of VANTOR_STOP_GRACE_PERIOD_SEC: could not convert string to float: 'soon'"),
])
def test_bad_input_is_refused_at_construction_naming_it(env, kwargs, error, message, new_runner, monkeypatch):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    handler = signal.getsignal(signal.SIGTERM)
    with pytest.raises(error) as info:
        new_runner(user_id="u1", **kwargs)
    assert type(info.value) is error and str(info.value).startswith(message), str(info.value)
    # Refused before anything is registered.
    assert signal.getsignal(signal.SIGTERM) is handler


def test_missing_constructor_arguments_are_named():
    with pytest.raises(TypeError) as info:
        EchoRunner()
    assert str(info.value) == "BaseRunner.__init__() missing a required argument: 'runner_id'"
    with pytest.raises(TypeError) as info:
        EchoRunner("r1", "np1", "cc1", user_id="u1", colour="blue", bogus=1, runner_id="r2")
    assert str(info.value) == "BaseRunner.__init__() got multiple values for argument 'runner_id'"


@pytest.mark.parametrize("env, expected", [(None, 25.0), ("2.5", 2.5), (" 600 ", 600.0), ("1e-3", 0.001)])
def test_stop_grace_period_setting(env, expected, new_runner, monkeypatch):
    if env is not None:
        monkeypatch.setenv("VANTOR_STOP_GRACE_PERIOD_SEC", env)
    assert new_runner(user_id="u1").stop_grace_period_sec == expected


@pytest.mark.parametrize("env, expected", [
    (None, 1800), ("600", 600), (" 60 ", 60), ("", ValueError), ("1.5", ValueError), ("ten", ValueError),
])
def test_max_conn_error_interval(env, expected, new_runner, monkeypatch):
    if env is not None:
        monkeypatch.setenv("MAX_CONN_ERROR_INTERVAL_SEC", env)
    if expected is ValueError:
        with pytest.raises(ValueError):
            new_runner(user_id="u1")
    else:
        assert new_runner(user_id="u1").max_conn_error_interval_sec == expected


def test_replica_id(new_runner, monkeypatch):
    first, second = new_runner(user_id="u1"), new_runner(user_id="u1")
    for runner in (first, second):
        assert re.fullmatch(r"[0-9a-f]{32}", runner.runner_replica_id)
    assert first.runner_replica_id != second.runner_replica_id
    monkeypatch.setenv("VANTOR_RUNNER_REPLICA_ID", "")
    assert new_runner(user_id="u1").runner_replica_id == ""
    monkeypatch.setenv("VANTOR_RUNNER_REPLICA_ID", "replica-7")
    assert new_runner(user_id="u1").runner_replica_id == "replica-7"


def test_health_flags_lowered(new_runner, monkeypatch):
    for flag in ("is_alive", "is_ready", "is_startup"):
        monkeypatch.setattr(HealthProbeRequestHandler, flag, True)
    runner = new_runner(user_id="u1")
    for flag in ("is_alive", "is_ready", "is_startup"):
        assert getattr(HealthProbeRequestHandler, flag) is False
        assert flag not in runner.__dict__


def test_sigterm_handler_only_from_main_thread(new_runner):
    first = new_runner(user_id="u1")
    assert signal.getsignal(signal.SIGTERM) == first.stop
    made = []
    thread = threading.Thread(target=lambda: made.append(new_runner(user_id="u1")))
    thread.start()
    thread.join(30)
    assert made and signal.getsignal(signal.SIGTERM) == first.stop
    second = new_runner(user_id="u1")
    assert signal.getsignal(signal.SIGTERM) == second.stop
    # Every runner's stop is among threading's exit hooks, whatever thread built it.
    hooks = threading._threading_atexits
    for runner in (first, made[0], second):
        assert any(getattr(hook, "args", ())[:1] == (runner.stop,) for hook in hooks)


def test_client_base_failure_passes_through_and_stop_still_runs_at_exit():
    # No credentials: the client base refuses. The exit-time stop then runs on
    # the partly built runner, without a traceback, and without a word: the
    # runner was never started.
    result = run_python("""
        import atexit, threading
        from testlib.runners import EchoRunner
        built = []
        class Kept(EchoRunner):
            def __init__(self, *args, **kwargs):
                built.append(self)
                super().__init__(*args, **kwargs)
        # Runs after every hook of the runner's.
        atexit.register(lambda: print("stopped:", built[0].is_stop, flush=True))
        def build():
            try:
                Kept("r1", "np1", "cc1", user_id="u1", base_url="http://127.0.0.1:1")
            except ValueError as e:
                print("refused:", e, flush=True)
        t = threading.Thread(target=build)
        t.start(); t.join()
    """, env=child_env(), unset=("VANTOR_PAT", "VANTOR_SESSION_TOKEN"), timeout=60)
    assert result.returncode == 0, result.stderr
    assert "refused: No credentials" in result.stdout
    assert "stopped: True" in result.stdout
    assert "Stopping runner..." not in result.stderr
    assert "Traceback" not in result.stderr


# ---- admission and small operations -------------------------------------------

@pytest.mark.parametrize("server_running, ready, expected", [
    (False, False, True), (False, True, True),
    (True, False, False), (True, True, True), (True, 1, True), (True, "", False), (True, None, False),
])
def test_check_admission(server_running, ready, expected, new_runner, monkeypatch):
    runner = new_runner(user_id="u1")
    monkeypatch.setattr(br, "is_server_running", lambda: server_running)
    monkeypatch.setattr(HealthProbeRequestHandler, "is_ready", ready)
    runner.is_ready = not ready  # a value on the runner is never consulted
    assert runner.check_admission() is expected


def test_admission_control_backoff(new_runner, monkeypatch):
    runner = new_runner(user_id="u1")
    assert runner.admission_control_backoff == 1.0
    monkeypatch.setattr(br, "TIME_BEFORE_RETRY", 0.25)
    assert runner.admission_control_backoff == 0.25  # read at each use
    with pytest.raises(AttributeError):
        runner.admission_control_backoff = 3


class _Task:
    def __init__(self, item_id, done):
        self.item_id, self.done = item_id, done
        self.stops = []

    def is_done(self):
        return self.done

    def stop(self, wait, skip_wait_concept_filter_refresher=False):
        self.stops.append(wait)


def test_task_runner_item_ids(new_runner):
    runner = new_runner(user_id="u1")
    assert runner._task_runner_item_ids() == ""
    runner.auto_annotation_tasks["z"] = _Task("task-z", True)
    assert runner._task_runner_item_ids() == ""
    runner.auto_annotation_tasks["a"] = _Task("task-a", False)
    runner.auto_annotation_tasks["b"] = _Task("task-b-1", False)
    assert runner._task_runner_item_ids() == "task runner item ids: task-a, task-b-1"
    assert not runner.auto_annotation_tasks_lock.locked()

    class Broken(_Task):
        def is_done(self):
            raise RuntimeError("boom")

    runner.auto_annotation_tasks["c"] = Broken("task-c", False)
    with pytest.raises(RuntimeError, match="boom"):
        runner._task_runner_item_ids()
    assert not runner.auto_annotation_tasks_lock.locked()


def test_task_runner_item_ids_drops_the_finished_tasks(new_runner, vantor_logs):
    """The listing is where a finished task leaves the table: stopped without
    waiting, as a finished task that a new one replaces is; a stop that fails
    is logged and the task dropped all the same."""
    runner = new_runner(user_id="u1")

    class FailingStop(_Task):
        def stop(self, wait, skip_wait_concept_filter_refresher=False):
            super().stop(wait)
            raise RuntimeError("cannot stop")

    tasks = {"a": _Task("task-a", True), "b": _Task("task-b", False), "c": FailingStop("task-c", True)}
    runner.auto_annotation_tasks.update(tasks)
    assert runner._task_runner_item_ids() == "task runner item ids: task-b"
    assert runner.auto_annotation_tasks == {"b": tasks["b"]}
    assert [t.stops for t in tasks.values()] == [[False], [], [False]]
    [warning] = [r for r in vantor_logs.records if r.levelno == logging.WARNING]
    assert warning.getMessage() == "Stopping the finished auto-annotation task 'c' raised an exception"
    assert warning.exc_info[0] is RuntimeError
    assert not runner.auto_annotation_tasks_lock.locked()
    # Once gone, a finished task is not stopped again.
    tasks["b"].done = True
    assert runner._task_runner_item_ids() == ""
    assert runner.auto_annotation_tasks == {}
    assert [t.stops for t in tasks.values()] == [[False], [False], [False]]


def test_status_output_hook_reaches_subclass(new_runner):
    runner = new_runner(user_id="u1")
    status = status_pb2.Status(code=status_code_pb2.RUNNER_PROCESSING_FAILED, description="x")
    assert runner.get_runner_item_output_for_status(status).multi_output_response.status == status
