"""Output truncation of oversized unary results: thresholds, the worked size
example, texts of multi-byte characters, media clearing, statuses and log lines,
and the failures that truncation must not hide.

The results here are just over 128 MiB; each test builds one at a time and
drops it before the next."""
import gc

import pytest

from vantor_grpc.grpc.api import resources_pb2
from vantor_grpc.grpc.api.status import status_code_pb2
from vantor_protocol.base_runner import BaseRunner

MAX = 134217728
TARGET = 127506841
SUFFIX = "\n\n[TRUNCATED - output exceeded size limit]"
WARN_START = (
    "Runner response size (%d bytes) exceeds maximum allowed size (%d bytes). Truncating data to fit."
)


class RecordingLogger:
    def __init__(self):
        self.lines = []

    def _record(level):
        def log(self, msg, *args):
            self.lines.append((level, msg % args if args else msg))

        return log

    debug = _record("debug")
    info = _record("info")
    warning = _record("warning")
    error = _record("error")


class Owner:
    """Stands in for the runner: truncation only uses its logger."""

    def __init__(self):
        self.logger = RecordingLogger()


def truncate(result):
    owner = Owner()
    returned, was_truncated = BaseRunner._truncate_runner_item_output(owner, result)
    assert returned is result
    return was_truncated, owner.logger.lines


@pytest.fixture(autouse=True)
def _free_big_messages():
    yield
    gc.collect()


def exact_size(total, build):
    """Builds build(filler_length) so that its serialized size is `total`.

    Every length prefix of these results takes four bytes between 2 MiB and
    256 MiB, so the overhead measured with a 4 MiB filler holds for the real one.
    """
    probe = 1 << 22
    overhead = build(probe).ByteSize() - probe
    result = build(total - overhead)
    assert result.ByteSize() == total
    return result


def one_text(length, char="a"):
    result = resources_pb2.RunnerItemOutput()
    result.multi_output_response.outputs.add().data.text.raw = char * length
    return result


def success_status(result, original, final):
    status = result.multi_output_response.status
    assert status.code == status_code_pb2.SUCCESS
    assert status.description == "Success (output truncated to fit size limit)"
    assert status.details == f"Original size: {original} bytes, truncated to approx: {final} bytes"


def test_result_without_multi_output_response_is_untouched():
    result = resources_pb2.RunnerItemOutput()
    was_truncated, lines = truncate(result)
    assert was_truncated is False
    assert lines == []
    assert not result.HasField("multi_output_response")


@pytest.mark.parametrize("total, truncated", [(MAX, False), (MAX + 1, True)], ids=["at-limit", "one-over"])
def test_limit_is_inclusive(total, truncated):
    result = exact_size(total, one_text)
    was_truncated, lines = truncate(result)
    assert was_truncated is truncated
    if not truncated:
        assert lines == []
        assert result.ByteSize() == MAX
        return
    assert lines[0] == ("warning", WARN_START % (MAX + 1, MAX))
    raw = result.multi_output_response.outputs[0].data.text.raw
    assert raw.endswith(SUFFIX)
    assert result.ByteSize() <= MAX


def test_worked_example_two_outputs_text_then_image():
    # 268435456 bytes in all: 200000000 ASCII characters in the first output,
    # an image filling the rest in the second.
    def build(image_length):
        result = resources_pb2.RunnerItemOutput()
        outputs = result.multi_output_response.outputs
        outputs.add().data.text.raw = "a" * 200000000
        second = outputs.add()
        second.status.code = status_code_pb2.SUCCESS
        second.data.image.base64 = b"\x01" * image_length
        return result

    original = 268435456
    result = exact_size(original, build)
    image_length = len(result.multi_output_response.outputs[1].data.image.base64)
    was_truncated, lines = truncate(result)
    assert was_truncated is True

    first, second = result.multi_output_response.outputs
    raw = first.data.text.raw
    assert len(raw) == 85499999 + len(SUFFIX) == 85500041
    assert raw.endswith(SUFFIX) and raw[:85499999] == "a" * 85499999
    # 268435456 - 200000000 + 85500041 = 153935497 is still above the target,
    # so the second output was reached and its image cleared.
    final = 153935497 - image_length
    assert second.data.image.base64 == b""
    assert second.status.code == status_code_pb2.FAILURE
    assert second.status.description == "Binary data cleared due to size limit"
    assert second.status.details == "Image/audio/video data was removed because response exceeded size limit"
    assert not first.HasField("status")  # no media cleared there: status untouched
    success_status(result, original, final)
    assert lines == [
        ("warning", WARN_START % (original, MAX)),
        ("warning", "Cleared image.base64 due to size limit"),
        ("info", f"Successfully truncated response from {original} to approx {final} bytes"),
    ]


