"""Demo: the local API stand-in, an example runner, one work item of each kind.

Starts the local API server, starts examples/text_model.py as the runner in a
process of its own, sends a predict, a generate and a stream work item,
prints what came back, then stops the runner with SIGTERM and checks that it
exits cleanly.
"""
import os
import pathlib
import signal
import subprocess
import sys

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
        runner = subprocess.Popen(
            [sys.executable, str(HERE / "text_model.py"), "--base-url", api.base_url],
            stderr=log_file,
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
            call = api.wait_call(plan, timeout=TIMEOUT)
            print(f"demo: {name:8} -> {texts_of(call)}")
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
