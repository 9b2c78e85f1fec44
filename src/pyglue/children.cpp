#include "pyglue/children.h"

#include <algorithm>
#include <utility>

#include "pyglue/safe_ref.h"

namespace vp::glue {

namespace {

thread_local std::shared_ptr<ChildWatch> t_watch;

// proc.kill() of a child that may have ended already; errors are left
// unreported (the child is gone either way). Whether it was running.
bool kill(PyObject* proc) {
  SafeRef code = steal(exit_safe([&] { return PyObject_GetAttrString(proc, "returncode"); }));
  const bool running = code && code.get() == Py_None;
  if (!code) PyErr_Clear();
  if (running) {
    SafeRef done = steal(exit_safe([&] { return PyObject_CallMethod(proc, "kill", nullptr); }));
    if (!done) PyErr_Clear();
  }
  return running;
}

}  // namespace

ChildWatch::OnThisThread::OnThisThread(std::shared_ptr<ChildWatch> watch)
    : previous_(std::exchange(t_watch, std::move(watch))) {}

ChildWatch::OnThisThread::~OnThisThread() { t_watch = std::move(previous_); }

ChildWatch::Started::Started(const py::handle& proc) : watch_(t_watch), proc_(proc.ptr()) {
  if (!watch_) return;
  watch_->children_.push_back(proc_);
  if (watch_->ended_) kill(proc_);
}

ChildWatch::Started::~Started() {
  if (!watch_) return;
  auto& children = watch_->children_;
  children.erase(std::remove(children.begin(), children.end(), proc_), children.end());
}

int ChildWatch::end() {
  ended_ = true;
  int killed = 0;
  // Held while they are killed: killing runs Python, during which the
  // calls that started them may finish and let them go.
  std::vector<SafeRef> children;
  for (PyObject* proc : children_) children.push_back(SafeRef::borrow(proc));
  for (const SafeRef& proc : children) {
    if (kill(proc.get())) ++killed;
  }
  return killed;
}

}  // namespace vp::glue
