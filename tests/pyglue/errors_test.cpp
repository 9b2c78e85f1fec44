// The one translation of C++ failures into Python errors: every row of its
// table, through each way a failure leaves the extension, and the same
// result as pybind11's own dispatcher gives for a bound function. Then the
// text of an error, whatever the error does when it is read.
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

// One kind of C++ failure and the Python error it must become. `name` also ends up in the test's
// name, and `message` is compared with str() of the error.
struct Row {
  const char* name;
  std::function<void()> fail;
  // The rows are built before the test environment starts the interpreter, so only the address is
  // stored; it is read through when a test runs.
  PyObject* const* type;  // the address of a PyExc_* global
  const char* message;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failure
// messages; without it the row would be shown as raw bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// A type the translation cannot know by name: it has to be matched through its base,
// std::invalid_argument, and not fall further to std::logic_error, which gives RuntimeError.
class PidLikeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Several of these types derive from others in the table: out_of_range from logic_error,
// overflow_error from runtime_error. A translation that tried the base first would give
// RuntimeError where IndexError or OverflowError is expected, so the rows also fix the order of
// the handlers.
std::vector<Row> rows() {
  return {
      {"python_error",
       [] {
         // str() of a KeyError is the repr of its single argument, hence the quotes in the
         // expected "'k'".
         PyErr_SetString(PyExc_KeyError, "k");
         throw py::error_already_set();
       },
       &PyExc_KeyError, "'k'"},
      {"c_api_error_pending",
       [] {
         // PyErrorSet carries no error of its own: the type and text come from the error pending
         // in the thread.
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

struct Seen {
  py::object type;
  std::string message;
};

// Takes the pending error; fails the test when there is none.
Seen take_pending() {
  EXPECT_NE(PyErr_Occurred(), nullptr);
  // The constructor moves the error out of the thread's indicator, so the caller may go on calling
  // Python, and a second failure cannot be mistaken for this one.
  py::error_already_set error;
  return {error.type(), py::str(error.value()).cast<std::string>()};
}

class Translation : public ::testing::TestWithParam<Row> {};

TEST_P(Translation, TranslateExceptionsSetsThePendingError) {
  const Row& row = GetParam();
  py::gil_scoped_acquire gil;
  // False means that the body failed and that its error is now pending, as a C function returning
  // null to Python needs it.
  EXPECT_FALSE(vp::glue::translate_exceptions(row.fail));
  const Seen seen = take_pending();
  EXPECT_TRUE(seen.type.is(py::handle(*row.type)));
  EXPECT_EQ(seen.message, row.message);
}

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
  // The exception object now owns the error. One left pending as well would surface at some later,
  // unrelated Python call.
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

TEST_P(Translation, AgreesWithPybind11ForABoundFunction) {
  const Row& row = GetParam();
  py::gil_scoped_acquire gil;
  // As the package does while it loads: pybind11's dispatcher then knows our
  // own C API failure type too.
  vp::glue::register_error_translator();
  // The lambda refers to `row` by reference, which holds because the function is called within
  // this test only.
  py::cpp_function bound([&] { row.fail(); });
  // Called through the C API, the bound function runs under pybind11's dispatcher, which catches
  // the C++ exception itself and returns null with its own translation pending.
  PyObject* result = PyObject_CallNoArgs(bound.ptr());
  ASSERT_EQ(result, nullptr);
  const Seen by_pybind11 = take_pending();
  // The same failure is produced a second time, after the first error was taken, so that the two
  // results are independent.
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
  // Declared after `gil`, so it is destroyed while the GIL is still held; the exception may own
  // Python references.
  std::exception_ptr error;
  try {
    row.fail();
  } catch (...) {
    // In the c_api_error_pending row this pointer holds only the marker, while the Python error
    // stays in the thread's indicator. Nothing between here and write_unraisable may clear it.
    error = std::current_exception();
  }
  py::str context("the context");
  vp::glue::write_unraisable(error, context);
  EXPECT_EQ(PyErr_Occurred(), nullptr);
  // An ASSERT, because the next line reads the first element and an empty list has none.
  ASSERT_EQ(py::len(seen), 1u);
  py::object unraisable = seen[0];
  EXPECT_TRUE(py::object(unraisable.attr("exc_type")).is(py::handle(*row.type)));
  EXPECT_EQ(py::str(unraisable.attr("exc_value")).cast<std::string>(), row.message);
  EXPECT_TRUE(py::object(unraisable.attr("object")).is(context));
}

// GoogleTest accepts only letters, digits and underscores in these names, and no name twice; a new
// row has to keep to that.
INSTANTIATE_TEST_SUITE_P(EveryRow, Translation, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

// Standing below the instantiation makes no difference: GoogleTest expands the rows once all tests
// are registered, so this case runs for each row too.
TEST_P(Translation, ACEntryPointReturnsNullWithThePendingError) {
  const Row& row = GetParam();
  py::gil_scoped_acquire gil;
  PyObject* result = vp::glue::capi::entry([&]() -> vp::glue::SafeRef {
    row.fail();
    // Not reached, since each row's `fail` throws; the lambda's declared return type is what
    // `entry` needs.
    return vp::glue::SafeRef::borrow(Py_None);
  });
  EXPECT_EQ(result, nullptr);
  const Seen seen = take_pending();
  EXPECT_TRUE(seen.type.is(py::handle(*row.type)));
  EXPECT_EQ(seen.message, row.message);
}

TEST(Translation, ACEntryPointHandsOverTheReferenceItsBodyReturns) {
  py::gil_scoped_acquire gil;
  // A float made here is shared with nothing else, so its reference count can be compared exactly.
  // None would not do: newer Pythons do not count references to it.
  py::object value = py::reinterpret_steal<py::object>(PyFloat_FromDouble(2.5));
  const Py_ssize_t before = Py_REFCNT(value.ptr());
  PyObject* result = vp::glue::capi::entry([&] { return vp::glue::SafeRef::borrow(value.ptr()); });
  ASSERT_EQ(result, value.ptr());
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
  // Calling the type makes the instance first, so that the test can ask for this very object at
  // the end and not just for an error of equal type and text.
  py::object original = py::reinterpret_steal<py::object>(
      PyObject_CallOneArg(PyExc_LookupError, py::str("kept").ptr()));
  try {
    vp::glue::as_python_errors([&] { vp::glue::raise_instance(original); });
    ADD_FAILURE() << "nothing was thrown";
  } catch (py::error_already_set& e) {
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

// The traceback of the raised Call refers to the frame of read(), whose `self` is the Call again.
// Dropping the traceback breaks this cycle, and the reference count alone can then free the
// object.
TEST(DropTracebacks, AnErrorThatHoldsItselfIsFreedByItsLastReference) {
  py::gil_scoped_acquire gil;
  py::dict scope;
  py::exec(kSelfRaising, scope);
  py::module_ gc = py::module_::import("gc");
  // A collection in the middle of the test could free the cycle by itself and hide a traceback
  // that was not dropped.
  gc.attr("disable")();
  py::object error = scope["raised"](scope["Call"]());
  // Weak references work here because Call is a class written in Python; instances of the built-in
  // exceptions do not support them.
  py::object alive = scope["weakref"].attr("ref")(error);
  ASSERT_FALSE(error.attr("__traceback__").is_none());
  vp::glue::drop_tracebacks(error.ptr());
  EXPECT_TRUE(error.attr("__traceback__").is_none());
  error = py::object();
  EXPECT_TRUE(alive().is_none()) << "still held: only the cycle collector would free it";
  gc.attr("enable")();
}

// The links are outer to call (cause), outer to middle (context) and middle back to outer. The
// walk must take both kinds of link and has to notice an error it has already visited, or it would
// not end.
TEST(DropTracebacks, FollowsCauseAndContextAndEndsOnALoop) {
  py::gil_scoped_acquire gil;
  py::dict scope;
  py::exec(kSelfRaising, scope);
  py::object call = scope["raised"](scope["Call"]());
  py::object outer = scope["raised"](py::reinterpret_steal<py::object>(
      PyObject_CallOneArg(PyExc_RuntimeError, py::str("timed out").ptr())));
  py::object middle = scope["raised"](py::reinterpret_steal<py::object>(
      PyObject_CallOneArg(PyExc_LookupError, py::str("lookup").ptr())));
  // Setting the cause also marks the context as suppressed for printing, yet the context still
  // holds its traceback and must be followed all the same.
  outer.attr("__cause__") = call;
  outer.attr("__context__") = middle;
  middle.attr("__context__") = outer;  // a loop back to the first
  vp::glue::drop_tracebacks(outer.ptr());
  for (const py::object& e : {outer, middle, call}) {
    EXPECT_TRUE(e.attr("__traceback__").is_none()) << py::repr(e).cast<std::string>();
  }
  // The links themselves are kept.
  EXPECT_TRUE(py::object(outer.attr("__cause__")).is(call));
  EXPECT_TRUE(py::object(middle.attr("__context__")).is(outer));
  // Undoes the loop, so that the errors are freed by their reference counts.
  middle.attr("__context__") = py::none();
}

TEST(DropTracebacks, LeavesWhatIsNotAnExceptionAndAPendingErrorAlone) {
  py::gil_scoped_acquire gil;
  // An error is already pending when both calls are made: neither null nor a non-exception may
  // replace or clear it.
  PyErr_SetString(PyExc_KeyError, "pending");
  vp::glue::drop_tracebacks(nullptr);
  vp::glue::drop_tracebacks(py::str("not an error").ptr());
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_KeyError));
  PyErr_Clear();
}

// Errors that are hard to read, as models raise them: the Python tests' own
// (testlib.hostile) and a few more.
constexpr const char* kHostile = R"(
from testlib.hostile import BadRepr, BadStr, NotText

class Text(str):
    pass

class SubclassText(RuntimeError):
    def __str__(self):
        return Text("a str subclass")

class Hopeless(RuntimeError):
    def __str__(self):
        raise BadStr()

class Silent(RuntimeError):
    def __str__(self):
        raise ValueError()

class Interrupting(RuntimeError):
    def __str__(self):
        raise KeyboardInterrupt

def raised(error):
    try:
        raise error
    except BaseException as e:
        return e
)";

// Gives each test a fresh scope with the classes above. The interpreter is shared by the tests, so
// the path is added only if it is not there yet, and at the front, where it is searched first.
py::dict hostile() {
  py::list path = py::module_::import("sys").attr("path");
  if (!path.contains(VANTOR_TESTS_DIR)) path.insert(0, VANTOR_TESTS_DIR);
  py::dict scope;
  py::exec(kHostile, scope);
  return scope;
}

// Whether `text` is a plain str that UTF-8 (and so protobuf) encodes.
::testing::AssertionResult encodes(const py::handle& text) {
  // The exact check refuses subclasses of str, such as the Text that SubclassText returns.
  if (!PyUnicode_CheckExact(text.ptr())) return ::testing::AssertionFailure() << "not a plain str";
  PyObject* bytes = PyUnicode_AsUTF8String(text.ptr());
  if (bytes == nullptr) {
    // A lone surrogate leaves a UnicodeEncodeError pending; it is cleared here so that the test's
    // later look at PyErr_Occurred() sees only what error_text left.
    PyErr_Clear();
    return ::testing::AssertionFailure() << "does not encode as UTF-8";
  }
  Py_DECREF(bytes);
  return ::testing::AssertionSuccess();
}

struct TextRow {
  const char* name;
  const char* error;  // a Python expression over kHostile's names
  const char* text;   // what error_text gives (UTF-8)
};

void PrintTo(const TextRow& row, std::ostream* os) { *os << row.name; }

class ErrorText : public ::testing::TestWithParam<TextRow> {};

// Each expression is evaluated to an error object that is never raised, so the text must come from
// the object alone, without a traceback.
TEST_P(ErrorText, GivesTextThatEncodesWhateverTheError) {
  const TextRow& row = GetParam();
  py::gil_scoped_acquire gil;
  py::dict scope = hostile();
  py::object error = py::eval(row.error, scope);
  py::str text = vp::glue::error_text(error);
  EXPECT_TRUE(encodes(text));
  EXPECT_EQ(std::string(text), row.text);
  // The error that a failing __str__ raised must have been consumed in making the note.
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, ErrorText,
    ::testing::Values(
        TextRow{"plain", "RuntimeError('model failed')", "model failed"},
        TextRow{"str_raises", "BadStr('x')",
                "BadStr (its text could not be read: ValueError: no text)"},
        TextRow{"repr_raises", "BadRepr('y')", "y"},
        TextRow{"str_is_not_text", "NotText('z')",
                "NotText (its text could not be read: TypeError: __str__ returned non-string "
                "(type int))"},
        TextRow{"str_is_a_str_subclass", "SubclassText()", "a str subclass"},
        TextRow{"raises_what_cannot_be_read", "Hopeless()",
                "Hopeless (its text could not be read: BadStr)"},
        TextRow{"raises_without_a_message", "Silent()",
                "Silent (its text could not be read: ValueError)"},
        TextRow{"lone_surrogate", R"(RuntimeError("bad \udcff byte"))", R"(bad \udcff byte)"},
        TextRow{"surrogates_beside_other_text", R"(OSError("\u00e9t\u00e9 \ud83d \U0001f600"))",
                "\xc3\xa9t\xc3\xa9 \\ud83d \xf0\x9f\x98\x80"},
        TextRow{"not_an_error", "b'raw'", "b'raw'"}),
    [](const ::testing::TestParamInfo<TextRow>& info) { return info.param.name; });

// The two classes change places here: BadRepr, whose str() is readable, gives the note, and
// BadStr, whose repr works, is shown as it is.
TEST(ErrorText, ReprIsReadTheSameWay) {
  py::gil_scoped_acquire gil;
  py::dict scope = hostile();
  EXPECT_EQ(std::string(vp::glue::repr_text(py::eval("BadRepr('y')", scope))),
            "BadRepr (its repr could not be read: ValueError: no repr)");
  EXPECT_EQ(std::string(vp::glue::repr_text(py::eval("BadStr('x')", scope))), "BadStr('x')");
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

TEST(ErrorText, ALogLineTakesTheErrorItselfWhenItsTextCanBeRead) {
  py::gil_scoped_acquire gil;
  py::dict scope = hostile();
  py::object plain = py::eval("RuntimeError('bad \\udcff byte')", scope);
  // Text that can be read but not encoded does not count as unreadable: the error object itself is
  // handed on. Only a str() that raises is replaced by the note.
  EXPECT_TRUE(vp::glue::log_message(plain).is(plain));  // the logging module prints it
  py::object message = vp::glue::log_message(py::eval("BadStr('x')", scope));
  EXPECT_EQ(std::string(py::str(message)),
            "BadStr (its text could not be read: ValueError: no text)");
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

// KeyboardInterrupt is no subclass of Exception. Turned into a note like the ValueError of Silent,
// the request to end would be lost, so it has to leave error_text.
TEST(ErrorText, WhatAsksTheThreadToEndIsRaisedOn) {
  py::gil_scoped_acquire gil;
  py::dict scope = hostile();
  try {
    vp::glue::error_text(py::eval("Interrupting()", scope));
    ADD_FAILURE() << "nothing was raised";
  } catch (py::error_already_set& e) {
    EXPECT_TRUE(e.matches(PyExc_KeyboardInterrupt));
  }
}

TEST(ErrorText, TextThatEncodesIsKeptAsItIs) {
  py::gil_scoped_acquire gil;
  py::str wide = py::eval(R"("\u4e2d\u6587 text")");
  // Identity, not equality: text that needs no escaping comes back as the same object.
  EXPECT_TRUE(vp::glue::encodable(wide).is(wide));
  py::str ascii("plain");
  EXPECT_TRUE(vp::glue::encodable(ascii).is(ascii));
}

TEST(ErrorText, ShortenedKeepsTheFirstCharactersAndMarksTheCut) {
  py::gil_scoped_acquire gil;
  // Five characters but ten bytes in UTF-8: a limit counted in bytes would cut this text, while
  // one counted in characters leaves it whole.
  py::str fits = py::eval("'\u00e9' * 5");
  EXPECT_TRUE(vp::glue::shortened(fits, 5).is(fits));
  // Seven characters become the first five plus the mark, so the result is longer than the limit
  // by the length of the mark.
  py::str cut = vp::glue::shortened(py::eval("'\u00e9' * 6 + 'x'"), 5);
  EXPECT_EQ(std::string(cut),
            "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9" + std::string(vp::glue::kCutMark));
  // The length has to stay above kLongestSentErrorText; otherwise nothing would be cut and the
  // expected mark would be missing.
  py::object error = py::eval("RuntimeError('m' * 70000)");
  const std::string sent = vp::glue::sent_error_text(error);
  EXPECT_EQ(sent, std::string(vp::glue::kLongestSentErrorText, 'm') + vp::glue::kCutMark);
}

TEST(TracebackText, FormatsWhatTheErrorsTextCannotGive) {
  py::gil_scoped_acquire gil;
  py::dict scope = hostile();
  // `raised` throws and catches the error first, which gives it the traceback that the heading
  // line depends on.
  const std::string bad_str = vp::glue::traceback_text(py::eval("raised(BadStr())", scope));
  // rfind with position 0 can match only at the very start, so this tests how the text begins.
  EXPECT_EQ(bad_str.rfind("Traceback (most recent call last):\n", 0), 0u) << bad_str;
  EXPECT_NE(bad_str.find("BadStr: <exception str() failed>\n"), std::string::npos) << bad_str;
  const std::string surrogate =
      vp::glue::traceback_text(py::eval(R"(raised(RuntimeError("bad \udcff byte")))", scope));
  EXPECT_NE(surrogate.find("RuntimeError: bad \\udcff byte\n"), std::string::npos) << surrogate;
  // Not an exception at all: the note, on a line of its own.
  const std::string none = vp::glue::traceback_text(py::str("not an error"));
  // Only the fixed beginning of the note is compared; the reason after it is Python's own wording.
  EXPECT_EQ(none.rfind("str (its traceback could not be formatted: ", 0), 0u) << none;
  EXPECT_EQ(none.back(), '\n');
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

}  // namespace
