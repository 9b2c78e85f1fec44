"""The request side of back-to-back cycles: a cycle hands its last outputs to
gRPC's sending thread before the next cycle begins, and nothing is lost,
reordered or posted twice on the way, whatever the number of polling threads.
"""
import collections

import pytest

import vantor_protocol.base_runner as br
from testlib.runners import EchoRunner, make_runner, output_texts, running, text_output
from testlib.timescale import scaled
from vantor_local_api.client import follow_up, make_item, make_plan, stream_end

WAIT = scaled(60.0)
ITEMS = 24


@pytest.fixture(autouse=True)
def no_control_channel(monkeypatch):
    monkeypatch.setattr(br, "VANTOR_CONTROL_CHANNEL_ENABLE", False)


class Generator(EchoRunner):
    """generate yields `count` outputs (the input's text, a dash and the
    output's index) of `padding` more bytes each."""

    count = 16
    padding = 0

    def runner_item_generate(self, request):
        text = request.post_model_outputs_request.inputs[0].data.text.raw
        for k in range(self.count):
            yield text_output(f"{text}-{k}" + "." * self.padding)


class LargeOutputs(Generator):
    """Outputs of about 1 MiB: each takes several writes, so the sending
    thread is still at work when the model is done."""

    count = 3
    padding = 1 << 20


def generate_plan(n):
    return make_plan(item=make_item(f"g{n}", method="generate", texts=[f"g{n}"]))


def stream_plan(n, follow_ups):
    messages = [follow_up(make_item(f"s{n}-{k}", method="stream")) for k in range(follow_ups)]
    return make_plan(item=make_item(f"s{n}", method="stream"), follow_ups=messages + [stream_end()])


def expected_generate(n, count):
    return [[f"g{n}-{k}"] for k in range(count)]


def expected_stream(n, follow_ups):
    return [[f"s{n}"]] + [[f"s{n}-{k}"] for k in range(follow_ups)]


CASES = {
    "generate": (Generator, generate_plan, lambda n: expected_generate(n, 16)),
    "stream": (EchoRunner, lambda n: stream_plan(n, 7), lambda n: expected_stream(n, 7)),
    "large_generate": (LargeOutputs, generate_plan, lambda n: expected_generate(n, 3)),
}


def texts_of(record, large):
    texts = [output_texts(o) for o in record.outputs]
    return [[t.rstrip(".")] for [t] in texts] if large else texts


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("case", sorted(CASES))
def test_back_to_back_items_are_each_answered_once_in_order(local_api, case, threads):
    cls, plan, expected = CASES[case]
    items = ITEMS if case != "large_generate" else 8
    runner = make_runner(local_api, cls, num_parallel_polls=threads)
    plan_ids = local_api.enqueue(*[plan(n) for n in range(items)])
    with running(runner):
        # One at a time: the calls of large outputs exceed one admin reply.
        records = [local_api.wait_call(plan_id, timeout=WAIT) for plan_id in plan_ids]
    answered = collections.Counter()
    for n, record in enumerate(records):
        item_id = record.item_ids[0]
        answered[item_id] += 1
        assert record.end_reason == "completed" and record.request_side_closed, item_id
        assert all(o.runner_item_id == item_id for o in record.outputs), item_id
        assert texts_of(record, case == "large_generate") == expected(n), item_id
    assert set(answered.values()) == {1}


def test_a_call_the_server_ends_early_does_not_hold_back_the_next_items(local_api):
    """The server ends the first call after two of its sixteen outputs, so its
    send iterator never takes the end marker: the thread still goes on and
    serves the items queued behind it, each completely."""
    runner = make_runner(local_api, Generator)
    first = make_plan(item=make_item("early", method="generate", texts=["e"]), end="outputs", outputs=2)
    plan_ids = local_api.enqueue(first, *[generate_plan(n) for n in range(6)])
    with running(runner):
        records = local_api.wait_calls_of(plan_ids, timeout=WAIT)
    assert [output_texts(o) for o in records[0].outputs][:2] == [["e-0"], ["e-1"]]
    for n, record in enumerate(records[1:]):
        assert record.end_reason == "completed", record.item_ids
        assert [output_texts(o) for o in record.outputs] == expected_generate(n, 16)
