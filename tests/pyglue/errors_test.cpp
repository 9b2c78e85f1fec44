// The one translation of C++ failures into Python errors: every row of its
// table, through each way a failure leaves the extension, and the same
// result as pybind11's own dispatcher gives for a bound function.
#include "pyglue/errors.h"

#include <gtest/gtest.h>
#include <pybind11/eval.h>

#include <functional>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "unraisable.h"

namespace {

namespace py = pybind11;

// Runs one table of failing bodies through the exits a C++ failure can take: translate_exceptions,
// as_python_errors, write_unraisable, capi::entry and pybind11's dispatcher. A Row carries the
// body and the Python type and text it must end as. Types are compared by identity and messages by
// their str() text. The tests share one interpreter, so an error left pending would reach the next
// one; take_pending reads the error and empties the indicator in one step. The remaining tests
// cover a body that succeeds, errors that must keep their identity, and drop_tracebacks on cycles
// and chains of exceptions.
struct Row {
  const char* name;
  std::function<void()> fail;
  // The tests dereference this while they run, so building the table does not read the exception
  // global itself.
  PyObject* const* type;  // the address of a PyExc_* global
  const char* message;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name for a
// parameter; without it the struct would be shown as raw bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// A type the translation has no entry for by name: it must still become ValueError through its
// base, which shows that matching follows inheritance and not the exact type.
class PidLikeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The standard types overlap. domain_error, invalid_argument, length_error and out_of_range derive
// from logic_error, and range_error and overflow_error from runtime_error. The two bases map to
// RuntimeError, so a translation that tried a base before its derived types would fail these rows.
std::vector<Row> rows() {
  return {
      {"python_error",
       [] {
         // error_already_set takes over the pending error when it is constructed, so the error has
         // to be set first. The expected text is 'k' with its quotes because str() of a KeyError
         // with one argument gives the repr of that argument.
         PyErr_SetString(PyExc_KeyError, "k");
         throw py::error_already_set();
       },
       &PyExc_KeyError, "'k'"},
      {"c_api_error_pending",
       [] {
         // PyErrorSet is thrown without any details: the type and message exist only in the
         // interpreter's error indicator, which must therefore be filled before the throw.
         PyErr_SetString(PyExc_LookupError, "pending");
         throw vp::glue::PyErrorSet{};
       },
       &PyExc_LookupError, "pending"},
      {"builtin_exception", [] { throw py::value_error("bad value"); }, &PyExc_ValueError,
       "bad value"},
      {"bad_alloc", [] { throw std::bad_alloc(); }, &PyExc_MemoryError, "std::bad_alloc"},
      {"domain_error", [] { throw std::domain_error("d"); }, &PyExc_ValueError, "d"},
      {"invalid_argument", [] { throw std::invalid_argument("i"); }, &PyExc_ValueError, "i"},
      {"invalid_argument_subclass", [] { throw PidLikeError("p"); }, &PyExc_ValueError, "p"},
      {"length_error", [] { throw std::length_error("l"); }, &PyExc_ValueError, "l"},
      {"out_of_range", [] { throw std::out_of_range("o"); }, &PyExc_IndexError, "o"},
      {"range_error", [] { throw std::range_error("r"); }, &PyExc_ValueError, "r"},
      {"overflow_error", [] { throw std::overflow_error("v"); }, &PyExc_OverflowError, "v"},
      {"logic_error", [] { throw std::logic_error("g"); }, &PyExc_RuntimeError, "g"},
      {"runtime_error", [] { throw std::runtime_error("t"); }, &PyExc_RuntimeError, "t"},
      {"not_an_exception", [] { throw 7; }, &PyExc_RuntimeError, "Caught an unknown exception!"},
  };
}

// Owns what it holds, so two results can be compared after the indicator has been emptied or
// filled again.
struct Seen {
  py::object type;
  std::string message;
};

// Takes the pending error; fails the test when there is none.
Seen take_pending() {
  EXPECT_NE(PyErr_Occurred(), nullptr);
  // The constructor fetches the error and clears the indicator, so a second take_pending needs a
  // new failure in between.
  py::error_already_set error;
  return {error.type(), py::str(error.value()).cast<std::string>()};
}

class Translation : public ::testing::TestWithParam<Row> {};

// A false result and a pending error go together here; the caller is expected to return to Python
// with that error.
TEST_P(Translation, TranslateExceptionsSetsThePendingError) {
  const Row& row = GetParam();
  py::gil_scoped_acquire gil;
  EXPECT_FALSE(vp::glue::translate_exceptions(row.fail));
  const Seen seen = take_pending();
  // Identity is stricter than an exception match: a KeyError would also match LookupError, but it
  // is not the same type object.
  EXPECT_TRUE(seen.type.is(py::handle(*row.type)));
  EXPECT_EQ(seen.message, row.message);
}

// Here the error travels inside the C++ exception, so the indicator must be empty once it has been
// caught, unlike after translate_exceptions.
TEST_P(Translation, AsPythonErrorsThrowsThePythonError) {
  const Row& row = GetParam();
  py::gil_scoped_acquire gil;
  try {
    vp::glue::as_python_errors(row.fail);
    ADD_FAILURE() << "nothing was thrown";
  } catch (py::error_already_set& e) {
    EXPECT_TRUE(e.type().is(py::handle(*row.type)));
    EXPECT_EQ(py::str(e.value()).cast<std::string>(), row.message);
  }
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

TEST_P(Translation, AgreesWithPybind11ForABoundFunction) {
  const Row& row = GetParam();
  py::gil_scoped_acquire gil;
  // As the package does while it loads: pybind11's dispatcher then knows our
  // own C API failure type too.
  vp::glue::register_error_translator();
  py::cpp_function bound([&] { row.fail(); });
  // Calling through the C API keeps the failure in Python's form: the dispatcher translates what
  // the body throws and returns null with the error pending.
  PyObject* result = PyObject_CallNoArgs(bound.ptr());
  ASSERT_EQ(result, nullptr);
  // Taken before the body runs again, so that the second result cannot be mixed up with the first.
  // The two are then compared with each other and not with the table.
  const Seen by_pybind11 = take_pending();
  EXPECT_FALSE(vp::glue::translate_exceptions(row.fail));
  const Seen by_us = take_pending();
  EXPECT_TRUE(by_us.type.is(by_pybind11.type));
  EXPECT_EQ(by_us.message, by_pybind11.message);
}

TEST_P(Translation, WriteUnraisableHandsTheErrorToTheHook) {
  const Row& row = GetParam();
  py::gil_scoped_acquire gil;
  UnraisableRecorder recorder;
  const py::list& seen = recorder.seen();
  // Keeps the exception alive past its handler, so write_unraisable runs outside the catch block.
  // For the c_api_error_pending row it holds only the marker, and the LookupError is still in the
  // indicator at that point.
  std::exception_ptr error;
  try {
    row.fail();
  } catch (...) {
    error = std::current_exception();
  }
  py::str context("the context");
  vp::glue::write_unraisable(error, context);
  EXPECT_EQ(PyErr_Occurred(), nullptr);
  // Exactly one report is required before the first entry is read.
  ASSERT_EQ(py::len(seen), 1u);
  py::object unraisable = seen[0];
  EXPECT_TRUE(py::object(unraisable.attr("exc_type")).is(py::handle(*row.type)));
  EXPECT_EQ(py::str(unraisable.attr("exc_value")).cast<std::string>(), row.message);
  EXPECT_TRUE(py::object(unraisable.attr("object")).is(context));
}

// The row names become part of the test names, so they must be unique and use only letters, digits
// and underscores. GoogleTest joins tests and instantiations when it initialises, so the TEST_P
// that follows runs for the rows too.
INSTANTIATE_TEST_SUITE_P(EveryRow, Translation, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

TEST_P(Translation, ACEntryPointReturnsNullWithThePendingError) {
  const Row& row = GetParam();
  py::gil_scoped_acquire gil;
  PyObject* result = vp::glue::capi::entry([&]() -> vp::glue::SafeRef {
    row.fail();
    return vp::glue::SafeRef::borrow(Py_None);
  });
  EXPECT_EQ(result, nullptr);
  const Seen seen = take_pending();
  EXPECT_TRUE(seen.type.is(py::handle(*row.type)));
  EXPECT_EQ(seen.message, row.message);
}

TEST(Translation, ACEntryPointHandsOverTheReferenceItsBodyReturns) {
  py::gil_scoped_acquire gil;
  // A fresh float has a reference count of its own to measure; an immortal object such as None
  // would not show the change.
  py::object value = py::reinterpret_steal<py::object>(PyFloat_FromDouble(2.5));
  const Py_ssize_t before = Py_REFCNT(value.ptr());
  PyObject* result = vp::glue::capi::entry([&] { return vp::glue::SafeRef::borrow(value.ptr()); });
  ASSERT_EQ(result, value.ptr());
  // If the count was 1 before, it is 2 here: the body's borrow added one reference and entry
  // passed it on without dropping it. The Py_DECREF below gives it back.
  EXPECT_EQ(Py_REFCNT(value.ptr()), before + 1);  // the new reference is the caller's
  Py_DECREF(result);
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

TEST(Translation, CapiRaiseLeavesItsErrorPending) {
  py::gil_scoped_acquire gil;
  try {
    vp::glue::capi::raise(PyExc_NotImplementedError, "not here");
  } catch (const vp::glue::PyErrorSet&) {
    const Seen seen = take_pending();
    EXPECT_TRUE(seen.type.is(py::handle(PyExc_NotImplementedError)));
    EXPECT_EQ(seen.message, "not here");
  }
}

TEST(Translation, ABodyThatCompletesLeavesNoError) {
  py::gil_scoped_acquire gil;
  bool ran = false;
  EXPECT_TRUE(vp::glue::translate_exceptions([&] { ran = true; }));
  EXPECT_TRUE(ran);
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

TEST(Translation, APythonErrorPassesThroughAsItIs) {
  py::gil_scoped_acquire gil;
  py::object original = py::reinterpret_steal<py::object>(
      PyObject_CallOneArg(PyExc_LookupError, py::str("kept").ptr()));
  try {
    vp::glue::as_python_errors([&] { vp::glue::raise_instance(original); });
    ADD_FAILURE() << "nothing was thrown";
  } catch (py::error_already_set& e) {
    // The very same instance must arrive, not a new LookupError with equal text.
    EXPECT_TRUE(e.value().is(original));
  }
}

// An object raised by its own method holds itself through its traceback's
// frames, as a gRPC call raised as its RpcError does.
constexpr const char* kSelfRaising = R"(
import gc, weakref

class Call(Exception):
    def read(self):
        raise self

def throw(error):
    raise error

def raised(error):
    try:
        error.read() if isinstance(error, Call) else throw(error)
    except BaseException as e:
        return e
)";

TEST(DropTracebacks, AnErrorThatHoldsItselfIsFreedByItsLastReference) {
  py::gil_scoped_acquire gil;
  py::dict scope;
  py::exec(kSelfRaising, scope);
  py::module_ gc = py::module_::import("gc");
  // With the cycle collector off, only reference counting can free the error, so a collection at a
  // lucky moment cannot make the test pass.
  gc.attr("disable")();
  py::object error = scope["raised"](scope["Call"]());
  py::object alive = scope["weakref"].attr("ref")(error);
  ASSERT_FALSE(error.attr("__traceback__").is_none());
  vp::glue::drop_tracebacks(error.ptr());
  EXPECT_TRUE(error.attr("__traceback__").is_none());
  // Drops the last reference from outside. With the traceback gone no frame holds the error as
  // self any more, so it is freed at once and the weak reference gives None.
  error = py::object();
  EXPECT_TRUE(alive().is_none()) << "still held: only the cycle collector would free it";
  gc.attr("enable")();
}

TEST(DropTracebacks, FollowsCauseAndContextAndEndsOnALoop) {
  py::gil_scoped_acquire gil;
  py::dict scope;
  py::exec(kSelfRaising, scope);
  py::object call = scope["raised"](scope["Call"]());
  py::object outer = scope["raised"](py::reinterpret_steal<py::object>(
      PyObject_CallOneArg(PyExc_RuntimeError, py::str("timed out").ptr())));
  py::object middle = scope["raised"](py::reinterpret_steal<py::object>(
      PyObject_CallOneArg(PyExc_LookupError, py::str("lookup").ptr())));
  outer.attr("__cause__") = call;
  outer.attr("__context__") = middle;
  middle.attr("__context__") = outer;  // a loop back to the first
  // One call on outer has to reach call through __cause__ and middle through __context__, then
  // stop when middle leads back to outer.
  vp::glue::drop_tracebacks(outer.ptr());
  for (const py::object& e : {outer, middle, call}) {
    EXPECT_TRUE(e.attr("__traceback__").is_none()) << py::repr(e).cast<std::string>();
  }
  // The links themselves are kept.
  EXPECT_TRUE(py::object(outer.attr("__cause__")).is(call));
  EXPECT_TRUE(py::object(middle.attr("__context__")).is(outer));
  // Undoes the loop, so the exceptions can be freed by reference counting.
  middle.attr("__context__") = py::none();
}

TEST(DropTracebacks, LeavesWhatIsNotAnExceptionAndAPendingErrorAlone) {
  py::gil_scoped_acquire gil;
  PyErr_SetString(PyExc_KeyError, "pending");
  // Null and a plain str are both accepted and ignored, and the KeyError set above must survive
  // both calls.
  vp::glue::drop_tracebacks(nullptr);
  vp::glue::drop_tracebacks(py::str("not an error").ptr());
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_KeyError));
  PyErr_Clear();
}

}  // namespace
