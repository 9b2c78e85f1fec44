import pytest

from vantor_protocol.utils import ffmpeg

REDACTED = "Authorization: Key ***REDACTED***"


def test_default_whitelist_and_docs():
    assert ffmpeg.DEFAULT_PROTOCOL_WHITELIST == "https,tcp,tls,crypto"
    assert ffmpeg.redact_args.__doc__ == (
        "Return a copy of args with any Authorization header value replaced by ***REDACTED***."
    )
    assert ffmpeg.redact_args.__module__ == "vantor_protocol.utils.ffmpeg"


@pytest.mark.parametrize(
    "args, expected",
    [
        (
            ["ffprobe", "-headers", "Authorization: Key abc", "-i", "https://h/v"],
            ["ffprobe", "-headers", REDACTED, "-i", "https://h/v"],
        ),
        ([], []),
        (["ffmpeg", "-headers"], ["ffmpeg", "-headers"]),
        (["-headers", "authorization: Key k"], ["-headers", "authorization: Key k"]),
        (["-HEADERS", "Authorization: Key k"], ["-HEADERS", "Authorization: Key k"]),
        (["-headers", "X-A: 1\r\nAuthorization: Bearer t\r\n"], ["-headers", REDACTED]),
        (
            ["-headers", "Authorization: Key a", "-i", "x", "-headers", "Authorization: Key b"],
            ["-headers", REDACTED, "-i", "x", "-headers", REDACTED],
        ),
        (
            ["-i", "https://h/Authorization", "-metadata", "Authorization: Key k"],
            ["-i", "https://h/Authorization", "-metadata", "Authorization: Key k"],
        ),
        (["-headers", "Authorization: Key \udc80"], ["-headers", REDACTED]),
    ],
    ids=[
        "key",
        "empty",
        "trailing-headers",
        "lower-case-header",
        "capitalised-option",
        "several-header-lines",
        "two-pairs",
        "marker-elsewhere",
        "surrogate-in-key",
    ],
)
def test_redact_args(args, expected):
    original = list(args)
    result = ffmpeg.redact_args(args)
    assert result == expected
    assert type(result) is list
    assert result is not args
    assert args == original


def test_redact_args_takes_any_iterable_of_texts():
    assert ffmpeg.redact_args(iter(("-headers", "Authorization: Key k"))) == ["-headers", REDACTED]
    assert ffmpeg.redact_args(args=("a",)) == ["a"]


@pytest.mark.parametrize("bad", [["-headers", b"Authorization: Key k"], ["ffprobe", None]])
def test_redact_args_refuses_non_texts(bad):
    with pytest.raises(TypeError, match="argument 1 must be a str"):
        ffmpeg.redact_args(bad)
