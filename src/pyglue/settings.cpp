/*
 * Turns environment text into Python numbers or a C++ bool. For numbers, a caller passes text,
 * such as getenv returns, to int_setting or float_setting, which run the plain conversions inside
 * named_conversion. env_flag does its own lookup.
 */
#include "pyglue/settings.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "pyglue/errors.h"

namespace vp::glue {

std::optional<py::str> getenv(const char* name) {
  py::object value = py::module_::import("os").attr("environ").attr("get")(name);
  if (value.is_none()) return std::nullopt;
  return py::str(value);
}

py::int_ to_int(const py::handle& text) {
  // The call yields a new reference; release() and the steal hand it on without changing its
  // count.
  return py::reinterpret_steal<py::int_>(
      py::handle(reinterpret_cast<PyObject*>(&PyLong_Type))(text).release());
}

py::float_ to_float(const py::handle& text) {
  return py::reinterpret_steal<py::float_>(
      py::handle(reinterpret_cast<PyObject*>(&PyFloat_Type))(text).release());
}

namespace {

template <class Convert>
auto named_conversion(const char* name, Convert convert) -> decltype(convert()) {
  try {
    return convert();
  } catch (py::error_already_set& e) {
    // Other errors, such as the TypeError that int(None) raises, pass through unchanged.
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError)) throw;
    raise(e.type(),
          std::string("Invalid value of ") + name + ": " + std::string(error_text(e.value())));
  }
}

}  // namespace

py::int_ int_setting(const char* name, const py::handle& text) {
  return named_conversion(name, [&] { return to_int(text); });
}

py::float_ float_setting(const char* name, const py::handle& text) {
  return named_conversion(name, [&] { return to_float(text); });
}

bool env_flag(const char* name, const char* fallback) {
  auto value = getenv(name);
  // A variable that is set beats the fallback even when unrecognised: "on" with fallback "true"
  // gives false.
  std::string text = value ? value->cast<std::string>() : std::string(fallback);
  // Taken as unsigned char because tolower() is undefined for negative values other than EOF.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text == "true" || text == "1" || text == "yes";
}

}  // namespace vp::glue
