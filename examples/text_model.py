"""An example model served by a vantor_protocol runner.

It implements the four model operations on text inputs:

- predict: upper-cases every input's text; a video frame (an image input, as
  auto-annotation tasks send them) gets the concept "test-pattern", scored by
  how much of the JPEG image's bytes are set;
- generate: yields the upper-cased words of the first input, one token at a time,
  and ends early once the item's abort callback has run (a cancelled item);
- stream: answers every request of a stream with its text reversed;
- get_runner_item_output_for_status: wraps a failure status in an output.

Run it against an API: python examples/text_model.py --base-url http://127.0.0.1:PORT
"""
import argparse
import collections
import os
import threading
import time

from vantor_grpc.grpc.api import resources_pb2
from vantor_grpc.grpc.api.status import status_code_pb2

from vantor_protocol import BaseRunner, get_item_id, register_item_abort_callback


def text_output(*texts, code=status_code_pb2.SUCCESS):
    output = resources_pb2.RunnerItemOutput()
    output.multi_output_response.status.code = code
    for text in texts:
        output.multi_output_response.outputs.add().data.text.raw = text
    return output


def input_texts(item):
    return [i.data.text.raw for i in item.post_model_outputs_request.inputs]


# The time one token takes, as a model's decoding step would.
TOKEN_SECONDS = 0.05

# The ids of the items whose abort callback has run (the latest 1000). The
# callback runs on an "abort-" thread, possibly before the generator's first
# token and possibly more than once for one item.
_aborted = collections.deque(maxlen=1000)
_aborted_lock = threading.Lock()


def on_abort(item_id):
    print(f"model: aborting item {item_id}", flush=True)
    with _aborted_lock:
        if item_id not in _aborted:
            _aborted.append(item_id)


def is_aborted(item_id):
    with _aborted_lock:
        return item_id in _aborted


def frame_output(jpeg):
    output = resources_pb2.RunnerItemOutput()
    output.multi_output_response.status.code = status_code_pb2.SUCCESS
    concept = output.multi_output_response.outputs.add().data.concepts.add()
    concept.id = "test-pattern"
    concept.value = sum(1 for b in jpeg if b) / max(len(jpeg), 1)
    return output


class TextModel(BaseRunner):
    def runner_item_predict(self, request):
        inputs = request.post_model_outputs_request.inputs
        if len(inputs) == 1 and inputs[0].data.image.base64:
            return frame_output(inputs[0].data.image.base64)
        return text_output(*(t.upper() for t in input_texts(request)))

    def runner_item_generate(self, request):
        # After an abort the runner posts nothing more but reads the generator
        # to its end: a generator that went on would hold its polling thread.
        item_id = get_item_id()
        texts = input_texts(request)
        for word in (texts[0] if texts else "").split():
            if is_aborted(item_id):
                print(f"model: generation of {item_id} ended at its abort", flush=True)
                return
            time.sleep(TOKEN_SECONDS)
            yield text_output(word.upper())

    def runner_item_stream(self, request_iterator):
        for request in request_iterator:
            for text in input_texts(request):
                yield text_output(text[::-1])

    def get_runner_item_output_for_status(self, status):
        output = resources_pb2.RunnerItemOutput()
        output.multi_output_response.status.CopyFrom(status)
        return output


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--base-url", required=True, help="the API's base URL")
    parser.add_argument("--runner-id", default="example-runner")
    parser.add_argument("--polls", type=int, default=2, help="polling threads")
    args = parser.parse_args()
    register_item_abort_callback(on_abort)
    runner = TextModel(
        args.runner_id,
        "example-nodepool",
        "example-cluster",
        user_id=os.environ.get("VANTOR_USER_ID", "example-user"),
        pat=os.environ.get("VANTOR_PAT", "example-pat"),
        base_url=args.base_url,
        num_parallel_polls=args.polls,
    )
    print(f"model: runner {runner.runner_id} serving {args.base_url}", flush=True)
    runner.start()  # returns once SIGTERM (or stop()) has stopped the runner
    print("model: runner stopped", flush=True)


if __name__ == "__main__":
    main()
