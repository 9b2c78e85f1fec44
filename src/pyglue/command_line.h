// Argument vectors of child processes between Python lists and C++.
//
// Texts cross as UTF-8 with lone surrogates passed through (the form in which
// subprocess hands undecodable file-system names to the child), so that a
// logged command line shows exactly the arguments the child receives.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <vector>

namespace vp::glue {

namespace py = pybind11;

// The UTF-8 bytes of a str (lone surrogates kept); TypeError naming `what`
// for anything else.
std::string text_bytes(py::handle value, const char* what);

// A str back from such bytes.
py::str text_from_bytes(std::string_view bytes);

// Every element of an iterable of texts, as text_bytes; TypeError for an
// element that is not a str, naming its position.
std::vector<std::string> argv_bytes(py::handle args);

}  // namespace vp::glue
