"""The task settings: read once at load, in a fixed order, range-checked with
errors that name the variable; the shell-style argument lists."""
import datetime
import json

import pytest

import vantor_protocol.auto_annotation_task as aat
from testlib.subproc import run_python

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
        ({"VANTOR_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE": "0"}, "ValueError",
         "VANTOR_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE must be at least 1, got 0"),
        ({"VANTOR_TASK_ANNOTATIONS_UPLOAD_QUEUE_SIZE": "-3"}, "ValueError",
         "VANTOR_TASK_ANNOTATIONS_UPLOAD_QUEUE_SIZE must be at least 1, got -3"),
        ({"VANTOR_TASK_ANNOTATIONS_UPLOAD_BATCH_INTERVAL_SECONDS": "0"}, "ValueError",
         "VANTOR_TASK_ANNOTATIONS_UPLOAD_BATCH_INTERVAL_SECONDS must be greater than 0 seconds, got 0"),
        ({"VANTOR_TASK_FRAME_DELAY_STOP_SECONDS": "0"}, "ValueError",
         "VANTOR_TASK_FRAME_DELAY_STOP_SECONDS must be greater than 0 seconds, got 0"),
        ({"VANTOR_TASK_TIME_OF_DAY_INACTIVE_WAIT_INTERVAL_SECONDS": "-0.5"}, "ValueError",
         "VANTOR_TASK_TIME_OF_DAY_INACTIVE_WAIT_INTERVAL_SECONDS must be greater than 0 seconds, got -0.5"),
        ({"VANTOR_TASK_TIME_OF_DAY_INACTIVE_MAX_WAIT_SECONDS": "-1"}, "ValueError",
         "VANTOR_TASK_TIME_OF_DAY_INACTIVE_MAX_WAIT_SECONDS must not be negative, got -1"),
        ({"VANTOR_TASK_FRAME_DELAY_SKIP_SECONDS": "300"}, "ValueError",
         "VANTOR_TASK_FRAME_DELAY_SKIP_SECONDS (300) must be below VANTOR_TASK_FRAME_DELAY_STOP_SECONDS (300)"),
        ({"VANTOR_TASK_FRAME_DELAY_SKIP_SECONDS": "10", "VANTOR_TASK_FRAME_DELAY_STOP_SECONDS": "5"},
         "ValueError",
         "VANTOR_TASK_FRAME_DELAY_SKIP_SECONDS (10) must be below VANTOR_TASK_FRAME_DELAY_STOP_SECONDS (5)"),
        ({"VANTOR_FFMPEG_CA_FILE": "/nonexistent/ca.pem"}, "ValueError",
         "VANTOR_FFMPEG_CA_FILE names no readable file: /nonexistent/ca.pem"),
        ({"VANTOR_TASK_ANNOTATIONS_UPLOAD_RETRY_SECONDS": "a minute"}, "ValueError",
         "Invalid value of VANTOR_TASK_ANNOTATIONS_UPLOAD_RETRY_SECONDS: could not convert string to float: "
         "'a minute'"),
        ({"VANTOR_TASK_ANNOTATIONS_UPLOAD_RETRY_SECONDS": "-1"}, "ValueError",
         "VANTOR_TASK_ANNOTATIONS_UPLOAD_RETRY_SECONDS must not be negative, got -1"),
    ],
    ids=["fraction-for-whole-seconds", "not-a-number", "nan", "infinite", "beyond-durations",
         "unclosed-quote", "trailing-backslash", "batch-size-0", "queue-size-negative",
         "batch-interval-0", "stop-0", "wait-interval-negative", "max-wait-negative",
         "skip-equals-stop", "skip-above-stop", "missing-ca-file", "retry-not-a-number",
         "retry-negative"],
)
def test_a_bad_value_fails_the_load_of_the_package(env, error, message):
    got = load(**env)
    assert got["error"] == error
    if message is not None:
        assert got["message"] == message
    assert next(iter(env)) in got["message"]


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
