"""Demo: the local API stand-in, an example runner, one work item of each kind.

Starts the local API server, starts examples/text_model.py as the runner in a
process of its own, sends a predict, a generate and a stream work item,
prints what came back, cancels a long generate item after its first token,
then runs one auto-annotation task on a generated video and prints the
annotations and notices the local API server received, then stops the
runner with SIGTERM and checks that it exits cleanly.
"""
import os
import pathlib
import signal
import subprocess
import sys
import time

from vantor_grpc.grpc.api import resources_pb2
from vantor_grpc.grpc.api.status import status_code_pb2
from vantor_local_api.client import follow_up, make_item, stream_end
from vantor_local_api.process import LocalApiProcess

HERE = pathlib.Path(__file__).resolve().parent
TIMEOUT = 30


def texts_of(call):
    posted = []
    for request in call.outputs:
        for output in request.runner_item_outputs:
            posted.extend(o.data.text.raw for o in output.multi_output_response.outputs)
    return posted


def run_cancelled_generate(api, tokens=2000):
    """A generate item far longer than the demo's time-outs, cancelled once its first token
    is posted: the call ends only because the model's generator ends at its abort."""
    plan = api.enqueue_item(make_item("demo-cancel", "generate", texts=[" ".join(["token"] * tokens)]))
    api.wait_outputs(plan, 1, timeout=TIMEOUT)
    api.cancel("demo-cancel", timeout=TIMEOUT)
    call = api.wait_call(plan, timeout=TIMEOUT)
    print(f"demo: generate cancelled after its first token -> {len(texts_of(call))} of {tokens} tokens posted")


def make_video(directory):
    """Two seconds of ffmpeg's test pattern at 5 frames per second."""
    directory.mkdir(parents=True, exist_ok=True)
    path = directory / "demo-video.mp4"
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=size=320x240:rate=5:duration=2", "-pix_fmt", "yuv420p", str(path)],
                   check=True, timeout=TIMEOUT, stdin=subprocess.DEVNULL)
    return path


def auto_annotation_item(video):
    """An auto-annotation work item: keep "test-pattern" scored 0.1 to 1.0, every 500 ms."""
    item = make_item("task-demo", "unary")
    request = item.auto_annotation_request
    task = request.task
    task.id, task.user_id, task.app_id, task.sample_ms = "demo", "example-user", "demo-app", 500
    task.input_source.type = resources_pb2.TaskInputSource.INPUT
    task.input_source.id = "demo-input"
    task.worker.workers.add().model.model_version.id = "demo-model"
    concept = task.concepts.add()
    concept.concept.id = "test-pattern"
    concept.concept.value = 1.0
    config = concept.auto_annotation_config
    config.annotation_data_types = resources_pb2.TAG
    config.status_code = status_code_pb2.ANNOTATION_SUCCESS
    config.threshold_range.lower, config.threshold_range.upper = 0.1, 1.0
    config.threshold_range.is_lower_inclusive = config.threshold_range.is_upper_inclusive = True
    request.post_model_outputs_request.inputs.add().data.video.url = str(video)
    request.authorization_value = "example-pat"
    return item


def describe(annotation):
    metadata = annotation.data.metadata
    when = ", ".join(f"{f.frame_info.time} ms" for f in annotation.data.frames) or "no frame"
    if "runner_notice" in metadata:
        details = f" ({metadata['details']})" if "details" in metadata else ""
        return f"notice {metadata['runner_notice']}{details}, {when}"
    concepts = [c for f in annotation.data.frames for c in f.data.concepts]
    shown = ", ".join(f"{c.id} {c.value:.2f} (model score {c.metadata['prediction_score']:.2f})" for c in concepts)
    return f"frame at {when}: {shown}"


def run_auto_annotation(api, video):
    call = api.wait_call(api.enqueue_item(auto_annotation_item(video)), timeout=TIMEOUT)
    status = call.outputs[0].runner_item_outputs[0].multi_output_response.status
    print(f"demo: auto-annotation -> {status.description or status_code_pb2.StatusCode.Name(status.code)}")
    for annotation in api.annotations(notice="task-completed", timeout=TIMEOUT):
        print(f"demo:   {describe(annotation)}")
    metrics = api.metrics_calls(min_calls=1, timeout=TIMEOUT)
    frames = sum(m.request.runner_replica_task_metrics[0].frames_processed for m in metrics)
    print(f"demo:   task metrics: {len(metrics)} upload(s), {frames} frames processed")


class RunnerExited(Exception):
    """The runner ended before it served what the demo waits for."""


def wait_served(api, runner, plan, log_path):
    """The call that served `plan`; a runner that exits first (a bad setting, say) ends the wait."""
    deadline = time.monotonic() + TIMEOUT
    while True:
        try:
            return api.wait_call(plan, timeout=min(0.5, max(0.0, deadline - time.monotonic())))
        except TimeoutError:
            if runner.poll() is not None:
                tail = log_path.read_text(errors="replace").splitlines()[-5:]
                print(f"demo: the runner exited with status {runner.returncode} before serving the "
                      "items; the end of its log:", *("demo:   " + line for line in tail), sep="\n",
                      file=sys.stderr)
                raise RunnerExited() from None
            if time.monotonic() >= deadline:
                raise


def main():
    server = LocalApiProcess(python=sys.executable)
    runner = None
    try:
        api = server.api
        print(f"demo: local API at {api.base_url}")
        log_path = pathlib.Path(os.environ.get("DEMO_RUNNER_LOG", HERE.parent / "build" / "demo-runner.log"))
        log_path.parent.mkdir(parents=True, exist_ok=True)
        log_file = open(log_path, "w")
        print(f"demo: runner log in {log_path}")
        video = make_video(log_path.parent)
        # The task reads the generated file: allow local files (the default
        # whitelist holds network protocols only).
        env = dict(os.environ, VANTOR_FFMPEG_PROTOCOL_WHITELIST="file")
        # One polling thread: auto-annotation items are served by the primary one.
        runner = subprocess.Popen(
            [sys.executable, str(HERE / "text_model.py"), "--base-url", api.base_url, "--polls", "1"],
            stderr=log_file, env=env,
        )
        log_file.close()
        predict = api.enqueue_item(make_item("demo-predict", "unary", texts=["hello", "world"]))
        generate = api.enqueue_item(
            make_item("demo-generate", "generate", texts=["tokens one at a time"])
        )
        stream = api.enqueue_item(
            make_item("demo-stream", "stream", texts=["first"]),
            follow_ups=[
                follow_up(make_item("demo-stream", "stream", texts=["second"]), 0.05),
                follow_up(make_item("demo-stream", "stream", texts=["third"]), 0.05),
                stream_end(0.05),
            ],
        )
        for name, plan in (("predict", predict), ("generate", generate), ("stream", stream)):
            try:
                call = wait_served(api, runner, plan, log_path)
            except RunnerExited:
                return runner.returncode or 1
            print(f"demo: {name:8} -> {texts_of(call)}")
        run_cancelled_generate(api)
        run_auto_annotation(api, video)
        runner.send_signal(signal.SIGTERM)
        status = runner.wait(TIMEOUT)
        print(f"demo: runner exited with status {status}")
        return status
    finally:
        if runner is not None and runner.poll() is None:
            runner.kill()
            runner.wait()
        server.terminate()


if __name__ == "__main__":
    sys.exit(main())
