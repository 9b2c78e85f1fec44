import json
import logging
import os
import re
import shlex
import socket
import subprocess
import sys
import textwrap
import threading

import pytest

from testlib.subproc import run_python
from testlib.timescale import scaled
from vantor_protocol.utils import ffmpeg, video_metadata as vm

FIXED_ARGS = [
    "-hide_banner",
    "-v",
    "warning",
    "-select_streams",
    "v",
    "-show_entries",
    "stream=index,width,height:format=format_name,duration",
    "-of",
    "json",
]
REDACTED = "'Authorization: Key ***REDACTED***'"


class Recorder(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)

    def lines(self, level=None):
        return [
            (r.levelname, r.getMessage())
            for r in self.records
            if level is None or r.levelname == level
        ]


_counter = iter(range(1_000_000))


@pytest.fixture
def log():
    """A logger of its own per test, recording every line it gets."""
    logger = logging.getLogger(f"test.video_metadata.{next(_counter)}")
    logger.setLevel(logging.DEBUG)
    logger.propagate = False
    rec = Recorder()
    logger.addHandler(rec)
    logger.recorder = rec
    yield logger
    logger.removeHandler(rec)


def ffmpeg_run(*args, cwd=None):
    subprocess.run(
        ["ffmpeg", "-nostdin", "-v", "error", "-y", *args], check=True, timeout=scaled(120), cwd=cwd
    )


@pytest.fixture(scope="module")
def videos(tmp_path_factory):
    d = tmp_path_factory.mktemp("videos")
    ffmpeg_run("-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=3", str(d / "plain.mp4"))
    # Audio first, then a small and a large video stream: the large one has
    # global stream index 2.
    ffmpeg_run(
        "-f", "lavfi", "-i", "sine=frequency=440:duration=2",
        "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=2",
        "-f", "lavfi", "-i", "testsrc=size=640x480:rate=30:duration=2",
        "-map", "0:a", "-map", "1:v", "-map", "2:v", "-c:v", "mpeg4", "-c:a", "aac",
        str(d / "multi.mkv"),
    )
    # Two streams of equal area: the first in ffprobe's order wins.
    ffmpeg_run(
        "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10:duration=1",
        "-f", "lavfi", "-i", "testsrc=size=240x320:rate=10:duration=1",
        "-map", "0:v", "-map", "1:v", "-c:v", "mpeg4", str(d / "equal.mkv"),
    )
    # A DASH presentation, and the same presentation announced as live: a
    # dynamic manifest carries no duration.
    dash = d / "dash"
    dash.mkdir()
    ffmpeg_run(
        "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=4", "-c:v", "libx264",
        "-g", "25", "-f", "dash", "-seg_duration", "1", "out.mpd", cwd=dash,
    )
    static = (dash / "out.mpd").read_text()
    assert 'type="static"' in static and "mediaPresentationDuration" in static
    live = re.sub(r'\s*mediaPresentationDuration="[^"]*"', "", static).replace(
        'type="static"',
        'type="dynamic" availabilityStartTime="1970-01-01T00:00:00Z" minimumUpdatePeriod="PT1S"',
    )
    (dash / "live.mpd").write_text(live)
    # A file whose name begins with "-", to be probed from its own directory.
    dashed = d / "dashed"
    dashed.mkdir()
    ffmpeg_run("-f", "lavfi", "-i", "testsrc=size=176x144:rate=5:duration=1", str(dashed / "-version.mp4"))
    return d


# ---------------------------------------------------------------------------
# Module surface


def test_module_surface():
    assert vm.FFPROBE_METADATA_TIMEOUT_SECONDS == 60
    assert vm.LOG_BUFFER_LIMIT == 5120
    assert type(vm.FFPROBE_METADATA_TIMEOUT_SECONDS) is int
    assert vm.redact_args is ffmpeg.redact_args
    assert vm.DEFAULT_PROTOCOL_WHITELIST == ffmpeg.DEFAULT_PROTOCOL_WHITELIST
    assert vm.get_video_metadata.__doc__ == "Extracts video info using ffprobe"
    cls = vm.VideoMetadata
    assert cls.__module__ == "vantor_protocol.utils.video_metadata"
    assert cls.__qualname__ == "VideoMetadata"
    assert cls.__bases__ == (object,)


def test_new_record(log):
    meta = vm.VideoMetadata(log)
    assert str(meta) == (
        "[format_name: ; highest_resolution_stream_index: 0; width: 0; height: 0; "
        "duration_seconds: 0.0]"
    )
    assert meta._logger is log
    assert type(meta.duration_seconds) is float
    assert vm.VideoMetadata(logger=log).width == 0


# ---------------------------------------------------------------------------
# Conversions and setters


@pytest.mark.parametrize(
    "value, expected",
    [("42", 42), (" 42 \n", 42), (42, 42), (42.9, 42), (-3.7, -3), ("-5", -5),
     ("720.0", None), ("", None), (None, None), (float("inf"), None), (float("nan"), None),
     ("N/A", None), ([1], None)],
)
def test_to_int(value, expected):
    got = vm._to_int(value)
    assert got == expected
    assert type(got) is type(expected)


