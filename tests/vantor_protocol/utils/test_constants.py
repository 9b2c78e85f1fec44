import pickle

import pytest

from testlib.subproc import run_python

SETTING = "VANTOR_TIME_BETWEEN_STREAM_REQUESTS"


@pytest.fixture(scope="module")
def constants():
    import vantor_protocol.utils.constants as module

    return module


def test_values_without_the_setting(constants):
    # The test process itself runs without the setting.
    expected = {
        "MAX_CONN_ERRORS": 120,
        "MAX_CONN_ERROR_INTERVAL_SEC": 1800,
        "XREAD_DURATION": 40,
        "SERVER_TIMEOUT": 1850,
        "RUNNER_RESPONSE_BUFFER": 5,
        "REQUEST_STREAM_TOTAL_TIMEOUT": 1845,
        "TOTAL_BUFFER_EXECUTION_SECONDS": 1840,
        "MAX_MODEL_EXECUTION_SECONDS": 1800,
        "BUFFERED_STREAM_THREAD_POOL_SIZE": 32,
        "TIME_BETWEEN_STREAM_REQUESTS": 60,
        "SINGLE_BUFFER_WAIT_SECONDS": 63,
        "GRPC_STREAM_READ_MESSAGE_TIMEOUT": 46,
        "GRPC_STREAM_FUTURE_TIMEOUT": 3,
        "TIME_BEFORE_RETRY": 1.0,
        "TIME_TO_WAIT_FOR_DELETION": 300,
        "TIME_DELAY_BETWEEN_THREAD_STARTS": 0.02,
        "REQ_ID_METADATA_KEY": "req_id",
        "TRACING_METADATA_KEY": "tracing-span-info",
        "REQ_ID_METADATA_REQUEST_KEY": "x-request-id",
    }
    got = {name: getattr(constants, name) for name in expected}
    assert got == expected
    assert type(constants.TIME_BEFORE_RETRY) is float
    assert type(constants.TIME_BETWEEN_STREAM_REQUESTS) is int


def test_end_of_queue_is_a_bare_unique_object(constants):
    sentinel = constants.END_OF_QUEUE
    assert type(sentinel) is object
    assert not hasattr(sentinel, "__dict__")
    import vantor_protocol.utils.constants as again

    assert again.END_OF_QUEUE is sentinel


@pytest.mark.parametrize(
    "name", ["RequestStreamTimeout", "RequestStreamEmpty", "RequestStreamUserTooSlow"]
)
def test_request_stream_errors(constants, name):
    cls = getattr(constants, name)
    assert cls.__bases__ == (Exception,)
    assert cls.__qualname__ == name
    assert cls.__module__ == "vantor_protocol.utils.constants"
    assert cls.__doc__ is None
    err = cls("waited too long")
    assert str(err) == "waited too long"
    assert not hasattr(err, "__dict__") or err.__dict__ == {}
    copy = pickle.loads(pickle.dumps(err))
    assert type(copy) is cls and copy.args == ("waited too long",)
    with pytest.raises(Exception) as caught:
        raise err
    assert caught.value is err


LOADS = [
    ("40", 40, 43),
    ("0", 0, 43),
    ("-5", -5, 43),
    (" 90 ", 90, 93),
    ("1_796", 1796, 1799),
    ("+41", 41, 44),
    ("-" + "9" * 40, -int("9" * 40), 43),
]


@pytest.mark.parametrize("text,value,single_wait", LOADS)
def test_setting_that_loads(text, value, single_wait):
    proc = run_python(
        """
        import vantor_protocol.utils.constants as c
        print(repr(c.TIME_BETWEEN_STREAM_REQUESTS), c.SINGLE_BUFFER_WAIT_SECONDS)
        """,
        env={SETTING: text},
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == [repr(value), str(single_wait)]


FAILS = [
    ("abc", "ValueError", "invalid literal for int() with base 10: 'abc'"),
    ("", "ValueError", "invalid literal for int() with base 10: ''"),
    ("60.5", "ValueError", "invalid literal for int() with base 10: '60.5'"),
    ("6e1", "ValueError", "invalid literal for int() with base 10: '6e1'"),
    ("1797", "AssertionError", "Buffer waits too long [4]"),
    ("1836", "AssertionError", "Buffer waits too long [4]"),
    ("1837", "AssertionError", "Buffer waiting too long [3]"),
    ("9" * 40, "AssertionError", "Buffer waiting too long [3]"),
    # The top of the 64-bit range, where adding the 3 s margin would overflow.
    (str(2**63 - 1), "AssertionError", "Buffer waiting too long [3]"),
]


@pytest.mark.parametrize("text,error,message", FAILS)
def test_setting_that_fails_the_load_then_a_fixed_one_loads(text, error, message):
    # Run with -O as well: the orderings are not debug assertions.
    proc = run_python(
        f"""
        import os, sys
        try:
            import vantor_protocol.utils.constants
        except BaseException as exc:
            print(type(exc).__name__, exc.args)
        else:
            sys.exit("loaded")
        assert "vantor_protocol.utils.constants" not in sys.modules
        os.environ[{SETTING!r}] = "61"
        import vantor_protocol.utils.constants as c
        print(c.TIME_BETWEEN_STREAM_REQUESTS, c.SINGLE_BUFFER_WAIT_SECONDS)
        """,
        env={SETTING: text, "PYTHONOPTIMIZE": "1"},
    )
    assert proc.returncode == 0, proc.stderr
    first, second = proc.stdout.splitlines()
    # The check's own text first, then what the setting is and may be.
    if error == "AssertionError":
        message += f": {SETTING} is {int(text)}, but it must be at most 1796 seconds"
    else:
        message = f"Invalid value of {SETTING}: " + message
    assert first == f"{error} {(message,)!r}"
    assert second == "61 64"


def test_setting_is_read_only_at_load(constants, monkeypatch):
    monkeypatch.setenv(SETTING, "5")
    import importlib

    again = importlib.import_module("vantor_protocol.utils.constants")
    assert again is constants
    assert again.TIME_BETWEEN_STREAM_REQUESTS == 60
