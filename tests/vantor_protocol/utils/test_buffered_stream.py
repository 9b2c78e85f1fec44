import concurrent.futures
import gc
import inspect
import itertools
import logging
import queue
import re
import signal
import threading
import time

import pytest
import vantor.utils.logging

import vantor_protocol.utils.constants as constants
from vantor_protocol.utils import buffered_stream
from vantor_protocol.utils.buffered_stream import BufferedStream, UnbufferedStream
from testlib.hostile import BadStr
from testlib.timescale import scaled

# Bound for anything that should happen promptly; reaching it means a hang.
WAIT = scaled(10.0)


class Gates:
    """Events that hold sources back; all are opened when the test ends."""

    def __init__(self):
        self._events = []

    def new(self):
        event = threading.Event()
        self._events.append(event)
        return event

    def open_all(self):
        for event in self._events:
            event.set()


@pytest.fixture
def gates():
    g = Gates()
    yield g
    g.open_all()


@pytest.fixture(autouse=True)
def fresh_pool(gates):
    # Every test starts and ends without a shared pool, so that one test's
    # pool size or stuck reader never leaks into the next. Runs after the
    # gates are opened (fixture teardown order), so the shutdown cannot wait
    # on a held-back source.
    BufferedStream.shutdown_executor()
    yield
    gates.open_all()
    BufferedStream.shutdown_executor()


def held_back(gate, before=(), after=()):
    """Yields `before`, waits for `gate`, then yields `after`."""
    yield from before
    assert gate.wait(WAIT)
    yield from after


def failing(items, error):
    yield from items
    raise error


def drain(stream):
    return list(itertools.islice(stream, 1000))


# --- module and classes ---------------------------------------------------


def test_shares_the_constants_modules_objects():
    assert buffered_stream.END_OF_QUEUE is constants.END_OF_QUEUE
    for name in ("RequestStreamEmpty", "RequestStreamTimeout", "RequestStreamUserTooSlow"):
        assert getattr(buffered_stream, name) is getattr(constants, name)


@pytest.mark.parametrize("cls", [UnbufferedStream, BufferedStream])
def test_class_shape(cls):
    assert cls.__module__ == "vantor_protocol.utils.buffered_stream"
    assert cls.__bases__ == (object,)
    assert cls.__doc__
    for name in ("__iter__", "__next__", "__enter__", "__exit__", "stop"):
        assert callable(getattr(cls, name))


def test_buffered_class_attributes_and_docs():
    assert type(BufferedStream._lock) is type(threading.Lock())
    assert BufferedStream._threadpool is None  # shut down by the fixture
    assert BufferedStream.__enter__.__doc__ == "Enter the context and return the BufferedStream instance."
    assert BufferedStream.__exit__.__doc__ == "Exit the context and ensure cleanup."
    assert BufferedStream.stop.__doc__ == "Stop the stream and cancel the future."
    assert str(inspect.signature(BufferedStream.__init__)) == "(self, stream, buffer_size=2)"
    assert str(inspect.signature(UnbufferedStream.__exit__)) == "(self, exc_type, exc_val, exc_tb)"
    assert "buffer_size" in BufferedStream.__doc__


# --- UnbufferedStream -----------------------------------------------------


def test_unbuffered_passes_items_and_end_through(vantor_logs):
    def source():
        yield "a"
        yield "b"
        return "result"

    stream = UnbufferedStream(source())
    assert iter(stream) is stream
    assert next(stream) == "a"
    assert next(stream) == "b"
    with pytest.raises(StopIteration) as ended:
        next(stream)
    assert ended.value.value == "result"  # the end passes on unchanged

    empty = UnbufferedStream(iter(()))
    with pytest.raises(StopIteration):
        next(empty)
    assert vantor_logs.records == []


