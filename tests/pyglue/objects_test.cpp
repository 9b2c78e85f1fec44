// The small object operations of pyglue/objects.h in their C API form: a
// failed call is thrown as PyErrorSet with the Python error left pending,
// and references come back owned.
#include "pyglue/objects.h"

#include <gtest/gtest.h>
#include <pybind11/eval.h>

#include <functional>
#include <ostream>
#include <string>

namespace {

namespace py = pybind11;
namespace capi = vp::glue::capi;

// Executes the snippet with a fresh dict as its globals, so names bound by one call never reach
// another, and returns whatever the snippet bound to `value`. The caller must hold the GIL. A
// snippet that raises surfaces here as py::error_already_set.
py::object run(const char* code) {
  py::dict scope;
  py::exec(code, scope);
  return scope["value"];
}

// Expects `body` to throw PyErrorSet with an error of `type` pending, and
// clears that error.
void expect_pending(const std::function<void()>& body, PyObject* type) {
  // ADD_FAILURE records and goes on rather than throwing, so a body that returns normally just
  // falls out of the try. Other exception types are not caught and fail the calling test. The
  // error is cleared at the end because a leftover one would disturb the next Python call.
  try {
    body();
    ADD_FAILURE() << "nothing was thrown";
  } catch (const vp::glue::PyErrorSet&) {
    ASSERT_NE(PyErr_Occurred(), nullptr);
    EXPECT_TRUE(PyErr_ExceptionMatches(type));
    PyErr_Clear();
  }
}

TEST(CapiObjects, CheckedOwnsANewReferenceAndThrowsForNull) {
  py::gil_scoped_acquire gil;
  vp::glue::SafeRef list = capi::checked(PyList_New(0));
  // A count of 1 shows that the new list's own reference was taken over; borrowing it as well
  // would give 2.
  EXPECT_EQ(Py_REFCNT(list.get()), 1);
  expect_pending(
      [] {
        // The error is set by hand first, as a failing C API call would leave it: checked and
        // check only turn the null or -1 into a throw.
        PyErr_SetString(PyExc_KeyError, "gone");
        capi::checked(nullptr);
      },
      PyExc_KeyError);
  expect_pending(
      [] {
        PyErr_SetString(PyExc_ValueError, "bad");
        capi::check(-1);
      },
      PyExc_ValueError);
  // Results that are not failures pass through unchanged, so a caller can still tell 0 from 1.
  EXPECT_EQ(capi::check(0), 0);
  EXPECT_EQ(capi::check(1), 1);
}

TEST(CapiObjects, TruthAndInstanceTestsReportTheirErrors) {
  py::gil_scoped_acquire gil;
  EXPECT_TRUE(capi::truthy(py::int_(3).ptr()));
  EXPECT_FALSE(capi::truthy(py::list().ptr()));
  py::object refusing =
      run("class Refusing:\n"
          "    def __bool__(self):\n"
          "        raise ArithmeticError('no truth')\n"
          "value = Refusing()\n");
  // The exception raised by `__bool__` has to come out as an error and not be read as true or
  // false.
  expect_pending([&] { capi::truthy(refusing.ptr()); }, PyExc_ArithmeticError);
  EXPECT_TRUE(capi::is_instance(py::int_(1).ptr(), reinterpret_cast<PyObject*>(&PyLong_Type)));
  EXPECT_FALSE(capi::is_instance(py::str("1").ptr(), reinterpret_cast<PyObject*>(&PyLong_Type)));
  // None is not a type, so the instance test itself fails with TypeError.
  expect_pending([] { capi::is_instance(Py_None, Py_None); }, PyExc_TypeError);
}

TEST(CapiObjects, AttributesByInternedName) {
  py::gil_scoped_acquire gil;
  py::object holder = run("import types\nvalue = types.SimpleNamespace(a=1)\n");
  vp::glue::SafeRef a = VP_GETATTR(holder.ptr(), "a");
  EXPECT_EQ(py::handle(a.get()).cast<int>(), 1);
  VP_SETATTR(holder.ptr(), "b", a.get());
  EXPECT_EQ(holder.attr("b").cast<int>(), 1);
  // SimpleNamespace holds only `a` and the `b` set above, so this lookup fails.
  expect_pending([&] { VP_GETATTR(holder.ptr(), "missing"); }, PyExc_AttributeError);
  expect_pending([] { VP_SETATTR(Py_None, "x", Py_None); }, PyExc_AttributeError);
}

TEST(CapiObjects, MadeValues) {
  py::gil_scoped_acquire gil;
  vp::glue::SafeRef items = capi::tuple({Py_None, Py_True});
  EXPECT_TRUE(py::handle(items.get()).equal(py::make_tuple(py::none(), true)));
  // The bytes C3 A9 are the UTF-8 form of one character; getting the same bytes back shows the
  // text was decoded and encoded as UTF-8.
  EXPECT_EQ(py::handle(capi::str("h\xC3\xA9").get()).cast<std::string>(), "h\xC3\xA9");
  // The magnitude 2^40 does not fit in 32 bits, so a narrowing step on the way would change the
  // value.
  EXPECT_EQ(py::handle(capi::integer(-(1LL << 40)).get()).cast<long long>(), -(1LL << 40));
  EXPECT_EQ(py::handle(capi::real(0.25).get()).cast<double>(), 0.25);
  EXPECT_EQ(capi::boolean(true).get(), Py_True);
  EXPECT_EQ(capi::boolean(false).get(), Py_False);
  EXPECT_EQ(capi::none().get(), Py_None);
  // The byte FF occurs in no valid UTF-8 text, so decoding fails.
  expect_pending([] { capi::str("\xFF"); }, PyExc_UnicodeDecodeError);
  EXPECT_EQ(py::handle(capi::import("math").get()).attr("__name__").cast<std::string>(), "math");
  expect_pending([] { capi::import("no_such_module_here"); }, PyExc_ModuleNotFoundError);
}

struct Conversion {
  const char* name;
  const char* code;        // sets `value`
  // This is the address of the exception variable, read only inside the test, so the table can be
  // built before the interpreter has filled that variable in.
  PyObject* const* error;  // null when the conversion succeeds
};

// GoogleTest finds this by argument lookup and prints the case name where it would otherwise dump
// the struct's raw bytes.
void PrintTo(const Conversion& c, std::ostream* os) { *os << c.name; }

class Conversions : public ::testing::TestWithParam<Conversion> {};

TEST_P(Conversions, ToDoubleAsArithmeticSeesIt) {
  py::gil_scoped_acquire gil;
  py::object value = run(GetParam().code);
  if (GetParam().error == nullptr) {
    // Python's own float conversion supplies the expected number: 3 gives 3.0 and the class with
    // `__float__` gives 2.5. It would also parse the text '1.5', which to_double must refuse, so
    // that row is checked as an error below.
    const double expected = py::float_(value).cast<double>();
    EXPECT_EQ(capi::to_double(value.ptr()), expected);
    EXPECT_EQ(vp::glue::to_double(value), expected);
    return;
  }
  // The two forms report the same failure differently: the capi one leaves the error pending, the
  // other throws it as error_already_set.
  expect_pending([&] { capi::to_double(value.ptr()); }, *GetParam().error);
  try {
    vp::glue::to_double(value);
    ADD_FAILURE() << "nothing was thrown";
  } catch (py::error_already_set& e) {
    EXPECT_TRUE(e.matches(*GetParam().error));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Values, Conversions,
    ::testing::Values(Conversion{"float", "value = 1.5", nullptr},
                      Conversion{"int", "value = 3", nullptr},
                      Conversion{"dunder_float",
                                 "class F:\n    def __float__(self): return 2.5\nvalue = F()\n",
                                 nullptr},
                      Conversion{"text", "value = '1.5'", &PyExc_TypeError},
                      Conversion{"huge_int", "value = 10 ** 400", &PyExc_OverflowError}),
    [](const ::testing::TestParamInfo<Conversion>& info) { return info.param.name; });

TEST(CapiObjects, IntegersAndTexts) {
  py::gil_scoped_acquire gil;
  EXPECT_EQ(capi::to_int64(py::int_(-7).ptr()), -7);
  // An object that offers `__index__` counts as an integer, while the float 1.0 below is refused
  // although its value is whole.
  EXPECT_EQ(capi::to_int64(run("import operator\nclass I:\n    def __index__(self): return 9\n"
                               "value = I()\n")
                               .ptr()),
            9);
  expect_pending([] { capi::to_int64(py::float_(1.0).ptr()); }, PyExc_TypeError);
  // 2^70 lies beyond the 64-bit maximum of 2^63 - 1 and must raise instead of wrapping.
  expect_pending([] { capi::to_int64(run("value = 2 ** 70").ptr()); }, PyExc_OverflowError);
  // A value that is not a str is turned into its text first, so the integer 12 gives "12".
  EXPECT_EQ(capi::to_utf8(py::int_(12).ptr()), "12");
  EXPECT_EQ(capi::to_utf8(py::str("\xE2\x82\xAC").ptr()), "\xE2\x82\xAC");
  // A lone surrogate has no UTF-8 form.
  expect_pending([] { capi::to_utf8(run("value = '\\udc80'").ptr()); }, PyExc_UnicodeEncodeError);
}

}  // namespace
