"""The concept filter: predicates, time-of-day windows, pruning, activity and its refresher."""
import logging
import queue
import threading
from datetime import datetime, timedelta, timezone

import pytest
from shapely.geometry import Polygon

from testlib.task_support import WAIT, WallClock, assert_exits_cleanly
from vantor_grpc.grpc.api import resources_pb2
from vantor_grpc.grpc.api.status import status_code_pb2
from vantor_grpc.grpc.api.utils import time_pb2
from vantor_protocol.utils.auto_annotation_task import concept_filter as cf
from vantor_protocol.utils.auto_annotation_task.concept_filter import (
    ConceptFilter,
    ConceptFilterConfig,
    ConceptFilterRefresher,
)

TAG = resources_pb2.TAG
BOUNDING_BOX = resources_pb2.BOUNDING_BOX
MIDNIGHT = WallClock.MIDNIGHT


def tod(h, m=0, s=0, nanos=0):
    return time_pb2.TimeOfDay(hours=h, minutes=m, seconds=s, nanos=nanos)


def window(start, end, start_inclusive=True, end_inclusive=True):
    return time_pb2.TimeOfDayRange(start=start, end=end, is_start_inclusive=start_inclusive,
                                   is_end_inclusive=end_inclusive)


def task_concept(cid="A", value=1.0, types=TAG, status=status_code_pb2.ANNOTATION_SUCCESS,
                 lower=0.5, upper=1.0, inclusive=(True, True), points=(), time_of_day=None):
    tc = resources_pb2.TaskConcept()
    tc.concept.id = cid
    tc.concept.value = value
    config = tc.auto_annotation_config
    config.annotation_data_types = types
    config.status_code = status
    config.threshold_range.lower = lower
    config.threshold_range.upper = upper
    config.threshold_range.is_lower_inclusive, config.threshold_range.is_upper_inclusive = inclusive
    for row, col in points:
        config.polygon.points.add(row=row, col=col)
    if time_of_day is not None:
        config.time_of_day_range.CopyFrom(time_of_day)
    return tc


def region(concepts=(), box=None, region_id="r"):
    r = resources_pb2.Region(id=region_id)
    if box is not None:
        left, top, right, bottom = box
        r.region_info.bounding_box.left_col = left
        r.region_info.bounding_box.top_row = top
        r.region_info.bounding_box.right_col = right
        r.region_info.bounding_box.bottom_row = bottom
    for cid, score in concepts:
        r.data.concepts.add(id=cid, value=score)
    return r


def data(concepts=(), regions=()):
    d = resources_pb2.Data()
    for cid, score in concepts:
        d.concepts.add(id=cid, value=score)
    for r in regions:
        d.regions.append(r)
    return d


def f32(x):
    return resources_pb2.Concept(value=x).value


# -- predicates ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "lower, upper, inclusive, value, above, below",
    [
        (0.0, 0.0, (False, False), 0.0, False, False),  # an unset range admits nothing
        (0.0, 1.0, (True, True), 0.0, True, True),
        (0.0, 1.0, (True, True), 1.0, True, True),
        (0.0, 1.0, (False, False), 1.0, True, False),
        (0.0, 1.0, (False, False), 0.5, True, True),
        (0.5, 0.5, (True, True), 0.5, True, True),
        (0.5, 0.5, (True, False), 0.5, True, False),
        (0.8, 0.2, (True, True), 0.5, False, False),
        (0.0, 1.0, (True, True), float("nan"), False, False),
    ],
)
def test_threshold_predicates(lower, upper, inclusive, value, above, below):
    threshold = resources_pb2.ThresholdRange(lower=lower, upper=upper, is_lower_inclusive=inclusive[0],
                                             is_upper_inclusive=inclusive[1])
    assert cf._is_above(value, threshold) is above
    assert cf._is_below(value, threshold) is below
    assert cf._in_range(value, threshold) is (above and below)


def test_threshold_compares_the_stored_numbers():
    # 0.7 is stored as the 32-bit float nearest to it, and so is a score read from a concept.
    threshold = resources_pb2.ThresholdRange(lower=0.7, upper=1.0, is_lower_inclusive=True)
    assert cf._in_range(f32(0.7), threshold) is True
    assert cf._in_range(0.7, threshold) is True and cf._in_range(0.6999999, threshold) is False


SQUARE = [(0.0, 0.0), (0.0, 0.5), (0.5, 0.5), (0.5, 0.0)]  # (row, col): x, y in [0, 0.5]


def test_config_without_points_has_no_polygon():
    tc = task_concept()
    config = ConceptFilterConfig(tc)
    assert config.task_concept is tc and config.polygon is None


