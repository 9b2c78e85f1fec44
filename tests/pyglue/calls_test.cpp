// Calls into Python (pyglue/calls.h) in both forms: arguments and keywords
// reach the callee, an error of the call is thrown as the form's own kind,
// and capture() hands back what a body threw.
#include "pyglue/calls.h"

#include <gtest/gtest.h>
#include <pybind11/eval.h>

#include <stdexcept>
#include <string>

namespace {

namespace py = pybind11;
namespace capi = vp::glue::capi;

// A function that returns what it was called with, and one that raises.
struct Callees {
  py::object echo;
  py::object fail;
  py::object holder;  // has .echo as a method
};

// Runs the source afresh on each call, so no test shares functions with another. The returned
// objects hold their own references and outlive the local dict. Holder is instantiated here, so
// its echo is bound and self never shows up in the returned args.
Callees callees() {
  py::dict scope;
  py::exec(
      "def echo(*args, **kwargs):\n"
      "    return (args, kwargs)\n"
      "def fail(*args, **kwargs):\n"
      "    raise LookupError('from the callee')\n"
      "class Holder:\n"
      "    def echo(self, *args, **kwargs):\n"
      "        return (args, kwargs)\n",
      scope);
  return {scope["echo"], scope["fail"], scope["Holder"]()};
}

// The shape echo returns: a pair of the positional tuple and the keyword dict. Callers compare
// with equal(), which is Python's ==, so the order of keywords does not matter.
py::object expected(py::tuple args, py::dict kwargs) { return py::make_tuple(args, kwargs); }

TEST(Call, PassesArgumentsAndKeywords) {
  // Taken before any Python object is made and, being declared first, released last, after the
  // references in the locals have been dropped.
  py::gil_scoped_acquire gil;
  Callees c = callees();
  EXPECT_TRUE(vp::glue::call(c.echo).equal(expected(py::tuple(), py::dict())));
  EXPECT_TRUE(vp::glue::call(c.echo, py::make_tuple(1, "a"))
                  .equal(expected(py::make_tuple(1, "a"), py::dict())));
  py::dict kw = vp::glue::kwargs({{"wait", py::bool_(true)}, {"n", py::int_(2)}});
  EXPECT_TRUE(vp::glue::call(c.echo, py::make_tuple(1), kw).equal(expected(py::make_tuple(1), kw)));
  EXPECT_TRUE(
      vp::glue::call_method(c.holder, "echo", py::tuple(), kw).equal(expected(py::tuple(), kw)));
  // An empty keyword dict is no keywords at all.
  EXPECT_TRUE(
      vp::glue::call(c.echo, py::tuple(), py::dict()).equal(expected(py::tuple(), py::dict())));
}

TEST(Call, KeywordsByNamesMadeOnce) {
  py::gil_scoped_acquire gil;
  Callees c = callees();
  // Names pair with values by position: in the calls below "r1" goes to req_id and "o1" to
  // orig_req_id.
  const py::tuple names = py::make_tuple(VP_NAME("req_id"), VP_NAME("orig_req_id"));
  py::dict kw = vp::glue::kwargs({{"req_id", py::str("r1")}, {"orig_req_id", py::str("o1")}});
  EXPECT_TRUE(vp::glue::call_kw(c.echo, {py::int_(7)}, names, {py::str("r1"), py::str("o1")})
                  .equal(expected(py::make_tuple(7), kw)));
  EXPECT_TRUE(
      vp::glue::call_kw(c.echo, {}, py::tuple(), {}).equal(expected(py::tuple(), py::dict())));
  // As many values as names, or nothing is called.
  EXPECT_THROW(vp::glue::call_kw(c.fail, {}, names, {py::str("r1")}), std::invalid_argument);
  // With two values for two names the same callee does run and raises its LookupError. That is a
  // different C++ type from the mismatch above, which shows that the mismatch was found before the
  // call.
  EXPECT_THROW(vp::glue::call_kw(c.fail, {}, names, {py::str("r1"), py::str("o1")}),
               py::error_already_set);
}

TEST(Call, AnErrorOfTheCallIsThrownAsItself) {
  py::gil_scoped_acquire gil;
  Callees c = callees();
  try {
    vp::glue::call(c.fail, py::make_tuple(1));
    ADD_FAILURE() << "nothing was thrown";
  } catch (py::error_already_set& e) {
    EXPECT_TRUE(e.matches(PyExc_LookupError));
  }
  // The lookup of the method fails before there is anything to call, and that error arrives as the
  // same C++ type.
  EXPECT_THROW(vp::glue::call_method(c.holder, "missing"), py::error_already_set);
}

TEST(Capture, HandsBackWhatTheBodyThrew) {
  py::gil_scoped_acquire gil;
  // A body that returns normally gives a null exception_ptr, which tests as false.
  EXPECT_FALSE(vp::glue::capture([] {}));
  std::exception_ptr python = vp::glue::capture([] {
    PyErr_SetString(PyExc_KeyError, "k");
    throw py::error_already_set();
  });
  // An ASSERT, because rethrowing a null exception_ptr below would be undefined behaviour.
  ASSERT_TRUE(python);
  // Constructing error_already_set took the error out of the interpreter, so it now lives only in
  // the captured exception and must not be pending as well.
  EXPECT_EQ(PyErr_Occurred(), nullptr);
  try {
    std::rethrow_exception(python);
  } catch (py::error_already_set& e) {
    EXPECT_TRUE(e.matches(PyExc_KeyError));
  }
  // An exception that has nothing to do with Python is captured too, and keeps its type when
  // rethrown.
  std::exception_ptr cpp = vp::glue::capture([] { throw std::range_error("r"); });
  EXPECT_THROW(std::rethrow_exception(cpp), std::range_error);
}

// Expects `body` to throw PyErrorSet with an error of `type` pending.
template <class Body>
void expect_pending(Body&& body, PyObject* type) {
  // Any other exception type is not caught here and fails the calling test.
  try {
    body();
    ADD_FAILURE() << "nothing was thrown";
  } catch (const vp::glue::PyErrorSet&) {
    // The type is read from the interpreter's error indicator, so it has to be checked before the
    // clear. The clear lets the next Python call start without a stale error.
    EXPECT_TRUE(PyErr_ExceptionMatches(type));
    PyErr_Clear();
  }
}

TEST(CapiCall, PassesBorrowedArgumentsAndKeywords) {
  py::gil_scoped_acquire gil;
  Callees c = callees();
  // These two own the references; the calls below are lent raw pointers, so both must outlive
  // them.
  py::object one = py::int_(1), two = py::str("two");
  vp::glue::SafeRef none = capi::call(c.echo.ptr());
  EXPECT_TRUE(py::handle(none.get()).equal(expected(py::tuple(), py::dict())));
  vp::glue::SafeRef both = capi::call(c.echo.ptr(), one.ptr(), two.ptr());
  EXPECT_TRUE(py::handle(both.get()).equal(expected(py::make_tuple(1, "two"), py::dict())));
  // In the braced form the first list is positional and the second pairs names with values, so
  // echo sees (1,) and {"k": "two"}.
  vp::glue::SafeRef keyed = capi::call(c.echo.ptr(), {one.ptr()}, {{"k", two.ptr()}});
  py::dict kw;
  kw["k"] = two;
  EXPECT_TRUE(py::handle(keyed.get()).equal(expected(py::make_tuple(1), kw)));
  vp::glue::SafeRef method = VP_CALL_METHOD(c.holder.ptr(), "echo", one.ptr());
  EXPECT_TRUE(py::handle(method.get()).equal(expected(py::make_tuple(1), py::dict())));
  // The arguments stay borrowed: once the results are gone, every
  // reference the calls took is given back.
  py::object fresh = py::module_::import("builtins").attr("object")();
  // A new object is counted because small integers are shared across the interpreter and their
  // counts would prove nothing. Only the difference matters, not the starting value.
  const Py_ssize_t before = Py_REFCNT(fresh.ptr());
  capi::call(c.echo.ptr(), fresh.ptr());
  // Here echo's result holds the object twice, once in args and once in kwargs. The result is a
  // temporary that dies at the semicolon, so both references must be gone by the final count.
  capi::call(c.echo.ptr(), {fresh.ptr()}, {{"k", fresh.ptr()}});
  VP_CALL_METHOD(c.holder.ptr(), "echo", fresh.ptr());
  EXPECT_EQ(Py_REFCNT(fresh.ptr()), before);
  vp::glue::SafeRef dict = capi::kwargs({{"a", one.ptr()}});
  EXPECT_TRUE(py::handle(dict.get()).equal(py::dict(py::arg("a") = 1)));
}

TEST(CapiCall, AnErrorOfTheCallIsLeftPending) {
  py::gil_scoped_acquire gil;
  Callees c = callees();
  expect_pending([&] { capi::call(c.fail.ptr(), Py_None); }, PyExc_LookupError);
  expect_pending([&] { capi::call(c.fail.ptr(), {}, {{"k", Py_None}}); }, PyExc_LookupError);
  // AttributeError, not the LookupError of the other two cases, because the failure comes from
  // finding the method.
  expect_pending([&] { VP_CALL_METHOD(c.holder.ptr(), "missing"); }, PyExc_AttributeError);
}

}  // namespace
