// Interned names for hot paths: one object per text, whatever address the
// text is found at.
#include "pyglue/names.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

namespace py = pybind11;

TEST(CachedName, OneInternedStrPerText) {
  py::gil_scoped_acquire gil;
  PyObject* first = vp::glue::cached_name("runner_id");
  EXPECT_EQ(vp::glue::cached_name("runner_id"), first);
  EXPECT_TRUE(PyUnicode_CHECK_INTERNED(first));
  EXPECT_EQ(py::str(first).cast<std::string>(), "runner_id");
  // The same text at another address is the same object.
  char copy[] = "runner_id";
  EXPECT_EQ(vp::glue::cached_name(copy), first);
  EXPECT_EQ(VP_NAME("runner_id").ptr(), first);
}

TEST(CachedName, AnAddressThatNowHoldsOtherTextGivesThatText) {
  py::gil_scoped_acquire gil;
  char buffer[16];
  std::strcpy(buffer, "nodepool_id");
  PyObject* nodepool = vp::glue::cached_name(buffer);
  std::strcpy(buffer, "user_app_id");
  PyObject* app = vp::glue::cached_name(buffer);
  EXPECT_NE(app, nodepool);
  EXPECT_EQ(py::str(app).cast<std::string>(), "user_app_id");
  EXPECT_EQ(py::str(nodepool).cast<std::string>(), "nodepool_id");
}

}  // namespace
