"""The task settings: read once at load, in a fixed order, with errors that
name the variable; only values that would make a task misbehave are refused
at load; the shell-style argument lists."""
import datetime
import json

import pytest

import vantor_protocol.auto_annotation_task as aat
from testlib.subproc import run_python
from testlib.tasks import predictions, wait_done
from vantor_protocol.utils.auto_annotation_task.frame_drop_chance import FrameDropChanceController
from vantor_protocol.utils.thread_pool_executor_limited_deque import ThreadPoolExecutorLimitedDeque

S = datetime.timedelta

DEFAULTS = {
    "ANNOTATIONS_UPLOAD_BATCH_SIZE": 128,
    "ANNOTATIONS_UPLOAD_BATCH_INTERVAL": S(seconds=1),
    "ANNOTATIONS_UPLOAD_QUEUE_SIZE": 500,
    "ANNOTATIONS_UPLOAD_RETRY": S(seconds=60),
    "FFMPEG_PROTOCOL_WHITELIST": "https,tcp,tls,crypto",
    "FFMPEG_CA_FILE": "",
    "FRAME_DELAY_SYNC_INTERVAL": S(seconds=60),
    "FRAME_DELAY_SKIP": S(seconds=30),
    "FRAME_DELAY_STOP": S(seconds=300),
    "FRAME_DROP_CHANCE_UPDATE_INTERVAL": S(seconds=5),
    "METRICS_UPLOAD_INTERVAL": S(seconds=5),
    "TIME_OF_DAY_REFRESH_INTERVAL": S(seconds=5),
    "TIME_OF_DAY_INACTIVE_WAIT_INTERVAL": S(seconds=5),
    "TIME_OF_DAY_INACTIVE_MAX_WAIT": S(seconds=600),
    "FFMPEG_GLOBAL_ARGS": ["-loglevel", "warning"],
    "FFMPEG_INPUT_ARGS": [],
    "FFMPEG_OUTPUT_ARGS": ["-write_index", "0"],
}

VARIABLES = [
    "VANTOR_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE", "VANTOR_TASK_ANNOTATIONS_UPLOAD_BATCH_INTERVAL_SECONDS",
    "VANTOR_TASK_ANNOTATIONS_UPLOAD_QUEUE_SIZE", "VANTOR_TASK_ANNOTATIONS_UPLOAD_RETRY_SECONDS",
    "VANTOR_FFMPEG_PROTOCOL_WHITELIST",
    "VANTOR_FFMPEG_CA_FILE", "VANTOR_TASK_FRAME_DELAY_SYNC_INTERVAL_SECONDS",
    "VANTOR_TASK_FRAME_DELAY_SKIP_SECONDS", "VANTOR_TASK_FRAME_DELAY_STOP_SECONDS",
    "VANTOR_TASK_FRAME_DROP_CHANCE_UPDATE_INTERVAL_SECONDS", "VANTOR_TASK_METRICS_UPLOAD_INTERVAL_SECONDS",
    "VANTOR_TASK_TIME_OF_DAY_REFRESH_INTERVAL_SECONDS", "VANTOR_TASK_TIME_OF_DAY_INACTIVE_WAIT_INTERVAL_SECONDS",
    "VANTOR_TASK_TIME_OF_DAY_INACTIVE_MAX_WAIT_SECONDS", "VANTOR_FFMPEG_GLOBAL_ARGS",
    "VANTOR_FFMPEG_INPUT_ARGS", "VANTOR_FFMPEG_OUTPUT_ARGS",
]

# Loads the package in a fresh interpreter and prints the settings, or the
# load error's type and message.
LOAD = """
import json, datetime
try:
    import vantor_protocol.auto_annotation_task as aat
except BaseException as e:
    print(json.dumps({"error": type(e).__name__, "message": str(e)}))
else:
    out = {}
    for name in dir(aat):
        if name.isupper() and not name.startswith("_") and name != "DEFAULT_PROTOCOL_WHITELIST":
            v = getattr(aat, name)
            out[name] = v.total_seconds() if isinstance(v, datetime.timedelta) else v
    print(json.dumps(out))
"""


def load(**env):
    proc = run_python(LOAD, env=env, unset=VARIABLES)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_defaults_when_nothing_is_set():
    got = load()
    expected = {k: v.total_seconds() if isinstance(v, S) else v for k, v in DEFAULTS.items()}
    assert got == expected