def test_config_polygon_uses_col_as_x_and_row_as_y():
    config = ConceptFilterConfig(task_concept(points=[(0.1, 0.2), (0.1, 0.9), (0.6, 0.9)]))
    assert isinstance(config.polygon, Polygon)
    assert list(config.polygon.exterior.coords) == [
        (pytest.approx(0.2), pytest.approx(0.1)), (pytest.approx(0.9), pytest.approx(0.1)),
        (pytest.approx(0.9), pytest.approx(0.6)), (pytest.approx(0.2), pytest.approx(0.1))]


@pytest.mark.parametrize(
    "points, message",
    [
        ([(0, 0), (1, 1)],
         "Invalid region-of-interest polygon for task concept 'A': 2 points given, and a polygon "
         "needs at least 3."),
        ([(0, 0)],
         "Invalid region-of-interest polygon for task concept 'A': 1 point given, and a polygon "
         "needs at least 3."),
        # A bow tie and points on one line: refused when the task concept is validated.
        ([(0, 0), (1, 1), (0, 1), (1, 0)],
         "Invalid region-of-interest polygon for task concept 'A': Self-intersection[0.5 0.5]. "
         "Its points must outline an area whose edges do not cross."),
        ([(0, 0), (1, 1), (2, 2)],
         "Invalid region-of-interest polygon for task concept 'A': Self-intersection[1 1]. "
         "Its points must outline an area whose edges do not cross."),
    ],
)
def test_unusable_polygons_are_refused_at_validation(points, message):
    with pytest.raises(ValueError) as raised:
        ConceptFilter([task_concept(types=TAG | BOUNDING_BOX, points=points)])
    assert str(raised.value) == message


@pytest.mark.parametrize(
    "box, meets",
    [
        ((0.5, 0.2, 0.8, 0.4), True),  # touches the right edge
        ((0.6, 0.2, 0.8, 0.4), False),
        ((0.1, 0.1, 0.2, 0.2), True),  # inside
        ((-1.0, -1.0, 2.0, 2.0), True),  # contains the whole polygon
        ((0.5, 0.5, 0.9, 0.9), True),  # meets a vertex only
    ],
)
def test_region_meets_polygon(box, meets):
    polygon = ConceptFilterConfig(task_concept(points=SQUARE)).polygon
    assert cf._is_region_in_polygon(region(box=box), polygon) is meets
    assert cf._is_region_in_polygon(None, polygon) is False
    assert cf._is_region_in_polygon(region(box=box), None) is True
    assert cf._is_region_in_polygon(None, None) is True


# -- time of day ---------------------------------------------------------------------------


def test_time_of_day_functions(wall_clock):
    assert cf._time_of_day_to_seconds(tod(1)) == 3600.0
    assert cf._time_of_day_to_seconds(tod(0, 1, 1, 500_000_000)) == 61.5
    day = window(tod(8), tod(17))
    night = window(tod(22), tod(6))
    assert cf._is_time_of_day_range_active_at(None, tod(3)) is True
    assert cf._is_time_of_day_range_active_at(day, tod(17)) is True
    assert cf._is_time_of_day_range_active_at(day, tod(17, 0, 0, 1000)) is False
    assert cf._is_time_of_day_range_active_at(night, tod(5)) is True
    assert cf._is_time_of_day_range_active_at(time_pb2.TimeOfDayRange(), tod(12)) is True
    assert cf._time_until_time_of_day_range_active(day, tod(7)) == timedelta(hours=1)
    assert cf._time_until_time_of_day_range_active(day, tod(17, 30)) == timedelta(hours=14, minutes=30)
    assert cf._time_until_time_of_day_range_active(night, tod(12)) == timedelta(hours=10)
    assert cf._time_until_time_of_day_range_active(day, tod(12)) == timedelta(0)
    assert cf._time_until_time_of_day_range_active(None, tod(12)) == timedelta(0)
    # At an exclusive start the window is not yet active, and the wait is zero; a
    # microsecond before it, one microsecond.
    exclusive = window(tod(8), tod(17), start_inclusive=False)
    assert cf._is_time_of_day_range_active_at(exclusive, tod(8)) is False
    assert cf._time_until_time_of_day_range_active(exclusive, tod(8)) == timedelta(0)
    assert cf._time_until_time_of_day_range_active(exclusive, tod(7, 59, 59, 999_999_000)) == timedelta(
        microseconds=1)


MOST = 2 ** 32 - 1


def part_wait(start, now):
    """The wait of a window starting at `start` at the time of day `now`, computed as the
    arithmetic is defined: whole seconds summed as integers, nanos added last, in doubles."""
    def seconds(t):
        return float(t.hours * 3600 + t.minutes * 60 + t.seconds) + t.nanos / 1e9

    start_s, now_s = seconds(start), seconds(now)
    return timedelta(seconds=start_s - now_s if now_s <= start_s else 86400 - now_s + start_s)


