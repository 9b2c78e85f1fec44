#include "pyglue/logging.h"

namespace vp::glue {

py::object client_logger() { return py::module_::import("vantor.utils.logging").attr("logger"); }

}  // namespace vp::glue