def oversize_with_first_text(text, fill=MAX):
    """First output: `text`; second output: an audio clip that makes the result
    oversized, so that the first output is always reached."""
    result = resources_pb2.RunnerItemOutput()
    outputs = result.multi_output_response.outputs
    outputs.add().data.text.raw = text
    outputs.add().data.audio.base64 = b"\x02" * fill
    return result


@pytest.mark.parametrize(
    "text, expected",
    [
        pytest.param("b" * 1000, "b" * 1000, id="measure-1000-untouched"),
        # ratio just under 0.95: 1001 * ratio * 0.9 keeps 855 characters.
        pytest.param("b" * 1001, None, id="measure-1001-cut"),
        # 2000 three-byte characters measure 6000 bytes; about 5100 characters
        # would be kept, more than there are: the whole text stays, plus the
        # suffix, and the estimate grows by 42.
        pytest.param("\u20ac" * 2000, "\u20ac" * 2000 + SUFFIX, id="multibyte-kept-whole"),
    ],
)
def test_text_thresholds_and_measure(text, expected):
    result = oversize_with_first_text(text)
    original = result.ByteSize()
    was_truncated, lines = truncate(result)
    assert was_truncated is True
    raw = result.multi_output_response.outputs[0].data.text.raw
    ratio = TARGET / original
    if expected is None:
        kept = max(100, int(len(text.encode()) * ratio * 0.9))
        expected = text[:kept] + SUFFIX
        assert kept == 855
    assert raw == expected
    grown = len(raw.encode()) - len(text.encode())
    final = original + grown - MAX
    success_status(result, original, final)
    assert ("warning", "Cleared audio.base64 due to size limit") in lines


def test_output_with_image_and_long_text_loses_image_and_later_outputs_are_untouched():
    result = resources_pb2.RunnerItemOutput()
    outputs = result.multi_output_response.outputs
    first = outputs.add()
    first.data.text.raw = "t" * (MAX + 10)
    first.data.image.base64 = b"img"
    first.data.video.url = "kept"  # video present, base64 empty: nothing to clear
    later = outputs.add()
    later.data.text.raw = "later " * 1000
    later.data.video.base64 = b"vid"
    later.status.code = status_code_pb2.SUCCESS
    later_before = later.SerializeToString()

    was_truncated, lines = truncate(result)
    assert was_truncated is True
    # The text cut alone reaches the target; the image goes all the same.
    assert first.data.text.raw.endswith(SUFFIX)
    assert first.data.image.base64 == b""
    assert first.data.video.url == "kept"
    assert first.status.code == status_code_pb2.FAILURE
    assert later.SerializeToString() == later_before
    warnings = [text for level, text in lines if level == "warning"]
    assert warnings[1:] == ["Cleared image.base64 due to size limit"]


def test_empty_media_are_not_cleared_and_keep_the_status():
    result = resources_pb2.RunnerItemOutput()
    out = result.multi_output_response.outputs.add()
    out.data.text.raw = "t" * (MAX + 10)
    out.data.image.url = "only a url"
    out.status.code = status_code_pb2.SUCCESS
    out.status.description = "ok"
    was_truncated, lines = truncate(result)
    assert was_truncated is True
    assert out.data.image.url == "only a url"
    assert out.status.code == status_code_pb2.SUCCESS and out.status.description == "ok"
    assert not any("Cleared" in text for _, text in lines)