@pytest.mark.parametrize(
    "value, expected",
    [("30.000000", 30.0), ("1e3", 1000.0), (" 2.5 ", 2.5), (7, 7.0), ("-2", -2.0),
     ("N/A", None), ("", None), (None, None), ("abc", None)],
)
def test_to_float(value, expected):
    got = vm._to_float(value)
    assert got == expected
    assert type(got) is type(expected)


def test_to_float_spellings_of_infinity():
    assert vm._to_float("inf") == float("inf")
    assert vm._to_float("nan") != vm._to_float("nan")


@pytest.mark.parametrize(
    "setter, attr, value, stored, warning",
    [
        ("set_highest_resolution_stream_index", "highest_resolution_stream_index", "3", 3, None),
        ("set_highest_resolution_stream_index", "highest_resolution_stream_index", 0, 0, None),
        ("set_highest_resolution_stream_index", "highest_resolution_stream_index", -1, 7,
         "Invalid stream index value: -1"),
        ("set_highest_resolution_stream_index", "highest_resolution_stream_index", "1.5", 7,
         "Invalid stream index value: 1.5"),
        ("set_width", "width", "640", 640, None),
        ("set_width", "width", 0, 7, "Invalid width value: 0"),
        ("set_width", "width", None, 7, "Invalid width value: None"),
        ("set_height", "height", 480.9, 480, None),
        ("set_height", "height", "720.0", 7, "Invalid height value: 720.0"),
        ("set_duration_seconds", "duration_seconds", "N/A", -1.0, None),
        ("set_duration_seconds", "duration_seconds", "30.000000", 30.0, None),
        ("set_duration_seconds", "duration_seconds", 0, 0.0, None),
        ("set_duration_seconds", "duration_seconds", -1.0, 7, "Invalid duration value: -1.0"),
        ("set_duration_seconds", "duration_seconds", "-2", 7, "Invalid duration value: -2"),
        ("set_duration_seconds", "duration_seconds", "", 7, "Invalid duration value: "),
        ("set_duration_seconds", "duration_seconds", "nan", 7, "Invalid duration value: nan"),
    ],
)
def test_setters(log, setter, attr, value, stored, warning):
    meta = vm.VideoMetadata(log)
    setattr(meta, attr, 7)
    assert getattr(meta, setter)(value) is None
    assert getattr(meta, attr) == stored
    assert type(getattr(meta, attr)) is type(stored)
    expected = [("WARNING", warning)] if warning is not None else []
    assert log.recorder.lines() == expected


def test_format_name_is_stored_unchecked(log):
    meta = vm.VideoMetadata(log)
    meta.set_format_name("mov,mp4,m4a,3gp,3g2,mj2")
    meta.set_highest_resolution_stream_index(0)
    meta.set_width(1920)
    meta.set_height(1080)
    meta.set_duration_seconds("12.5")
    assert str(meta) == (
        "[format_name: mov,mp4,m4a,3gp,3g2,mj2; highest_resolution_stream_index: 0; "
        "width: 1920; height: 1080; duration_seconds: 12.5]"
    )
    assert log.recorder.lines() == []


# ---------------------------------------------------------------------------
# Parsing a report


def report(streams=None, fmt=None):
    data = {}
    if streams is not None:
        data["streams"] = streams
    if fmt is not None:
        data["format"] = fmt
    return json.dumps(data)


HD = {"index": 0, "width": 1920, "height": 1080}
SD = {"index": 1, "width": 1280, "height": 720}
MP4 = {"format_name": "mov,mp4,m4a,3gp,3g2,mj2", "duration": "10.000000"}


@pytest.mark.parametrize(
    "streams, fmt, expected, warnings",
    [
        ([HD, SD], MP4, (0, 1920, 1080, 10.0), []),
        ([dict(SD, index=0), dict(HD, index=1)], MP4, (1, 1920, 1080, 10.0), []),
        ([{"index": 3, "width": 640, "height": 360}, {"index": 4, "width": 360, "height": 640}],
         MP4, (3, 640, 360, 10.0), []),
        ([{"index": 0, "width": 0, "height": 1080}, {"index": 1, "width": 1280},
          {"index": 2, "width": 1280, "height": "720.0"}, {"index": 5, "width": "320", "height": 240}],
         MP4, (5, 320, 240, 10.0),
         ["Invalid width and/or height values: 0, 1080",
          "Invalid width and/or height values: 1280, 0",
          "Invalid width and/or height values: 1280, 720.0"]),
        ([{"index": 0, "width": -4, "height": 2}], MP4, (0, 0, 0, 10.0),
         ["Invalid width and/or height values: -4, 2"]),
        (None, MP4, (0, 0, 0, 10.0), []),
        ([], MP4, (0, 0, 0, 10.0), []),
        ([dict(SD, index=2), dict(HD, index=-1)], MP4, (2, 1920, 1080, 10.0),
         ["Invalid stream index value: -1"]),
        ([dict(HD, index="x")], MP4, (0, 1920, 1080, 10.0), ["Invalid stream index value: x"]),
        ([{"width": 100, "height": 100}], MP4, (0, 100, 100, 10.0), []),
    ],
    ids=["first-largest", "largest-second", "equal-area", "invalid-skipped", "all-invalid",
         "no-streams", "empty-streams", "bad-index", "text-index", "missing-index"],
)
def test_stream_choice(log, streams, fmt, expected, warnings):
    meta = vm.VideoMetadata.from_ffprobe_output(report(streams, fmt), log)
    got = (meta.highest_resolution_stream_index, meta.width, meta.height, meta.duration_seconds)
    assert got == expected
    assert log.recorder.lines() == [("WARNING", w) for w in warnings]


