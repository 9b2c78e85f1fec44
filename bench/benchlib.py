"""What the benchmark's processes share: the cases, the instant model, the
messages of the exchange, and reading a process's CPU time and memory.

The runner process (runner_proc.py) and the floor client (floor.py) run the
same model functions on the same items, so what differs between them is only
what sits between the API and the model.
"""

import os
import resource
import sys
import threading

from vantor_grpc.grpc.api import resources_pb2
from vantor_grpc.grpc.api.status import status_code_pb2

# Identity shared by the runner and the floor: same ids, same credentials.
USER_ID = "bench-user"
PAT = "bench-pat"
RUNNER_ID = "bench-runner"
NODEPOOL_ID = "bench-nodepool"
COMPUTE_CLUSTER_ID = "bench-cluster"

# The batch limit of the runner (VANTOR_MAX_BATCH_SIZE) and of the floor's chunking.
BATCH_LIMIT = 8
GENERATE_OUTPUTS = 16
STREAM_REQUESTS = 16

_SUCCESS = status_code_pb2.SUCCESS


# -- the instant model --------------------------------------------------------
# Each call builds a fresh output (the runner merges chunk outputs into the
# first one, so a shared constant would grow).

def predict(item):
    """One output holding one text per input."""
    output = resources_pb2.RunnerItemOutput()
    response = output.multi_output_response
    response.status.code = _SUCCESS
    for _ in item.post_model_outputs_request.inputs:
        response.outputs.add().data.text.raw = "ok"
    return output


def one_output():
    output = resources_pb2.RunnerItemOutput()
    response = output.multi_output_response
    response.status.code = _SUCCESS
    response.outputs.add().data.text.raw = "ok"
    return output


def generate(item):
    """GENERATE_OUTPUTS outputs, whatever the inputs."""
    for _ in range(GENERATE_OUTPUTS):
        yield one_output()


def stream(items):
    """One output per incoming request."""
    for _ in items:
        yield one_output()


def output_for_status(status):
    output = resources_pb2.RunnerItemOutput()
    output.multi_output_response.status.CopyFrom(status)
    return output


def runner_class(base, predict_fn=None):
    """A subclass of `base` (BaseRunner, imported by the caller once its settings
    are in place) over the instant model; `predict_fn` replaces its predict."""
    predict_fn = predict_fn or predict

    class BenchRunner(base):
        def runner_item_predict(self, request):
            return predict_fn(request)

        def runner_item_generate(self, request):
            return generate(request)

        def runner_item_stream(self, request_iterator):
            return stream(request_iterator)

        def get_runner_item_output_for_status(self, status):
            return output_for_status(status)

    return BenchRunner


# -- the cases ------------------------------------------------------------------

class Case:
    """One kind of work item and what a correct exchange of it posts.

    `expected_requests`: PostRunnerItemOutputsRequest messages the runner posts
    after its stream-start request; `expected_outputs`: data outputs in them.
    """

    def __init__(self, name, title, method, inputs, follow_ups, expected_requests, expected_outputs):
        self.name = name
        self.title = title
        self.method = method
        self.inputs = inputs
        self.follow_ups = follow_ups
        self.expected_requests = expected_requests
        self.expected_outputs = expected_outputs

    def plan(self, item_id):
        # Imported here: only the driver builds plans.
        from vantor_local_api.client import follow_up, make_item, make_plan, stream_end

        item = make_item(item_id, self.method, texts=["x"] * self.inputs)
        follow_ups = []
        if self.follow_ups:
            follow_ups = [follow_up(make_item(item_id, self.method, texts=["x"])) for _ in range(self.follow_ups)]
            follow_ups.append(stream_end())
        return make_plan(item=item, follow_ups=follow_ups)


