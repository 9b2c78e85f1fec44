// Environment settings, read through Python's os.environ so that changes a
// host makes there (or a test's monkeypatch) are seen.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

namespace vp::glue {

namespace py = pybind11;

// os.environ.get(name), or nothing when unset.
std::optional<py::str> getenv(const char* name);

// Python's int(text): base 10, surrounding whitespace, one sign and single
// underscores between digits accepted; anything else raises ValueError with
// Python's own message.
py::int_ to_int(const py::handle& text);

// Python's float(text).
py::float_ to_float(const py::handle& text);

// to_int / to_float of the value of the setting `name`; a value that does not
// convert raises the conversion's own error (ValueError, OverflowError)
// with the setting named in front of the host's message, which quotes the
// value: "Invalid value of NAME: invalid literal for int() with base 10: 'x'".
py::int_ int_setting(const char* name, const py::handle& text);
py::float_ float_setting(const char* name, const py::handle& text);

// A boolean switch: the lower-cased value is "true", "1" or "yes".
bool env_flag(const char* name, const char* fallback = "false");

}  // namespace vp::glue
