// The text of a logging call as the logging module would make it, and the
// logging of a pending error by C API code (pyglue/logging.h).
#include "pyglue/logging.h"

#include <gtest/gtest.h>
#include <pybind11/eval.h>

#include <ostream>
#include <string>

#include "pyglue/errors.h"
#include "unraisable.h"

namespace {

namespace py = pybind11;

// Checks two jobs of the logging helpers: building a message's text from its arguments, and
// reporting errors through a logger found as an attribute of an owner object. The text cases run a
// snippet of Python to get a message and its arguments, then compare both the throwing and the C
// API variant with a fixed text or error type. The error tests use a recording logger from
// make_owner and examine what it received, what went to the unraisable hook and whether an error
// is still pending.
struct TextCase {
  const char* name;
  const char* code;  // sets `message` and `args`
  const char* text;  // null: the formatting raises `error`
  // Read only when text is null, so the cases with a text can leave it null.
  PyObject* const* error;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class LoggingText : public ::testing::TestWithParam<TextCase> {};

TEST_P(LoggingText, IsWhatTheLoggingModuleMakes) {
  py::gil_scoped_acquire gil;
  py::dict scope;
  py::exec(GetParam().code, scope);
  py::object message = scope["message"], args = scope["args"];
  if (GetParam().text != nullptr) {
    // The logging module's own result, for comparison.
    py::object record = py::module_::import("logging").attr("LogRecord")("n", 20, "p", 1, message,
                                                                         args, py::none());
    // The expected text is checked against the standard module first, so a wrong entry in the
    // table shows up here and not as a fault of the helpers.
    EXPECT_EQ(record.attr("getMessage")().cast<std::string>(), GetParam().text);
    EXPECT_EQ(vp::glue::logging_text(message, args).cast<std::string>(), GetParam().text);
    // The C API variant returns an owned reference, which keeps the string alive while it is
    // compared.
    vp::glue::SafeRef text = vp::glue::capi::logging_text(message.ptr(), args.ptr());
    EXPECT_EQ(py::handle(text.get()).cast<std::string>(), GetParam().text);
    return;
  }
  try {
    vp::glue::logging_text(message, args);
    ADD_FAILURE() << "arguments that do not fit were applied";
  } catch (py::error_already_set& e) {
    EXPECT_TRUE(e.matches(*GetParam().error));
  }
  try {
    vp::glue::capi::logging_text(message.ptr(), args.ptr());
    ADD_FAILURE() << "arguments that do not fit were applied";
  } catch (const vp::glue::PyErrorSet&) {
    // PyErrorSet leaves the Python error in the indicator, so it is matched there and must be
    // cleared before the test ends; the other variant carried it in the exception.
    EXPECT_TRUE(PyErr_ExceptionMatches(*GetParam().error));
    PyErr_Clear();
  }
}

// Empty arguments mean no formatting at all, so 'a %s b' stays as it is. A single non-empty
// mapping is unwrapped and used for named fields: '%(k)s!' with {'k': 'v'} gives 'v!'. An empty
// mapping is not unwrapped but formatted as the one positional argument, so '%s' gives '{}'.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoggingText,
    ::testing::Values(
        TextCase{"no_arguments", "message = 'a %s b'; args = ()", "a %s b", nullptr},
        TextCase{"not_a_str", "message = 12; args = ()", "12", nullptr},
        TextCase{"positional", "message = '%s and %d'; args = ('x', 3)", "x and 3", nullptr},
        TextCase{"one_mapping", "message = '%(k)s!'; args = ({'k': 'v'},)", "v!", nullptr},
        TextCase{"one_empty_mapping", "message = '%s'; args = ({},)", "{}", nullptr},
        TextCase{"too_few", "message = '%s %s'; args = ('x',)", nullptr, &PyExc_TypeError},
        TextCase{"missing_key", "message = '%(k)s'; args = ({'j': 1},)", nullptr, &PyExc_KeyError},
        TextCase{"bad_format", "message = '%'; args = (1,)", nullptr, &PyExc_ValueError}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return info.param.name; });

// An owner whose `log` attribute records error() calls, or raises.
py::object make_owner(bool failing) {
  py::dict scope;
  // The snippet's methods use this dict as their globals, so error() finds failing there each time
  // it is called.
  scope["failing"] = failing;
  py::exec(
      "import types\n"
      "class Recorder:\n"
      "    def __init__(self):\n"
      "        self.calls = []\n"
      "    def error(self, message, exc_info=None):\n"
      "        if failing:\n"
      "            raise RuntimeError('the logger failed')\n"
      "        self.calls.append((message, exc_info))\n"
      "owner = types.SimpleNamespace(log=Recorder())\n",
      scope);
  return scope["owner"];
}

TEST(LogPendingError, LogsTheErrorWithItsTracebackAndClearsIt) {
  py::gil_scoped_acquire gil;
  py::object owner = make_owner(false);
  py::dict scope;
  py::exec("def fail():\n    raise KeyError('lost')\n", scope);
  // Raising from a Python function gives the error a traceback, which PyErr_SetString alone would
  // not, and the last check of this test needs one. The C API call leaves the error pending, as
  // log_pending_error expects.
  PyObject* result = PyObject_CallNoArgs(py::object(scope["fail"]).ptr());
  ASSERT_EQ(result, nullptr);
  vp::glue::log_pending_error(owner.ptr(), "log", "it failed");
  EXPECT_EQ(PyErr_Occurred(), nullptr);
  py::list calls = owner.attr("log").attr("calls");
  ASSERT_EQ(py::len(calls), 1u);
  // An entry is the pair (message, exc_info). The index is wrapped in py::int_ because a literal 0
  // could also be taken as a null const char* key.
  EXPECT_EQ(calls[0][py::int_(0)].cast<std::string>(), "it failed");
  py::object error = calls[0][py::int_(1)];
  EXPECT_TRUE(py::isinstance(error, py::handle(PyExc_KeyError)));
  EXPECT_FALSE(error.attr("__traceback__").is_none());
}

TEST(LogPendingError, AFailureOfTheLoggingGoesToTheUnraisableHook) {
  py::gil_scoped_acquire gil;
  UnraisableRecorder recorder;
  const py::list& seen = recorder.seen();
  // The order fixes the reports below: first the logger that raises RuntimeError, then the owner
  // that has no attribute no_logger, which gives AttributeError. In both rounds the hook receives
  // the failure of the logging and not the original ValueError.
  for (const bool failing_logger : {true, false}) {
    py::object owner = make_owner(failing_logger);
    PyErr_SetString(PyExc_ValueError, "first");
    // Without a failing logger, the lookup of a missing logger fails.
    vp::glue::log_pending_error(owner.ptr(), failing_logger ? "log" : "no_logger", "it failed");
    EXPECT_EQ(PyErr_Occurred(), nullptr);
  }
  ASSERT_EQ(py::len(seen), 2u);
  EXPECT_TRUE(py::object(seen[0].attr("exc_type")).is(py::handle(PyExc_RuntimeError)));
  EXPECT_TRUE(py::object(seen[1].attr("exc_type")).is(py::handle(PyExc_AttributeError)));
}

struct LoopTurn {
  const char* name;
  // When set, the body raises this type through capi::raise; the test dereferences it only for
  // turns that raise.
  PyObject* const* raised;  // null: the turn completes
  bool completed;
  bool thrown;  // thrown on as PyErrorSet, the error still pending
  std::size_t logged;
};

void PrintTo(const LoopTurn& c, std::ostream* os) { *os << c.name; }

class LoggingErrors : public ::testing::TestWithParam<LoopTurn> {};

// There are three outcomes: true when the body completes, false when its error was logged and
// cleared, and PyErrorSet when the error must go on to the caller. ran shows that the body was
// entered in all of them.
TEST_P(LoggingErrors, LogsOrdinaryErrorsAndThrowsTheEndingKindsOn) {
  py::gil_scoped_acquire gil;
  py::object owner = make_owner(false);
  const LoopTurn& turn = GetParam();
  bool ran = false, completed = false, thrown = false;
  try {
    completed = vp::glue::capi::logging_errors(owner.ptr(), "log", "the turn failed", [&] {
      ran = true;
      if (turn.raised != nullptr) vp::glue::capi::raise(*turn.raised, "in the turn");
    });
  } catch (const vp::glue::PyErrorSet&) {
    thrown = true;
    EXPECT_TRUE(PyErr_ExceptionMatches(*turn.raised));
    // An error that is thrown on stays pending for the caller. Clearing it here lets the check
    // after the block cover all turns alike.
    PyErr_Clear();
  }
  EXPECT_TRUE(ran);
  EXPECT_EQ(completed, turn.completed);
  EXPECT_EQ(thrown, turn.thrown);
  EXPECT_EQ(PyErr_Occurred(), nullptr);
  py::list calls = owner.attr("log").attr("calls");
  // Must hold before the first entry is read; the turns that complete or throw on leave the list
  // empty.
  ASSERT_EQ(py::len(calls), turn.logged);
  if (turn.logged == 1) {
    EXPECT_EQ(calls[0][py::int_(0)].cast<std::string>(), "the turn failed");
    EXPECT_TRUE(py::isinstance(calls[0][py::int_(1)], py::handle(*turn.raised)));
  }
}

// SystemExit and KeyboardInterrupt derive from BaseException but not from Exception. They are
// meant to end the program or its loop, so they are neither logged nor swallowed, while
// LookupError is logged once and the caller can continue.
INSTANTIATE_TEST_SUITE_P(
    Turns, LoggingErrors,
    ::testing::Values(LoopTurn{"completes", nullptr, true, false, 0},
                      LoopTurn{"ordinary_error", &PyExc_LookupError, false, false, 1},
                      LoopTurn{"system_exit", &PyExc_SystemExit, false, true, 0},
                      LoopTurn{"keyboard_interrupt", &PyExc_KeyboardInterrupt, false, true, 0}),
    [](const ::testing::TestParamInfo<LoopTurn>& info) { return info.param.name; });

}  // namespace
