"""The benchmark's auto-annotation process: one task on a local video file.

    python bench/task_proc.py --base-url http://127.0.0.1:PORT --video FILE

A model that answers at once keeps one concept per frame; the annotations
are uploaded to the API at BASE_URL. Prints one JSON line: the frames, the
seconds from start() to the task's end, the process's own CPU seconds over
that time and the CPU seconds of its children (ffprobe and ffmpeg), when
the first frame reached the model and the frame rate from the first frame
to the last, and the ffmpeg command line the task ran.
"""

import argparse
import json
import os
import resource
import sys


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--base-url", required=True)
    parser.add_argument("--video", required=True)
    args = parser.parse_args()
    # Read when the task module loads: local files, no network protocol needed.
    os.environ["VANTOR_FFMPEG_PROTOCOL_WHITELIST"] = "file"
    import time

    import benchlib
    from vantor_protocol.auto_annotation_task import AutoAnnotationTask
    from vantor_protocol.base_runner import BaseRunner

    # The tests' request and output builders, as the stress mode of run.py uses their trials.
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
    from testlib.tasks import concept_output, make_request, task_concept

    frames = []  # perf_counter at each prediction

    def predict_frame(request):
        frames.append(time.perf_counter())
        return concept_output((("object", 0.9),))

    runner = benchlib.runner_class(BaseRunner, predict_frame)(
        benchlib.RUNNER_ID, benchlib.NODEPOOL_ID, benchlib.COMPUTE_CLUSTER_ID,
        user_id=benchlib.USER_ID, pat=benchlib.PAT, base_url=args.base_url, num_parallel_polls=1)
    # Keep "object" scored 0.5 to 1.0 on every frame of the local video.
    request = make_request(os.path.abspath(args.video), task_id="bench", concepts=[task_concept("object")],
                           key=benchlib.PAT, user_id=benchlib.USER_ID, app_id="bench-app",
                           input_id="bench-input", model_version_id="bench-model")

    own_before = resource.getrusage(resource.RUSAGE_SELF)
    children_before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.perf_counter()
    task_ = AutoAnnotationTask("task-bench", request, runner=runner, base_url=args.base_url)
    task_.start()
    task_.thread.join()
    seconds = time.perf_counter() - started
    own = resource.getrusage(resource.RUSAGE_SELF)
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = lambda a, b: (a.ru_utime + a.ru_stime) - (b.ru_utime + b.ru_stime)  # noqa: E731
    steady = frames[-1] - frames[0] if len(frames) > 1 else 0.0
    print(json.dumps({
        "frames": len(frames), "seconds": seconds, "process_cpu_s": cpu(own, own_before),
        "first_frame_s": frames[0] - started if frames else None,
        "steady_frames_per_s": (len(frames) - 1) / steady if steady > 0 else None,
        "children_cpu_s": cpu(children, children_before), "ffmpeg_args": task_.ffmpeg.args,
        "ffmpeg_status": task_.ffmpeg.returncode, "done": task_.is_done(),
    }), flush=True)
    runner.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
