#include "pyglue/settings.h"

#include <algorithm>
#include <cctype>

namespace vp::glue {

std::optional<py::str> getenv(const char* name) {
  py::object value = py::module_::import("os").attr("environ").attr("get")(name);
  if (value.is_none()) return std::nullopt;
  return py::str(value);
}

py::int_ to_int(const py::handle& text) {
  return py::reinterpret_steal<py::int_>(
      py::handle(reinterpret_cast<PyObject*>(&PyLong_Type))(text).release());
}

py::float_ to_float(const py::handle& text) {
  return py::reinterpret_steal<py::float_>(
      py::handle(reinterpret_cast<PyObject*>(&PyFloat_Type))(text).release());
}

bool env_flag(const char* name, const char* fallback) {
  auto value = getenv(name);
  std::string text = value ? value->cast<std::string>() : std::string(fallback);
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text == "true" || text == "1" || text == "yes";
}

}  // namespace vp::glue
