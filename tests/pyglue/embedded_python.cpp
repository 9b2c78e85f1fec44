// One embedded interpreter for every test of the binding helpers, started
// before the first test and finalised after the last.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <memory>

namespace {

class EmbeddedPython : public ::testing::Environment {
 public:
  void SetUp() override { interpreter_ = std::make_unique<pybind11::scoped_interpreter>(); }
  void TearDown() override { interpreter_.reset(); }

 private:
  std::unique_ptr<pybind11::scoped_interpreter> interpreter_;
};

::testing::Environment* const kEmbeddedPython =
    ::testing::AddGlobalTestEnvironment(new EmbeddedPython);

}  // namespace