@pytest.mark.parametrize(
    "log_level, logged",
    [("DEBUG", True), (None, False), ("debug", False), ("INFO", False)],
)
def test_unbuffered_error_is_raised_unchanged(monkeypatch, vantor_logs, log_level, logged):
    error = ValueError("broken stream")
    stream = UnbufferedStream(failing([1], error))
    assert next(stream) == 1
    # Read when the error happens, not when the wrapper was made.
    if log_level is None:
        monkeypatch.delenv("LOG_LEVEL", raising=False)
    else:
        monkeypatch.setenv("LOG_LEVEL", log_level)
    with pytest.raises(ValueError) as caught:
        next(stream)
    assert caught.value is error
    records = [r for r in vantor_logs.records if r.name == "vantor"]
    if logged:
        assert len(records) == 1
        assert records[0].levelno == logging.ERROR
        assert records[0].msg is error
        assert records[0].exc_info[1] is error
    else:
        assert records == []


def test_unbuffered_error_that_cannot_be_printed_is_logged_and_raised_unchanged(monkeypatch, vantor_logs):
    # The client library masks credentials in every line: it prints the message
    # before any handler does, in the logging call itself.
    vantor.utils.logging.register_secret("a-test-secret")
    monkeypatch.setenv("LOG_LEVEL", "DEBUG")
    error = BadStr()
    stream = UnbufferedStream(failing([], error))
    with pytest.raises(BadStr) as caught:
        next(stream)
    assert caught.value is error
    [record] = [r for r in vantor_logs.records if r.name == "vantor"]
    assert record.getMessage() == "BadStr (its text could not be read: ValueError: no text)"
    assert record.exc_info[1] is error


def test_unbuffered_needs_an_iterator(monkeypatch, vantor_logs):
    monkeypatch.setenv("LOG_LEVEL", "DEBUG")
    with pytest.raises(TypeError, match=r"^'list' object is not an iterator$"):
        next(UnbufferedStream([1, 2]))
    assert len(vantor_logs.records) == 1  # a TypeError is an ordinary error


def test_unbuffered_lets_non_errors_through_unlogged(monkeypatch, vantor_logs):
    monkeypatch.setenv("LOG_LEVEL", "DEBUG")
    interrupt = KeyboardInterrupt()
    stream = UnbufferedStream(failing([], interrupt))
    with pytest.raises(KeyboardInterrupt) as caught:
        next(stream)
    assert caught.value is interrupt
    assert vantor_logs.records == []


@pytest.mark.parametrize("base", [UnbufferedStream, BufferedStream])
def test_with_block_calls_stop_and_lets_the_error_go_on(base):
    calls = []

    class Recording(base):
        def stop(self):
            calls.append("stop")
            super().stop()

    with pytest.raises(RuntimeError, match="inside the block"):
        with Recording(iter([1, 2])) as stream:
            assert next(stream) == 1
            raise RuntimeError("inside the block")
    assert calls == ["stop"]


# --- BufferedStream: data flow ---------------------------------------------


def test_buffered_yields_in_order_then_ends(monkeypatch):
    stream = BufferedStream(iter(range(5)))
    assert iter(stream) is stream
    assert drain(stream) == [0, 1, 2, 3, 4]
    # After the end marker has been taken, the buffer is waited on again.
    monkeypatch.setattr(constants, "SINGLE_BUFFER_WAIT_SECONDS", 0.05)
    with pytest.raises(constants.RequestStreamEmpty):
        next(stream)


def test_buffered_fields_and_end_marker_last():
    before = time.time()
    source = [1, 2, 3]  # an iterable that is not an iterator is fine here
    stream = BufferedStream(source, buffer_size=4)
    assert stream.stream is source
    assert stream.buffer_size == 4
    assert stream.buffer.maxsize == 4
    assert isinstance(stream._future, concurrent.futures.Future)
    assert before <= stream.start_time <= time.time()

    stream._future.result(timeout=WAIT)
    entries = [stream.buffer.get(timeout=WAIT) for _ in range(4)]
    assert entries[:3] == [1, 2, 3]
    assert entries[3] is constants.END_OF_QUEUE
    assert stream.buffer.empty()
    with pytest.raises(queue.Empty):
        stream.buffer.get(block=False)