# Starts far out of their ranges, each a day or more away: beyond any usual maximum wait.
FAR_STARTS = [tod(MOST), tod(25), tod(0, MOST), tod(0, 0, MOST), tod(MOST, MOST, MOST, MOST)]
FAR_IDS = ["hours-2^32-1", "hours-25", "minutes-2^32-1", "seconds-2^32-1", "every-field-2^32-1"]


def never_open(start):
    """A window of one instant with an exclusive start: it never opens."""
    return window(start, start, start_inclusive=False)


@pytest.mark.parametrize("start", FAR_STARTS + [tod(12, 0, 0, MOST)], ids=FAR_IDS + ["nanos-2^32-1"])
def test_fields_out_of_their_ranges_enter_the_arithmetic_as_they_are(wall_clock, start):
    wall_clock.set(12)
    w = never_open(start)
    expected = part_wait(start, tod(12))
    assert expected > timedelta(0)
    assert cf._time_until_time_of_day_range_active(w, tod(12)) == expected
    f = ConceptFilter([task_concept(time_of_day=w)])
    assert f.is_active() is False
    assert f.time_until_active() == expected
    assert f.next_active_time_of_day() == start


def test_now_tod_reads_time_time_as_utc(wall_clock):
    wall_clock.now = MIDNIGHT + 13 * 3600 + 14 * 60 + 15.250001
    now = cf._now_tod()
    assert isinstance(now, time_pb2.TimeOfDay)
    expected = datetime.fromtimestamp(wall_clock.now, timezone.utc)
    assert (now.hours, now.minutes, now.seconds, now.nanos) == (
        13, 14, 15, expected.microsecond * 1000)
    assert now.nanos % 1000 == 0


# -- construction -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "concepts, error, message",
    [
        ([task_concept(types=resources_pb2.POLYGON)], NotImplementedError,
         "Unsupported annotation data types: 4"),
        ([task_concept(types=TAG | 8 | 16)], NotImplementedError,
         "Unsupported annotation data types: 24"),
        ([task_concept(status=0)], NotImplementedError, "Unsupported status code: 0"),
        ([task_concept(status=status_code_pb2.SUCCESS)], NotImplementedError,
         "Unsupported status code: 10000"),
        # The first offending task concept ends construction.
        ([task_concept("a"), task_concept("b", status=0), task_concept("c", types=4)],
         NotImplementedError, "Unsupported status code: 0"),
        ([task_concept(types=8, status=0)], NotImplementedError,
         "Unsupported annotation data types: 8"),
    ],
)
def test_construction_errors(concepts, error, message):
    with pytest.raises(error) as raised:
        ConceptFilter(concepts)
    assert str(raised.value) == message


@pytest.mark.parametrize("types", [0, TAG, BOUNDING_BOX, TAG | BOUNDING_BOX])
def test_accepted_masks(types):
    assert not ConceptFilter([task_concept(types=types)]).is_empty()


def test_duplicate_ids_keep_the_first_position_and_the_later_settings():
    first = task_concept("A", value=0.1)
    other = task_concept("B")
    later = task_concept("A", value=0.9)
    f = ConceptFilter([first, other, later])
    assert list(f._all_configs) == ["A", "B"]
    assert f._all_configs["A"].task_concept is later
    assert list(f._active_configs) == ["A", "B"]
    d = data([("A", 0.8)])
    assert f.filter(d) is True
    assert d.concepts[0].value == pytest.approx(0.9)


def test_empty_filter():
    f = ConceptFilter([])
    assert f.is_empty() is True and f.is_active() is False
    d = data([("A", 0.9)], [region([("A", 0.9)], box=(0, 0, 1, 1))])
    d.image.base64 = b"jpeg"
    assert f.filter(d) is False and d.ListFields() == []
    assert f.time_until_active() is None and f.next_active_time_of_day() is None
    assert f._next_activation() == (None, None)


# -- pruning ----------------------------------------------------------------------------


def test_kept_concept_gets_the_task_value_and_its_score():
    f = ConceptFilter([task_concept("A", value=1.0)])
    d = data([("A", 0.7), ("A", 0.3), ("Z", 0.9)])
    d.concepts[0].metadata.update({"source": "model", "prediction_score": 5})
    assert f.filter(d) is True
    (kept,) = d.concepts
    assert kept.id == "A" and kept.value == 1.0
    assert dict(kept.metadata) == {"source": "model", "prediction_score": f32(0.7)}


def test_nothing_dropped_keeps_elements_and_order():
    f = ConceptFilter([task_concept("A", value=0.25), task_concept("B", value=0.5)])
    d = data([("B", 0.6), ("A", 0.9), ("B", 1.0)])
    assert f.filter(d) is True
    assert [(c.id, c.value, c.metadata["prediction_score"]) for c in d.concepts] == [
        ("B", 0.5, f32(0.6)), ("A", 0.25, f32(0.9)), ("B", 0.5, 1.0)]


