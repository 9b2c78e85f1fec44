// The table of Python modules that this one extension provides.
//
// Each module is one init function in the source file named after it. The
// importer serves exactly these names; it runs a module's init function when
// the module is first imported, and a module whose init raises is not kept,
// so a later import runs it again.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>
#include <vector>

namespace vp::glue {

namespace py = pybind11;

enum class ModuleKind {
  kModule,     // a plain module
  kPackage,    // a package with a package module of its own
  kNamespace,  // a package without a package module of its own
};

using ModuleInit = void (*)(py::module_&);

struct ModuleEntry {
  std::string_view name;  // dotted name, "vantor_protocol.utils.constants"
  ModuleKind kind;
  ModuleInit init;  // null for namespace packages
};

const std::vector<ModuleEntry>& module_table();
const ModuleEntry* find_module(std::string_view name);

// Installs the importer on sys.meta_path, once per process.
void install_importer();

// Binds the modules already in sys.modules directly below `package` as its
// attributes again (after a package was loaded a second time).
void rebind_children(py::module_& package);

}  // namespace vp::glue
