// vantor_protocol.utils.constants: the time budget of a request cycle, the
// connection-error limits, pauses, call-metadata keys, the END_OF_QUEUE
// sentinel and the request-stream time-out errors.
//
// The ordering checks run on every load, in every build: a time budget that
// does not nest would make the runner give up on calls the server still
// considers alive, or the other way round.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "pyglue/classes.h"
#include "pyglue/errors.h"
#include "pyglue/settings.h"
#include "vantor_protocol/utils/constants_core.h"

namespace py = pybind11;

namespace vantor_protocol::utils::constants {

namespace {

constexpr const char* kModule = "vantor_protocol.utils.constants";

// The setting as a 64-bit value; ints beyond that range are clamped to a
// value of the same sign that fails or passes the checks alike.
std::int64_t clamped(const py::int_& value) {
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow > 0) return INT64_C(1) << 60;
  if (overflow < 0) return -(INT64_C(1) << 60);
  return v;
}

}  // namespace

constexpr const char* kSetting = "VANTOR_TIME_BETWEEN_STREAM_REQUESTS";

void init(py::module_& m) {
  m.attr("MAX_CONN_ERRORS") = kMaxConnErrors;
  m.attr("MAX_CONN_ERROR_INTERVAL_SEC") = kMaxConnErrorIntervalSec;
  m.attr("XREAD_DURATION") = kXreadDuration;
  m.attr("SERVER_TIMEOUT") = kServerTimeout;
  m.attr("RUNNER_RESPONSE_BUFFER") = kRunnerResponseBuffer;
  m.attr("REQUEST_STREAM_TOTAL_TIMEOUT") = kRequestStreamTotalTimeout;
  m.attr("TOTAL_BUFFER_EXECUTION_SECONDS") = kTotalBufferExecutionSeconds;
  m.attr("MAX_MODEL_EXECUTION_SECONDS") = kMaxModelExecutionSeconds;
  m.attr("BUFFERED_STREAM_THREAD_POOL_SIZE") = kBufferedStreamThreadPoolSize;

  // Converted by Python's int() so that its exact rules, and its ValueError,
  // apply. The value may exceed 64 bits; the attributes keep it exact.
  py::int_ time_between(kDefaultTimeBetweenStreamRequests);
  if (auto text = vp::glue::getenv("VANTOR_TIME_BETWEEN_STREAM_REQUESTS")) {
    time_between = vp::glue::int_setting(kSetting, *text);
  }
  m.attr("TIME_BETWEEN_STREAM_REQUESTS") = time_between;

  const std::int64_t t = clamped(time_between);
  // The larger of XREAD_DURATION + 3 and the setting + 3, exact for any int.
  py::object single_buffer_wait = py::int_(single_buffer_wait_seconds(kXreadDuration));
  if (t > kXreadDuration) single_buffer_wait = time_between + py::int_(3);
  m.attr("SINGLE_BUFFER_WAIT_SECONDS") = single_buffer_wait;
  m.attr("GRPC_STREAM_READ_MESSAGE_TIMEOUT") = kGrpcStreamReadMessageTimeout;
  m.attr("GRPC_STREAM_FUTURE_TIMEOUT") = kGrpcStreamFutureTimeout;

  if (const char* violated = first_violated_ordering(t)) {
    // Only the setting can break the budget: say which it is and what it
    // may be.
    vp::glue::raise(PyExc_AssertionError,
                    std::string(violated) + ": " + kSetting + " is " +
                        std::string(py::str(time_between)) + ", but it must be at most " +
                        std::to_string(kMaxTimeBetweenStreamRequests) + " seconds");
  }

  m.attr("TIME_BEFORE_RETRY") = kTimeBeforeRetry;
  m.attr("TIME_TO_WAIT_FOR_DELETION") = kTimeToWaitForDeletion;
  m.attr("END_OF_QUEUE") = py::module_::import("builtins").attr("object")();
  m.attr("REQ_ID_METADATA_KEY") = "req_id";
  m.attr("TRACING_METADATA_KEY") = "tracing-span-info";
  m.attr("REQ_ID_METADATA_REQUEST_KEY") = "x-request-id";
  m.attr("TIME_DELAY_BETWEEN_THREAD_STARTS") = kTimeDelayBetweenThreadStarts;

  for (const char* name :
       {"RequestStreamTimeout", "RequestStreamEmpty", "RequestStreamUserTooSlow"}) {
    m.attr(name) = vp::glue::new_exception(kModule, name, PyExc_Exception);
  }
}

}  // namespace vantor_protocol::utils::constants
