// vantor_protocol.utils.buffered_stream: two interchangeable wrappers around a
// request stream's iterator. UnbufferedStream runs the iterator in the
// caller's thread; BufferedStream reads ahead on a pool shared by every
// instance, into a small bounded buffer that the consumer drains with a time
// limit per item and a limit on the stream's total age.
//
// Two properties of the read-ahead wrapper matter beyond its plain data flow:
// - A reader whose consumer went away ends. The pool is small and shared, so
//   a reader blocked for good on a full buffer would take a worker from every
//   later stream. The reader never holds its wrapper: stopping or collecting
//   the wrapper closes the buffer, and a reader waiting for room (or about to
//   read on) then stops. A wrapper that is neither stopped nor collected but
//   whose consumer stopped taking items holds its worker at most until the
//   stream's total time budget is spent.
// - A stream that fails is reported as a failure. Whatever the wrapped
//   iterator raised reaches the consumer, after the items read before it,
//   instead of looking like the stream's normal end.
//
// The timing constants are read from the constants module each time they are
// needed, so that a host (or a test) that changes them there is honoured.
#include <pybind11/pybind11.h>

#include <chrono>
#include <climits>
#include <optional>
#include <string>

#include "pyglue/classes.h"
#include "pyglue/durations.h"
#include "pyglue/errors.h"
#include "pyglue/gil.h"
#include "pyglue/hidden.h"
#include "pyglue/locks.h"
#include "pyglue/logging.h"
#include "pyglue/names.h"
#include "pyglue/objects.h"
#include "pyglue/settings.h"
#include "vantor_protocol/utils/buffered_stream_core.h"

namespace py = pybind11;