def test_everything_but_concepts_and_regions_is_cleared():
    f = ConceptFilter([task_concept("A")])
    d = data([("A", 0.9)])
    d.image.base64 = b"jpeg"
    d.text.raw = "caption"
    d.metadata.update({"k": 1})
    d.string_value = "x"
    assert f.filter(d) is True
    assert [fd.name for fd, _ in d.ListFields()] == ["concepts"]
    only_image = resources_pb2.Data()
    only_image.image.base64 = b"jpeg"
    assert f.filter(only_image) is False and only_image.ListFields() == []
    failing = data([("A", 0.1), ("B", 0.9)])
    assert f.filter(failing) is False and failing.ListFields() == []


def test_annotation_types_decide_the_level():
    f = ConceptFilter([task_concept("tag", types=TAG), task_concept("box", types=BOUNDING_BOX),
                       task_concept("both", types=TAG | BOUNDING_BOX), task_concept("none", types=0)])
    frame = [("tag", 0.9), ("box", 0.9), ("both", 0.9), ("none", 0.9)]
    d = data(frame, [region(frame, box=(0, 0, 1, 1))])
    assert f.filter(d) is True
    assert [c.id for c in d.concepts] == ["tag", "both"]
    assert [c.id for c in d.regions[0].data.concepts] == ["box", "both"]


def test_polygon_concepts_only_in_regions_that_meet_the_polygon():
    f = ConceptFilter([task_concept("A", types=TAG | BOUNDING_BOX, points=SQUARE)])
    touching = region([("A", 0.9)], box=(0.5, 0.2, 0.8, 0.4), region_id="touching")
    apart = region([("A", 0.9)], box=(0.6, 0.2, 0.8, 0.4), region_id="apart")
    d = data([("A", 0.9)], [touching, apart])
    assert f.filter(d) is True
    assert len(d.concepts) == 0 and [r.id for r in d.regions] == ["touching"]
    assert d.regions[0].data.concepts[0].value == 1.0


def test_regions_without_box_or_without_kept_data_are_dropped():
    f = ConceptFilter([task_concept("A", types=BOUNDING_BOX)])
    no_box = region([("A", 0.9)], region_id="no-box")
    no_box.region_info.polygon.points.add(row=0.1, col=0.1)
    nothing_kept = region([("A", 0.1)], box=(0, 0, 1, 1), region_id="low")
    kept = region([("A", 0.9)], box=(0.1, 0.2, 0.3, 0.4), region_id="kept")
    d = data([("A", 0.9)], [no_box, nothing_kept, kept])
    assert f.filter(d) is True
    assert not d.concepts and [r.id for r in d.regions] == ["kept"]
    assert d.regions[0].region_info.bounding_box.right_col == pytest.approx(0.3)
    assert f.filter(data(regions=[no_box])) is False


def test_nested_regions_are_judged_as_parents_of_their_own_data():
    f = ConceptFilter([task_concept("A", types=BOUNDING_BOX, points=SQUARE)])
    inner_in = region([("A", 0.9)], box=(0.1, 0.1, 0.2, 0.2), region_id="inner-in")
    inner_out = region([("A", 0.9)], box=(0.7, 0.7, 0.9, 0.9), region_id="inner-out")
    outer = region([("A", 0.9)], box=(0.6, 0.6, 1.0, 1.0), region_id="outer")  # apart
    outer.data.regions.extend([inner_in, inner_out])
    d = data(regions=[outer])
    assert f.filter(d) is True
    (kept_outer,) = d.regions
    assert not kept_outer.data.concepts
    assert [r.id for r in kept_outer.data.regions] == ["inner-in"]


def test_filter_arguments_by_keyword_and_static_concept_test():
    f = ConceptFilter([task_concept("A", types=BOUNDING_BOX, points=SQUARE)])
    parent = region(box=(0.1, 0.1, 0.2, 0.2))
    d = data([("A", 0.9)])
    assert f.filter(data=d, data_type=BOUNDING_BOX, parent_region=parent) is True
    config = f._all_configs["A"]
    concept = resources_pb2.Concept(id="A", value=0.9)
    assert ConceptFilter._filter_concept(None, concept, BOUNDING_BOX, parent) is False
    assert ConceptFilter._filter_concept(config, concept, TAG, parent) is False
    assert concept.value == f32(0.9) and not concept.HasField("metadata")
    assert ConceptFilter._filter_concept(config, concept, BOUNDING_BOX, None) is False
    assert ConceptFilter._filter_concept(config, concept, BOUNDING_BOX, parent) is True
    assert concept.value == 1.0
    assert f._filter_region(region([("A", 0.9)])) is False


