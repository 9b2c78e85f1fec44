"""The demo still runs end to end, the auto-annotation task included."""
import os
import re
import subprocess
import sys

import pytest
from testlib.timescale import scaled

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEMO_TIMEOUT = 120


@pytest.mark.timeout(DEMO_TIMEOUT + 30)
def test_the_demo_runs_every_kind_of_item(tmp_path):
    result = subprocess.run(
        [sys.executable, os.path.join(ROOT, "examples", "demo.py")], capture_output=True, text=True,
        timeout=scaled(DEMO_TIMEOUT), cwd=ROOT, env=dict(os.environ, DEMO_RUNNER_LOG=str(tmp_path / "runner.log")))
    assert result.returncode == 0, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    assert "demo: predict  -> ['HELLO', 'WORLD']" in lines
    # The cancelled generate item: its call ended (far sooner than its 2000 tokens
    # would take) because the model's generator ended at the abort callback.
    assert "model: aborting item demo-cancel" in lines
    assert "model: generation of demo-cancel ended at its abort" in lines
    (cancelled,) = [line for line in lines if line.startswith("demo: generate cancelled")]
    posted = int(re.fullmatch(r"demo: generate cancelled after its first token -> (\d+) of 2000 tokens posted",
                              cancelled).group(1))
    assert 1 <= posted < 2000
    assert "demo: auto-annotation -> Auto-annotation task started." in lines
    annotations = [line for line in lines if line.startswith("demo:   ")]
    assert annotations[0] == "demo:   notice task-active, no frame"
    assert annotations[-2] == "demo:   notice task-completed, no frame"
    frames = [line for line in annotations if line.startswith("demo:   frame at ")]
    assert [line.split(":")[1].strip() for line in frames] == [
        f"frame at {ms} ms" for ms in (0, 500, 1000, 1500, 2000)]
    assert lines[-1] == "demo: runner exited with status 0"


@pytest.mark.timeout(60)
def test_a_runner_that_refuses_its_settings_ends_the_demo_with_its_reason(tmp_path):
    result = subprocess.run(
        [sys.executable, os.path.join(ROOT, "examples", "demo.py")], capture_output=True, text=True,
        timeout=45, cwd=ROOT,
        env=dict(os.environ, DEMO_RUNNER_LOG=str(tmp_path / "runner.log"), VANTOR_MAX_BATCH_SIZE="abc"))
    assert result.returncode == 1, result.stdout + result.stderr
    assert "demo: the runner exited with status 1 before serving the items" in result.stderr
    assert "Invalid value of VANTOR_MAX_BATCH_SIZE" in result.stderr
    assert "Traceback" not in result.stderr
