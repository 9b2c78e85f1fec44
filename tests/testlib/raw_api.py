"""A raw stand-in for the platform's API: a gRPC server whose work calls
answer with whatever bytes a test scripts, well-formed or not.

    with RawApiServer() as server:
        server.script([b"garbage"], end=None)         # one work call's replies
        runner = EchoRunner(..., base_url=server.base_url)

The server speaks the method of `ProcessRunnerItems` through a generic
handler without (de)serializers, so a reply can be any byte string: garbage,
a message cut short, a message of another type. Each work call takes the
oldest queued script; a call with none queued waits for one (or for the
server to stop). Control calls (runner ids beginning with "control-") take
no script and stay open until the runner cancels them. Every work call is
recorded: the runner's requests, decoded where they parse, and how it ended.
"""
import collections
import threading
from concurrent import futures

import grpc
from google.protobuf.message import DecodeError

from vantor_grpc.grpc.api import resources_pb2, service_pb2

METHOD = "/vantor.api.V2/ProcessRunnerItems"


class Script:
    """Replies of one work call: `replies` (bytes, sent in order), then the
    ending: `end=None` keeps the call open until the runner closes its side;
    a grpc.StatusCode aborts the call with that code; "close" ends it with OK
    right after the replies."""

    def __init__(self, replies, end=None):
        self.replies = list(replies)
        self.end = end
        self.served = threading.Event()
        self.record = None


class CallRecord:
    def __init__(self, first):
        self.first = first  # the stream-start request (decoded)
        self.requests = []  # later requests, decoded (or the raw bytes when they do not parse)
        self.done = threading.Event()

    @property
    def outputs(self):
        return [r for r in self.requests if isinstance(r, resources_pb2.PostRunnerItemOutputsRequest)]


class RawApiServer:
    def __init__(self):
        self._scripts = collections.deque()
        self._ready = threading.Condition()
        self._stopping = threading.Event()
        self.records = []
        self.control_calls = 0
        self._server = grpc.server(futures.ThreadPoolExecutor(max_workers=16, thread_name_prefix="raw-api"))
        handler = grpc.stream_stream_rpc_method_handler(self._serve)
        self._server.add_generic_rpc_handlers(
            [grpc.method_handlers_generic_handler("vantor.api.V2", {"ProcessRunnerItems": handler})]
        )
        self.port = self._server.add_insecure_port("127.0.0.1:0")
        self.base_url = f"http://127.0.0.1:{self.port}"

    def __enter__(self):
        self._server.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        self._stopping.set()
        with self._ready:
            self._ready.notify_all()
        self._server.stop(grace=None).wait(10)

    def script(self, replies, end=None):
        """Queues the replies of one work call; returns its Script."""
        script = Script(replies, end)
        with self._ready:
            self._scripts.append(script)
            self._ready.notify_all()
        return script

    # -- serving ------------------------------------------------------------

    def _wake(self):
        with self._ready:
            self._ready.notify_all()

    def _take_script(self, context):
        context.add_callback(self._wake)  # a cancelled call stops waiting too
        with self._ready:
            while not self._scripts:
                if self._stopping.is_set() or not context.is_active():
                    return None
                self._ready.wait()
            return self._scripts.popleft()

    def _serve(self, request_iterator, context):
        first = service_pb2.PostRunnerItemOutputsRequest.FromString(next(request_iterator))
        if first.runner_id.startswith("control-"):
            self.control_calls += 1
            ended = threading.Event()
            context.add_callback(ended.set)
            ended.wait()
            return
        script = self._take_script(context)
        if script is None:
            return
        record = CallRecord(first)
        script.record = record
        self.records.append(record)
        reader = threading.Thread(target=self._read, args=(request_iterator, record), daemon=True)
        reader.start()
        script.served.set()
        for reply in script.replies:
            yield reply
        if script.end is None:
            reader.join()
        elif isinstance(script.end, grpc.StatusCode):
            context.abort(script.end, "scripted failure")

    @staticmethod
    def _read(request_iterator, record):
        try:
            for raw in request_iterator:
                try:
                    record.requests.append(service_pb2.PostRunnerItemOutputsRequest.FromString(raw))
                except DecodeError:
                    record.requests.append(raw)
        except grpc.RpcError:
            pass  # the call ended while reading
        finally:
            record.done.set()