# -- activity ---------------------------------------------------------------------------------


def test_activity_follows_refreshes(wall_clock):
    wall_clock.set(7)
    f = ConceptFilter([task_concept("A", time_of_day=window(tod(8), tod(9)))])
    assert f.is_active() is False
    assert f.filter(data([("A", 0.9)])) is False
    wall_clock.set(8, 0, 1)
    assert f.is_active() is False  # until the next refresh
    assert f.time_until_active() == timedelta(0)
    assert f.filter(data([("A", 0.9)])) is False
    f.refresh_active_configs()
    assert f.is_active() is True
    assert f.filter(data([("A", 0.9)])) is True


def test_next_activation_picks_the_shortest_wait(wall_clock):
    a = task_concept("A", time_of_day=window(tod(8), tod(9)))
    b = task_concept("B", time_of_day=window(tod(10), tod(11)))
    same_start = task_concept("C", time_of_day=window(tod(8), tod(8, 10)))
    f = ConceptFilter([a, b, same_start])
    for (h, m), wait, start in [((7, 0), timedelta(hours=1), a), ((9, 30), timedelta(minutes=30), b),
                                ((8, 30), timedelta(0), a)]:
        wall_clock.set(h, m)
        assert f.time_until_active() == wait
        assert f.next_active_time_of_day() == start.auto_annotation_config.time_of_day_range.start
        (until, next_start) = f._next_activation()
        assert until == wait
    # A concept without a window is always active: its start is midnight.
    g = ConceptFilter([task_concept("N"), a])
    assert g.time_until_active() == timedelta(0) and g.next_active_time_of_day() == tod(0)


def test_one_data_message_is_judged_against_one_active_set(wall_clock):
    """Refreshes racing with filter calls: all concepts directly in one Data are kept or none."""
    f = ConceptFilter([task_concept("A", time_of_day=window(tod(8), tod(9)))])
    stop = threading.Event()

    def refresher():
        inside = True
        while not stop.is_set():
            wall_clock.set(8, 30) if inside else wall_clock.set(10)
            f.refresh_active_configs()
            inside = not inside

    thread = threading.Thread(target=refresher)
    thread.start()
    seen = set()
    try:
        for _ in range(2000):
            d = data([("A", 0.9)] * 40)
            f.filter(d)
            seen.add(len(d.concepts))
    finally:
        stop.set()
        thread.join(WAIT)
    assert seen <= {0, 40}


# -- refresher ----------------------------------------------------------------------------


class AdvancingEvent:
    """A stop event whose waits return at once and move the wall clock on by their timeout.
    After `limit` waits it sets itself, so that a wait that would go on for ever ends."""

    def __init__(self, wall_clock, limit=1000):
        self.wall_clock = wall_clock
        self.timeouts = []
        self.flag = False
        self.limit = limit

    def wait(self, timeout=None):
        self.timeouts.append(timeout)
        self.wall_clock.now += timeout
        if len(self.timeouts) >= self.limit:
            self.flag = True
        return self.flag

    def is_set(self):
        return self.flag

    def set(self):
        self.flag = True


def refresher(concepts, captured, interval=timedelta(seconds=5), callback=None):
    f = ConceptFilter(concepts)
    return ConceptFilterRefresher(concept_filter=f, logger=captured[0], interval=interval,
                                  inactive_callback=callback)


def test_refresher_attributes(captured):
    r = refresher([task_concept()], captured)
    assert r.interval == timedelta(seconds=5) and r.inactive_callback is None
    assert r.logger is captured[0] and isinstance(r.concept_filter, ConceptFilter)
    assert isinstance(r._stop_event, threading.Event) and not r._stop_event.is_set()
    thread = r._refresh_thread
    assert thread.name == "concept-filter-time-of-day-refresh" and thread.daemon
    assert not thread.is_alive()
    r.stop(True)  # before start: sets the event, nothing to join
    assert r._stop_event.is_set()


def test_activation_wait_returns_at_once_when_active(wall_clock, captured):
    wall_clock.set(8, 30)
    r = refresher([task_concept(time_of_day=window(tod(8), tod(9)))], captured)
    calls = []
    assert r.wait_for_task_activation(max_wait=timedelta(minutes=10), wait_callback=calls.append) is True
    assert calls == [] and captured[1].records == []


