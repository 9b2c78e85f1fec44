"""Fault injection: SIGTERM at random moments of a working runner process.

Each seed fixes the work queued and the moment of the signal; the runner's
handler must stop it with exit status 0 within the bound, nothing on its
error stream may mean a crash, and no output may reach the server twice.
The benchmark's stress mode (bench/run.py --sigterm-stress N) runs the same
trial over many seeds.
"""
import pytest

from testlib.sigterm_trials import sigterm_trial

SEEDS = [1, 7, 19, 42, 101, 977]


@pytest.mark.timeout(120)
@pytest.mark.parametrize("seed", SEEDS)
def test_sigterm_at_a_random_moment_stops_cleanly(local_api, seed):
    result = sigterm_trial(local_api, seed)
    assert result.problems() == [], (result.delay, result.stderr[-3000:])
