"""The benchmark's floor client: the smallest honest loop a person would write
with the API stub alone, doing the runner's exchange with the same model.

    python bench/floor.py --address 127.0.0.1:PORT

Each polling thread repeats: open a ProcessRunnerItems call, send the
stream-start request, read the item, run the model (predict in chunks of the
batch limit, merged; generate; stream over the call's follow-up messages),
post each output, close the request side and read the call to its end.
While they run, the client keeps one idle control call open, as the runner
keeps its control connection: a gRPC channel with no call open stops its
polling thread, and one that restarts per item would charge the floor a
thread start per item that the runner never pays.

Commands on stdin, one a line: "go N" starts N polling threads (answer
"GOING"), "halt" stops them (answer "HALTED <items served>"), "stat" answers
"STAT <cpu seconds> <rss bytes>", "heap" answers "HEAP <in use> <from system>"
(benchlib.heap_figures); end of input exits.
"""

import argparse
import os
import queue
import sys
import threading

import grpc

import benchlib
from vantor_grpc.grpc.api import resources_pb2, service_pb2_grpc
from vantor_grpc.grpc.api.status import status_code_pb2, status_pb2

_MAX_MESSAGE_LENGTH = 512 * 1024 * 1024
_UNARY = resources_pb2.UNARY_UNARY
_GENERATE = resources_pb2.UNARY_STREAMING
_STREAM_END = status_code_pb2.RUNNER_STREAM_END
_CLOSE = None


class Floor:
    def __init__(self, address):
        self.channel = grpc.insecure_channel(address, options=[
            ("grpc.max_send_message_length", _MAX_MESSAGE_LENGTH),
            ("grpc.max_receive_message_length", _MAX_MESSAGE_LENGTH),
        ])
        self.stub = service_pb2_grpc.V2Stub(self.channel)
        self.metadata = (("x-request-id", "floor"), ("authorization", "Key " + benchlib.PAT))
        self.user_app_id = resources_pb2.UserAppIDSet(user_id=benchlib.USER_ID)
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.calls = set()
        self.threads = []
        self.control = None  # (call, its request queue) while polling threads run
        self.served = 0

    def start_request(self):
        return resources_pb2.PostRunnerItemOutputsRequest(
            user_app_id=self.user_app_id, runner_id=benchlib.RUNNER_ID, runner_replica_id="floor",
            nodepool_id=benchlib.NODEPOOL_ID, compute_cluster_id=benchlib.COMPUTE_CLUSTER_ID,
            status=status_pb2.Status(code=status_code_pb2.RUNNER_STREAM_START, description="Success"),
        )

    def output_request(self, item_id, output):
        return resources_pb2.PostRunnerItemOutputsRequest(
            user_app_id=self.user_app_id, runner_item_id=item_id, runner_id=benchlib.RUNNER_ID,
            nodepool_id=benchlib.NODEPOOL_ID, compute_cluster_id=benchlib.COMPUTE_CLUSTER_ID,
            status=status_pb2.Status(code=status_code_pb2.SUCCESS, description="Success"),
            runner_item_outputs=[output],
        )

    @staticmethod
    def predict_in_chunks(item):
        inputs = item.post_model_outputs_request.inputs
        if len(inputs) <= benchlib.BATCH_LIMIT:
            return benchlib.predict(item)
        merged = None
        for start in range(0, len(inputs), benchlib.BATCH_LIMIT):
            chunk = resources_pb2.RunnerItem(id=item.id, processing_info=item.processing_info)
            chunk.post_model_outputs_request.inputs.extend(inputs[start:start + benchlib.BATCH_LIMIT])
            result = benchlib.predict(chunk)
            if merged is None:
                merged = result
            else:
                merged.multi_output_response.outputs.extend(result.multi_output_response.outputs)
        return merged

    @staticmethod
    def stream_items(first, call):
        yield first.runner_items[0]
        for response in call:
            if response.status.code == _STREAM_END:
                return
            yield response.runner_items[0]

    def serve_one(self):
        requests = queue.SimpleQueue()
        requests.put(self.start_request())
        call = self.stub.ProcessRunnerItems(iter(requests.get, _CLOSE), metadata=self.metadata)
        with self.lock:
            self.calls.add(call)
        try:
            first = next(call)
            item = first.runner_items[0]
            method = item.processing_info.runner_method_type
            if method == _UNARY:
                outputs = [self.predict_in_chunks(item)]
            elif method == _GENERATE:
                outputs = benchlib.generate(item)
            else:
                outputs = benchlib.stream(self.stream_items(first, call))
            for output in outputs:
                requests.put(self.output_request(item.id, output))
            requests.put(_CLOSE)
            for _ in call:  # to the end of the call, so nothing posted is lost
                pass
        finally:
            requests.put(_CLOSE)
            with self.lock:
                self.calls.discard(call)
        with self.lock:
            self.served += 1

    def poll(self):
        while not self.stopping.is_set():
            try:
                self.serve_one()
            except grpc.RpcError as e:
                if self.stopping.is_set():
                    return
                print(f"floor: call failed: {e.code()} {e.details()}", file=sys.stderr, flush=True)
            except StopIteration:  # the server ended a call without a reply
                continue

    def open_control(self):
        requests = queue.SimpleQueue()
        requests.put(resources_pb2.PostRunnerItemOutputsRequest(
            user_app_id=self.user_app_id, runner_id="control-" + benchlib.RUNNER_ID,
            runner_replica_id="floor", nodepool_id=benchlib.NODEPOOL_ID,
            compute_cluster_id=benchlib.COMPUTE_CLUSTER_ID,
            status=status_pb2.Status(code=status_code_pb2.RUNNER_STREAM_START, description="Success"),
        ))
        call = self.stub.ProcessRunnerItems(iter(requests.get, _CLOSE), metadata=self.metadata)
        self.control = (call, requests)

    def close_control(self):
        if self.control is not None:
            call, requests = self.control
            requests.put(_CLOSE)
            call.cancel()
            self.control = None

    def go(self, threads):
        self.open_control()
        self.stopping.clear()
        with self.lock:
            self.served = 0
        self.threads = [threading.Thread(target=self.poll, name=f"floor-{i}", daemon=True) for i in range(threads)]
        for thread in self.threads:
            thread.start()

    def halt(self):
        """Stop every polling thread (called when no work is queued: the open calls are idle long polls)."""
        self.stopping.set()
        for thread in self.threads:
            while thread.is_alive():
                with self.lock:
                    calls = list(self.calls)
                for call in calls:
                    call.cancel()
                thread.join(0.05)
        self.threads = []
        self.close_control()
        return self.served


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", required=True, help="the work address HOST:PORT")
    parser.add_argument("--cprofile", default="", help="profile every thread; write pstats here at exit")
    args = parser.parse_args()
    profiles = None
    if args.cprofile:
        profiles = benchlib.ThreadProfiles()
        profiles.install()
    floor = Floor(args.address)
    print(f"READY {os.getpid()}", flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "go":
            floor.go(int(words[1]))
            print("GOING", flush=True)
        elif words[0] == "halt":
            print(f"HALTED {floor.halt()}", flush=True)
        elif words[0] == "stat":
            cpu, rss = benchlib.process_stat()
            print(f"STAT {cpu:.6f} {rss}", flush=True)
        elif words[0] == "heap":
            print(benchlib.heap_line(), flush=True)
    floor.halt()
    if profiles is not None:
        profiles.dump(args.cprofile)
    return 0


if __name__ == "__main__":
    sys.exit(main())
