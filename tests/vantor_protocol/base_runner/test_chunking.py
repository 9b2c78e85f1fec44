"""Input chunking: chunk sizes and order, every other field carried into each
chunk, laziness, errors at the pull, and field copying through reflection
(message-valued maps included)."""
import inspect

import pytest
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory, struct_pb2

from vantor_grpc.grpc.api import resources_pb2
from vantor_grpc.grpc.api.status import status_code_pb2
from vantor_protocol.base_runner import process_chunked_request, safe_copy_field


def make_item(num_inputs):
    item = resources_pb2.RunnerItem(id="item-1", description="work")
    item.processing_info.runner_method_type = resources_pb2.UNARY_UNARY
    item.processing_info.status.code = status_code_pb2.SUCCESS
    item.processing_info.status.stack_trace.extend(["a", "b"])
    pmor = item.post_model_outputs_request
    pmor.user_app_id.user_id = "u"
    pmor.user_app_id.app_id = "a"
    pmor.model_id = "m"
    pmor.version_id = "v"
    pmor.labels["k1"] = "v1"
    pmor.labels["k2"] = "v2"
    for i in range(num_inputs):
        pmor.inputs.add(id=f"in-{i}").data.text.raw = f"text {i}"
    return item


def without_inputs(item):
    copy = resources_pb2.RunnerItem()
    copy.CopyFrom(item)
    del copy.post_model_outputs_request.inputs[:]
    return copy


class Recorder:
    """The chunk function: records what it was given, returns a marker."""

    def __init__(self):
        self.calls = []

    def __call__(self, req):
        self.calls.append(req)
        return ("result", len(self.calls))


def test_function_facts():
    for func in (process_chunked_request, safe_copy_field):
        assert func.__module__ == "vantor_protocol.base_runner"
    assert str(inspect.signature(process_chunked_request)) == "(req, max_batch_inputs, func)"
    assert str(inspect.signature(safe_copy_field)) == "(target_msg, field_desc, field_value)"


@pytest.mark.parametrize(
    "limit, num_inputs, sizes",
    [
        pytest.param(None, 1000, None, id="absent-limit"),
        pytest.param("", 1000, None, id="empty-limit"),
        pytest.param(0, 1000, None, id="zero-limit"),
        pytest.param(-3, 10, None, id="negative-limit-is-no-limit"),
        pytest.param(4, 4, None, id="exactly-the-limit"),
        pytest.param(4, 0, None, id="no-inputs"),
        pytest.param(4, 5, [4, 1], id="one-over"),
        pytest.param(4, 10, [4, 4, 2], id="two-full-and-rest"),
        pytest.param(1, 3, [1, 1, 1], id="limit-one"),
    ],
)
def test_chunks(limit, num_inputs, sizes):
    item = make_item(num_inputs)
    before = item.SerializeToString()
    func = Recorder()
    values = list(process_chunked_request(item, limit, func))

    if sizes is None:
        # No split: one value, the function called with the received item itself.
        assert values == [("result", 1)]
        assert len(func.calls) == 1 and func.calls[0] is item
        return

    assert values == [("result", k + 1) for k in range(len(sizes))]
    assert [len(c.post_model_outputs_request.inputs) for c in func.calls] == sizes
    ids = [i.id for c in func.calls for i in c.post_model_outputs_request.inputs]
    assert ids == [f"in-{i}" for i in range(num_inputs)]
    expected_rest = without_inputs(item)
    for chunk in func.calls:
        assert chunk is not item
        assert isinstance(chunk, resources_pb2.RunnerItem)
        # Every other field, repeated and map fields with all their elements.
        assert without_inputs(chunk) == expected_rest
        assert dict(chunk.post_model_outputs_request.labels) == {"k1": "v1", "k2": "v2"}
        assert list(chunk.processing_info.status.stack_trace) == ["a", "b"]
    # Inputs are copies; the received item is unchanged.
    func.calls[0].post_model_outputs_request.inputs[0].id = "changed"
    assert item.SerializeToString() == before