def test_buffer_size_must_be_an_integer():
    with pytest.raises(TypeError):
        BufferedStream(iter([1]), buffer_size=2.5)


@pytest.mark.parametrize("buffer_size", [1, 0, -3])
def test_buffered_capacity(buffer_size):
    stream = BufferedStream(iter(range(50)), buffer_size=buffer_size)
    if buffer_size > 0:
        # The reader stays one item ahead at most.
        assert next(stream) == 0
        assert stream.buffer.qsize() <= buffer_size
        assert drain(stream) == list(range(1, 50))
    else:
        stream._future.result(timeout=WAIT)  # no bound: the reader never waits
        assert stream.buffer.qsize() == 51
        assert drain(stream) == list(range(50))


def test_user_too_slow_is_raised_as_the_same_object(vantor_logs):
    slow = constants.RequestStreamUserTooSlow("gap too long")
    stream = BufferedStream(failing(["first"], slow))
    assert next(stream) == "first"
    with pytest.raises(constants.RequestStreamUserTooSlow) as caught:
        next(stream)
    assert caught.value is slow
    with pytest.raises(StopIteration):
        next(stream)
    assert [r for r in vantor_logs.records if r.name == "vantor"] == []


def test_source_error_reaches_the_consumer(vantor_logs):
    error = ValueError("source failed")
    stream = BufferedStream(failing([1, 2], error))
    assert next(stream) == 1
    assert next(stream) == 2
    # A failed stream is not its normal end.
    with pytest.raises(ValueError) as caught:
        next(stream)
    assert caught.value is error
    with pytest.raises(StopIteration):
        next(stream)
    records = [r for r in vantor_logs.records if r.name == "vantor"]
    assert [(r.levelno, r.getMessage()) for r in records] == [
        (logging.ERROR, "Error fetching from stream")
    ]
    assert records[0].exc_info[1] is error
    assert records[0].threadName.startswith("BufferedStream")


# --- BufferedStream: gRPC errors (real calls on loopback) -------------------


@pytest.fixture
def grpc_chat():
    """Opens bidirectional calls to a loopback server that answers "one",
    "two", then ends the call with the status code named in the request
    (or, for "HOLD", waits until the client cancels)."""
    grpc = pytest.importorskip("grpc")
    cancelled = threading.Event()

    def chat(requests, context):
        code_name = next(requests).decode()
        yield b"one"
        yield b"two"
        if code_name == "HOLD":
            context.add_callback(cancelled.set)
            cancelled.wait(WAIT)
            return
        context.abort(getattr(grpc.StatusCode, code_name), "scripted end")

    server = grpc.server(concurrent.futures.ThreadPoolExecutor(max_workers=4))
    handler = grpc.method_handlers_generic_handler(
        "test.Chat", {"Talk": grpc.stream_stream_rpc_method_handler(chat)}
    )
    server.add_generic_rpc_handlers((handler,))
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    channel = grpc.insecure_channel(f"127.0.0.1:{port}")
    talk = channel.stream_stream("/test.Chat/Talk")
    calls = []

    def open_call(code_name):
        call = talk(iter([code_name.encode()]), timeout=WAIT)
        calls.append(call)
        return call

    yield open_call
    for call in calls:
        call.cancel()
    channel.close()
    server.stop(grace=None).wait(WAIT)


RPC_LINES = {
    "DEADLINE_EXCEEDED": "RPC DEADLINE_EXCEEDED. Likely due to current request taking too long overall.",
    "CANCELLED": "RPC CANCELLED. Likely due to client-side RPC cancellation when early stopping.",
    "UNAVAILABLE": "RPC UNAVAILABLE. Likely due to the API being down.",
}


