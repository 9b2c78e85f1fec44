"""Frame prediction through the runner and annotation building."""
import datetime
import logging

import pytest
from vantor_grpc.grpc.api import resources_pb2
from vantor_grpc.grpc.api.status import status_code_pb2

from testlib.logs import messages
from testlib.tasks import concept_output

D = datetime.timedelta


def test_a_frame_is_predicted_as_one_bare_work_item(make_task, runner):
    task = make_task()
    seen = []
    answer = concept_output()
    runner.predict_output = lambda request: (seen.append(request), answer)[1]
    assert task._predict_frame(b"\xff\xd8jpeg") is answer
    (item,) = seen
    assert item.ListFields()[0][0].name == "post_model_outputs_request" and len(item.ListFields()) == 1
    assert item.id == "" and not item.HasField("processing_info")
    (only,) = item.post_model_outputs_request.inputs
    assert only.data.image.base64 == b"\xff\xd8jpeg" and only.id == ""
    assert [f.name for f, _ in item.post_model_outputs_request.ListFields()] == ["inputs"]


def test_a_model_error_reaches_the_caller(make_task, runner):
    task = make_task()

    def broken(request):
        raise KeyError("model")

    runner.predict_output = broken
    with pytest.raises(KeyError):
        task._predict_frame(b"x")


def region(concept="c1", box=(0.1, 0.2, 0.3, 0.4)):
    r = resources_pb2.Region()
    if box is not None:
        b = r.region_info.bounding_box
        b.top_row, b.left_col, b.bottom_row, b.right_col = box
    r.data.concepts.add(id=concept, value=0.9)
    return r


def common_fields(annotation):
    assert annotation.input_id == "in1" and annotation.task_id == "t1" and annotation.id == ""
    assert {f.name for f, _ in annotation.ListFields()} <= {"input_id", "task_id", "status", "worker", "data"}
    assert [(f.name, v) for f, v in annotation.status.ListFields()] == [("code", status_code_pb2.ANNOTATION_SUCCESS)]
    assert annotation.worker.model.model_version.id == "mv1"


def test_concepts_without_regions_become_one_frame_annotation(make_task):
    task = make_task()
    data = resources_pb2.Data()
    data.concepts.add(id="c1", value=0.9)
    (a,) = task._make_annotations(D(microseconds=33367), data)
    common_fields(a)
    assert not a.data.HasField("metadata")
    (frame,) = a.data.frames
    assert frame.frame_info.time == 33 and [c.id for c in frame.data.concepts] == ["c1"]


def test_each_region_becomes_an_annotation_of_its_own(make_task):
    task = make_task()
    data = resources_pb2.Data()
    data.concepts.add(id="frame-level", value=0.9)
    for name in ("a", "b", "c"):
        data.regions.add().CopyFrom(region(name))
    annotations = task._make_annotations(D(seconds=1), data)
    assert len(annotations) == 3
    for name, a in zip("abc", annotations):
        common_fields(a)
        (frame,) = a.data.frames
        assert frame.frame_info.time == 1000
        assert not frame.data.concepts
        (r,) = frame.data.regions
        assert r == region(name)


@pytest.mark.parametrize(
    "frame_time, metadata, frames",
    [(None, {"runner_notice": "task-active"}, []), (D(0), None, [0]),
     (D(microseconds=999999), {"runner_notice": "x"}, [999]), (D(seconds=12.5), {"k": "v"}, [12500])],
)
def test_frames_and_metadata(make_task, frame_time, metadata, frames):
    task = make_task()
    (a,) = task._make_annotations(frame_time, metadata=metadata)
    assert [f.frame_info.time for f in a.data.frames] == frames
    assert all(not f.HasField("data") for f in a.data.frames)
    if metadata is None:
        assert not a.data.HasField("metadata")
    else:
        assert dict(a.data.metadata) == metadata


def test_frame_data_without_a_frame_time_is_not_carried(make_task):
    task = make_task()
    data = resources_pb2.Data()
    data.concepts.add(id="c1")
    (a,) = task._make_annotations(None, data)
    assert not a.data.frames and not a.data.concepts


@pytest.mark.parametrize(
    "box, clamped, pieces",
    [((-0.5, 0.2, 1.5, 0.4), (0.0, 0.2, 1.0, 0.4),
      ["top row value -0.5 to 0.0", "bottom row value 1.5 to 1.0"]),
     ((0.0, 0.0, 1.0, 1.0), (0.0, 0.0, 1.0, 1.0), []),
     ((0.1, float("nan"), 0.3, 1.05), (0.1, 1.0, 0.3, 1.0),
      ["left column value nan to 1.0", "right column value 1.0499999523162842 to 1.0"])],
    ids=["out-of-range", "edges", "nan-and-float32"],
)
def test_boxes_are_clamped_with_one_warning(make_task, logs, box, clamped, pieces):
    task = make_task()
    data = resources_pb2.Data()
    data.regions.add().CopyFrom(region(box=box))
    (a,) = task._make_annotations(D(seconds=2), data)
    b = a.data.frames[0].data.regions[0].region_info.bounding_box
    assert (b.top_row, b.left_col, b.bottom_row, b.right_col) == pytest.approx(clamped)
    got = [m for m in messages(logs, logging.WARNING) if "clamping" in m]
    assert got == (["[t1 0:00:02] clamping bounding box " + ", ".join(pieces)] if pieces else [])
    # The caller's data was changed in place too.
    assert data.regions[0].region_info.bounding_box == b


def test_a_region_without_a_box_is_annotated_unclamped(make_task, logs):
    task = make_task()
    data = resources_pb2.Data()
    data.regions.add().CopyFrom(region(box=None))
    (a,) = task._make_annotations(D(seconds=1), data)
    assert not a.data.frames[0].data.regions[0].region_info.HasField("bounding_box")
    assert not [m for m in messages(logs) if "clamping" in m]