def test_nothing_runs_before_the_first_pull_and_only_what_is_pulled():
    item = make_item(10)
    func = Recorder()
    seq = process_chunked_request(item, 4, func)
    assert func.calls == []
    assert next(seq) == ("result", 1)
    assert len(func.calls) == 1
    seq.close()
    with pytest.raises(StopIteration):
        next(seq)
    assert len(func.calls) == 1


def test_results_pass_through_unchanged():
    marker = object()
    assert list(process_chunked_request(make_item(2), 0, lambda req: marker)) == [marker]


def test_error_of_the_function_reaches_the_pull_and_ends_the_sequence():
    item = make_item(10)
    calls = []

    def func(req):
        calls.append(req)
        if len(calls) == 2:
            raise RuntimeError("model failed")
        return len(calls)

    seq = process_chunked_request(item, 4, func)
    assert next(seq) == 1
    with pytest.raises(RuntimeError, match="model failed"):
        next(seq)
    with pytest.raises(StopIteration):
        next(seq)
    assert len(calls) == 2


def test_bad_limit_fails_at_the_first_pull():
    seq = process_chunked_request(make_item(3), "4", Recorder())
    with pytest.raises(TypeError):
        next(seq)


def test_item_without_request_member():
    item = resources_pb2.RunnerItem(id="x")
    func = Recorder()
    assert list(process_chunked_request(item, 4, func)) == [("result", 1)]
    assert func.calls[0] is item
    assert not item.HasField("post_model_outputs_request")


# safe_copy_field: one case per kind of field.
def _field(msg, name):
    return msg.DESCRIPTOR.fields_by_name[name]


def _struct():
    s = struct_pb2.Struct()
    s.update({"a": 1, "nested": {"b": "x"}, "list": [1, "two"]})
    return s


COPY_CASES = [
    pytest.param(lambda: resources_pb2.RunnerItem(id="abc"), "id", id="string"),
    pytest.param(lambda: resources_pb2.Concept(value=0.5), "value", id="float"),
    pytest.param(lambda: resources_pb2.TaskInputSource(type=resources_pb2.TaskInputSource.DATASET), "type", id="enum"),
    pytest.param(lambda: resources_pb2.Image(base64=b"\x00\x01"), "base64", id="bytes"),
    pytest.param(lambda: make_item(0), "processing_info", id="message"),
    pytest.param(lambda: make_item(3).post_model_outputs_request, "inputs", id="repeated-message"),
    pytest.param(lambda: resources_pb2.Runner(labels=["x", "y"]), "labels", id="repeated-scalar"),
    pytest.param(lambda: make_item(0).post_model_outputs_request, "labels", id="scalar-map"),
    pytest.param(_struct, "fields", id="message-map"),
]


@pytest.mark.parametrize("make_source, name", COPY_CASES)
def test_safe_copy_field(make_source, name):
    source = make_source()
    target = type(source)()
    [(desc, value)] = [(d, v) for d, v in source.ListFields() if d.name == name]
    assert safe_copy_field(target, desc, value) is None
    # The target holds that one field, equal to the source's.
    expected = type(source)()
    expected.CopyFrom(source)
    for d, _ in source.ListFields():
        if d.name != name:
            expected.ClearField(d.name)
    assert target == expected
    assert [d.name for d, _ in target.ListFields()] == [name]


def test_message_map_entries_are_copies_and_existing_keys_are_replaced():
    source = _struct()
    target = struct_pb2.Struct()
    target.update({"a": "old", "kept": True})
    safe_copy_field(target, _field(source, "fields"), source.fields)
    expected = struct_pb2.Struct()
    expected.update({"a": 1, "kept": True, "nested": {"b": "x"}, "list": [1, "two"]})
    assert target == expected
    source["nested"]["b"] = "changed"
    assert target["nested"]["b"] == "x"


def test_copy_failure_passes_on():
    source = resources_pb2.RunnerItem(id="abc")
    desc = _field(source, "id")
    with pytest.raises(TypeError):
        safe_copy_field(source, desc, 5)