@pytest.mark.parametrize(
    "start, wait_interval, timeouts",
    [
        ((7, 3, 0), timedelta(seconds=5), [5.0] * 36),
        ((7, 0, 12.5), timedelta(seconds=5), [5.0, 5.0, 2.5]),
        ((7, 0, 12.5), None, [12.5]),
        ((7, 0, 5), timedelta(seconds=5), [5.0]),  # equal: the remaining time is used
    ],
)
def test_activation_wait_rounds(wall_clock, captured, start, wait_interval, timeouts):
    wall_clock.set(7)
    h, m, s = start
    whole = int(s)
    window_start = tod(h, m, whole, int(round((s - whole) * 1e9)))
    r = refresher([task_concept(time_of_day=window(window_start, tod(9)))], captured)
    r._stop_event = AdvancingEvent(wall_clock)
    rounds = []
    active = r.wait_for_task_activation(max_wait=timedelta(minutes=10), wait_interval=wait_interval,
                                        wait_callback=lambda: rounds.append(wall_clock.now))
    assert active is True
    assert r._stop_event.timeouts == pytest.approx(timeouts)
    assert len(rounds) == len(timeouts)
    lines = captured[1].lines()
    assert lines[0] == ("WARNING", "Task is not active based on time_of_day_range.")
    assert lines[-1] == ("INFO", "Task is now active based on time_of_day_range.")
    scheduled = lines[1:-1]
    assert len(scheduled) == len(timeouts)
    assert all(level == "WARNING" and text.startswith("Task is scheduled to start in ")
               for level, text in scheduled)
    first_wait = timedelta(seconds=sum(timeouts))
    assert scheduled[0][1] == f"Task is scheduled to start in {first_wait}."


def test_activation_wait_at_the_limit_of_max_wait(wall_clock, captured):
    wall_clock.set(7)
    r = refresher([task_concept(time_of_day=window(tod(7, 10), tod(9)))], captured)
    r._stop_event = AdvancingEvent(wall_clock)
    assert r.wait_for_task_activation(max_wait=timedelta(minutes=10)) is True
    assert r._stop_event.timeouts == [600.0]

    wall_clock.set(7, 0, 0, 0)
    wall_clock.now -= 0.000001
    r = refresher([task_concept(time_of_day=window(tod(7, 10), tod(9)))], captured)
    captured[1].records.clear()
    r._stop_event = AdvancingEvent(wall_clock)
    calls = []
    assert r.wait_for_task_activation(max_wait=timedelta(minutes=10),
                                      wait_callback=lambda: calls.append(1)) is False
    assert calls == [] and r._stop_event.timeouts == []
    assert captured[1].lines() == [
        ("WARNING", "Task is not active based on time_of_day_range."),
        ("WARNING", "Task is not active based on time_of_day_range. Next active time is in "
                    "0:10:00.000001, which is longer than the max wait time of 0:10:00."),
    ]


@pytest.mark.parametrize(
    "now_us, timeouts, scheduled",
    [(0, [0.0], "0:00:00"), (-1, [1e-6], "0:00:00.000001")],
    ids=["at-an-exclusive-start", "a-microsecond-before"],
)
def test_activation_wait_close_to_an_exclusive_start(wall_clock, captured, now_us, timeouts, scheduled):
    # The exact wait, however short: one round, during which the clock moves on (as the
    # round's notice takes time), and the window is open at the next look.
    wall_clock.set(8, us=now_us)
    r = refresher([task_concept(time_of_day=window(tod(8), tod(9), start_inclusive=False))], captured)
    r._stop_event = AdvancingEvent(wall_clock)
    notices = []

    def notice():
        notices.append(wall_clock.now)
        wall_clock.now += 0.000001

    assert r.wait_for_task_activation(max_wait=timedelta(minutes=10), wait_interval=timedelta(seconds=5),
                                      wait_callback=notice) is True
    assert r._stop_event.timeouts == timeouts and len(notices) == 1
    assert ("WARNING", f"Task is scheduled to start in {scheduled}.") in captured[1].lines()


def test_activation_wait_on_the_real_clock_right_before_an_exclusive_start(captured):
    # time.time() and a real event: the rounds of a wait that ends at an exclusive start a
    # moment away are a few, not a spin, whatever the machine's speed.
    start = datetime.now(timezone.utc) + timedelta(milliseconds=300)
    start_tod = tod(start.hour, start.minute, start.second, start.microsecond * 1000)
    end = start + timedelta(hours=1)
    r = refresher([task_concept(time_of_day=window(start_tod, tod(end.hour, end.minute, end.second),
                                                   start_inclusive=False))], captured)
    notices = []
    assert r.wait_for_task_activation(max_wait=timedelta(minutes=10), wait_interval=timedelta(seconds=5),
                                      wait_callback=lambda: notices.append(1)) is True
    assert datetime.now(timezone.utc) > start
    assert len(notices) <= 3


