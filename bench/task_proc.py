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
    from vantor_grpc.grpc.api import resources_pb2
    from vantor_grpc.grpc.api.status import status_code_pb2
    from vantor_protocol.auto_annotation_task import AutoAnnotationTask
    from vantor_protocol.base_runner import BaseRunner

    frames = []  # perf_counter at each prediction

    def predict_frame(request):
        frames.append(time.perf_counter())
        output = resources_pb2.RunnerItemOutput()
        response = output.multi_output_response
        response.status.code = status_code_pb2.SUCCESS
        concept = response.outputs.add().data.concepts.add()
        concept.id = "object"
        concept.value = 0.9
        return output

    runner = benchlib.runner_class(BaseRunner, predict_frame)(
        benchlib.RUNNER_ID, benchlib.NODEPOOL_ID, benchlib.COMPUTE_CLUSTER_ID,
        user_id=benchlib.USER_ID, pat=benchlib.PAT, base_url=args.base_url, num_parallel_polls=1)
    request = resources_pb2.AutoAnnotationRequest()
    task = request.task
    task.id, task.user_id, task.app_id = "bench", benchlib.USER_ID, "bench-app"
    task.input_source.type = resources_pb2.TaskInputSource.INPUT
    task.input_source.id = "bench-input"
    task.worker.workers.add().model.model_version.id = "bench-model"
    concept = task.concepts.add()
    concept.concept.id = "object"
    concept.concept.value = 1.0
    config = concept.auto_annotation_config
    config.annotation_data_types = resources_pb2.TAG
    config.status_code = status_code_pb2.ANNOTATION_SUCCESS
    config.threshold_range.lower, config.threshold_range.upper = 0.5, 1.0
    config.threshold_range.is_lower_inclusive = config.threshold_range.is_upper_inclusive = True
    request.post_model_outputs_request.inputs.add().data.video.url = os.path.abspath(args.video)
    request.authorization_value = benchlib.PAT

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
