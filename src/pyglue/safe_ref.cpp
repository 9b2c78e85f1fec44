/*
 * Moves a pending Python error out of the interpreter and back as one owned exception value, also
 * where the interpreter keeps type, value and traceback apart.
 */
#include "pyglue/safe_ref.h"

namespace vp::glue {

SafeRef take_error() {
#if PY_VERSION_HEX >= 0x030C0000
  // The error is held normalised, with its traceback on the value.
  return SafeRef::steal(PyErr_GetRaisedException());
#else
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return SafeRef();
  // A fetched value may be null or not yet an instance of its type, and only an instance can carry
  // the traceback.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return SafeRef::steal(value);
#endif
}

void restore_error(SafeRef error) {
  PyObject* value = error.release();
  if (value == nullptr) return;
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(value);
#else
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  Py_INCREF(type);
  // PyErr_Restore takes over all three references, hence the extra one for the borrowed type.
  PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

}  // namespace vp::glue
