// What the ffmpeg module offers the package's other modules in C++.
#pragma once

#include <pybind11/pybind11.h>

namespace vantor_protocol::utils::ffmpeg {

// The command-line log form of a list of texts: the Authorization header
// value masked, each argument quoted for a POSIX shell, joined by blanks.
pybind11::str command_line_log_form(pybind11::handle args);

}  // namespace vantor_protocol::utils::ffmpeg
