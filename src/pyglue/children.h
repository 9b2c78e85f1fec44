// Child processes that a thread starts for an owner who may have to end
// them from another thread: a stop that cannot wait for a call that runs a
// child (a video probe on a source that never answers) ends the child
// instead, and the call returns with the child's end.
//
//   auto watch = std::make_shared<ChildWatch>();
//   {
//     ChildWatch::OnThisThread scope(watch);   // on the thread that makes the call
//     ...                                       // inside the call, for each child:
//     ChildWatch::Started child(proc);          //   (a subprocess.Popen)
//   }
//   watch->end();                               // from any thread
//
// A call that starts children knows nothing of its caller: it registers each
// with whatever watch its thread is under, if any. Everything here is
// guarded by the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <vector>

namespace vp::glue {

namespace py = pybind11;

class ChildWatch {
 public:
  // Puts the calling thread under `watch` for the scope's lifetime (the
  // watch it was under before comes back after).
  class OnThisThread {
   public:
    explicit OnThisThread(std::shared_ptr<ChildWatch> watch);
    ~OnThisThread();
    OnThisThread(const OnThisThread&) = delete;
    OnThisThread& operator=(const OnThisThread&) = delete;

   private:
    std::shared_ptr<ChildWatch> previous_;
  };

  // Registers the child `proc` (which outlives the guard) with the calling
  // thread's watch for the guard's lifetime; a watch that has ended kills
  // it at once.
  class Started {
   public:
    explicit Started(const py::handle& proc);
    ~Started();
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;

   private:
    std::shared_ptr<ChildWatch> watch_;
    PyObject* proc_;
  };

  // Kills every registered child, and from now on each one as it starts;
  // returns how many were running.
  int end();
  bool ended() const { return ended_; }

 private:
  std::vector<PyObject*> children_;  // borrowed: each from its Started guard
  bool ended_ = false;
};

}  // namespace vp::glue