@pytest.mark.parametrize(
    "fmt, format_name, duration, warnings",
    [
        ({"format_name": "mpegts", "duration": "N/A"}, "mpegts", -1.0, []),
        ({"format_name": "dash"}, "dash", -1.0, []),
        ({"format_name": "dash", "duration": "4.000000"}, "dash", 4.0, []),
        ({"format_name": "hls"}, "hls", 0.0, ["Invalid duration value: "]),
        ({"format_name": "mov", "duration": "30.000000"}, "mov", 30.0, []),
        ({"format_name": "mov", "duration": "-2"}, "mov", 0.0, ["Invalid duration value: -2"]),
        ({"duration": "1.5"}, "", 1.5, []),
        (None, "", 0.0, ["Invalid duration value: "]),
    ],
)
def test_duration(log, fmt, format_name, duration, warnings):
    meta = vm.VideoMetadata.from_ffprobe_output(report([HD], fmt), logger=log)
    assert meta.format_name == format_name
    assert meta.duration_seconds == duration
    assert log.recorder.lines() == [("WARNING", w) for w in warnings]


def test_from_output_builds_the_called_class(log):
    class Special(vm.VideoMetadata):
        pass

    meta = Special.from_ffprobe_output(report([HD], MP4), log)
    assert type(meta) is Special
    assert meta._logger is log


@pytest.mark.parametrize(
    "output, error",
    [("", ValueError), ("not json", ValueError), ("[1, 2]", AttributeError),
     ('{"streams": [1]}', AttributeError), ('{"streams": 5}', TypeError)],
)
def test_malformed_reports(log, output, error):
    with pytest.raises(error):
        vm.VideoMetadata.from_ffprobe_output(output, log)


# ---------------------------------------------------------------------------
# Log form of an output


@pytest.mark.parametrize(
    "output, expected",
    [
        (b"", ""),
        (None, ""),
        (b"a" * 5120, "a" * 5120),
        (b"a" * 5121, "a" * 5120 + "... (truncated, total 5121 bytes)"),
        ("é".encode() * 5120, "é" * 5120),
        ("é".encode() * 5121, "é" * 5120 + "... (truncated, total 10242 bytes)"),
    ],
    ids=["empty", "absent", "at-limit", "over-limit", "multibyte-at-limit", "multibyte-over"],
)
def test_output_log_form(output, expected):
    assert vm._format_ffprobe_output_log(output) == expected


@pytest.mark.parametrize(
    "output, expected",
    [
        (b"ok \xff", "ok \ufffd"),
        (b"bad \xc3", "bad \ufffd"),
        (b"\xff" * 5121, "\ufffd" * 5120 + "... (truncated, total 5121 bytes)"),
    ],
    ids=["stray-byte", "cut-character", "over-limit"],
)
def test_output_log_form_replaces_bytes_that_are_not_utf8(output, expected):
    # A log line must show what ffprobe said, whatever its encoding.
    assert vm._format_ffprobe_output_log(output) == expected


# ---------------------------------------------------------------------------
# Probing real videos


def test_probe_plain_video(videos, log):
    meta = vm.get_video_metadata(str(videos / "plain.mp4"), log, ffmpeg_protocol_whitelist="file")
    assert meta.format_name == "mov,mp4,m4a,3gp,3g2,mj2"
    assert (meta.highest_resolution_stream_index, meta.width, meta.height) == (0, 320, 240)
    assert meta.duration_seconds == pytest.approx(3.0, abs=0.05)
    lines = log.recorder.lines()
    assert lines[0] == (
        "DEBUG",
        "Starting subprocess: " + shlex.join(
            ["ffprobe", "-protocol_whitelist", "file", "-i", str(videos / "plain.mp4"), *FIXED_ARGS]),
    )
    assert lines[1] == ("DEBUG", "ffprobe finished with return code 0")
    assert lines[2][0] == "DEBUG" and lines[2][1].startswith("ffprobe stdout: {")
    assert [level for level, _ in lines] == ["DEBUG", "DEBUG", "DEBUG"]