namespace vantor_protocol::utils::buffered_stream {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kModule = "vantor_protocol.utils.buffered_stream";
constexpr const char* kConstantsModule = "vantor_protocol.utils.constants";

constexpr const char* kUnbufferedDoc =
    "Wraps a request stream so that it can be used interchangeably with BufferedStream. The "
    "iterator runs exactly as it would when iterated directly, in the calling thread.";

constexpr const char* kBufferedDoc =
    "Reads ahead as many as `buffer_size` items of a request stream on a thread pool shared by "
    "all instances, so that the cancellation of a user's gRPC call is seen early while the model "
    "is still working. That helps only bidirectional streaming: a generate operation busy "
    "inside the model goes on regardless.\n\n"
    "The runner itself does not use it: a user may send some requests of a stream quickly and "
    "later ones slowly, so with a slow model a cancellation is not seen quickly anyway; the "
    "extra thread and the buffer add overhead and complexity; and the timed wait on the buffer "
    "can stop a model from getting all the time it needs.";

// The BufferedStream class of the latest load; the pool and its lock live on
// it, also for instances of subclasses.
py::handle g_buffered_class;

py::module_ constants() { return py::module_::import(kConstantsModule); }

// Seconds (any Python number) as a wait; negative and NaN mean no wait, and
// absurdly long waits are capped where the clock arithmetic stays exact.
Clock::duration seconds_to_wait(const py::handle& seconds) {
  double s = py::float_(py::reinterpret_borrow<py::object>(seconds));
  if (!(s > 0.0)) return Clock::duration::zero();
  if (s > 1e9) s = 1e9;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// --- the buffer ---------------------------------------------------------

// The queue shared by one stream's reader and its consumer. It owns one
// reference to every object it holds; its core is touched with the GIL
// released only to move raw pointers in and out.
class StreamBuffer {
 public:
  explicit StreamBuffer(long long capacity) : queue_(capacity), created_(Clock::now()) {}
  StreamBuffer(const StreamBuffer&) = delete;
  StreamBuffer& operator=(const StreamBuffer&) = delete;
  ~StreamBuffer() {
    // Runs at deallocation, with the GIL held.
    for (PyObject* item : queue_.drain()) Py_DECREF(item);
  }

  ReadAheadBuffer<PyObject*>& queue() { return queue_; }
  Clock::time_point created() const { return created_; }

  // Waits up to `wait` (forever when null) for an entry; empty on time-out.
  std::optional<py::object> take(std::optional<Clock::duration> wait) {
    PyObject* got = nullptr;
    auto step = [&](Clock::duration slice) {
      auto item = queue_.get_for(slice);
      if (!item) return false;
      got = *item;
      return true;
    };
    const bool done = wait ? vp::glue::interruptible_wait(step, *wait)
                           : vp::glue::interruptible_wait(step, Clock::duration::zero(), true);
    if (!done) return std::nullopt;
    return py::reinterpret_steal<py::object>(got);
  }

  // The reader's put: waits for room while the stream is within its total
  // time budget. False when the reader is to stop instead: the consumer side
  // closed the buffer, or the buffer stayed full until the budget was spent.
  bool put(py::object item) {
    PyObject* raw = item.ptr();
    PutResult result = queue_.put_for(raw, Clock::duration::zero());
    if (result == PutResult::kFull) {
      const auto budget =
          seconds_to_wait(constants().attr(VP_NAME("TOTAL_BUFFER_EXECUTION_SECONDS")));
      const auto now = Clock::now();
      const auto deadline = created_ + budget;
      vp::glue::interruptible_wait(
          [&](Clock::duration slice) {
            result = queue_.put_for(raw, slice);
            return result != PutResult::kFull;
          },
          deadline > now ? deadline - now : Clock::duration::zero());
    }
    if (result != PutResult::kPut) return false;
    item.release();  // the queue owns the reference now
    return true;
  }

 private:
  ReadAheadBuffer<PyObject*> queue_;
  const Clock::time_point created_;
};

// An entry standing for a failure of the wrapped iterator; the consumer
// raises the error it carries. A private type, so that no item the stream
// yields can be mistaken for it.
struct StreamFailure {
  py::object error;
};

StreamBuffer* buffer_of(const py::handle& obj) {
  if (!py::isinstance<StreamBuffer>(obj)) return nullptr;
  return &obj.cast<StreamBuffer&>();
}

py::object buffer_get(StreamBuffer& self, bool block, py::object timeout) {
  std::optional<Clock::duration> wait = Clock::duration::zero();
  if (block && !timeout.is_none()) {
    if (py::float_(timeout).cast<double>() < 0) {
      vp::glue::raise(PyExc_ValueError, "'timeout' must be a non-negative number");
    }
    wait = seconds_to_wait(timeout);
  } else if (block) {
    wait = std::nullopt;
  }
  auto entry = self.take(wait);
  if (!entry) {
    PyErr_SetNone(py::module_::import("queue").attr(VP_NAME("Empty")).ptr());
    throw py::error_already_set();
  }
  return *entry;
}

void register_types(py::module_& scope) {
  py::class_<StreamBuffer>(scope, "_ReadAheadBuffer",
                           "First-in-first-out buffer between a stream's reader and its consumer.")
      .def_property_readonly("maxsize", [](StreamBuffer& b) { return b.queue().capacity(); })
      .def("qsize", [](StreamBuffer& b) { return b.queue().size(); })
      .def("empty", [](StreamBuffer& b) { return b.queue().size() == 0; })
      .def("full", [](StreamBuffer& b) { return b.queue().capacity() > 0 && b.queue().full(); })
      .def("get", &buffer_get, py::arg("block") = true, py::arg("timeout") = py::none());
  py::class_<StreamFailure>(scope, "_StreamFailure")
      .def_property_readonly("error", [](StreamFailure& f) { return f.error; });
}

[[noreturn]] void stop_iteration() {
  PyErr_SetNone(PyExc_StopIteration);
  throw py::error_already_set();
}

// --- UnbufferedStream ----------------------------------------------------

void unbuffered_init(py::object self, py::object stream) { self.attr(VP_NAME("stream")) = stream; }

py::object unbuffered_next(py::object self) {
  py::object stream = self.attr(VP_NAME("stream"));
  PyObject* it = stream.ptr();
  PyObject* item = nullptr;
  if (PyIter_Check(it)) {
    item = (*Py_TYPE(it)->tp_iternext)(it);
  } else {
    PyErr_Format(PyExc_TypeError, "'%.200s' object is not an iterator", Py_TYPE(it)->tp_name);
  }
  if (item != nullptr) return py::reinterpret_steal<py::object>(item);
  if (!PyErr_Occurred()) stop_iteration();
  // The end of the stream, and errors outside Exception, pass on unlogged.
  py::error_already_set error;
  if (error.matches(PyExc_StopIteration) || !error.matches(PyExc_Exception)) throw error;
  auto level = vp::glue::getenv("LOG_LEVEL");
  if (level && level->cast<std::string>() == "DEBUG") {
    vp::glue::client_logger().attr(VP_NAME("exception"))(vp::glue::log_message(error.value()),
                                                         py::arg("exc_info") = error.value());
  }
  throw error;
}

void unbuffered_stop(py::object self) {}

void call_stop(py::object self, py::object, py::object, py::object) {
  self.attr(VP_NAME("stop"))();
}

// --- BufferedStream ------------------------------------------------------

template <class Body>
auto with_pool_lock(Body&& body) {
  vp::glue::PyLockGuard guard(g_buffered_class.attr(VP_NAME("_lock")));
  return body();
}

bool is_shut_down(const py::object& pool) {
  return py::bool_(py::getattr(pool, "_shutdown", py::bool_(false)));
}

py::object get_executor(py::object /*cls*/) {
  return with_pool_lock([] {
    py::object pool = g_buffered_class.attr(VP_NAME("_threadpool"));
    if (pool.is_none() || is_shut_down(pool)) {
      pool = py::module_::import("concurrent.futures")
                 .attr(VP_NAME("ThreadPoolExecutor"))(
                     py::arg("max_workers") =
                         constants().attr(VP_NAME("BUFFERED_STREAM_THREAD_POOL_SIZE")),
                     py::arg("thread_name_prefix") = "BufferedStream");
      g_buffered_class.attr(VP_NAME("_threadpool")) = pool;
    }
    return pool;
  });
}

void shutdown_executor(py::object /*cls*/) {
  with_pool_lock([] {
    py::object pool = g_buffered_class.attr(VP_NAME("_threadpool"));
    if (!pool.is_none() && !is_shut_down(pool)) {
      pool.attr(VP_NAME("shutdown"))(py::arg("wait") = true);
      g_buffered_class.attr(VP_NAME("_threadpool")) = py::none();
    }
    return 0;
  });
}

// gRPC's error, when gRPC is loaded at all (an RpcError cannot exist
// otherwise, and importing gRPC here just to learn that would be wasted).
bool is_rpc_error(const py::handle& error) {
  py::object grpc =
      py::module_::import("sys").attr(VP_NAME("modules")).attr(VP_NAME("get"))("grpc");
  if (grpc.is_none() || !py::hasattr(grpc, "RpcError")) return false;
  return py::isinstance(error, grpc.attr(VP_NAME("RpcError")));
}

void log_rpc_error(const py::object& error) {
  py::object codes = py::module_::import("grpc").attr(VP_NAME("StatusCode"));
  py::object code = py::none();
  try {
    code = error.attr(VP_NAME("code"))();
  } catch (py::error_already_set& e) {
    // An RpcError without a status is logged like one with an unknown code.
    if (!e.matches(PyExc_Exception)) throw;
  }
  if (code.is(codes.attr(VP_NAME("DEADLINE_EXCEEDED")))) {
    vp::glue::log("debug",
                  "RPC DEADLINE_EXCEEDED. Likely due to current request taking too long overall.");
  } else if (code.is(codes.attr(VP_NAME("CANCELLED")))) {
    vp::glue::log("debug",
                  "RPC CANCELLED. Likely due to client-side RPC cancellation when early stopping.");
  } else if (code.is(codes.attr(VP_NAME("UNAVAILABLE")))) {
    vp::glue::log("debug", "RPC UNAVAILABLE. Likely due to the API being down.");
  } else {
    vp::glue::client_logger().attr(VP_NAME("exception"))(vp::glue::log_message(error),
                                                         py::arg("exc_info") = error);
  }
}

// The reader: drains `stream` into `buffer`, then puts what ended it (the
// failure, if any, and END_OF_QUEUE). Returns early, putting nothing more,
// once the consumer side has gone away.
void read_ahead(const py::object& stream, const py::object& buffer_obj) {
  StreamBuffer& buffer = buffer_obj.cast<StreamBuffer&>();
  std::optional<py::error_already_set> reraise;
  py::object last;  // what goes in before the end marker, if anything
  try {
    py::object it = vp::glue::checked(PyObject_GetIter(stream.ptr()));
    for (;;) {
      if (buffer.queue().closed()) return;
      PyObject* item = PyIter_Next(it.ptr());
      if (item == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        break;
      }
      if (!buffer.put(py::reinterpret_steal<py::object>(item))) return;
    }
  } catch (py::error_already_set& e) {
    py::object error = e.value();
    py::module_ c = constants();
    try {
      if (is_rpc_error(error)) {
        log_rpc_error(error);
      } else if (py::isinstance(error, c.attr(VP_NAME("RequestStreamUserTooSlow")))) {
        last = error;  // carried as a value; the consumer raises it
      } else if (e.matches(PyExc_Exception)) {
        vp::glue::log_exception(error, "Error fetching from stream");
      } else {
        reraise = e;
      }
    } catch (py::error_already_set& logging_failed) {
      reraise = logging_failed;
    }
    if (!last) last = py::cast(StreamFailure{error});
  }
  // A closed buffer takes neither: nobody is left to see them.
  if (!last || buffer.put(last)) buffer.put(constants().attr(VP_NAME("END_OF_QUEUE")));
  if (reraise) throw *reraise;
}

void buffered_init(py::object self, py::object stream, py::object buffer_size) {
  self.attr(VP_NAME("stream")) = stream;
  // A size that is not an integer is refused rather than truncated.
  py::int_ size = py::reinterpret_steal<py::int_>(PyNumber_Index(buffer_size.ptr()));
  if (!size) throw py::error_already_set();
  int overflow = 0;
  long long capacity = PyLong_AsLongLongAndOverflow(size.ptr(), &overflow);
  if (overflow > 0) capacity = LLONG_MAX;
  if (overflow < 0) capacity = 0;
  py::object buffer = py::cast(new StreamBuffer(capacity), py::return_value_policy::take_ownership);
  self.attr(VP_NAME("buffer")) = buffer;
  self.attr(VP_NAME("buffer_size")) = buffer_size;

  // The reader holds the stream and the buffer, never the wrapper, so that a
  // wrapper nobody holds any more is collected and its reader stops.
  py::object reader =
      py::cpp_function([stream, buffer]() { read_ahead(stream, buffer); }, py::name("_read_ahead"));
  py::object pool = g_buffered_class.attr(VP_NAME("get_executor"))();
  self.attr(VP_NAME("_future")) = pool.attr(VP_NAME("submit"))(reader);
  self.attr(VP_NAME("start_time")) = vp::glue::wall_time();
}

void buffered_run(py::object self) {
  read_ahead(self.attr(VP_NAME("stream")), self.attr(VP_NAME("buffer")));
}

py::object return_self(py::object self) { return self; }

py::object buffered_next(py::object self) {
  py::object buffer_obj = self.attr(VP_NAME("buffer"));
  StreamBuffer& buffer = buffer_obj.cast<StreamBuffer&>();
  py::module_ c = constants();
  py::object wait = c.attr(VP_NAME("SINGLE_BUFFER_WAIT_SECONDS"));
  std::optional<py::object> entry = buffer.take(seconds_to_wait(wait));
  if (!entry) {
    // Raised as if while handling the empty wait, as a plain queue's
    // time-out would be handled.
    py::object empty = py::module_::import("queue").attr(VP_NAME("Empty"))();
    const double start = py::float_(py::object(self.attr(VP_NAME("start_time"))));
    py::object total = c.attr(VP_NAME("TOTAL_BUFFER_EXECUTION_SECONDS"));
    py::object error;
    if (vp::glue::wall_time() - start >= py::float_(total).cast<double>()) {
      const double age = vp::glue::wall_time() - start;
      error = c.attr(VP_NAME("RequestStreamTimeout"))(
          "Timeout waiting for runner item after " + py::str(total).cast<std::string>() +
          " seconds. Took " + py::repr(py::float_(age)).cast<std::string>() +
          " seconds which is too long to complete the overall request of streamed requests from "
          "the user.");
    } else {
      error = c.attr(VP_NAME("RequestStreamEmpty"))(
          "Timeout waiting for runner item after " + py::str(wait).cast<std::string>() +
          " seconds. This could indicate the user is sending a request stream too slowly between "
          "chunks.");
    }
    error.attr(VP_NAME("__context__")) = empty;
    vp::glue::raise_instance(error);
  }
  py::object item = std::move(*entry);
  if (item.is(c.attr(VP_NAME("END_OF_QUEUE")))) stop_iteration();
  if (py::isinstance<StreamFailure>(item))
    vp::glue::raise_instance(item.cast<StreamFailure&>().error);
  if (py::isinstance(item, c.attr(VP_NAME("RequestStreamUserTooSlow"))))
    vp::glue::raise_instance(item);
  return item;
}

// The consumer side is gone: a reader still running stops at its next step.
void close_buffer(const py::object& self) {
  py::object buffer = py::getattr(self, "buffer", py::none());
  if (StreamBuffer* b = buffer_of(buffer)) b->queue().close();
}

void buffered_stop(py::object self) {
  py::object future = py::getattr(self, "_future", py::none());
  if (!future.is_none() && !py::bool_(future.attr(VP_NAME("done"))()))
    future.attr(VP_NAME("cancel"))();
  close_buffer(self);
}

void buffered_del(py::object self) { close_buffer(self); }

}  // namespace

void init(py::module_& m) {
  // First, as its load may fail (a bad setting), before anything here
  // registers or creates a thing.
  py::module_ c = constants();
  for (const char* name :
       {"END_OF_QUEUE", "RequestStreamEmpty", "RequestStreamTimeout", "RequestStreamUserTooSlow"}) {
    m.attr(name) = c.attr(name);
  }

  vp::glue::register_once(register_types);

  using vp::glue::method;
  py::object unbuffered = vp::glue::new_class(
      "UnbufferedStream", kModule, py::tuple(),
      [](py::dict& ns) {
        ns["__init__"] = method("__init__", &unbuffered_init, py::arg("stream"));
        ns["__iter__"] = method("__iter__", &return_self);
        ns["__next__"] = method("__next__", &unbuffered_next);
        ns["__enter__"] = method("__enter__", &return_self);
        ns["stop"] = method("stop", &unbuffered_stop);
        ns["__exit__"] = method("__exit__", &call_stop, py::arg("exc_type"), py::arg("exc_val"),
                                py::arg("exc_tb"));
      },
      kUnbufferedDoc);

  py::object lock = vp::glue::new_lock();
  py::object buffered = vp::glue::new_class(
      "BufferedStream", kModule, py::tuple(),
      [&](py::dict& ns) {
        ns["_threadpool"] = py::none();
        ns["_lock"] = lock;
        ns["get_executor"] = vp::glue::class_method(
            vp::glue::function(nullptr, "get_executor", &get_executor, py::arg("cls")));
        ns["shutdown_executor"] = vp::glue::class_method(
            vp::glue::function(nullptr, "shutdown_executor", &shutdown_executor, py::arg("cls")));
        ns["__init__"] =
            method("__init__", &buffered_init, py::arg("stream"), py::arg("buffer_size") = 2);
        ns["run"] = method("run", &buffered_run);
        ns["__iter__"] = method("__iter__", &return_self);
        ns["__next__"] = method("__next__", &buffered_next);
        ns["__enter__"] = method("__enter__", &return_self,
                                 "Enter the context and return the BufferedStream instance.");
        ns["stop"] = method("stop", &buffered_stop, "Stop the stream and cancel the future.");
        ns["__exit__"] = method("__exit__", &call_stop, py::arg("exc_type"), py::arg("exc_val"),
                                py::arg("exc_tb"), "Exit the context and ensure cleanup.");
        ns["__del__"] = method("__del__", &buffered_del);
      },
      kBufferedDoc);

  m.attr(VP_NAME("UnbufferedStream")) = unbuffered;
  m.attr(VP_NAME("BufferedStream")) = buffered;
  if (g_buffered_class) g_buffered_class.dec_ref();
  g_buffered_class = buffered.inc_ref();
}

}  // namespace vantor_protocol::utils::buffered_stream