@pytest.mark.parametrize(
    "env, name, value",
    [
        ({"VANTOR_FFMPEG_GLOBAL_ARGS": ""}, "FFMPEG_GLOBAL_ARGS", []),
        ({"VANTOR_FFMPEG_GLOBAL_ARGS": '-a b "c d"'}, "FFMPEG_GLOBAL_ARGS", ["-a", "b", "c d"]),
        ({"VANTOR_FFMPEG_INPUT_ARGS": "x#y #z"}, "FFMPEG_INPUT_ARGS", ["x#y", "#z"]),
        ({"VANTOR_FFMPEG_OUTPUT_ARGS": "  "}, "FFMPEG_OUTPUT_ARGS", []),
        ({"VANTOR_TASK_FRAME_DELAY_SKIP_SECONDS": "7"}, "FRAME_DELAY_SKIP", 7.0),
        ({"VANTOR_TASK_METRICS_UPLOAD_INTERVAL_SECONDS": "1e1"}, "METRICS_UPLOAD_INTERVAL", 10.0),
        ({"VANTOR_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE": " 1_000 "}, "ANNOTATIONS_UPLOAD_BATCH_SIZE", 1000),
        ({"VANTOR_FFMPEG_PROTOCOL_WHITELIST": ""}, "FFMPEG_PROTOCOL_WHITELIST", ""),
        ({"VANTOR_TASK_TIME_OF_DAY_INACTIVE_MAX_WAIT_SECONDS": "0"}, "TIME_OF_DAY_INACTIVE_MAX_WAIT", 0.0),
        ({"VANTOR_TASK_ANNOTATIONS_UPLOAD_BATCH_INTERVAL_SECONDS": "0.000001"},
         "ANNOTATIONS_UPLOAD_BATCH_INTERVAL", 1e-6),
        ({"VANTOR_TASK_ANNOTATIONS_UPLOAD_RETRY_SECONDS": "2.5"}, "ANNOTATIONS_UPLOAD_RETRY", 2.5),
        ({"VANTOR_TASK_ANNOTATIONS_UPLOAD_RETRY_SECONDS": "0"}, "ANNOTATIONS_UPLOAD_RETRY", 0.0),
    ],
    ids=["empty-global-args", "quoted-word", "hash", "blank-args", "whole-seconds", "exponent",
         "int-syntax", "empty-whitelist", "zero-max-wait", "one-microsecond", "retry-budget",
         "no-retries"],
)
def test_values_read_from_the_environment(env, name, value):
    assert load(**env)[name] == value