@pytest.mark.parametrize("code_name", ["DEADLINE_EXCEEDED", "CANCELLED", "UNAVAILABLE", "INTERNAL"])
def test_grpc_error_is_logged_and_reaches_the_consumer(grpc_chat, vantor_logs, code_name):
    import grpc

    stream = BufferedStream(grpc_chat(code_name))
    assert next(stream) == b"one"
    assert next(stream) == b"two"
    with pytest.raises(grpc.RpcError) as caught:
        next(stream)
    assert caught.value.code() is getattr(grpc.StatusCode, code_name)
    with pytest.raises(StopIteration):
        next(stream)

    records = [r for r in vantor_logs.records if r.name == "vantor"]
    assert len(records) == 1
    if code_name in RPC_LINES:
        assert (records[0].levelno, records[0].getMessage()) == (logging.DEBUG, RPC_LINES[code_name])
    else:
        assert records[0].levelno == logging.ERROR
        assert records[0].msg is caught.value
        assert records[0].exc_info[1] is caught.value


def test_client_cancellation_is_seen_while_waiting(grpc_chat, vantor_logs):
    import grpc

    call = grpc_chat("HOLD")
    stream = BufferedStream(call)
    assert next(stream) == b"one"
    assert next(stream) == b"two"
    call.cancel()
    with pytest.raises(grpc.RpcError) as caught:
        next(stream)
    assert caught.value.code() is grpc.StatusCode.CANCELLED
    assert [r.getMessage() for r in vantor_logs.records if r.name == "vantor"] == [
        RPC_LINES["CANCELLED"]
    ]


# --- BufferedStream: time limits --------------------------------------------


def test_empty_wait_raises_request_stream_empty(monkeypatch, gates):
    monkeypatch.setattr(constants, "SINGLE_BUFFER_WAIT_SECONDS", 0.1)
    gate = gates.new()
    stream = BufferedStream(held_back(gate, before=["early"], after=["late"]))
    assert next(stream) == "early"
    with pytest.raises(constants.RequestStreamEmpty) as caught:
        next(stream)
    assert str(caught.value) == (
        "Timeout waiting for runner item after 0.1 seconds. This could indicate the user is "
        "sending a request stream too slowly between chunks."
    )
    assert isinstance(caught.value.__context__, queue.Empty)
    assert caught.value.__cause__ is None

    # Nothing is lost: what arrives later is still delivered.
    monkeypatch.setattr(constants, "SINGLE_BUFFER_WAIT_SECONDS", WAIT)
    gate.set()
    assert drain(stream) == ["late"]


def test_old_stream_raises_request_stream_timeout(monkeypatch, gates):
    monkeypatch.setattr(constants, "SINGLE_BUFFER_WAIT_SECONDS", 0.1)
    monkeypatch.setattr(constants, "TOTAL_BUFFER_EXECUTION_SECONDS", 0)
    stream = BufferedStream(held_back(gates.new()))
    with pytest.raises(constants.RequestStreamTimeout) as caught:
        next(stream)
    match = re.fullmatch(
        r"Timeout waiting for runner item after 0 seconds\. Took (\S+) seconds which is too long "
        r"to complete the overall request of streamed requests from the user\.",
        str(caught.value),
    )
    assert match, str(caught.value)
    assert float(match.group(1)) >= 0.1
    assert isinstance(caught.value.__context__, queue.Empty)


@pytest.mark.skipif(not hasattr(signal, "pthread_kill"), reason="needs POSIX signals")
def test_main_thread_wait_runs_signal_handlers(monkeypatch, gates):
    assert threading.current_thread() is threading.main_thread()
    monkeypatch.setattr(constants, "SINGLE_BUFFER_WAIT_SECONDS", 60)

    class Interrupted(Exception):
        pass

    def handler(signum, frame):
        raise Interrupted()

    previous = signal.signal(signal.SIGUSR1, handler)
    try:
        stream = BufferedStream(held_back(gates.new()))
        timer = threading.Timer(0.2, signal.pthread_kill, (threading.main_thread().ident, signal.SIGUSR1))
        start = time.monotonic()
        timer.start()
        with pytest.raises(Interrupted):
            next(stream)
        assert time.monotonic() - start < WAIT
        timer.join(WAIT)
    finally:
        signal.signal(signal.SIGUSR1, previous)