def test_probe_several_streams_picks_the_largest_video(videos, log):
    meta = vm.get_video_metadata(str(videos / "multi.mkv"), log, ffmpeg_protocol_whitelist="file")
    assert meta.format_name == "matroska,webm"
    assert (meta.highest_resolution_stream_index, meta.width, meta.height) == (2, 640, 480)
    assert meta.duration_seconds == pytest.approx(2.0, abs=0.1)


def test_probe_equal_areas_keeps_the_first(videos, log):
    meta = vm.get_video_metadata(str(videos / "equal.mkv"), log, ffmpeg_protocol_whitelist="file")
    assert (meta.highest_resolution_stream_index, meta.width, meta.height) == (0, 320, 240)


def test_probe_dash_presentations(videos, log):
    static = vm.get_video_metadata(
        str(videos / "dash" / "out.mpd"), log, ffmpeg_protocol_whitelist="file")
    assert static.format_name == "dash"
    assert static.duration_seconds == pytest.approx(4.0, abs=0.05)
    live = vm.get_video_metadata(
        str(videos / "dash" / "live.mpd"), log, ffmpeg_protocol_whitelist="file")
    assert live.format_name == "dash"
    assert live.duration_seconds == -1.0
    assert (live.width, live.height) == (320, 240)
    assert not [m for _, m in log.recorder.lines("WARNING") if m.startswith("Invalid")]


def test_default_whitelist_refuses_local_files(videos, log):
    with pytest.raises(RuntimeError) as info:
        vm.get_video_metadata(str(videos / "plain.mp4"), log)
    assert str(info.value) == "ffprobe failed with non-zero exit code: 1"
    warnings = log.recorder.lines("WARNING")
    assert len(warnings) == 1
    assert warnings[0][1].startswith("ffprobe stderr: ")
    assert "not on whitelist 'https,tcp,tls,crypto'" in warnings[0][1]
    assert "-protocol_whitelist https,tcp,tls,crypto -i" in log.recorder.lines()[0][1]


def test_probe_failure_of_a_missing_file(tmp_path, log):
    with pytest.raises(RuntimeError, match=r"^ffprobe failed with non-zero exit code: 1$"):
        vm.get_video_metadata(str(tmp_path / "missing.mp4"), log, ffmpeg_protocol_whitelist="file")
    levels = [level for level, _ in log.recorder.lines()]
    assert levels == ["DEBUG", "DEBUG", "DEBUG", "WARNING"]
    assert "No such file or directory" in log.recorder.lines("WARNING")[0][1]


@pytest.mark.parametrize("name", ["-version", "-version.mp4"])
def test_input_beginning_with_a_dash_is_never_an_option(videos, log, monkeypatch, name):
    # "-version" as an option would make ffprobe print its version and exit 0;
    # as the value of -i it names a file (missing, or the real one).
    monkeypatch.chdir(videos / "dashed")
    if name == "-version":
        with pytest.raises(RuntimeError, match="non-zero exit code: 1"):
            vm.get_video_metadata(name, log, ffmpeg_protocol_whitelist="file")
    else:
        meta = vm.get_video_metadata(name, log, ffmpeg_protocol_whitelist="file")
        assert (meta.width, meta.height) == (176, 144)
    assert f" -i {name} " in log.recorder.lines()[0][1]


# ---------------------------------------------------------------------------
# The key, the child's arguments and the time limit


@pytest.fixture
def silent_server():
    """A loopback TCP listener that completes connections and never answers."""
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)
    srv.settimeout(30)
    yield srv, f"http://127.0.0.1:{srv.getsockname()[1]}/live/stream.ts"
    srv.close()


def run_in_thread(fn):
    outcome = {}

    def target():
        try:
            outcome["result"] = fn()
        except BaseException as e:  # handed to the test thread
            outcome["error"] = e

    t = threading.Thread(target=target, daemon=True)
    t.start()
    return t, outcome


def test_key_reaches_ffprobe_but_never_the_log(silent_server, log):
    srv, url = silent_server
    key = "s3cr3t-key-42"
    thread, outcome = run_in_thread(lambda: vm.get_video_metadata(
        url, log, api_key=key, ffmpeg_protocol_whitelist="http,tcp"))
    # The probe is waiting for an answer while this thread runs Python.
    conn, _ = srv.accept()
    with conn:
        conn.settimeout(30)
        request = b""
        while b"\r\n\r\n" not in request:
            chunk = conn.recv(4096)
            assert chunk, "ffprobe closed the connection before finishing its request"
            request += chunk
    thread.join(30)
    assert not thread.is_alive()
    assert f"Authorization: Key {key}\r\n".encode() in request
    assert isinstance(outcome.get("error"), RuntimeError)
    assert str(outcome["error"]).startswith("ffprobe failed with non-zero exit code: ")
    messages = [r.getMessage() for r in log.recorder.records]
    assert not [m for m in messages if key in m]
    assert messages[0] == "Starting subprocess: " + shlex.join(
        ["ffprobe", "-headers", "Authorization: Key ***REDACTED***", "-protocol_whitelist",
         "http,tcp", "-i", url, *FIXED_ARGS])
    assert f"ffprobe -headers {REDACTED} -protocol_whitelist http,tcp -i " in messages[0]