@pytest.mark.parametrize("start", FAR_STARTS, ids=FAR_IDS)
def test_activation_wait_for_a_window_beyond_the_max_wait_gives_up_at_once(wall_clock, captured, start):
    wall_clock.set(12)
    r = refresher([task_concept(time_of_day=never_open(start))], captured)
    r._stop_event = AdvancingEvent(wall_clock)
    notices = []
    assert r.wait_for_task_activation(max_wait=timedelta(minutes=10), wait_interval=timedelta(seconds=5),
                                      wait_callback=lambda: notices.append(1)) is False
    assert notices == [] and r._stop_event.timeouts == []
    assert captured[1].lines()[-1] == (
        "WARNING", f"Task is not active based on time_of_day_range. Next active time is in "
                   f"{part_wait(start, tod(12))}, which is longer than the max wait time of 0:10:00.")


def test_activation_wait_for_a_window_that_never_opens_ends_within_the_max_wait(wall_clock, captured):
    # 24:00:30 is never a time of day: the wait runs in rounds of the interval until
    # midnight, where the next start lies a day away, beyond the maximum.
    wall_clock.set(23, 59)
    r = refresher([task_concept(time_of_day=window(tod(24, 0, 30), tod(25)))], captured)
    r._stop_event = AdvancingEvent(wall_clock)
    notices = []
    assert r.wait_for_task_activation(max_wait=timedelta(minutes=10), wait_interval=timedelta(seconds=5),
                                      wait_callback=lambda: notices.append(1)) is False
    assert r._stop_event.timeouts == [5.0] * 12 and len(notices) == 12


def test_activation_wait_with_a_negative_max_wait_gives_up_at_once(wall_clock, captured):
    wall_clock.set(7)
    r = refresher([task_concept(time_of_day=window(tod(8), tod(9)))], captured)
    r._stop_event = AdvancingEvent(wall_clock)
    assert r.wait_for_task_activation(max_wait=timedelta(seconds=-1), wait_callback=pytest.fail) is False
    assert r._stop_event.timeouts == []


def test_stop_ends_the_activation_wait_at_once(wall_clock, captured):
    wall_clock.set(7)
    r = refresher([task_concept(time_of_day=window(tod(8), tod(9)))], captured)
    in_round = threading.Event()
    result = []
    waiter = threading.Thread(target=lambda: result.append(
        r.wait_for_task_activation(max_wait=timedelta(hours=2), wait_callback=in_round.set)))
    waiter.start()
    assert in_round.wait(WAIT)  # waiting for an hour now
    r.stop(False)
    waiter.join(WAIT)
    assert not waiter.is_alive() and result == [False]
    assert ("INFO", "Task is now active based on time_of_day_range.") not in captured[1].lines()
    # A later wait ends within its first turn.
    assert r.wait_for_task_activation(max_wait=timedelta(hours=2)) is False


class SteppedEvent:
    """A stop event whose every wait blocks until the test steps it: tick() ends the wait
    (timed out), stop() sets the event."""

    def __init__(self):
        self.arrived = queue.Queue()
        self.commands = queue.Queue()
        self.flag = False
        self.timeouts = []

    def wait(self, timeout=None):
        self.timeouts.append(timeout)
        self.arrived.put(True)
        if self.commands.get(timeout=WAIT) == "stop":
            self.flag = True
        return self.flag

    def is_set(self):
        return self.flag

    def set(self):
        self.flag = True
        self.commands.put("stop")

    def next_wait(self):
        assert self.arrived.get(timeout=WAIT)

    def tick(self):
        self.commands.put("tick")


def started(r):
    """Starts the refresher on a SteppedEvent, once it waits for the first time; returns the event."""
    event = SteppedEvent()
    r._stop_event = event
    r.start()
    event.next_wait()
    return event


def run_turns(r, wall_clock, times):
    """Starts the refresher and runs one turn per time of day; returns the event."""
    event = started(r)
    for h, m in times:
        wall_clock.set(h, m)
        event.tick()
        event.next_wait()  # the turn has ended
    return event


def finish(r):
    r.stop(True)
    assert not r._refresh_thread.is_alive()


def test_refresher_reports_only_active_to_inactive_edges(wall_clock, captured):
    wall_clock.set(8, 30)
    calls = []
    r = refresher([task_concept(time_of_day=window(tod(8), tod(9)))], captured,
                  callback=lambda: calls.append(threading.current_thread().name))
    assert r.concept_filter.is_active()
    event = run_turns(r, wall_clock, [(10, 0), (10, 30), (8, 15), (11, 0)])
    finish(r)
    assert calls == ["concept-filter-time-of-day-refresh"] * 2
    assert captured[1].lines() == [("WARNING", "Task became inactive due to time_of_day_range.")] * 2
    assert event.timeouts == [5.0] * 5