@pytest.mark.parametrize(
    "env, error, message",
    [
        ({"VANTOR_TASK_FRAME_DELAY_SKIP_SECONDS": "1.5"}, "ValueError",
         "Invalid value of VANTOR_TASK_FRAME_DELAY_SKIP_SECONDS: invalid literal for int() with base 10: '1.5'"),
        ({"VANTOR_TASK_METRICS_UPLOAD_INTERVAL_SECONDS": "soon"}, "ValueError",
         "Invalid value of VANTOR_TASK_METRICS_UPLOAD_INTERVAL_SECONDS: could not convert string to float: 'soon'"),
        ({"VANTOR_TASK_METRICS_UPLOAD_INTERVAL_SECONDS": "nan"}, "ValueError",
         "Invalid value of VANTOR_TASK_METRICS_UPLOAD_INTERVAL_SECONDS: cannot convert float NaN to integer"),
        ({"VANTOR_TASK_FRAME_DELAY_SYNC_INTERVAL_SECONDS": "inf"}, "OverflowError",
         "Invalid value of VANTOR_TASK_FRAME_DELAY_SYNC_INTERVAL_SECONDS: cannot convert float infinity to integer"),
        ({"VANTOR_TASK_FRAME_DELAY_SYNC_INTERVAL_SECONDS": "1e300"}, "OverflowError", None),
        ({"VANTOR_FFMPEG_GLOBAL_ARGS": "-a 'b"}, "ValueError",
         "Invalid value of VANTOR_FFMPEG_GLOBAL_ARGS: No closing quotation"),
        ({"VANTOR_FFMPEG_OUTPUT_ARGS": "-a b\\"}, "ValueError",
         "Invalid value of VANTOR_FFMPEG_OUTPUT_ARGS: No escaped character"),
        # A batch size below 1 hands out empty batches and keeps every annotation.
        ({"VANTOR_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE": "0"}, "ValueError",
         "VANTOR_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE must be at least 1, got 0"),
        ({"VANTOR_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE": "-99999999999999999999"}, "ValueError",
         "VANTOR_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE must be at least 1, got -99999999999999999999"),
        # A period of 0 makes its loop repeat without a pause: metrics uploads,
        # refreshes, or rounds of the window wait that each send a notice.
        ({"VANTOR_TASK_METRICS_UPLOAD_INTERVAL_SECONDS": "0"}, "ValueError",
         "VANTOR_TASK_METRICS_UPLOAD_INTERVAL_SECONDS must be at least 0.000001 seconds "
         "(a period of 0 repeats without a pause), got '0'"),
        ({"VANTOR_TASK_TIME_OF_DAY_REFRESH_INTERVAL_SECONDS": "-1"}, "ValueError",
         "VANTOR_TASK_TIME_OF_DAY_REFRESH_INTERVAL_SECONDS must be at least 0.000001 seconds "
         "(a period of 0 repeats without a pause), got '-1'"),
        ({"VANTOR_TASK_TIME_OF_DAY_INACTIVE_WAIT_INTERVAL_SECONDS": "-0.5"}, "ValueError",
         "VANTOR_TASK_TIME_OF_DAY_INACTIVE_WAIT_INTERVAL_SECONDS must be at least 0.000001 seconds "
         "(a period of 0 repeats without a pause), got '-0.5'"),
        ({"VANTOR_TASK_TIME_OF_DAY_INACTIVE_WAIT_INTERVAL_SECONDS": " 1e-7 "}, "ValueError",
         "VANTOR_TASK_TIME_OF_DAY_INACTIVE_WAIT_INTERVAL_SECONDS must be at least 0.000001 seconds "
         "(a period of 0 repeats without a pause), got ' 1e-7 '"),
        ({"VANTOR_FFMPEG_CA_FILE": "/nonexistent/ca.pem"}, "ValueError",
         "VANTOR_FFMPEG_CA_FILE names no readable file: /nonexistent/ca.pem"),
        ({"VANTOR_TASK_ANNOTATIONS_UPLOAD_RETRY_SECONDS": "a minute"}, "ValueError",
         "Invalid value of VANTOR_TASK_ANNOTATIONS_UPLOAD_RETRY_SECONDS: could not convert string to float: "
         "'a minute'"),
    ],
    ids=["fraction-for-whole-seconds", "not-a-number", "nan", "infinite", "beyond-durations",
         "unclosed-quote", "trailing-backslash", "batch-size-0", "batch-size-beyond-64-bits",
         "metrics-interval-0", "refresh-interval-negative", "wait-interval-negative",
         "wait-interval-below-a-microsecond", "missing-ca-file", "retry-not-a-number"],
)
def test_a_bad_value_fails_the_load_of_the_package(env, error, message):
    got = load(**env)
    assert got["error"] == error
    if message is not None:
        assert got["message"] == message
    assert next(iter(env)) in got["message"]


@pytest.mark.parametrize(
    "env, values",
    [
        ({"VANTOR_TASK_ANNOTATIONS_UPLOAD_BATCH_INTERVAL_SECONDS": "0"},
         {"ANNOTATIONS_UPLOAD_BATCH_INTERVAL": 0.0}),
        ({"VANTOR_TASK_ANNOTATIONS_UPLOAD_BATCH_INTERVAL_SECONDS": "-1"},
         {"ANNOTATIONS_UPLOAD_BATCH_INTERVAL": -1.0}),
        ({"VANTOR_TASK_ANNOTATIONS_UPLOAD_QUEUE_SIZE": "0"}, {"ANNOTATIONS_UPLOAD_QUEUE_SIZE": 0}),
        ({"VANTOR_TASK_FRAME_DELAY_SYNC_INTERVAL_SECONDS": "0"}, {"FRAME_DELAY_SYNC_INTERVAL": 0.0}),
        ({"VANTOR_TASK_FRAME_DELAY_SKIP_SECONDS": "300"},
         {"FRAME_DELAY_SKIP": 300.0, "FRAME_DELAY_STOP": 300.0}),
        ({"VANTOR_TASK_FRAME_DELAY_SKIP_SECONDS": "400", "VANTOR_TASK_FRAME_DELAY_STOP_SECONDS": "300"},
         {"FRAME_DELAY_SKIP": 400.0, "FRAME_DELAY_STOP": 300.0}),
        ({"VANTOR_TASK_FRAME_DELAY_STOP_SECONDS": "0"}, {"FRAME_DELAY_STOP": 0.0}),
        ({"VANTOR_TASK_FRAME_DROP_CHANCE_UPDATE_INTERVAL_SECONDS": "0"},
         {"FRAME_DROP_CHANCE_UPDATE_INTERVAL": 0.0}),
        ({"VANTOR_TASK_TIME_OF_DAY_INACTIVE_MAX_WAIT_SECONDS": "-1"}, {"TIME_OF_DAY_INACTIVE_MAX_WAIT": -1.0}),
    ],
    ids=["batch-interval-0", "batch-interval-negative", "queue-size-0", "sync-interval-0",
         "skip-equals-stop", "skip-above-stop", "stop-0", "drop-chance-interval-0", "max-wait-negative"],
)
def test_values_refused_only_where_they_are_used_load(env, values):
    got = load(**env)
    assert "error" not in got, got
    assert {name: got[name] for name in values} == values