@pytest.mark.parametrize("key", ["k\r\nX-Injected: 1", "k\nHost: evil", "k\r"])
def test_key_with_line_breaks_is_refused(log, key):
    with pytest.raises(ValueError, match="^api_key must not contain line breaks$"):
        vm.get_video_metadata("https://example.invalid/v.mp4", log, api_key=key)
    assert log.recorder.records == []


@pytest.mark.parametrize(
    "kwargs, match",
    [({"video_input": b"x"}, "video_input must be a str"),
     ({"api_key": 5}, "api_key must be a str"),
     ({"ffmpeg_protocol_whitelist": None}, "ffmpeg_protocol_whitelist must be a str")],
)
def test_argument_types(log, kwargs, match):
    args = {"video_input": "https://example.invalid/v.mp4", "logger": log, **kwargs}
    with pytest.raises(TypeError, match=match):
        vm.get_video_metadata(**args)
    assert log.recorder.records == []


def test_time_limit_kills_the_child(silent_server, log, monkeypatch):
    srv, url = silent_server
    monkeypatch.setattr(vm, "FFPROBE_METADATA_TIMEOUT_SECONDS", 1)
    with pytest.raises(RuntimeError) as info:
        vm.get_video_metadata(url, log, ffmpeg_protocol_whitelist="http,tcp")
    code = -9 if os.name == "posix" else None
    if code is not None:
        assert str(info.value) == f"ffprobe failed with non-zero exit code: {code}"
    errors = [r for r in log.recorder.records if r.levelname == "ERROR"]
    assert len(errors) == 1
    assert errors[0].msg == "Killing ffprobe process after %s sec timeout"
    assert errors[0].args == (1,)
    lines = log.recorder.lines()
    assert lines[1] == ("ERROR", "Killing ffprobe process after 1 sec timeout")
    if code is not None:
        assert lines[2] == ("DEBUG", f"ffprobe finished with return code {code}")
    assert lines[3] == ("DEBUG", "ffprobe stdout: ")