# --- BufferedStream: the shared pool ---------------------------------------


def test_pool_is_shared_named_and_recreated_after_shutdown():
    class Sub(BufferedStream):
        pass

    first = BufferedStream.get_executor()
    assert BufferedStream.get_executor() is first
    assert Sub.get_executor() is first
    assert drain(Sub(iter([1, 2]), buffer_size=1)) == [1, 2]
    assert "_threadpool" not in Sub.__dict__
    assert BufferedStream._threadpool is first

    def reader_name():
        yield threading.current_thread().name

    assert next(BufferedStream(reader_name())).startswith("BufferedStream")

    BufferedStream.shutdown_executor()
    assert BufferedStream._threadpool is None
    second = BufferedStream.get_executor()
    assert second is not first


def test_queued_reader_waits_for_a_free_worker_and_stop_cancels_it(monkeypatch, gates):
    monkeypatch.setattr(constants, "BUFFERED_STREAM_THREAD_POOL_SIZE", 1)
    monkeypatch.setattr(constants, "SINGLE_BUFFER_WAIT_SECONDS", 0.1)
    gate = gates.new()
    busy = BufferedStream(held_back(gate, after=["busy"]))
    waiting = BufferedStream(iter(["waiting"]))
    cancelled = BufferedStream(iter(["never"]))

    with pytest.raises(constants.RequestStreamEmpty):
        next(waiting)  # no worker free yet
    cancelled.stop()
    assert cancelled._future.cancelled()

    gate.set()
    monkeypatch.setattr(constants, "SINGLE_BUFFER_WAIT_SECONDS", WAIT)
    assert drain(busy) == ["busy"]
    assert drain(waiting) == ["waiting"]
    monkeypatch.setattr(constants, "SINGLE_BUFFER_WAIT_SECONDS", 0.1)
    with pytest.raises(constants.RequestStreamEmpty):
        next(cancelled)  # its reader never ran


def endless(produced):
    for i in itertools.count():
        produced.append(i)
        yield i


@pytest.mark.parametrize("abandon", ["collected", "stopped", "left_unread"])
def test_abandoned_readers_free_their_workers(monkeypatch, abandon):
    pool_size = 2
    monkeypatch.setattr(constants, "BUFFERED_STREAM_THREAD_POOL_SIZE", pool_size)
    monkeypatch.setattr(constants, "SINGLE_BUFFER_WAIT_SECONDS", WAIT)
    if abandon == "left_unread":
        # Neither stopped nor collected: the stream's time budget bounds how
        # long its reader waits for room.
        monkeypatch.setattr(constants, "TOTAL_BUFFER_EXECUTION_SECONDS", 0.3)

    produced = [[] for _ in range(pool_size * 3)]
    abandoned = [BufferedStream(endless(p), buffer_size=1) for p in produced]
    futures = [s._future for s in abandoned]
    # The running readers are stuck on a full buffer.
    assert next(abandoned[0]) == 0
    if abandon == "collected":
        del abandoned
        gc.collect()
    elif abandon == "stopped":
        for s in abandoned:
            s.stop()

    done, not_done = concurrent.futures.wait(futures, timeout=WAIT)
    assert not not_done
    for f in done:
        assert f.cancelled() or f.exception() is None
    # Each reader stopped within a buffer's worth of items.
    assert all(len(p) <= 3 for p in produced)

    fresh = BufferedStream(iter(["still", "flows"]), buffer_size=0)
    assert drain(fresh) == ["still", "flows"]
