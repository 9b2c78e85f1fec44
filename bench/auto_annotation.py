"""The auto-annotation case of the benchmark: one task on a generated video
against ffmpeg alone producing the same frames (the task's own command line,
its output discarded), in the same run on the same machine.

Frames per second and CPU seconds per frame of both, and their ratios; the
task's CPU counts its process (frame loop, filtering, annotation building,
uploads) and its children (ffprobe and ffmpeg). Target: the task reaches at
least 95% of ffmpeg's frame rate.
"""

import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

FULL_VIDEO = {"size": "1280x720", "rate": 30, "seconds": 60}
SMOKE_VIDEO = {"size": "320x240", "rate": 10, "seconds": 3}
TARGET_FRAME_RATE_SHARE = 0.95
# Rounds of (task, ffmpeg alone), alternating, so that both sides meet the
# same load of a shared machine; the medians are reported.
FULL_ROUNDS = 3
SMOKE_ROUNDS = 1
TIMEOUT = 1800


def make_video(directory, size, rate, seconds):
    """The test pattern as H.264 in MP4, made once per size and kept."""
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, f"testsrc2-{size}-{rate}fps-{seconds}s.mp4")
    if not os.path.exists(path):
        partial = path + ".part.mp4"
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                        f"testsrc2=size={size}:rate={rate}:duration={seconds}", "-c:v", "libx264",
                        "-preset", "veryfast", "-pix_fmt", "yuv420p", partial],
                       check=True, timeout=TIMEOUT, stdin=subprocess.DEVNULL)
        os.replace(partial, path)
    return path


def run_task(base_url, video, log_path):
    with open(log_path, "w") as log:
        proc = subprocess.run([sys.executable, os.path.join(HERE, "task_proc.py"), "--base-url", base_url,
                               "--video", video], stdout=subprocess.PIPE, stderr=log, text=True,
                              timeout=TIMEOUT, cwd=HERE, stdin=subprocess.DEVNULL)
    if proc.returncode != 0:
        raise RuntimeError(f"the task process exited with {proc.returncode} (log {log_path})")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def run_ffmpeg_alone(args):
    """The same command line, its output thrown away: (seconds, CPU seconds, status)."""
    started = time.perf_counter()
    proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return time.perf_counter() - started, usage.ru_utime + usage.ru_stime, proc.returncode


def measure(base_url, smoke, log_dir):
    spec = SMOKE_VIDEO if smoke else FULL_VIDEO
    video = make_video(os.path.join(ROOT, "build", "bench-media"), **spec)
    tasks, alone = [], []
    for round_ in range(SMOKE_ROUNDS if smoke else FULL_ROUNDS):
        task = run_task(base_url, video, os.path.join(log_dir, f"auto-annotation-task-{round_}.log"))
        if not task["done"] or task["ffmpeg_status"] != 0 or not task["frames"]:
            raise RuntimeError(f"the task did not complete: {task}")
        seconds, cpu, status = run_ffmpeg_alone(task["ffmpeg_args"])
        if status != 0:
            raise RuntimeError(f"ffmpeg alone exited with {status}")
        frames = task["frames"]
        tasks.append({
            "frames": frames,
            "seconds": task["seconds"],
            "frames_per_s": frames / task["seconds"],
            "cpu_s_per_frame": (task["process_cpu_s"] + task["children_cpu_s"]) / frames,
            "process_cpu_s_per_frame": task["process_cpu_s"] / frames,
            "children_cpu_s_per_frame": task["children_cpu_s"] / frames,
            "first_frame_s": task["first_frame_s"],
            "steady_frames_per_s": task["steady_frames_per_s"],
        })
        alone.append({"frames": frames, "seconds": seconds, "frames_per_s": frames / seconds,
                      "cpu_s_per_frame": cpu / frames})
    summary = lambda runs: {key: statistics.median([r[key] for r in runs]) for key in runs[0]
                            if all(r[key] is not None for r in runs)}  # noqa: E731
    result = {
        "title": f"auto-annotation task, {spec['size']} {spec['rate']} fps {spec['seconds']} s",
        "video": {**spec, "path": video},
        "ffmpeg_args": task["ffmpeg_args"],
        "rounds": len(tasks),
        "task": summary(tasks),
        "ffmpeg_alone": summary(alone),
        "task_rounds": tasks,
        "ffmpeg_alone_rounds": alone,
        "target_frame_rate_share": TARGET_FRAME_RATE_SHARE,
    }
    result["ratio_task_to_ffmpeg"] = {
        "frames_per_s": result["task"]["frames_per_s"] / result["ffmpeg_alone"]["frames_per_s"],
        "cpu_s_per_frame": result["task"]["cpu_s_per_frame"] / result["ffmpeg_alone"]["cpu_s_per_frame"],
    }
    result["target_met"] = result["ratio_task_to_ffmpeg"]["frames_per_s"] >= TARGET_FRAME_RATE_SHARE
    return result


def table(entry):
    t, f, r = entry["task"], entry["ffmpeg_alone"], entry["ratio_task_to_ffmpeg"]
    return "\n".join([
        f"{entry['title']}: {t['frames']} frames",
        f"  task        {t['frames_per_s']:8.1f} frames/s  CPU {1000 * t['cpu_s_per_frame']:7.3f} ms/frame "
        f"(process {1000 * t['process_cpu_s_per_frame']:.3f}, ffprobe+ffmpeg {1000 * t['children_cpu_s_per_frame']:.3f})",
        f"  ffmpeg      {f['frames_per_s']:8.1f} frames/s  CPU {1000 * f['cpu_s_per_frame']:7.3f} ms/frame",
        f"  task: first frame after {t.get('first_frame_s', 0):.3f} s, then "
        f"{t.get('steady_frames_per_s', 0):.1f} frames/s (medians of {entry['rounds']} rounds)",
        f"  task/ffmpeg {r['frames_per_s']:8.2f} frame rate, {r['cpu_s_per_frame']:.2f} CPU per frame; "
        f"target {entry['target_frame_rate_share']:.0%} of ffmpeg's frame rate: "
        + ("met" if entry["target_met"] else "NOT met"),
    ])
