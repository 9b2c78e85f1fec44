"""Fault injection: a raw server answering the work call with hostile bytes.

Replies that cannot be read (garbage, a message cut short, a message of
another type, invalid UTF-8 in a text field) fail the call inside gRPC with
INTERNAL: a non-recoverable gRPC error, which ends the polling thread and,
on the primary thread, leaves start(). Replies that can be read, however odd
(unknown enum values, unknown fields, an empty message, ids of a megabyte),
are screened or served and the thread goes on to the next item. The
interpreter survives all of them.
"""
import logging
import threading

import grpc
import pytest

from vantor_grpc.grpc.api import resources_pb2
from vantor_grpc.grpc.api.status import status_code_pb2, status_pb2
from vantor_local_api.client import make_item, make_response

from testlib.logwatch import LogWatch
from testlib.raw_api import RawApiServer
from testlib.runners import JOIN_TIMEOUT, EchoRunner, output_texts, running
from testlib.timescale import scaled

from vantor_protocol import base_runner as br

CODES = status_code_pb2
WAIT = scaled(20.0)


def reply(*items, code=CODES.SUCCESS):
    return make_response(code, items=items).SerializeToString()


def good_reply(item_id, text="fine"):
    return reply(make_item(item_id, texts=[text]))


def runner_for(server, polls=1):
    return EchoRunner("r1", "np1", "cc1", user_id="u1", pat="test-pat", base_url=server.base_url,
                      num_parallel_polls=polls)


def with_invalid_utf8_id():
    # The item id, same length, so that no length prefix changes.
    marker = b"MARKER-1"
    raw = good_reply(marker.decode())
    return raw.replace(marker, b"MARK\xff\xfe-1", 1)


UNREADABLE = {
    "garbage": b"\xff\xff\xff\xffnot a message",
    "cut_short": good_reply("cut-1")[:-7],
    "another_message_type": status_pb2.Status(code=CODES.SUCCESS, description="x").SerializeToString(),
    "invalid_utf8_in_id": with_invalid_utf8_id(),
}


@pytest.mark.parametrize("row", list(UNREADABLE))
def test_unreadable_reply_ends_the_primary_thread_with_a_grpc_error(row):
    with RawApiServer() as server, LogWatch() as logs:
        script = server.script([UNREADABLE[row]])
        runner = runner_for(server)
        errors = []

        def start():
            try:
                runner.start()
            except BaseException as e:  # the outcome under test
                errors.append(e)

        thread = threading.Thread(target=start, name="test-runner-start")
        thread.start()
        try:
            thread.join(JOIN_TIMEOUT)
            assert not thread.is_alive(), "start() did not end after an unreadable reply"
        finally:
            runner.stop()
            thread.join(JOIN_TIMEOUT)
        assert script.served.is_set()
        assert len(errors) == 1 and isinstance(errors[0], grpc.RpcError), errors
        assert errors[0].code() == grpc.StatusCode.INTERNAL
        assert logs.matching("Encountered a non-recoverable gRPC error", logging.ERROR)
    # The failure output was queued on a call that was already over: nothing
    # arrived by the time the server stopped.
    assert script.record.done.wait(WAIT)
    assert script.record.outputs == []


def unknown_method_item(item_id):
    item = make_item(item_id, texts=["never"])
    item.processing_info.runner_method_type = 99
    return item


def with_unknown_fields(item_id):
    # Field 999 (a varint) in the item and in the response: a newer platform.
    item = make_item(item_id, texts=["known"]).SerializeToString() + b"\xb8\x3e\x07"
    response = make_response(items=[resources_pb2.RunnerItem.FromString(item)])
    return response.SerializeToString() + b"\xb8\x3e\x01"


BIG_ID = "big-" + "x" * (1 << 20)

# Each row: the odd reply, then what the runner posted for it on that call
# (None: nothing, the reply was screened out) and a log line it wrote.
READABLE = {
    "unknown_method_type": dict(
        reply=lambda: reply(unknown_method_item("odd-1")),
        posted=dict(item_id="odd-1", details="Unsupported runner method type 99 for item 'odd-1'."),
        line=("ERROR", "Failed to process with runner")),
    "unknown_status_code": dict(
        reply=lambda: reply(make_item("odd-2", texts=["never"]), code=987654),
        posted=None,
        line=("ERROR", "Runner got work that didn't have a SUCCESS or RUNNER_STREAM_END status")),
    "empty_message": dict(
        reply=lambda: b"",
        posted=None,
        line=("ERROR", "Runner got work that didn't have a SUCCESS or RUNNER_STREAM_END status")),
    "unknown_fields": dict(
        reply=lambda: with_unknown_fields("odd-3"),
        posted=dict(item_id="odd-3", texts=["known"]),
        line=None),
    "megabyte_id": dict(
        reply=lambda: good_reply(BIG_ID, "big"),
        posted=dict(item_id=BIG_ID, texts=["big"]),
        line=None),
}


@pytest.mark.parametrize("row", list(READABLE))
def test_readable_odd_reply_is_served_or_screened_and_the_thread_goes_on(monkeypatch, row):
    spec = READABLE[row]
    monkeypatch.setattr(br, "TIME_BEFORE_RETRY", 0.05)
    with RawApiServer() as server, LogWatch() as logs:
        odd = server.script([spec["reply"]()])
        after = server.script([good_reply("after-1")])
        runner = runner_for(server)
        with running(runner):
            assert after.served.wait(WAIT), "the thread did not go on to the next call"
            assert after.record.done.wait(WAIT)
        assert odd.record.done.wait(WAIT)

    assert [output_texts(r) for r in after.record.outputs] == [["fine"]]
    posted = spec["posted"]
    if posted is None:
        assert odd.record.outputs == []
    else:
        assert len(odd.record.outputs) == 1
        out = odd.record.outputs[0]
        assert out.runner_item_id == posted["item_id"]
        if "details" in posted:
            assert out.status.code == CODES.RUNNER_PROCESSING_FAILED
            assert out.status.details == posted["details"]
        else:
            assert output_texts(out) == posted["texts"]
    if spec["line"]:
        level, text = spec["line"]
        assert logs.matching(text, getattr(logging, level)), logs.messages()[-10:]
