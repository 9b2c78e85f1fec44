"""The benchmark's smoke mode still runs end to end and reports every figure.

Nothing about speed is asserted: this only keeps bench/run.py from rotting.
"""
import json
import os
import subprocess
import sys

import pytest

from testlib.timescale import scaled

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CASES = ("predict_1", "predict_64", "generate_16", "stream_16")
THREADS = ("1", "4", "8")
SIDES = ("runner", "floor", "dual_floor")
SMOKE_TIMEOUT = 120


def positive(value):
    return isinstance(value, (int, float)) and value > 0


@pytest.mark.timeout(SMOKE_TIMEOUT + 30)
def test_smoke_run_reports_every_case(tmp_path):
    out = tmp_path / "bench.json"
    result = subprocess.run(
        [sys.executable, os.path.join(ROOT, "bench", "run.py"), "--smoke", "--json", str(out)],
        capture_output=True, text=True, timeout=scaled(SMOKE_TIMEOUT), cwd=ROOT,
    )
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    doc = json.loads(out.read_text())
    assert doc["meta"]["smoke"] is True
    assert sorted(doc["cases"]) == sorted(CASES)
    for case in CASES:
        per_threads = doc["cases"][case]["threads"]
        assert sorted(per_threads) == sorted(THREADS), case
        for threads in THREADS:
            entry = per_threads[threads]
            where = f"{case} at {threads} threads"
            for side in SIDES:
                figures = entry[side]
                assert figures["items"] > 0, where
                for key in ("items_per_s", "cpu_s_per_item"):
                    assert positive(figures[key]), (where, side, key, figures[key])
                for key in ("p50", "p99"):
                    assert positive(figures["latency_ms"][key]), (where, side, key)
                assert figures["server_cpu_s_per_item"] >= 0, (where, side)
            for key, value in entry["ratio_runner_to_floor"].items():
                assert positive(value), (where, key, value)
            assert entry["server"]["text"], where
            for key in ("p50", "p99"):
                side_by_side = entry["latency_side_by_side_ms"][key]
                assert side_by_side["runner"] == entry["runner"]["latency_ms"][key], where
                assert side_by_side["floor"] == entry["floor"]["latency_ms"][key], where
            assert set(entry["targets"]) == {"latency_p50_within", "latency_p99_within", "cpu_within",
                                             "items_per_s_at_least_floor"}, where
    memory = doc["memory"]
    assert memory["items"] >= 100
    assert positive(memory["rss_before_bytes"]) and positive(memory["rss_after_bytes"])
    assert memory["settle_items"] <= memory["items"]
    assert memory["rss_growth_after_settle_bytes"] == memory["rss_after_bytes"] - memory["rss_after_settle_bytes"]
    assert isinstance(memory["rss_growth_after_settle_within_target"], bool)
    # The floor client's run over the same items, and the C heap's figures of
    # both (none where glibc's allocator is not the one in use, as under the
    # sanitizers).
    assert memory["floor"]["items"] == memory["items"]
    for run in (memory, memory["floor"]):
        heaps = [s["heap"] for s in run["samples"]]
        if run["heap_growth_after_settle_bytes"] is None:
            assert all(h is None for h in heaps)
        else:
            assert set(run["heap_growth_after_settle_bytes"]) == {"in_use", "from_system"}
            assert all(positive(h["from_system"]) for h in heaps)
    scale = doc["scale_out"]
    for side in ("runner", "floor"):
        assert sorted(scale[side]) == ["1", "2", "4"], side
        for processes, figures in scale[side].items():
            assert positive(figures["items_per_s"]) and positive(figures["ratio_to_one_replica"]), (side, processes)
    for processes, figures in scale["runner"].items():
        # Every item was answered exactly once, over no more replicas than ran.
        assert figures["exactly_once"] is True
        assert len(figures["calls_per_replica"]) <= int(processes)
        assert sum(figures["calls_per_replica"]) == scale["items_per_setting"]
    assert scale["server_check"] and "scale-out:" in result.stdout
    assert doc["server_check"]["text"]
    annotation = doc["auto_annotation"]
    assert annotation["task"]["frames"] == annotation["ffmpeg_alone"]["frames"] > 0
    for side in ("task", "ffmpeg_alone"):
        for key in ("frames_per_s", "cpu_s_per_frame"):
            assert positive(annotation[side][key]), (side, key)
    for key in ("frames_per_s", "cpu_s_per_frame"):
        assert positive(annotation["ratio_task_to_ffmpeg"][key]), key
    assert annotation["ffmpeg_args"][0] == "ffmpeg" and annotation["ffmpeg_args"][-1] == "pipe:1"
    assert isinstance(annotation["target_met"], bool)
    assert annotation["title"] in result.stdout
    # The readable table names every case.
    for title in (doc["cases"][case]["title"] for case in CASES):
        assert title in result.stdout


@pytest.mark.timeout(150)
def test_sigterm_stress_mode_runs_its_trials():
    result = subprocess.run(
        [sys.executable, os.path.join(ROOT, "bench", "run.py"), "--sigterm-stress", "2", "--seed", "5"],
        capture_output=True, text=True, timeout=scaled(120), cwd=ROOT,
    )
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    assert "SIGTERM stress: 2 trials (seeds 5..6), 0 failed;" in result.stdout
