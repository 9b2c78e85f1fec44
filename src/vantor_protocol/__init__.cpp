// The package module `vantor_protocol` and the extension's only entry point.
//
// The whole package is this one binary: PyInit_vantor_protocol builds the
// package module, installs the importer that serves its submodules, and loads
// the runner module, whose public names it re-exports.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "pyglue/errors.h"
#include "pyglue/hidden.h"
#include "pyglue/iterators.h"
#include "pyglue/registry.h"

namespace py = pybind11;

namespace {

constexpr const char* kName = "vantor_protocol";
constexpr const char* kRunnerModule = "vantor_protocol.base_runner";
constexpr const char* kPublicNames[] = {"BaseRunner", "get_item_id", "register_item_abort_callback",
                                        "shutdown_abort_executor"};

void check_python_version() {
  // The binary is tied to the minor version of the headers it was built with.
  const std::string compiled =
      std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION);
  const std::string_view running = Py_GetVersion();
  const bool same = running.substr(0, compiled.size()) == compiled &&
                    (running.size() == compiled.size() ||
                     !(running[compiled.size()] >= '0' && running[compiled.size()] <= '9'));
  if (!same) {
    PyErr_Format(PyExc_ImportError,
                 "vantor_protocol was built for Python %s, but the interpreter is %s",
                 compiled.c_str(), Py_GetVersion());
    throw py::error_already_set();
  }
}

void register_hidden_types() { vp::glue::register_iterator_type(vp::glue::hidden_scope()); }

// The platform packages the runner module imports as it loads.
constexpr const char* kPlatformPackages[][2] = {
    {"vantor", "the platform's client library"},
    {"vantor_grpc", "the platform's API package"},
};

// Imports the runner module; a platform package that is not installed is
// named, with how to get it, instead of a bare "No module named 'vantor'".
py::module_ import_runner_module() {
  try {
    return py::module_::import(kRunnerModule);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ModuleNotFoundError)) throw;
    const py::object missing = e.value().attr("name");
    const std::string name = missing.is_none() ? "" : py::str(missing).cast<std::string>();
    for (const auto& package : kPlatformPackages) {
      const std::string top = package[0];
      if (name != top && name.rfind(top + ".", 0) != 0) continue;
      const std::string message =
          "vantor_protocol needs " + std::string(package[1]) + " '" + top +
          "', which is not installed in this environment (" +
          std::string(vp::glue::error_text(e.value())) +
          "); install it with pip (from a checkout of this repository, its stand-ins: "
          "pip install --no-index --no-build-isolation ./standins)";
      py::object error = py::handle(PyExc_ModuleNotFoundError)(message);
      error.attr("name") = top;
      error.attr("__cause__") = e.value();
      vp::glue::raise_instance(error);
    }
    throw;
  }
}

void load_package(py::module_& package) {
  py::object sys_modules = py::module_::import("sys").attr("modules");

  package.attr("__path__") = py::list();
  package.attr("__package__") = kName;
  // Provisional spec, replaced by the import system once this returns. It
  // marks the module as initialising, so a second thread that finds it in
  // sys.modules meanwhile waits for the load instead of using it half-built.
  py::object spec = py::module_::import("importlib.machinery")
                        .attr("ModuleSpec")(kName, py::none(), py::arg("is_package") = true);
  spec.attr("_initializing") = true;
  package.attr("__spec__") = spec;

  vp::glue::install_importer();
  register_hidden_types();

  // While PyInit runs the package is not yet in sys.modules; without this a
  // submodule import would try to import the package again.
  sys_modules[kName] = package;
  try {
    vp::glue::rebind_children(package);
    if (vp::glue::find_module(kRunnerModule) != nullptr) {
      py::module_ runner = import_runner_module();
      py::list all;
      for (const char* name : kPublicNames) {
        package.attr(name) = runner.attr(name);
        all.append(name);
      }
      package.attr("__all__") = all;
    }
  } catch (...) {
    // The import system removes only the entries it inserted itself.
    if (sys_modules.attr("get")(kName).is(package)) {
      sys_modules.attr("pop")(kName);
    }
    throw;
  }
}

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_vantor_protocol() {
  static PyModuleDef definition{};
  PyObject* result = nullptr;
  vp::glue::translate_exceptions([&] {
    check_python_version();
    py::detail::get_internals();
    vp::glue::register_error_translator();
    auto package = py::module_::create_extension_module(kName, nullptr, &definition);
    load_package(package);
    result = package.release().ptr();
  });
  return result;
}
