// What the metrics module offers the package's other modules in C++.
#pragma once

#include <pybind11/pybind11.h>

namespace vantor_protocol::utils::auto_annotation_task::metrics {

// How long MetricsUploader.stop() waits, by default, for the last upload.
inline constexpr double kDefaultStopSeconds = 10.0;

// Whether `error` is a gRPC error whose code is UNAVAILABLE: the API did not
// take the call (it was away or restarting), so sending the call again
// cannot make it count twice. 1 or 0, -1 with the error pending. C API
// only, safe on a daemon thread (pyglue/safe_ref.h).
int api_did_not_take(PyObject* error);

}  // namespace vantor_protocol::utils::auto_annotation_task::metrics
