"""The frame reader: frame times from packet timestamps, and on livestreams
the random drops, the delay with its sync point, skips and the stop."""
import datetime
import fractions
import logging
import types

import pytest

import vantor_protocol.auto_annotation_task as aat
from testlib.logs import messages

D = datetime.timedelta
MS = fractions.Fraction(1, 1000)


class Packet:
    def __init__(self, pts, data=b"jpeg", time_base=MS):
        self.pts, self.time_base, self._data = pts, time_base, data
        self.size = len(data)

    def __bytes__(self):
        return self._data


class Container:
    def __init__(self, packets):
        self.packets = packets

    def demux(self):
        return iter(self.packets)


class Script:
    """Scripted monotonic clock readings and random draws; running out fails."""

    def __init__(self, monkeypatch, clock=(), draws=()):
        self.clock, self.draws = list(clock), list(draws)
        monkeypatch.setattr(aat, "time", types.SimpleNamespace(monotonic=self.monotonic,
                                                               perf_counter=aat.time.perf_counter))
        monkeypatch.setattr(aat, "random", types.SimpleNamespace(random=self.random))

    def monotonic(self):
        return self.clock.pop(0)

    def random(self):
        return self.draws.pop(0)


class Chance:
    def __init__(self, value):
        self.value = value

    def get(self):
        return self.value


def livestream(task, chance=0.0):
    task._is_livestream = True
    task.frame_drop_chance_controller = Chance(chance)


def read(task, packets):
    return list(task._read_frames(Container(packets)))


def test_fixed_size_frames_are_all_processed_without_draws(make_task, monkeypatch):
    task = make_task()
    Script(monkeypatch, clock=[1.0, 2.0, 3.0])
    pairs = read(task, [Packet(0, b"a"), Packet(40, b"b"), Packet(80, b"c"), Packet(None, b"")])
    assert pairs == [(D(0), b"a"), (D(milliseconds=40), b"b"), (D(milliseconds=80), b"c")]
    m = task.metrics_collector.pop()
    assert (m.frames_processed, m.frames_dropped, m.frames_skipped) == (3, 0, 0)
    assert (m.max_stream_delay, m.start_frame_time, m.end_frame_time) == (D(0), D(0), D(milliseconds=80))


def test_no_draw_while_the_chance_is_zero(make_task, monkeypatch):
    task = make_task()
    livestream(task, 0.0)
    Script(monkeypatch, clock=[10.0, 10.04])
    assert len(read(task, [Packet(0), Packet(40)])) == 2


def test_a_draw_below_the_chance_drops_the_frame(make_task, monkeypatch):
    task = make_task()
    livestream(task, 0.5)
    Script(monkeypatch, clock=[10.0, 10.04], draws=[0.7, 0.3])
    assert read(task, [Packet(0), Packet(40)]) == [(D(0), b"jpeg")]
    m = task.metrics_collector.pop()
    assert (m.frames_processed, m.frames_dropped, m.current_frame_drop_chance) == (1, 1, 0.0)


@pytest.mark.parametrize(
    "packets, expected, delays",
    [
        # (monotonic s, frame time ms) pairs after a sync point at (1000 s, 7 s)
        ([(1040, 12000)], [(12000, b"")], [35]),
        ([(1020, 12000)], [(12000, b"jpeg")], [15]),
        ([(1030, 7000)], [(7000, b"jpeg")], [30]),            # exactly the skip delay: processed
        ([(1300, 7000)], [(7000, b"")], [300]),               # exactly the stop delay: skipped
        ([(1001, 17000)], [(17000, b"jpeg")], [-9]),          # ahead of the clock
        ([(1061, 67000), (1062, 68000)], [(67000, b"jpeg"), (68000, b"jpeg")], [1, 1]),
    ],
    ids=["skip", "process", "skip-is-strict", "stop-is-strict", "negative-delay", "renewal-carries-over"],
)
def test_the_delay_against_the_sync_point(make_task, monkeypatch, packets, expected, delays):
    task = make_task()
    livestream(task)
    Script(monkeypatch, clock=[1000.0] + [p[0] for p in packets])
    pairs = read(task, [Packet(7000)] + [Packet(ms) for _, ms in packets])
    assert pairs[1:] == [(D(milliseconds=ms), data) for ms, data in expected]
    m = task.metrics_collector.pop()
    assert m.last_stream_delay == D(seconds=delays[-1])
    assert m.frames_skipped == sum(1 for _, data in expected if not data)


def test_a_skip_delay_above_the_stop_delay_never_skips(make_task, monkeypatch):
    monkeypatch.setattr(aat, "FRAME_DELAY_SKIP", D(seconds=400))
    monkeypatch.setattr(aat, "FRAME_DELAY_STOP", D(seconds=300))
    task = make_task()
    livestream(task)
    # Delays of 250 s (processed) and 350 s (beyond the stop delay).
    Script(monkeypatch, clock=[1000.0, 1250.0, 1350.0])
    pairs = read(task, [Packet(0), Packet(0), Packet(0), Packet(0)])
    assert pairs == [(D(0), b"jpeg"), (D(0), b"jpeg")]
    assert task._stop.is_set() and task.metrics_collector.pop().frames_skipped == 0


def test_renewal_keeps_measuring_from_the_new_sync_point(make_task, monkeypatch):
    task = make_task()
    livestream(task)
    # Delay 10 s at the renewal at 1070 s; then one second of clock and none of stream.
    Script(monkeypatch, clock=[1000.0, 1070.0, 1071.0, 1131.0])
    read(task, [Packet(0), Packet(60000), Packet(60000), Packet(120000)])
    m = task.metrics_collector.pop()
    assert (m.max_stream_delay, m.last_stream_delay) == (D(seconds=11), D(seconds=11))


def test_an_excessive_delay_stops_the_task(make_task, monkeypatch, logs):
    task = make_task()
    livestream(task)
    Script(monkeypatch, clock=[1000.0, 1400.0, 1401.0])
    pairs = read(task, [Packet(7000), Packet(57000), Packet(58000)])
    assert pairs == [(D(seconds=7), b"jpeg")]
    assert messages(logs, logging.ERROR) == [
        "[t1 0:00:57] stopping auto-annotation task t1 due to excessive delay of 0:05:50"]
    assert task._stop.is_set() and task.executor.is_shutdown()
    assert task.metrics_collector.pop().frames_processed == 1  # no event for the last packet


def test_frame_times_are_exact_products_rounded_to_microseconds(make_task, monkeypatch):
    task = make_task()
    Script(monkeypatch, clock=[0.0, 0.0])
    pairs = read(task, [Packet(1001, time_base=fractions.Fraction(1, 30000)),
                        Packet(2 ** 60, time_base=fractions.Fraction(1, 2 ** 40))])
    assert [t for t, _ in pairs] == [D(microseconds=33367), D(seconds=2 ** 20)]


def test_a_packet_without_a_timestamp_fails_the_reader(make_task, monkeypatch):
    task = make_task()
    Script(monkeypatch, clock=[0.0])
    with pytest.raises(TypeError):
        read(task, [Packet(None)])
