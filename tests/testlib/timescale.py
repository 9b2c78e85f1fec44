"""How long the tests wait for what should come soon.

Every generous bound of the tests (a child interpreter's whole run, a wait
for an event that a quiet machine delivers at once) is a number of seconds
times one setting, VANTOR_TEST_TIME_SCALE (default 1). A slower build (the
sanitizer job runs under ASan) or a crowded machine raises it. No outcome
depends on it: a test that passes only waits as long as it must, and the
scale sets how long a failing one takes to say so.
"""
import math
import os

ENV = "VANTOR_TEST_TIME_SCALE"


def _read_scale():
    text = os.environ.get(ENV, "").strip()
    if not text:
        return 1.0
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (math.isfinite(value) and value >= 1):
        raise RuntimeError(f"{ENV} must be a number of at least 1 (a factor on the tests' time bounds), not {text!r}")
    return value


TIME_SCALE = _read_scale()


def scaled(seconds):
    """`seconds` times the time scale."""
    return seconds * TIME_SCALE