def test_parts_are_cut_until_the_target_is_reached():
    result = resources_pb2.RunnerItemOutput()
    data = result.multi_output_response.outputs.add().data
    data.parts.add().data.string_value = "p" * (MAX + 10)
    data.parts.add().data.string_value = "q" * 5000
    original = result.ByteSize()
    was_truncated, _ = truncate(result)
    assert was_truncated is True
    first, second = data.parts
    kept = int((MAX + 10) * (TARGET / original) * 0.9)
    assert first.data.string_value == "p" * kept + SUFFIX
    assert second.data.string_value == "q" * 5000  # target already reached


@pytest.mark.parametrize(
    "code, description, details",
    [
        (status_code_pb2.FAILURE, "model failed", ""),
        (status_code_pb2.MIXED_STATUS, "some inputs failed", "input 3"),
        (status_code_pb2.RUNNER_PROCESSING_FAILED, "", ""),
    ],
    ids=["failure", "mixed", "failure-without-texts"],
)
def test_model_failure_status_stays_a_failure(code, description, details):
    result = one_text(MAX + 100)
    status = result.multi_output_response.status
    status.code = code
    status.description = description
    status.details = details
    original = result.ByteSize()
    was_truncated, _ = truncate(result)
    assert was_truncated is True
    assert status.code == code
    if description:
        assert status.description == description + " (output truncated to fit size limit)"
    else:
        assert status.description == "Output truncated to fit size limit"
    assert status.details.startswith(details)
    assert f"Original size: {original} bytes, truncated to approx: " in status.details


@pytest.mark.parametrize("code", [status_code_pb2.SUCCESS, status_code_pb2.ZERO], ids=["success", "unset"])
def test_success_or_unset_status_becomes_truncation_success(code):
    result = one_text(MAX + 100)
    result.multi_output_response.status.code = code
    result.multi_output_response.status.description = "Success"
    original = result.ByteSize()
    was_truncated, lines = truncate(result)
    assert was_truncated is True
    final = int(lines[-1][1].split("approx ")[1].split(" ")[0])
    success_status(result, original, final)
    assert final <= TARGET


def test_oversized_without_outputs_gets_the_truncation_status():
    # Only the top status makes it oversized; rewriting that status is what
    # brings it under the limit: nothing is cut, both numbers are equal.
    result = resources_pb2.RunnerItemOutput()
    result.multi_output_response.status.code = status_code_pb2.SUCCESS
    result.multi_output_response.status.details = "d" * (MAX + 10)
    original = result.ByteSize()
    was_truncated, lines = truncate(result)
    assert was_truncated is True
    success_status(result, original, original)
    assert lines[-1] == ("info", f"Successfully truncated response from {original} to approx {original} bytes")


def _huge_url(result):
    result.multi_output_response.outputs.add().data.image.url = "u" * (MAX + 10)


def _many_short_texts(result):
    # Texts of exactly 1000 characters are never cut.
    outputs = result.multi_output_response.outputs
    for _ in range(MAX // 1000 + 10):
        outputs.add().data.text.raw = "s" * 1000


@pytest.mark.parametrize(
    "fill",
    [_huge_url, _many_short_texts],
    ids=["uncuttable-field", "only-short-texts"],
)
def test_result_still_over_the_limit_is_reported_as_failure(fill):
    result = resources_pb2.RunnerItemOutput()
    fill(result)
    original = result.ByteSize()
    assert original > MAX
    was_truncated, lines = truncate(result)
    assert was_truncated is True
    status = result.multi_output_response.status
    assert status.code == status_code_pb2.FAILURE
    assert status.description == "Output exceeds size limit after truncation"
    assert f"Original size: {original} bytes" in status.details
    # What could not be delivered is dropped so that the failure itself can be.
    assert len(result.multi_output_response.outputs) == 0
    assert result.ByteSize() < 4096
    assert lines[-1][0] == "error"
    assert not any(level == "info" for level, _ in lines)
