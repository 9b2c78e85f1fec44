/*
 * Converts between Python strings and UTF-8 byte strings, one at a time or for a whole argument
 * list, throwing at the first element that fails.
 */
#include "pyglue/command_line.h"

namespace vp::glue {

std::string text_bytes(py::handle value, const char* what) {
  if (!PyUnicode_Check(value.ptr())) {
    throw py::type_error(std::string(what) + " must be a str, not " +
                         std::string(py::str(py::type::handle_of(value).attr("__name__"))));
  }
  // Strict UTF-8 would raise on a lone surrogate; with surrogatepass U+D800 becomes the bytes ED
  // A0 80, which text_from_bytes turns back into the same character.
  PyObject* encoded = PyUnicode_AsEncodedString(value.ptr(), "utf-8", "surrogatepass");
  if (encoded == nullptr) throw py::error_already_set();
  py::bytes owned = py::reinterpret_steal<py::bytes>(encoded);
  return std::string(owned);
}

py::str text_from_bytes(std::string_view bytes) {
  PyObject* decoded =
      PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogatepass");
  if (decoded == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(decoded);
}

std::vector<std::string> argv_bytes(py::handle args) {
  std::vector<std::string> out;
  std::size_t position = 0;
  for (py::handle item : args) {
    // Positions count from 0, so a bad first element is reported as "argument 0".
    const std::string what = "argument " + std::to_string(position);
    out.push_back(text_bytes(item, what.c_str()));
    ++position;
  }
  return out;
}

}  // namespace vp::glue