# A work item type whose request carries a map of message values: chunking
# must carry it into every chunk.
def _item_type_with_message_map():
    fdp = descriptor_pb2.FileDescriptorProto(name="chunking_test_map.proto", package="chunktest", syntax="proto3")
    param = fdp.message_type.add(name="Param")
    param.field.add(name="text", number=1, type=descriptor_pb2.FieldDescriptorProto.TYPE_STRING,
                    label=descriptor_pb2.FieldDescriptorProto.LABEL_OPTIONAL)
    inp = fdp.message_type.add(name="In")
    inp.field.add(name="id", number=1, type=descriptor_pb2.FieldDescriptorProto.TYPE_STRING,
                  label=descriptor_pb2.FieldDescriptorProto.LABEL_OPTIONAL)
    req = fdp.message_type.add(name="Req")
    entry = req.nested_type.add(name="ParamsEntry")
    entry.options.map_entry = True
    entry.field.add(name="key", number=1, type=descriptor_pb2.FieldDescriptorProto.TYPE_STRING,
                    label=descriptor_pb2.FieldDescriptorProto.LABEL_OPTIONAL)
    entry.field.add(name="value", number=2, type=descriptor_pb2.FieldDescriptorProto.TYPE_MESSAGE,
                    label=descriptor_pb2.FieldDescriptorProto.LABEL_OPTIONAL, type_name=".chunktest.Param")
    req.field.add(name="inputs", number=1, type=descriptor_pb2.FieldDescriptorProto.TYPE_MESSAGE,
                  label=descriptor_pb2.FieldDescriptorProto.LABEL_REPEATED, type_name=".chunktest.In")
    req.field.add(name="params", number=2, type=descriptor_pb2.FieldDescriptorProto.TYPE_MESSAGE,
                  label=descriptor_pb2.FieldDescriptorProto.LABEL_REPEATED, type_name=".chunktest.Req.ParamsEntry")
    item = fdp.message_type.add(name="Item")
    meta_entry = item.nested_type.add()
    meta_entry.CopyFrom(entry)
    meta_entry.name = "MetaEntry"
    item.field.add(name="id", number=1, type=descriptor_pb2.FieldDescriptorProto.TYPE_STRING,
                   label=descriptor_pb2.FieldDescriptorProto.LABEL_OPTIONAL)
    item.field.add(name="post_model_outputs_request", number=2, type=descriptor_pb2.FieldDescriptorProto.TYPE_MESSAGE,
                   label=descriptor_pb2.FieldDescriptorProto.LABEL_OPTIONAL, type_name=".chunktest.Req")
    item.field.add(name="meta", number=3, type=descriptor_pb2.FieldDescriptorProto.TYPE_MESSAGE,
                   label=descriptor_pb2.FieldDescriptorProto.LABEL_REPEATED, type_name=".chunktest.Item.MetaEntry")
    pool = descriptor_pool.DescriptorPool()
    pool.Add(fdp)
    desc = pool.FindMessageTypeByName("chunktest.Item")
    if hasattr(message_factory, "GetMessageClass"):
        return message_factory.GetMessageClass(desc)
    return message_factory.MessageFactory(pool).GetPrototype(desc)


def test_message_valued_maps_reach_every_chunk():
    Item = _item_type_with_message_map()
    item = Item(id="i")
    item.post_model_outputs_request.params["p"].text = "inside the request"
    item.meta["q"].text = "on the item"
    for i in range(5):
        item.post_model_outputs_request.inputs.add(id=str(i))
    func = Recorder()
    assert len(list(process_chunked_request(item, 2, func))) == 3
    for chunk in func.calls:
        assert chunk.id == "i"
        assert chunk.post_model_outputs_request.params["p"].text == "inside the request"
        assert chunk.meta["q"].text == "on the item"
    assert [len(c.post_model_outputs_request.inputs) for c in func.calls] == [2, 2, 1]
