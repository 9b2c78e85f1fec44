// The frame reader: ffmpeg's NUT packets (one JPEG image each) as pairs of a
// frame time and the image bytes. On a livestream it drops frames at random
// with the frame-drop chance, skips frames (empty bytes) while processing
// lags too far behind the stream, and stops the task when it lags beyond the
// stop delay. It runs lazily: the caller's time on one frame passes before
// the next packet's arrival time is read, so the delay measures the task's
// own lag.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "pyglue/classes.h"
#include "pyglue/iterators.h"
#include "vantor_protocol/auto_annotation_task/frame_reader_core.h"
#include "vantor_protocol/auto_annotation_task/internal.h"

namespace vantor_protocol::auto_annotation_task {

namespace {

struct Reader {
  py::object self;
  py::object packets;  // container.demux()
  bool started = false;
  bool livestream = false;
  py::object controller;
  py::object frame_logger;
  py::object random;
  py::object monotonic;
  py::object zero;
  DelayLimits limits;
  DelayTracker tracker;
};

void start(Reader& r) {
  r.started = true;
  r.livestream = truthy(r.self.attr("_is_livestream"));
  r.controller = r.self.attr("frame_drop_chance_controller");
  r.frame_logger = r.self.attr("frame_logger");
  r.random = global("random").attr("random");
  r.monotonic = global("time").attr("monotonic");
  r.zero = timedelta_from_micros(0);
  r.limits.sync_interval = timedelta_to_micros(global("FRAME_DELAY_SYNC_INTERVAL"));
  r.limits.skip = timedelta_to_micros(global("FRAME_DELAY_SKIP"));
  r.limits.stop = timedelta_to_micros(global("FRAME_DELAY_STOP"));
}

// pts * time_base as a duration; a packet without a timestamp raises the
// host's type error of that product.
std::int64_t frame_time_of(const py::object& packet) {
  py::object pts = packet.attr("pts");
  py::object time_base = packet.attr("time_base");
  if (PyLong_CheckExact(pts.ptr())) {
    py::object num = time_base.attr("numerator");
    py::object den = time_base.attr("denominator");
    if (PyLong_CheckExact(num.ptr()) && PyLong_CheckExact(den.ptr())) {
      auto seconds =
          frame_seconds(pts.cast<long long>(), num.cast<long long>(), den.cast<long long>());
      if (seconds) return micros_from_seconds(*seconds);
    }
  }
  py::object owned = vp::glue::checked(PyNumber_Multiply(pts.ptr(), time_base.ptr()));
  return micros_from_seconds(py::float_(owned).cast<double>());
}

double chance_of(Reader& r) {
  if (r.controller.is_none()) return 0.0;
  return call_method(r.controller, "get").cast<double>();
}

py::object bytes_of(const py::object& packet) {
  return vp::glue::checked(PyObject_Bytes(packet.ptr()));
}

// The next pair, or an empty object at the end.
py::object next_frame(Reader& r) {
  if (!r.started) start(r);
  for (py::object packet = vp::glue::next_value(r.packets); packet;
       packet = vp::glue::next_value(r.packets)) {
    if (packet.attr("size").cast<long long>() == 0) continue;  // the demuxer's flush packets
    const double packet_seconds = call(r.monotonic).cast<double>();
    const std::int64_t frame_micros = frame_time_of(packet);
    py::object frame_time = timedelta_from_micros(frame_micros);
    const double chance = chance_of(r);
    py::object chance_obj = py::float_(chance);
    if (r.livestream && chance > 0.0 && call(r.random).cast<double>() < chance) {
      call_method(r.frame_logger, "drop", py::make_tuple(frame_time, chance_obj));
      continue;
    }
    py::object delay = r.zero;
    if (r.livestream) {
      const DelayDecision d =
          r.tracker.next(micros_from_seconds(packet_seconds), frame_micros, r.limits);
      delay = timedelta_from_micros(d.delay);
      if (d.action == FrameAction::kStop) {
        log(r.self, "error",
            py::str("stopping auto-annotation task ") + py::str(r.self.attr("task_id")) +
                py::str(" due to excessive delay of ") + py::str(delay),
            frame_time);
        call(r.self.attr("stop"), py::tuple(), vp::glue::kwargs({{"wait", py::bool_(false)}}));
        return py::object();
      }
      if (d.action == FrameAction::kSkip) {
        call_method(r.frame_logger, "skip", py::make_tuple(frame_time, delay, chance_obj));
        return py::make_tuple(frame_time, py::bytes());
      }
    }
    call_method(r.frame_logger, "process", py::make_tuple(frame_time, delay, chance_obj));
    return py::make_tuple(frame_time, bytes_of(packet));
  }
  return py::object();
}

py::object read_frames(py::object self, py::object container) {
  auto reader = std::make_shared<Reader>();
  reader->self = self;
  reader->packets = py::iter(call_method(container, "demux"));
  vp::glue::IteratorSteps steps;
  steps.next = [reader]() { return next_frame(*reader); };
  return vp::glue::make_iterator(std::move(steps));
}

}  // namespace

void add_frame_reader(py::dict& ns) {
  ns["_read_frames"] = vp::glue::method(
      "_read_frames", &read_frames, py::arg("container"),
      "Reads frames from the container, yielding (frame_time, frame_data) tuples.\n\n"
      "Skips frames when processing falls behind real-time playback (returning empty data so\n"
      "the caller can report them), and stops the task when processing falls too far behind.");
}

}  // namespace vantor_protocol::auto_annotation_task
