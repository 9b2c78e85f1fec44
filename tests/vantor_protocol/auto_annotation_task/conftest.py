"""Fixtures of the auto-annotation task tests: generated media, a test CA,
and a loopback HTTPS server of those videos."""
import pytest

from testlib import media


@pytest.fixture(scope="session")
def ca(tmp_path_factory):
    """The CA the tests trust (its file is what VANTOR_FFMPEG_CA_FILE names)."""
    if not media.have_media_tools():
        pytest.fail("the task tests need ffmpeg, ffprobe and openssl (tools/packages.txt)")
    return media.make_ca(tmp_path_factory.mktemp("ca"))


@pytest.fixture(scope="session")
def videos(tmp_path_factory):
    """Small generated videos, by name."""
    if not media.have_media_tools():
        pytest.fail("the task tests need ffmpeg, ffprobe and openssl (tools/packages.txt)")
    d = tmp_path_factory.mktemp("videos")
    return {
        "v.mp4": media.make_video(d / "v.mp4", seconds=3, rate=10),
        "av.mp4": media.make_video(d / "av.mp4", seconds=2, rate=10, audio=True),
        "v.ts": media.make_video(d / "v.ts", seconds=3, rate=10),
        "long.ts": media.make_video(d / "long.ts", seconds=20, rate=10),
        "audio.m4a": media.make_audio_only(d / "audio.m4a"),
        "empty.mp4": media.make_video(d / "empty.mp4", seconds=0.05, rate=10),
    }


@pytest.fixture
def video_server(ca, videos):
    """A fresh server (its request log starts empty) serving every video."""
    with media.VideoServer(ca, files=videos) as server:
        yield server


@pytest.fixture
def runner(local_api):
    """A ConceptModel runner talking to the test's local API server (not started)."""
    from testlib.runners import make_runner
    from testlib.tasks import ConceptModel

    r = make_runner(local_api, cls=ConceptModel)
    yield r
    r.stop()


@pytest.fixture
def make_task(runner, local_api):
    """Builds tasks on the runner (stopped, waiting, at the end of the test)."""
    import vantor_protocol.auto_annotation_task as aat
    from testlib.tasks import make_request

    made = []

    def make(url="https://videos.example/v.mp4", item_id="task-t1", **request_options):
        task = aat.AutoAnnotationTask(item_id, make_request(url, **request_options), runner=runner,
                                      base_url=local_api.base_url)
        made.append(task)
        return task

    yield make
    for task in made:
        task.stop(wait=True)


@pytest.fixture
def trust_ca(ca, monkeypatch):
    """Tasks verify the video server against the test CA."""
    import vantor_protocol.auto_annotation_task as aat

    monkeypatch.setattr(aat, "FFMPEG_CA_FILE", ca.ca_cert)
    return ca


@pytest.fixture
def watch_leaks():
    """Fails the test when a task thread or a task child outlives it."""
    from testlib.logs import wait_for
    from testlib.tasks import task_children, task_threads

    threads = set(task_threads())
    yield
    # Daemon helpers (a metrics uploader's last upload, a consumer's last turn) end
    # on their own shortly after a stop without waiting.
    wait_for(lambda: set(task_threads()) <= threads and not task_children())
