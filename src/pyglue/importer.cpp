// The meta-path finder and loader that serve the modules of module_table().
#include <string>

#include "pyglue/classes.h"
#include "pyglue/registry.h"

namespace vp::glue {

namespace {

// The trailing dot is part of the match: "vantor_protocol.utils" passes the prefix test, while
// "vantor_protocol" itself and "vantor_protocol_x" do not.
constexpr std::string_view kRoot = "vantor_protocol.";

// Null for a name that is not a str, lies outside the root, or is absent from the table. A
// non-null result points into the static table, so callers may keep it without owning it.
const ModuleEntry* entry_for(const py::handle& name) {
  if (!py::isinstance<py::str>(name)) return nullptr;
  std::string text = name.cast<std::string>();
  if (text.compare(0, kRoot.size(), kRoot) != 0) return nullptr;
  return find_module(text);
}

py::object find_spec(py::object self, py::object fullname, py::object /*path*/,
                     py::object /*target*/) {
  const ModuleEntry* entry = entry_for(fullname);
  // None tells the import system to ask the next finder on sys.meta_path, so foreign names cost
  // one lookup and raise nothing.
  if (entry == nullptr) return py::none();
  py::object spec_type = py::module_::import("importlib.machinery").attr("ModuleSpec");
  switch (entry->kind) {
    case ModuleKind::kNamespace:
      // Without a loader nothing calls exec_module() for this name, which is why its null init is
      // harmless here. is_package still gives the module a __path__, without which its submodules
      // could not be imported.
      return spec_type(fullname, py::none(), py::arg("is_package") = true);
    case ModuleKind::kPackage:
      return spec_type(fullname, self, py::arg("is_package") = true);
    case ModuleKind::kModule:
      break;
  }
  return spec_type(fullname, self);
}

py::object create_module(py::object /*self*/, py::object /*spec*/) {
  return py::none();  // the import system's default module object
}

// Looks the entry up again from the module's own __name__, since no state is carried over from
// find_spec(). An entry without an init function is refused with ImportError instead of calling
// through null.
void exec_module(py::object /*self*/, py::module_ module) {
  py::object name = module.attr("__name__");
  const ModuleEntry* entry = entry_for(name);
  if (entry == nullptr || entry->init == nullptr) {
    PyErr_Format(PyExc_ImportError, "no module named %R in this extension", name.ptr());
    throw py::error_already_set();
  }
  entry->init(module);
  // The import system binds a submodule on its parent only when that submodule is loaded. If the
  // package is executed again while its children are still in sys.modules, they would otherwise be
  // missing as attributes.
  if (entry->kind == ModuleKind::kPackage) rebind_children(module);
}

py::object make_importer() {
  py::object cls = new_class(
      "VantorProtocolImporter", "vantor_protocol", py::make_tuple(),
      [](py::dict& ns) {
        ns["find_spec"] = method("find_spec", &find_spec, py::arg("fullname"),
                                 py::arg("path") = py::none(), py::arg("target") = py::none());
        ns["create_module"] = method("create_module", &create_module, py::arg("spec"));
        ns["exec_module"] = method("exec_module", &exec_module, py::arg("module"));
      },
      "Finds and loads the modules compiled into the vantor_protocol extension.");
  return cls();
}

}  // namespace

const ModuleEntry* find_module(std::string_view name) {
  for (const ModuleEntry& entry : module_table()) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// Safe to call repeatedly: an importer still on sys.meta_path is left where it is, and one that
// was removed is put back as the same object.
void install_importer() {
  static PyObject* importer = nullptr;  // leaked: lives as long as the process
  py::list meta_path = py::module_::import("sys").attr("meta_path");
  if (importer != nullptr) {
    for (py::handle item : meta_path) {
      if (item.ptr() == importer) return;
    }
  } else {
    importer = make_importer().release().ptr();
  }
  // At the front, so that it is asked before the path-based finders.
  meta_path.insert(0, py::handle(importer));
}

void rebind_children(py::module_& package) {
  const std::string prefix = package.attr("__name__").cast<std::string>() + ".";
  // A snapshot: another thread may import while attributes are being set.
  py::list items(py::module_::import("sys").attr("modules").attr("items")());
  for (py::handle item : items) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    if (!py::isinstance<py::str>(pair[0])) continue;
    std::string name = pair[0].cast<std::string>();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string child = name.substr(prefix.size());
    // Direct children only. For the prefix "vantor_protocol.utils.", the entry
    // "vantor_protocol.utils.health" yields "health" and is bound, while
    // "vantor_protocol.utils.auto_annotation_task.logger" leaves a dot in the remainder and is
    // skipped.
    if (child.empty() || child.find('.') != std::string::npos) continue;
    package.attr(child.c_str()) = pair[1];
  }
}

}  // namespace vp::glue
