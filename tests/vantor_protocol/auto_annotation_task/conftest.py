"""Fixtures of the auto-annotation task tests: generated media, a test CA,
and a loopback HTTPS server of those videos."""
import pytest

from testlib import media


@pytest.fixture(scope="session")
def ca(tmp_path_factory):
    """The CA the tests trust (its file is what VANTOR_FFMPEG_CA_FILE names)."""
    if not media.have_media_tools():
        pytest.skip("needs ffmpeg, ffprobe and openssl")
    return media.make_ca(tmp_path_factory.mktemp("ca"))


@pytest.fixture(scope="session")
def videos(tmp_path_factory):
    """Small generated videos, by name."""
    if not media.have_media_tools():
        pytest.skip("needs ffmpeg, ffprobe and openssl")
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
