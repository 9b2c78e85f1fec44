"""Task start: the probe, the pacing mode, the ffmpeg command line, the start
output, and a start that fails (its error to the caller, no notice, nothing
left running)."""
import logging
import os
import shlex
import signal
import shutil
import sys
import threading
import types

import pytest
from vantor_grpc.grpc.api import resources_pb2
from vantor_grpc.grpc.api.status import status_code_pb2

import vantor_protocol.auto_annotation_task as aat
from testlib.logs import messages, wait_for
from testlib.runners import JOIN_TIMEOUT
from testlib.tasks import task_children, wait_done


@pytest.fixture(autouse=True)
def _trusted(trust_ca, watch_leaks):
    pass


def test_the_start_output_and_the_default_command_line(make_task, video_server, trust_ca, logs):
    url = video_server.url("files/v.mp4")
    task = make_task(url)
    output = task.start()
    expected = resources_pb2.RunnerItemOutput()
    expected.multi_output_response.status.code = status_code_pb2.SUCCESS
    expected.multi_output_response.status.description = "Auto-annotation task started."
    assert output == expected
    assert task.ffmpeg.args == [
        "ffmpeg", "-loglevel", "warning", "-xerror", "-protocol_whitelist", "https,tcp,tls,crypto",
        "-tls_verify", "1", "-ca_file", trust_ca.ca_cert, "-i", url, "-write_index", "0", "-map", "0:0",
        "-copyts", "-codec", "mjpeg", "-f", "nut", "pipe:1"]
    assert "[t1] Starting subprocess: " + shlex.join(task.ffmpeg.args) in messages(logs, logging.DEBUG)
    assert "[t1] Fixed-size video detected (duration=3.00s)" in messages(logs, logging.INFO)
    assert not task._is_livestream and task.frame_drop_chance_controller is None
    assert task.executor._queue_full_behavior == aat.QueueFullBehavior.BLOCK
    assert not task.thread.daemon and task.thread.name.endswith("(_run)")
    wait_done(task)
    assert task.ffmpeg.returncode == 0


def test_sampling_adds_the_output_rate_last(make_task, video_server):
    task = make_task(video_server.url("files/v.mp4"), sample_ms=500)
    task.start()
    assert task.ffmpeg.args[-3:] == ["-r", "1000/500", "pipe:1"]
    wait_done(task)


@pytest.mark.parametrize("crossorigin", ["use-credentials", "USE-CREDENTIALS", "anonymous", ""])
def test_the_key_goes_to_the_video_server_only_when_asked(make_task, video_server, logs, crossorigin):
    route = "auth" if crossorigin == "use-credentials" else "files"
    task = make_task(video_server.url(f"{route}/v.mp4"), crossorigin=crossorigin, key=video_server.key)
    task.start()
    wait_done(task)
    sent = {auth for _, auth in video_server.requests()}
    if crossorigin == "use-credentials":
        assert sent == {f"Key {video_server.key}"}  # ffprobe's and ffmpeg's requests
        assert task.ffmpeg.args[3:6] == ["-xerror", "-headers", f"Authorization: Key {video_server.key}"]
        line = [m for m in messages(logs, logging.DEBUG) if m.startswith("[t1] Starting subprocess: ffmpeg")][0]
        assert "'Authorization: Key ***REDACTED***'" in line
    else:
        assert sent == {None} and "-headers" not in task.ffmpeg.args
    assert not [m for m in messages(logs) if video_server.key in m]


def test_credentials_in_the_url_never_reach_the_log(make_task, video_server, logs):
    url = video_server.url("files/v.mp4").replace("https://", "https://user:pw@") + "?sig=s3cr3t&x=1"
    task = make_task(url)
    task.start()
    wait_done(task)
    shown = video_server.url("files/v.mp4").replace("https://", "https://***@") + "?***"
    assert f"[t1] Starting auto-annotation task on video from {shown}" in messages(logs, logging.INFO)
    assert not [m for m in messages(logs) if "s3cr3t" in m or "pw@" in m]
    assert any("ffprobe" in m and shown in m for m in messages(logs, logging.DEBUG))


def test_a_livestream_is_recognised_by_its_missing_duration(make_task, video_server, logs):
    task = make_task(video_server.url("live/3"))
    task.start()
    assert "[t1] Livestream video detected" in messages(logs, logging.INFO)
    assert task._is_livestream and task.frame_drop_chance_controller is not None
    assert task.executor._queue_full_behavior == aat.QueueFullBehavior.DROP
    assert "-xerror" in task.ffmpeg.args
    wait_done(task)


@pytest.mark.parametrize(
    "duration, livestream, line",
    [(-1.0, True, "Livestream video detected"), (0.0, True, "Livestream video detected"),
     (-1.0000001, False, "Fixed-size video detected (duration=-1.00s)"),
     (83.5, False, "Fixed-size video detected (duration=83.50s)")],
)
def test_the_pacing_mode_follows_the_duration(make_task, logs, duration, livestream, line):
    task = make_task()
    task._setup_based_on_video_metadata(types.SimpleNamespace(duration_seconds=duration))
    assert task._is_livestream is livestream
    assert messages(logs, logging.INFO)[-1] == "[t1] " + line


def test_a_second_start_is_refused(make_task, video_server):
    task = make_task(video_server.url("files/v.mp4"))
    task.start()
    with pytest.raises(RuntimeError, match="^Auto-annotation task was already started.$"):
        task.start()
    wait_done(task)


