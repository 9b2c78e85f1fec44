// The function objects of pyglue/functions.h: the signature each takes from
// the parameter list pybind11 is given, its names, and how it binds.
#include "pyglue/functions.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "pyglue/classes.h"

namespace {

namespace py = pybind11;

// Looks at the function objects vp::glue makes the way Python code would: through
// inspect.signature, their name attributes, the class dictionary and plain calls. Some wrap C++
// callables through pybind11, others a PyMethodDef with a text signature. A table of builders
// checks the signatures; the later tests put functions into classes and follow how new_class,
// place_in and place_functions give them their qualified names. Python objects are made only
// inside a running test, after it has taken the GIL.
std::string signature_of(const py::handle& function) {
  return py::str(py::module_::import("inspect").attr("signature")(function)).cast<std::string>();
}

struct SignatureCase {
  const char* name;
  // A builder and not a finished object: the table itself then holds no Python references, and the
  // function is made inside the test. Lambdas without captures convert to this pointer type.
  py::object (*make)();
  const char* signature;
};

void PrintTo(const SignatureCase& c, std::ostream* os) { *os << c.name; }

class Signatures : public ::testing::TestWithParam<SignatureCase> {};

TEST_P(Signatures, ComeFromTheParameterList) {
  py::gil_scoped_acquire gil;
  py::object function = GetParam().make();
  EXPECT_EQ(signature_of(function), GetParam().signature);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, Signatures,
    ::testing::Values(
        SignatureCase{"no_parameters",
                      [] { return vp::glue::function("m", "f", [] { return 1; }); }, "()"},
        SignatureCase{"defaults",
                      [] {
                        // Two callable parameters and two names; the default given with the second
                        // name appears in the signature as its repr.
                        return vp::glue::function(
                            "m", "f", [](py::object, py::object) {}, py::arg("a"),
                            py::arg("b") = py::none());
                      },
                      "(a, b=None)"},
        SignatureCase{"keyword_only",
                      [] {
                        // kw_only is a marker and not a parameter, so three annotations describe
                        // two callable parameters. It shows as the bare star, and b can then be
                        // passed only by name.
                        return vp::glue::function(
                            "m", "f", [](py::object, py::object) {}, py::arg("a"), py::kw_only(),
                            py::arg("b") = 2);
                      },
                      "(a, *, b=2)"},
        SignatureCase{"positional_only",
                      [] {
                        // pos_only is the matching marker for the other side: it shows as the
                        // slash, and a, which stands before it, cannot be passed by name.
                        return vp::glue::function(
                            "m", "f", [](py::object, py::object) {}, py::arg("a"), py::pos_only(),
                            py::arg("b"));
                      },
                      "(a, /, b)"},
        SignatureCase{"var_args_then_keyword_only",
                      [] {
                        // py::args and py::kwargs take no py::arg of their own, so two names serve
                        // four parameters. What follows py::args is keyword-only already, which is
                        // why b needs no marker and no bare star appears.
                        return vp::glue::function(
                            "m", "f", [](py::object, py::args, py::object, py::kwargs) {},
                            py::arg("a"), py::arg("b") = true);
                      },
                      "(a, *args, b=True, **kwargs)"},
        SignatureCase{"method_with_self_only",
                      [] { return vp::glue::method("m", [](py::object) {}); }, "(self)"},
        SignatureCase{"method",
                      [] {
                        // method supplies the name self for the first parameter, so only n is
                        // listed. Naming self here as well would give one name too many.
                        return vp::glue::method(
                            "m", [](py::object, py::object) {}, py::arg("n") = 1);
                      },
                      "(self, n=1)"},
        SignatureCase{
            "constructor_and_catch_alls",
            [] { return vp::glue::method("__init__", [](py::object, py::args, py::kwargs) {}); },
            "(self, *args, **kwargs)"},
        SignatureCase{"return_annotation",
                      [] {
                        // returns wraps a finished function and adds the annotation. The cast is
                        // needed because PyBool_Type is declared as a PyTypeObject while a handle
                        // holds a PyObject pointer; inspect shows the type by its name, bool.
                        return vp::glue::returns(
                            vp::glue::method("m", [](py::object) {}),
                            py::handle(reinterpret_cast<PyObject*>(&PyBool_Type)));
                      },
                      "(self) -> bool"}),
    [](const ::testing::TestParamInfo<SignatureCase>& info) { return info.param.name; });

// The refusal comes as a std::logic_error while the function is being made, before any call could
// reach it.
TEST(Functions, AParameterWithoutANameIsRefused) {
  py::gil_scoped_acquire gil;
  // pybind11 itself refuses a partial list of names at compile time; a
  // function given none has parameters a signature cannot name.
  EXPECT_THROW(vp::glue::function("m", "f", [](py::object) {}), std::logic_error);
}

TEST(Functions, NamesAndDocumentation) {
  py::gil_scoped_acquire gil;
  py::object f = vp::glue::function(
      "pkg.mod", "f", [] {}, "Does f.");
  EXPECT_EQ(f.attr("__name__").cast<std::string>(), "f");
  EXPECT_EQ(f.attr("__qualname__").cast<std::string>(), "f");
  EXPECT_EQ(f.attr("__module__").cast<std::string>(), "pkg.mod");
  EXPECT_EQ(f.attr("__doc__").cast<std::string>(), "Does f.");
  EXPECT_TRUE(vp::glue::is_function(f));
  // A constructor keeps its own name, whatever pybind11 calls its body.
  py::object init = vp::glue::method("__init__", [](py::object) {});
  EXPECT_EQ(init.attr("__name__").cast<std::string>(), "__init__");
  // Without a documentation argument the attribute is None and not an empty string.
  EXPECT_TRUE(init.attr("__doc__").is_none());
}

TEST(Functions, InAClassTheyTakeItsNameAndBindToInstances) {
  py::gil_scoped_acquire gil;
  // The callback fills the namespace from which the class is made, so the functions are already
  // there when new_class names them.
  py::object cls = vp::glue::new_class("Thing", "pkg.mod", py::tuple(), [](py::dict& ns) {
    ns["twice"] = vp::glue::method(
        "twice", [](py::object self, int n) { return 2 * n; }, py::arg("n"));
    ns["size"] = vp::glue::property(vp::glue::method("size", [](py::object) { return 7; }));
    // function does not add a self parameter as method does, so the class parameter is named here
    // explicitly. The class method then binds it to the class, and the body calls it to make an
    // instance.
    ns["make"] = vp::glue::class_method(vp::glue::function(
        nullptr, "make", [](py::object c) { return c(); }, py::arg("cls")));
  });
  // Read from the class dictionary to get the stored object itself, without the binding that
  // attribute access would apply.
  py::object twice = cls.attr("__dict__")["twice"];
  EXPECT_EQ(twice.attr("__qualname__").cast<std::string>(), "Thing.twice");
  // method was given no module name, so this one comes from the class.
  EXPECT_EQ(twice.attr("__module__").cast<std::string>(), "pkg.mod");
  EXPECT_TRUE(
      py::object(cls.attr("twice")).is(twice));  // reached on the class: the function itself
  py::object thing = cls();
  // Three ways to call one body that doubles n: bound with a positional 4 gives 8, bound with n=5
  // gives 10, and the plain function with the instance passed by hand and 3 gives 6.
  EXPECT_EQ(thing.attr("twice")(4).cast<int>(), 8);
  EXPECT_EQ(thing.attr("twice")(py::arg("n") = 5).cast<int>(), 10);
  EXPECT_EQ(twice(thing, 3).cast<int>(), 6);
  EXPECT_EQ(thing.attr("size").cast<int>(), 7);
  py::object fget = cls.attr("__dict__")["size"].attr("fget");
  EXPECT_EQ(fget.attr("__qualname__").cast<std::string>(), "Thing.size");
  EXPECT_TRUE(py::isinstance(cls.attr("make")(), cls));
  // Borrowed by another class later, it keeps the name it was made with.
  py::object other = vp::glue::new_class("Other", "pkg.mod", py::tuple(),
                                         [&](py::dict& ns) { ns["borrowed"] = twice; });
  // Making the second class ran the naming step over the same object, which must leave a function
  // that already belongs to a class unchanged.
  EXPECT_EQ(twice.attr("__qualname__").cast<std::string>(), "Thing.twice");
  // place_in names one set on a class afterwards.
  py::object later = vp::glue::method("later", [](py::object) {});
  other.attr("later") = later;
  // Setting an attribute on a finished class does not pass through new_class, so the naming has to
  // be asked for separately.
  vp::glue::place_in(later, other);
  EXPECT_EQ(later.attr("__qualname__").cast<std::string>(), "Other.later");
}

TEST(Functions, AbstractFunctionsMakeAnAbstractClass) {
  py::gil_scoped_acquire gil;
  py::object abc = py::module_::import("abc");
  py::object cls =
      vp::glue::new_class("Base", "pkg.mod", py::make_tuple(abc.attr("ABC")), [](py::dict& ns) {
        // The mark takes effect only with ABC among the bases: its metaclass collects the marked
        // names into __abstractmethods__ while the class is made, and Python then refuses to
        // create instances.
        ns["run"] = vp::glue::abstract(vp::glue::method("run", [](py::object) {}));
      });
  EXPECT_EQ(py::len(cls.attr("__abstractmethods__")), 1u);
  EXPECT_THROW(cls(), py::error_already_set);
}

TEST(Functions, APlainCBodyTakesItsTextSignature) {
  py::gil_scoped_acquire gil;
  // Static, because function objects in CPython refer to their PyMethodDef instead of copying it,
  // so it must outlive them. METH_O passes one borrowed argument, and Py_NewRef turns it into the
  // new reference a C function must return.
  static PyMethodDef def = {"echo", [](PyObject*, PyObject* arg) { return Py_NewRef(arg); }, METH_O,
                            "echo(value)\n--\n\nReturns its argument."};
  py::object echo = vp::glue::c_function(&def, "pkg.mod");
  // By CPython's convention the text before the line of two dashes is the signature and the text
  // after it the documentation, so one string yields both results checked here.
  EXPECT_EQ(signature_of(echo), "(value)");
  EXPECT_EQ(echo.attr("__doc__").cast<std::string>(), "Returns its argument.");
  EXPECT_EQ(echo(5).cast<int>(), 5);
}

TEST(Functions, DefaultsATextSignatureCannotSpellAreShownAsGiven) {
  py::gil_scoped_acquire gil;
  static PyMethodDef def = {"wait", [](PyObject*, PyObject* arg) { return Py_NewRef(arg); }, METH_O,
                            "wait(interval=..., limit=None)\n--\n\nWaits."};
  py::object wait = vp::glue::c_function(&def, "pkg.mod");
  // The three dots are valid Python and are read as the Ellipsis constant, so until a real default
  // is supplied that is what inspect shows.
  EXPECT_EQ(signature_of(wait), "(interval=Ellipsis, limit=None)");
  py::dict defaults;
  // Only interval is listed; limit is absent from the dict and keeps the None of its text
  // signature.
  defaults["interval"] = py::module_::import("datetime").attr("timedelta")(py::arg("seconds") = 1);
  // The function is changed in place and returned, so the result is the same object and existing
  // references see the new defaults.
  EXPECT_TRUE(vp::glue::with_defaults(wait, defaults).is(wait));
  EXPECT_EQ(signature_of(wait), "(interval=datetime.timedelta(seconds=1), limit=None)");
  EXPECT_EQ(wait.attr("__doc__").cast<std::string>(), "Waits.");
  // A function over a pybind11 body has its defaults already.
  py::object bound = vp::glue::function(
      "pkg.mod", "f", [](int) {}, py::arg("a") = 1);
  try {
    vp::glue::with_defaults(bound, defaults);
    ADD_FAILURE() << "defaults were given to a function that has its own";
  } catch (const py::type_error&) {
    // TypeError, once it reaches Python.
  }
}

// A method whose C function is bound to a value: (bound, instance) -> the
// pair, so that the test sees both.
PyObject* bound_pair(PyObject* bound, PyObject* instance) {
  // PyTuple_Pack takes its own references to both items, so the borrowed arguments may be passed
  // straight on; the tuple is a new reference for the caller.
  return PyTuple_Pack(2, bound, instance);
}

// (self, a, b=None) by capi::parse; returns (a, b).
PyObject* parse_two(PyObject*, PyObject* args, PyObject* kwargs) {
  return vp::glue::capi::entry([&] {
    // b needs its starting value: an optional argument that is not passed leaves its variable
    // untouched. The parsed pointers are borrowed from the arguments.
    PyObject *self, *a, *b = Py_None;
    // Two required objects, then after the bar an optional one; the name after the colon is used
    // in error messages. self is parsed like any other argument because it arrives in the tuple.
    // The result is not checked, so a mismatch has to leave as an exception, which entry turns
    // into the pending TypeError.
    vp::glue::capi::parse(args, kwargs, "OO|O:two", {"self", "a", "b"}, &self, &a, &b);
    // PyTuple_Pack already returns a new reference, so it is stolen; borrowing it would leave one
    // count too many and leak the tuple.
    return vp::glue::SafeRef::steal(PyTuple_Pack(2, a, b));
  });
}

PyMethodDef g_pair_def = {"pair", bound_pair, METH_O, "pair(self)\n--\n\n"};
// The table carries no length, so the entry of nulls must stay last. c_body fits the
// three-argument parse_two into the pointer type of the table, and METH_VARARGS with METH_KEYWORDS
// says how it is really called; the two must agree.
PyMethodDef g_table[] = {
    {"two", vp::glue::c_body(&parse_two), METH_VARARGS | METH_KEYWORDS,
     "two(self, a, b=None)\n--\n\nReturns (a, b)."},
    {"same", bound_pair, METH_O, "same(self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

TEST(Functions, CMethodsFromATableBindToInstancesAndParseTheirArguments) {
  py::gil_scoped_acquire gil;
  py::object cls = vp::glue::new_class("Table", "pkg.mod", py::tuple(), [](py::dict& ns) {
    vp::glue::add_methods(ns, g_table);
    // The second argument is the value to bind: it reaches bound_pair as its first parameter, with
    // the instance as the second.
    ns["first"] = vp::glue::c_method(&g_pair_def, py::str("first"));
    ns["second"] = vp::glue::c_method(&g_pair_def, py::str("second"));
  });
  py::object two = cls.attr("__dict__")["two"];
  EXPECT_EQ(two.attr("__qualname__").cast<std::string>(), "Table.two");
  EXPECT_EQ(two.attr("__module__").cast<std::string>(), "pkg.mod");
  EXPECT_EQ(two.attr("__doc__").cast<std::string>(), "Returns (a, b).");
  EXPECT_EQ(signature_of(two), "(self, a, b=None)");
  py::object table = cls();
  // The instance fills self, 1 fills a and b stays None. In the next call the keywords come in
  // reverse order, and b=3 with a=2 still gives (2, 3).
  EXPECT_TRUE(table.attr("two")(1).equal(py::make_tuple(1, py::none())));
  EXPECT_TRUE(table.attr("two")(py::arg("b") = 3, py::arg("a") = 2).equal(py::make_tuple(2, 3)));
  try {
    // Only self is supplied, so the required a is missing.
    table.attr("two")();
    ADD_FAILURE() << "a missing argument was accepted";
  } catch (py::error_already_set& e) {
    EXPECT_TRUE(e.matches(PyExc_TypeError));
  }
  // One C function serves two methods, each bound to its own value.
  EXPECT_TRUE(table.attr("first")().equal(py::make_tuple("first", table)));
  EXPECT_TRUE(table.attr("second")().equal(py::make_tuple("second", table)));
  EXPECT_EQ(signature_of(cls.attr("first")), "(self)");
  EXPECT_EQ(py::object(cls.attr("__dict__")["same"]).attr("__qualname__").cast<std::string>(),
            "Table.same");
}

TEST(Functions, WrappedFunctionsOfAClassMadeElsewhereAreNamedByPlaceFunctions) {
  py::gil_scoped_acquire gil;
  py::dict ns;
  ns["answer"] =
      vp::glue::static_method(vp::glue::function("pkg.mod", "answer", [] { return 42; }));
  ns["size"] = vp::glue::property(vp::glue::method("size", [](py::object) { return 3; }));
  // The standard library makes this class, so new_class never sees it and its functions have no
  // class name yet. The field list is empty, which lets cls() below be called without arguments.
  py::object cls = py::module_::import("dataclasses")
                       .attr("make_dataclass")("Record", py::list(), py::arg("namespace") = ns);
  // Has to look inside wrappers: answer sits in a staticmethod and size in a property, so the test
  // reaches the functions through __func__ and fget.
  vp::glue::place_functions(cls);
  py::object answer = cls.attr("__dict__")["answer"].attr("__func__");
  EXPECT_EQ(answer.attr("__qualname__").cast<std::string>(), "Record.answer");
  EXPECT_EQ(cls.attr("answer")().cast<int>(), 42);
  py::object fget = cls.attr("__dict__")["size"].attr("fget");
  EXPECT_EQ(fget.attr("__qualname__").cast<std::string>(), "Record.size");
  EXPECT_EQ(cls().attr("size").cast<int>(), 3);
}

}  // namespace