def test_refresher_never_active_says_nothing(wall_clock, captured):
    wall_clock.set(7)
    calls = []
    r = refresher([task_concept(time_of_day=window(tod(8), tod(9)))], captured, callback=lambda: calls.append(1))
    run_turns(r, wall_clock, [(7, 10), (10, 0), (23, 0)])
    finish(r)
    assert calls == [] and captured[1].records == []


def test_refresher_goes_on_after_a_failed_turn(wall_clock, captured):
    """A failing clock read or inactive callback is logged with its traceback; the next turns
    refresh and report edges as usual."""
    wall_clock.set(8, 30)
    calls = []

    def callback():
        calls.append(wall_clock.now)
        if len(calls) == 1:
            raise RuntimeError("notice failed")

    r = refresher([task_concept(time_of_day=window(tod(8), tod(9)))], captured, callback=callback)
    event = started(r)
    wall_clock.set(10)
    wall_clock.fail = OSError("clock unavailable")
    event.tick()
    event.next_wait()
    assert r.concept_filter.is_active()  # the failed turn left the activity as it was
    for h in (10, 8, 11):  # edge (callback fails), back active, edge again
        wall_clock.set(h)
        event.tick()
        event.next_wait()
    finish(r)
    assert len(calls) == 2
    records = captured[1].records
    errors = [r for r in records if r.levelno == logging.ERROR]
    assert [e.getMessage() for e in errors] == [
        "Failed to refresh the time_of_day_range state of the task",
        "Failed to handle the task becoming inactive",
    ]
    assert errors[0].exc_info[0] is OSError and errors[1].exc_info[0] is RuntimeError
    assert [r.getMessage() for r in records if r.levelno == logging.WARNING] == [
        "Task became inactive due to time_of_day_range."] * 2


def test_exit_kind_error_ends_the_refresher_thread(wall_clock, captured, monkeypatch):
    wall_clock.set(8, 30)
    escaped = []
    monkeypatch.setattr(threading, "excepthook", escaped.append)

    def callback():
        raise SystemExit

    r = refresher([task_concept(time_of_day=window(tod(8), tod(9)))], captured, callback=callback)
    event = started(r)
    wall_clock.set(10)
    event.tick()
    r._refresh_thread.join(WAIT)
    assert not r._refresh_thread.is_alive()
    assert [e.exc_type for e in escaped] == [SystemExit]


def test_stop_from_the_inactive_callback(wall_clock, captured):
    wall_clock.set(8, 30)
    r = None
    refreshes = []

    def callback():
        r.stop(True)  # on its own thread: sets the event, does not join itself

    r = refresher([task_concept(time_of_day=window(tod(8), tod(9)))], captured,
                  interval=timedelta(milliseconds=1), callback=callback)
    original = r.concept_filter.refresh_active_configs

    def counting():
        refreshes.append(1)
        wall_clock.set(10)
        original()

    r.concept_filter.refresh_active_configs = counting
    r.start()
    r._refresh_thread.join(WAIT)
    assert not r._refresh_thread.is_alive()
    assert refreshes == [1]  # the loop ended at its next wait


def test_interpreter_exits_while_the_refresher_runs():
    # The refresher thread is a daemon busy in Python calls (refresh, logging, callback) when
    # the interpreter finalises: the exit must be clean, every time.
    code = """
        import logging, sys, threading
        from datetime import timedelta
        from vantor_grpc.grpc.api import resources_pb2
        from vantor_grpc.grpc.api.status import status_code_pb2
        from vantor_protocol.utils.auto_annotation_task.concept_filter import (
            ConceptFilter, ConceptFilterRefresher)
        from vantor_protocol.utils.auto_annotation_task.logger import Logger

        logging.basicConfig(stream=sys.stderr, level=logging.DEBUG)
        tc = resources_pb2.TaskConcept()
        tc.concept.id = "A"
        tc.auto_annotation_config.annotation_data_types = resources_pb2.TAG
        tc.auto_annotation_config.status_code = status_code_pb2.ANNOTATION_SUCCESS
        turns = threading.Semaphore(0)
        refreshers = []
        for n in range(4):
            f = ConceptFilter([tc])
            r = ConceptFilterRefresher(concept_filter=f, logger=Logger(logging.getLogger("t"), "task%d" % n),
                                       interval=timedelta(0))
            flip = [True]
            def refresh(f=f, original=f.refresh_active_configs, flip=flip):
                original()
                flip[0] = not flip[0]
                f._active_configs = dict(f._all_configs) if flip[0] else {}
                turns.release()
            f.refresh_active_configs = refresh
            r.inactive_callback = lambda r=r: r.logger.info("inactive %s", "again")
            r.start()
            refreshers.append(r)
        for _ in range(200):
            assert turns.acquire(timeout=10)
        print("leaving", flush=True)
    """
    assert_exits_cleanly(code, "inactive again")
