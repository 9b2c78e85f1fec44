// Records what reaches sys.unraisablehook while it lives; the hook that was
// there is put back when it ends, also when a test returns early. Made and
// destroyed with the GIL held.
#pragma once

#include <pybind11/pybind11.h>

class UnraisableRecorder {
 public:
  UnraisableRecorder() : saved_(pybind11::module_::import("sys").attr("unraisablehook")) {
    pybind11::list seen = seen_;
    pybind11::module_::import("sys").attr("unraisablehook") = pybind11::cpp_function(
        [seen](pybind11::object unraisable) mutable { seen.append(unraisable); });
  }
  ~UnraisableRecorder() { PySys_SetObject("unraisablehook", saved_.ptr()); }
  UnraisableRecorder(const UnraisableRecorder&) = delete;
  UnraisableRecorder& operator=(const UnraisableRecorder&) = delete;

  // What reached the hook, in order (the UnraisableHookArgs).
  const pybind11::list& seen() const { return seen_; }

 private:
  pybind11::object saved_;
  pybind11::list seen_;
};