CASES = [
    Case("predict_1", "predict, 1 input", "unary", 1, 0, 1, 1),
    Case("predict_64", f"predict, 64 inputs, batch limit {BATCH_LIMIT}", "unary", 64, 0, 1, 64),
    Case("generate_16", f"generate, {GENERATE_OUTPUTS} outputs", "generate", 1, 0, GENERATE_OUTPUTS, GENERATE_OUTPUTS),
    Case("stream_16", f"stream, {STREAM_REQUESTS} requests / {STREAM_REQUESTS} outputs", "stream", 1,
         STREAM_REQUESTS - 1, STREAM_REQUESTS, STREAM_REQUESTS),
]
CASES_BY_NAME = {case.name: case for case in CASES}


# -- processes --------------------------------------------------------------------

def process_stat():
    """This process's CPU seconds so far (user plus system, every thread, the
    ended ones included) and its resident memory in bytes.

    getrusage counts CPU time to the microsecond where /proc/<pid>/stat counts
    clock ticks (10 ms), which a short run cannot resolve.
    """
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime, rss_bytes(os.getpid())


# What heap_figures() reports, in its order.
HEAP_FIGURES = ("in_use", "from_system")


def heap_figures():
    """The C allocator's view of this process (glibc's mallinfo2): bytes in use
    by live allocations, and bytes it holds from the system (its arenas and
    its mapped blocks); None where the allocator does not tell.

    Growth of RSS with flat figures here is pages of the allocator's or of
    thread stacks, not memory the program keeps."""
    import ctypes

    class MallInfo2(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in (
            "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
            "keepcost")]

    try:
        libc = ctypes.CDLL(None)
        mallinfo2 = libc.mallinfo2
    except (OSError, AttributeError):
        return None
    mallinfo2.restype = MallInfo2
    info = mallinfo2()
    if info.arena == 0 and info.hblkhd == 0:  # another allocator in its place (a sanitizer's)
        return None
    return info.uordblks + info.hblkhd, info.arena + info.hblkhd


def heap_line():
    figures = heap_figures()
    return "HEAP" + ("" if figures is None else " " + " ".join(map(str, figures)))


def serve_probe(output, lock):
    """Answers "stat" lines of stdin with "STAT <cpu seconds> <rss bytes>" and
    "heap" lines with "HEAP <in use> <from system>" (on a daemon thread of
    the runner process; the floor answers in its command loop)."""
    for line in sys.stdin:
        command = line.strip()
        if command == "stat":
            cpu, rss = process_stat()
            text = f"STAT {cpu:.6f} {rss}"
        elif command == "heap":
            text = heap_line()
        else:
            continue
        with lock:
            output.write(text + "\n")
            output.flush()


class ThreadProfiles:
    """cProfile in every thread of this process: the calling thread and every
    thread started through threading afterwards, merged into one pstats file."""

    def __init__(self):
        import cProfile

        self._profile_class = cProfile.Profile
        self._lock = threading.Lock()
        self._profiles = []

    def _new(self):
        profile = self._profile_class()
        with self._lock:
            self._profiles.append(profile)
        profile.enable()  # replaces this thread's hook with the profiler itself

    def install(self):
        threading.setprofile(lambda frame, event, arg: self._new())
        self._new()

    def dump(self, path):
        import pstats

        threading.setprofile(None)
        with self._lock:
            profiles = list(self._profiles)
        stats = pstats.Stats(profiles[0])
        for profile in profiles[1:]:
            try:
                stats.add(profile)
            except TypeError:  # a thread that never recorded a call
                pass
        stats.dump_stats(path)


_CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
_PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")


def cpu_seconds(pid):
    """User plus system CPU seconds of another process so far, from /proc (clock-tick resolution)."""
    with open(f"/proc/{pid}/stat", "rb") as f:
        stat = f.read()
    # The command name (field 2) may hold spaces: split after its closing parenthesis.
    fields = stat[stat.rindex(b")") + 2:].split()
    utime, stime = int(fields[11]), int(fields[12])
    return (utime + stime) / _CLOCK_TICKS


def rss_bytes(pid):
    """Resident memory of a process, from /proc."""
    with open(f"/proc/{pid}/statm", "rb") as f:
        return int(f.read().split()[1]) * _PAGE_SIZE
