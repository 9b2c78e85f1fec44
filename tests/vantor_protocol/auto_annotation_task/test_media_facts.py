"""What the task relies on of this machine's ffmpeg and ffprobe, confirmed on
real servers and media (the facts behind the task's command lines)."""
import json
import subprocess

import pytest

from testlib import media
from testlib.timescale import scaled

WHITELIST = "https,tcp,tls,crypto"
TIMEOUT = scaled(60)


def ffprobe(url, *options):
    return subprocess.run(
        ["ffprobe", *options, "-protocol_whitelist", WHITELIST, "-i", url, "-hide_banner", "-v",
         "warning", "-select_streams", "v", "-show_entries",
         "stream=index,width,height:format=format_name,duration", "-of", "json"],
        capture_output=True, text=True, timeout=TIMEOUT, stdin=subprocess.DEVNULL)


def transcode(url, *options, sample=()):
    """The task's transcode with `options` before the input; (status, packets)."""
    import av

    proc = subprocess.Popen(
        ["ffmpeg", *options, "-loglevel", "error", "-protocol_whitelist", WHITELIST, "-i", url,
         "-write_index", "0", "-map", "0:0", "-copyts", "-codec", "mjpeg", "-f", "nut", *sample,
         "pipe:1"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    packets = []
    try:
        with av.open(proc.stdout) as container:
            packets = [p.pts for p in container.demux() if p.size]
    except av.AVError:
        pass
    proc.stdout.close()
    proc.stderr.read()
    return proc.wait(TIMEOUT), packets


def test_an_unknown_duration_is_left_out_of_the_json(video_server, ca):
    probe = ffprobe(video_server.url("live/30"), "-tls_verify", "1", "-ca_file", ca.ca_cert)
    assert probe.returncode == 0, probe.stderr
    report = json.loads(probe.stdout)
    assert report["format"]["format_name"] == "mpegts"
    assert "duration" not in report["format"]
    assert [s["width"] for s in report["streams"]] == [160]


def test_certificates_are_checked_only_when_asked(video_server, ca):
    url = video_server.url("files/v.mp4")
    assert ffprobe(url).returncode == 0  # unverified: any certificate will do
    refused = ffprobe(url, "-tls_verify", "1")
    assert refused.returncode != 0
    assert "certificate" in refused.stderr.lower()
    assert ffprobe(url, "-tls_verify", "1", "-ca_file", ca.ca_cert).returncode == 0
    status, packets = transcode(url, "-tls_verify", "1")
    assert status != 0 and packets == []


def test_certificate_options_fail_ffmpeg_on_other_protocols(videos):
    proc = subprocess.run(
        ["ffmpeg", "-nostdin", "-v", "error", "-tls_verify", "1", "-protocol_whitelist", "file",
         "-i", str(videos["v.mp4"]), "-f", "null", "-"],
        capture_output=True, text=True, timeout=TIMEOUT, stdin=subprocess.DEVNULL)
    assert proc.returncode != 0
    assert "tls_verify" in proc.stderr


def test_the_key_follows_a_redirect_to_another_host_name(video_server, ca):
    probe = ffprobe(video_server.url("redirect-auth/v.mp4"), "-headers",
                    f"Authorization: Key {video_server.key}", "-tls_verify", "1", "-ca_file",
                    ca.ca_cert)
    assert probe.returncode == 0, probe.stderr
    assert video_server.requests()[:2] == [("/redirect-auth/v.mp4", f"Key {video_server.key}"),
                                           ("/auth/v.mp4", f"Key {video_server.key}")]


@pytest.mark.parametrize("name", ["v.mp4", "v.ts"])
def test_a_cut_off_input_ends_with_status_zero_unless_errors_end_it(video_server, ca, name):
    url = video_server.url(f"cut/{name}")
    verify = ("-tls_verify", "1", "-ca_file", ca.ca_cert)
    status, packets = transcode(url, *verify)
    assert status == 0
    full_status, full = transcode(video_server.url(f"files/{name}"), *verify)
    assert full_status == 0 and len(full) == 30
    assert len(packets) < len(full)
    status, _ = transcode(url, "-xerror", *verify)
    assert status != 0
    assert transcode(video_server.url(f"files/{name}"), "-xerror", *verify) == (full_status, full)


def test_a_live_stream_that_ends_with_its_last_chunk_ends_ffmpeg_cleanly(video_server, ca):
    status, packets = transcode(video_server.url("live/2"), "-xerror", "-tls_verify", "1", "-ca_file",
                                ca.ca_cert)
    assert status == 0 and len(packets) >= 15


def test_a_video_without_a_video_stream_probes_without_streams(video_server, ca):
    probe = ffprobe(video_server.url("files/audio.m4a"), "-tls_verify", "1", "-ca_file", ca.ca_cert)
    assert probe.returncode == 0, probe.stderr
    report = json.loads(probe.stdout)
    assert report["streams"] == [] and float(report["format"]["duration"]) > 0


def test_sampling_keeps_the_input_time_line(video_server, ca):
    verify = ("-tls_verify", "1", "-ca_file", ca.ca_cert)
    status, packets = transcode(video_server.url("files/v.mp4"), *verify, sample=("-r", "1000/500"))
    assert status == 0
    assert packets == [i * 32768 for i in range(7)]  # 0 s to 3 s in steps of 0.5 s, time base 1/65536