def released(task, api):
    """A failed start sent nothing to the API and left no thread or child behind."""
    assert api.annotation_calls() == []  # no "task-failed" of its own
    assert task._stop.is_set() and task.executor.is_shutdown() and not task.is_done()
    task.executor._consumer_thread.join(JOIN_TIMEOUT)
    assert not task.executor._consumer_thread.is_alive()
    assert not task_children()


def test_without_pyav_the_start_fails_before_probing(make_task, video_server, local_api, monkeypatch):
    task = make_task(video_server.url("files/v.mp4"))
    util = types.SimpleNamespace(find_spec=lambda name: None)
    monkeypatch.setattr(aat, "importlib", types.SimpleNamespace(util=util, import_module=aat.importlib.import_module))
    with pytest.raises(RuntimeError, match="^PyAV library is not installed.$"):
        task.start()
    assert video_server.requests() == []
    assert task.ffmpeg is None
    released(task, local_api)
    with pytest.raises(RuntimeError, match="^Auto-annotation task was stopped.$"):
        task.start()


def test_an_untrusted_certificate_fails_the_start_with_what_ffprobe_said(make_task, video_server, local_api,
                                                                         monkeypatch):
    monkeypatch.setattr(aat, "FFMPEG_CA_FILE", "")  # the system's trust store: no test CA there
    task = make_task(video_server.url("files/v.mp4") + "?token=t0ps3cret")
    with pytest.raises(RuntimeError, match=r"^ffprobe failed with non-zero exit code: 1 \(") as raised:
        task.start()
    said = str(raised.value)
    assert "certificate" in said.lower() and "t0ps3cret" not in said
    assert str(raised.value.__cause__) == "ffprobe failed with non-zero exit code: 1"
    assert task.ffmpeg is None
    released(task, local_api)


def test_a_video_without_a_video_stream_is_refused(make_task, video_server, local_api):
    task = make_task(video_server.url("files/audio.m4a"))
    with pytest.raises(ValueError, match="^The video has no video stream to annotate.$"):
        task.start()
    assert task.ffmpeg is None
    released(task, local_api)


def test_a_start_whose_thread_cannot_start_kills_and_reaps_ffmpeg(make_task, video_server, local_api,
                                                                  monkeypatch):
    task = make_task(video_server.url("files/long.ts"))

    class Refusing:
        def __init__(self, **kwargs):
            pass

        def start(self):
            raise RuntimeError("can't start new thread")

        def is_alive(self):
            return False

    monkeypatch.setattr(aat, "threading", types.SimpleNamespace(Thread=Refusing, Event=aat.threading.Event,
                                                                current_thread=aat.threading.current_thread))
    with pytest.raises(RuntimeError, match="^can't start new thread$"):
        task.start()
    assert task.ffmpeg.returncode == -signal.SIGKILL
    released(task, local_api)


def test_the_runners_stop_ends_a_start_that_probes(make_task, runner, video_server, local_api, logs):
    task = make_task(video_server.url("silent/probe"))
    refused = []

    def start():
        try:
            task.start()
        except RuntimeError as e:
            refused.append(e)

    starting = threading.Thread(target=start)
    starting.start()
    wait_for(lambda: ("/silent/probe", None) in video_server.requests())  # ffprobe waits on it
    assert aat._interrupt_starts(runner) == ["task-t1"]
    starting.join(JOIN_TIMEOUT)
    assert [str(e) for e in refused] == ["Auto-annotation task was not started: the runner is stopping."]
    assert "[t1] ending the video probe: the runner is stopping" in messages(logs, logging.INFO)
    released(task, local_api)
    # A start that comes once its runner has begun to stop does not probe at all.
    late = make_task(video_server.url("silent/late"), item_id="task-t2", task_id="t2")
    with pytest.raises(RuntimeError, match="^Auto-annotation task was not started: the runner is stopping.$"):
        late.start()
    assert ("/silent/late", None) not in video_server.requests()
    released(late, local_api)


@pytest.fixture
def stdin_is_a_pipe():
    """This process's standard input is a pipe for the test: a child that inherited it
    would have a pipe too."""
    read_end, write_end = os.pipe()
    saved = os.dup(0)
    os.dup2(read_end, 0)
    try:
        yield
    finally:
        os.dup2(saved, 0)
        for fd in (saved, read_end, write_end):
            os.close(fd)


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="reads /proc")
def test_neither_child_gets_standard_input(make_task, video_server, runner, tmp_path, monkeypatch,
                                           stdin_is_a_pipe):
    assert os.readlink("/proc/self/fd/0").startswith("pipe:")
    # A wrapper in front of ffprobe notes what its standard input is, then runs it.
    bindir = tmp_path / "bin"
    bindir.mkdir()
    seen = tmp_path / "ffprobe-stdin"
    wrapper = bindir / "ffprobe"
    wrapper.write_text(f"#!{sys.executable}\nimport os, sys\n"
                       f"open({str(seen)!r}, 'w').write(os.readlink('/proc/self/fd/0'))\n"
                       f"os.execv({shutil.which('ffprobe')!r}, ['ffprobe'] + sys.argv[1:])\n")
    wrapper.chmod(0o755)
    monkeypatch.setenv("PATH", f"{bindir}{os.pathsep}{os.environ['PATH']}")
    runner.gate = threading.Event()
    task = make_task(video_server.url("files/v.mp4"))
    task.start()
    try:
        assert seen.read_text() == os.devnull
        assert os.readlink(f"/proc/{task.ffmpeg.pid}/fd/0") == os.devnull
    finally:
        runner.gate.set()
    wait_done(task)