def test_missing_program(tmp_path, log, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(FileNotFoundError):
        vm.get_video_metadata("https://example.invalid/v.mp4", log)
    assert [level for level, _ in log.recorder.lines()] == ["DEBUG"]


def test_interrupt_while_waiting_leaves_no_child():
    # A KeyboardInterrupt on the main thread while ffprobe hangs: the child is
    # killed and reaped before the interrupt goes on.
    code = """
        import logging, signal, socket, threading
        import psutil
        from vantor_protocol.utils import video_metadata as vm

        srv = socket.socket()
        srv.bind(("127.0.0.1", 0))
        srv.listen(8)
        srv.settimeout(30)
        url = "http://127.0.0.1:%d/x" % srv.getsockname()[1]
        held = []

        def interrupt():
            conn, _ = srv.accept()  # ffprobe is connected and waiting now
            held.append(conn)
            print("children before", len(psutil.Process().children()), flush=True)
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

        threading.Thread(target=interrupt, daemon=True).start()
        try:
            vm.get_video_metadata(url, logging.getLogger("x"), ffmpeg_protocol_whitelist="http,tcp")
        except KeyboardInterrupt:
            print("interrupted")
        print("children after", len(psutil.Process().children()))
    """
    if not hasattr(__import__("signal"), "pthread_kill"):
        pytest.skip("needs signal.pthread_kill")
    proc = run_python(code, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split("\n")[:3] == ["children before 1", "interrupted", "children after 0"]


# ---------------------------------------------------------------------------
# A stand-in ffprobe, for output the real one does not produce on demand


@pytest.fixture
def fake_ffprobe(tmp_path, monkeypatch):
    """Puts an `ffprobe` first on PATH that records its arguments and replays
    the stdout, stderr and exit status it is given."""
    if os.name != "posix":
        pytest.skip("the stand-in is a script with a #! line")
    bindir = tmp_path / "bin"
    bindir.mkdir()
    script = bindir / "ffprobe"
    script.write_text(textwrap.dedent(f"""\
        #!{sys.executable}
        import json, os, sys
        d = {str(tmp_path)!r}
        with open(os.path.join(d, "argv.json"), "w", encoding="utf-8", errors="surrogateescape") as f:
            json.dump(sys.argv[1:], f)
        def replay(name, stream):
            p = os.path.join(d, name)
            if os.path.exists(p):
                with open(p, "rb") as f:
                    stream.buffer.write(f.read())
        replay("stdout", sys.stdout)
        replay("stderr", sys.stderr)
        sys.exit(int(open(os.path.join(d, "status")).read()) if os.path.exists(os.path.join(d, "status")) else 0)
        """))
    script.chmod(0o755)
    monkeypatch.setenv("PATH", f"{bindir}{os.pathsep}{os.environ['PATH']}")

    class Fake:
        def set(self, stdout=b"", stderr=b"", status=0):
            (tmp_path / "stdout").write_bytes(stdout)
            (tmp_path / "stderr").write_bytes(stderr)
            (tmp_path / "status").write_text(str(status))

        def argv(self):
            return ["ffprobe", *json.loads((tmp_path / "argv.json").read_text())]

    fake = Fake()
    fake.set(stdout=report([HD], MP4).encode())
    return fake


def test_child_arguments_without_and_with_key(fake_ffprobe, log):
    vm.get_video_metadata("https://h/v.mp4", log)
    plain = fake_ffprobe.argv()
    assert plain == ["ffprobe", "-protocol_whitelist", "https,tcp,tls,crypto", "-i",
                     "https://h/v.mp4", *FIXED_ARGS]
    assert len(plain) == 14
    vm.get_video_metadata("https://h/v.mp4", log, api_key="abc")
    keyed = fake_ffprobe.argv()
    assert keyed == ["ffprobe", "-headers", "Authorization: Key abc", *plain[1:]]
    assert len(keyed) == 16
    starts = [m for _, m in log.recorder.lines() if m.startswith("Starting subprocess: ")]
    assert starts[1] == "Starting subprocess: " + shlex.join(ffmpeg.redact_args(keyed))


@pytest.mark.parametrize(
    "video_input",
    ["", "plain", "with space", "it's", "'", "a\"b", "$HOME;rm -rf /", "tab\there", "new\nline",
     "ünïcode", "\udc80raw", "https://h/v.m3u8?token=a&b=c", "*?[]{}~#!|<>()\\`",
     "@%+=:,./-_AZaz09", "Authorization: Key x"],
)
def test_logged_command_line_matches_shlex(fake_ffprobe, log, video_input):
    vm.get_video_metadata(video_input, log, api_key="k'ey")
    child = fake_ffprobe.argv()
    assert child[6] == video_input
    assert log.recorder.lines()[0] == (
        "DEBUG", "Starting subprocess: " + shlex.join(ffmpeg.redact_args(child)))


def test_long_output_is_cut_in_the_log_only(fake_ffprobe, log):
    streams = [{"index": i, "width": 16 * (i + 1), "height": 9 * (i + 1), "pad": "x" * 40}
               for i in range(200)]
    out = report(streams, MP4).encode()
    assert len(out) > 5120
    fake_ffprobe.set(stdout=out)
    meta = vm.get_video_metadata("https://h/v.mp4", log)
    assert (meta.highest_resolution_stream_index, meta.width, meta.height) == (199, 3200, 1800)
    line = log.recorder.lines()[2][1]
    assert line == "ffprobe stdout: " + out.decode()[:5120] + f"... (truncated, total {len(out)} bytes)"


@pytest.mark.parametrize(
    "stdout, stderr, stdout_log, stderr_log",
    [
        (b"{}", b"https://h/v.mp4: Server returned 404 Not Found", "{}",
         "https://h/v.mp4: Server returned 404 Not Found"),
        # A file name in another encoding in ffprobe's message must not turn
        # the failure into a decode error.
        (b"\xff\xfe", b"/v/caf\xe9.mp4: No such file", "\ufffd\ufffd", "/v/caf\ufffd.mp4: No such file"),
    ],
    ids=["utf8", "not-utf8"],
)
def test_nonzero_exit_with_message(fake_ffprobe, log, stdout, stderr, stdout_log, stderr_log):
    fake_ffprobe.set(stdout=stdout, stderr=stderr, status=1)
    with pytest.raises(RuntimeError, match=r"^ffprobe failed with non-zero exit code: 1$"):
        vm.get_video_metadata("https://h/v.mp4", log)
    assert log.recorder.lines()[1:] == [
        ("DEBUG", "ffprobe finished with return code 1"),
        ("DEBUG", "ffprobe stdout: " + stdout_log),
        ("WARNING", "ffprobe stderr: " + stderr_log),
    ]


@pytest.mark.parametrize(
    "stdout, stderr, status, error",
    [(b"\xff\xfe", b"", 1, RuntimeError),
     (b"{}", b"bad \xc3", 1, RuntimeError),
     (b"{\"format\": {\"format_name\": \"\xff\"}}", b"", 0, UnicodeDecodeError),
     (b"", b"", 0, ValueError),
     (b"no json", b"", 0, ValueError),
     (b"[]", b"", 0, AttributeError)],
    ids=["stdout-not-utf8", "stderr-not-utf8", "report-not-utf8", "empty", "not-json", "not-an-object"],
)
def test_unusable_output(fake_ffprobe, log, stdout, stderr, status, error):
    fake_ffprobe.set(stdout=stdout, stderr=stderr, status=status)
    with pytest.raises(error):
        vm.get_video_metadata("https://h/v.mp4", log)


# ---------------------------------------------------------------------------
# The report's reading against Python's own: json.loads and dict methods, as
# the record's reading is defined


def python_reading(output, log):
    """The reading of a report through Python's json module, step for step."""
    meta = vm.VideoMetadata(log)
    data = json.loads(output)
    max_resolution = None
    for stream in data.get("streams", []):
        width_raw = stream.get("width", 0)
        width = vm._to_int(width_raw) or 0
        height_raw = stream.get("height", 0)
        height = vm._to_int(height_raw) or 0
        if width <= 0 or height <= 0:
            log.warning(f"Invalid width and/or height values: {width_raw}, {height_raw}")
            continue
        resolution = width * height
        if max_resolution is None or resolution > max_resolution:
            max_resolution = resolution
            meta.set_highest_resolution_stream_index(stream.get("index", 0))
            meta.set_width(width)
            meta.set_height(height)
    fmt = data.get("format", {})
    format_name = fmt.get("format_name", "")
    meta.set_format_name(format_name)
    meta.set_duration_seconds(fmt.get("duration", "N/A" if format_name == "dash" else ""))
    return meta


def outcome(read, output, log):
    """What a reading gives: the record's values (types too) and the log, or the error."""
    log.recorder.records.clear()
    try:
        meta = read(output, log)
    except Exception as e:  # compared, not handled
        return ("error", type(e), str(e), log.recorder.lines())
    values = [(name, type(v), v if v == v else "nan") for name, v in vars(meta).items()
              if not name.startswith("_")]
    return ("ok", values, log.recorder.lines())


def stream_doc(*streams, fmt='{"format_name": "mov", "duration": "1.5"}'):
    return '{"streams": [' + ", ".join(streams) + '], "format": ' + fmt + "}"


SAME_AS_PYTHON = [
    stream_doc('{"index": 0, "width": 1920, "height": 1080}', '{"index": 1, "width": 1280, "height": 720}'),
    # Numbers json takes that strict JSON does not, and numbers of any size.
    stream_doc('{"width": NaN, "height": 1}', '{"width": Infinity, "height": 2}',
               '{"width": -Infinity, "height": 3}', '{"index": 2, "width": 4, "height": 4}'),
    stream_doc('{"index": 100000000000000000000000000, "width": 1000000000000000000000000000000, '
               '"height": 1000000000000000000000000000000}',
               '{"index": 3, "width": 10000000000000000000000000000000, "height": 100000000000000000000000000000}',
               '{"index": 4, "width": 10000000000000000000000000000000, "height": 100000000000000000000000000001}'),
    stream_doc('{"width": 1e300, "height": 1e300}', '{"width": 1e301, "height": 1e299}'),
    stream_doc('{"width": 720.9, "height": 480.1}', '{"width": -0.0, "height": 5}', '{"width": 5e-324, "height": 5}',
               '{"width": 1e400, "height": 1}', '{"width": 1e-400, "height": 1}'),
    stream_doc('{"width": true, "height": true}', '{"width": false, "height": 9}'),
    # Texts as int() reads them.
    stream_doc('{"width": " 42 ", "height": "1_000"}', '{"width": "+7", "height": "-7"}',
               '{"width": "0x10", "height": "4_2_0"}', '{"width": "\\u3000 12 \\u2028", "height": "\\u001c5"}',
               '{"width": "1e3", "height": "12"}', '{"width": "1__0", "height": "_1"}',
               '{"width": "007", "height": "0_7"}', '{"width": "", "height": " "}',
               '{"width": "5\\u00a0", "height": "\\u20095\\u0085"}', '{"width": "\\u000b5", "height": "\\u001f5"}',
               '{"width": "\\u16805\\u202f", "height": "\\u205f6\\u180e"}'),
    # Values that int() refuses, shown in the warning as Python writes them.
    stream_doc('{"width": null, "height": 2}', '{"width": [1, {"a": "b\'c\\n", "n": null}], "height": 2}',
               '{"width": {}, "height": [true, 1.5, "x"]}', '{}'),
    # Indexes handed to the setter as they are.
    stream_doc('{"index": "3", "width": 1, "height": 1}', '{"index": -1, "width": 2, "height": 2}',
               '{"index": 1.5, "width": 3, "height": 3}', '{"index": null, "width": 4, "height": 4}',
               '{"index": "\\u0663", "width": 5, "height": 5}'),
    # A repeated key: its last value, at its first place.
    '{"streams": [{"width": 1, "width": 640, "height": 480}], '
    '"format": {"format_name": "dash", "format_name": "mp4"}, "streams": [{"width": 2, "height": 3}]}',
    '{"format": {"format_name": "dash"}}',
    '{"format": {"format_name": "dash", "duration": NaN}}',
    '{"format": {"format_name": ["dash"], "duration": -Infinity}}',
    '{"format": {"duration": 12}}',
    '{"format": {"duration": "N/A", "format_name": 5}}',
    # Lone surrogates, a joined pair, escapes and text beyond ASCII.
    '{"format": {"format_name": "\\ud800x\\udc00\\ud83d\\ude00\\ud800\\ud800", "duration": "1"}}',
    '{"format": {"format_name": "\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9 é€𝄞", "duration": "1"}}',
    # What is not a list of streams or a format object.
    '{"streams": "abc"}', '{"streams": ""}', '{"streams": {}}', '{"streams": {"a": 1}}',
    '{"streams": null}', '{"streams": 5}', '{"streams": true}', '{"streams": 2.5}',
    '{"streams": [1]}', '{"streams": [{"width": 2, "height": 2}, "x"]}',
    '{"streams": [{"width": 2, "height": 2}], "format": null}', '{"format": []}', '{"format": "x"}',
    '[]', '5', '"x"', 'null', 'true', '1.5', ' {} ', '\t\n\r {}\n',
    # A number beyond the host's digit limit, in a member nobody reads.
    '{"other": ' + "1" * 5000 + "}",
    "[" * 100 + "]" * 100,
    # Syntax errors and their positions.
    "", " ", "x", "{", '{"a"', '{"a":', '{"a":1', '{"a":1,', '{"a" 1}', "[1 2]", "[", "[1", '"abc',
    '"a\x01"', '"\\x"', '"\\u12"', '"\\u12zz"', '"\\ud800\\uzzzz"', '"\\ud800\\u12"', "01", "1.", "-", "-a",
    "nul", "tru", "NaN1", '{"a":1}x', "\ufeff{}", "{,}", "{1:2}", "[,1]", "1e", "1e+", "-0", "-01", "Infinityx",
    '{"a":\n [1,\n  x]}', '\n\n  é é [', '{"é": "\x7f\x1f"}', '"\\', '"\\u', '"\\u0041"', '"\\u0041',
]


@pytest.mark.parametrize("output", SAME_AS_PYTHON)
def test_reading_a_report_is_pythons_reading(log, output):
    assert outcome(vm.VideoMetadata.from_ffprobe_output, output, log) == outcome(python_reading, output, log)


@pytest.mark.parametrize(
    "output",
    [b'{"format": {"format_name": "caf\xc3\xa9"}}', '{"format": {"format_name": "x"}}'.encode("utf-16"),
     '{"format": {"format_name": "x"}}'.encode("utf-16-le"), '{"streams": []}'.encode("utf-32-be"),
     b'\xef\xbb\xbf{"format": {"format_name": "bom"}}', bytearray(b'{"format": {"format_name": "y"}}'),
     b'{"format": {"format_name": "\xff"}}', b"{}"],
    ids=["utf-8", "utf-16", "utf-16-le", "utf-32-be", "utf-8-bom", "bytearray", "not-utf-8", "plain"],
)
def test_a_report_in_bytes_is_decoded_as_json_decodes_it(log, output):
    assert outcome(vm.VideoMetadata.from_ffprobe_output, output, log) == outcome(python_reading, output, log)


def test_a_report_that_is_neither_text_nor_bytes(log):
    with pytest.raises(TypeError, match="^the JSON object must be str, bytes or bytearray, not int$"):
        vm.VideoMetadata.from_ffprobe_output(5, log)


@pytest.mark.parametrize(
    "output, message",
    [("[1,]", "Illegal trailing comma before end of array: line 1 column 3 (char 2)"),
     ('{"a": 1 , }', "Illegal trailing comma before end of object: line 1 column 9 (char 8)"),
     ('{\n"a": [1,\n]}', "Illegal trailing comma before end of array: line 2 column 8 (char 9)")],
)
def test_a_trailing_comma_is_named(log, output, message):
    # As Python 3.13's json names it (earlier versions expect a value there).
    with pytest.raises(json.JSONDecodeError) as info:
        vm.VideoMetadata.from_ffprobe_output(output, log)
    assert str(info.value) == message
    assert (info.value.doc, info.value.msg) == (output, message.split(":")[0])


def test_nesting_beyond_the_reader_s_depth_is_a_recursion_error(log):
    deep = '{"streams": ' + "[" * 5000 + "]" * 5000 + "}"
    with pytest.raises(RecursionError, match="while decoding a JSON array from a unicode string$"):
        vm.VideoMetadata.from_ffprobe_output(deep, log)


def test_digits_of_other_scripts_are_no_dimensions(log):
    # int() reads Arabic-Indic digits; a stream's width and height take ASCII digits only.
    meta = vm.VideoMetadata.from_ffprobe_output(
        stream_doc('{"width": "\\u0663\\u0662\\u0660", "height": "240"}'), log)
    assert (meta.width, meta.height) == (0, 0)
    assert log.recorder.lines() == [("WARNING", "Invalid width and/or height values: ٣٢٠, 240")]


@pytest.mark.parametrize("limit", [4300, 0, 640], ids=["default", "none", "lowest"])
def test_the_digit_limit_is_the_host_s(log, limit):
    wide = "9" * 5000
    reports = [stream_doc(f'{{"index": 7, "width": "{wide}", "height": 1}}'),
               stream_doc(f'{{"index": 7, "width": {wide}, "height": 1}}'),
               stream_doc('{"index": 7, "width": "' + "1" * 641 + '", "height": 1}')]
    saved = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(limit)
    try:
        for output in reports:
            assert outcome(vm.VideoMetadata.from_ffprobe_output, output, log) == outcome(
                python_reading, output, log)
    finally:
        sys.set_int_max_str_digits(saved)