def test_a_batch_interval_of_zero_sends_each_frame_in_a_call_of_its_own(
        make_task, video_server, local_api, trust_ca, watch_leaks, monkeypatch):
    # The batcher then releases at every attempt: each frame's annotations go
    # up as soon as they are made.
    monkeypatch.setattr(aat, "ANNOTATIONS_UPLOAD_BATCH_INTERVAL", S(0))
    task = make_task(video_server.url("files/v.mp4"))
    task.start()
    wait_done(task)
    calls = local_api.annotation_calls()
    assert [len(call.request.annotations) for call in calls] == [1] * len(calls)
    assert len(predictions(local_api.annotations())) == 30


def test_a_drop_chance_interval_of_zero_updates_the_chance_at_every_upload():
    executor = ThreadPoolExecutorLimitedDeque(max_workers=1, max_queue_size=500)
    try:
        controller = FrameDropChanceController(executor=executor, update_interval=S(0))
        assert [controller.adjust() for _ in range(3)] == [0.0, 0.0, 0.0]
    finally:
        executor.shutdown()


def test_the_first_bad_value_ends_the_load():
    got = load(VANTOR_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE="x", VANTOR_FFMPEG_GLOBAL_ARGS="'")
    assert "VANTOR_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE" in got["message"]


def test_a_ca_file_that_exists_is_kept(tmp_path):
    ca = tmp_path / "ca.pem"
    ca.write_text("not checked here")
    assert load(VANTOR_FFMPEG_CA_FILE=str(ca))["FFMPEG_CA_FILE"] == str(ca)


@pytest.mark.parametrize(
    "value, words",
    [("", []), ("a  b\tc\nd\re", ["a", "b", "c", "d", "e"]), ("'a b' \"c\\\"d\"", ["a b", 'c"d']),
     ("a\\ b", ["a b"]), ("x'' \"\"", ["x", ""]), ("\"\\n\"", ["\\n"]), ("ünï 'cö de'", ["ünï", "cö de"])],
)
def test_args_from_env_splits_like_a_shell(monkeypatch, value, words):
    monkeypatch.setenv("VANTOR_TEST_ARGS", value)
    assert aat._args_from_env("VANTOR_TEST_ARGS", ["unused"]) == words


def test_args_from_env_returns_the_default_list_itself(monkeypatch):
    monkeypatch.delenv("VANTOR_TEST_ARGS", raising=False)
    default = ["-x"]
    assert aat._args_from_env("VANTOR_TEST_ARGS", default) is default
    assert aat.__dict__["_args_from_env"].__doc__ == "Parses a list of command arguments from an environment variable."


@pytest.mark.parametrize("value, message", [("'a", "No closing quotation"), ("a\\", "No escaped character")])
def test_args_from_env_refuses_what_a_shell_cannot_split(monkeypatch, value, message):
    monkeypatch.setenv("VANTOR_TEST_ARGS", value)
    with pytest.raises(ValueError, match=f"^Invalid value of VANTOR_TEST_ARGS: {message}$"):
        aat._args_from_env("VANTOR_TEST_ARGS", [])


def test_settings_are_read_once(monkeypatch):
    monkeypatch.setenv("VANTOR_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE", "7")
    import importlib

    assert importlib.import_module("vantor_protocol.auto_annotation_task").ANNOTATIONS_UPLOAD_BATCH_SIZE == 128
