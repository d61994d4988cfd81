// The recording logger factory is registered before the first test, whichever test comes first: a module
// that fetched its logger before a factory was there stays silent for the rest of the process, and the
// order in which the linker lays out the tests' files differs between systems.
#include <gtest/gtest.h>

#include "test_support.h"

namespace {

class LogCaptureEnvironment : public ::testing::Environment {
public:
    void SetUp() override { fltest::InstallLogCapture(); }
};

[[maybe_unused]] ::testing::Environment* const kLogCapture =
    ::testing::AddGlobalTestEnvironment(new LogCaptureEnvironment);

}  // namespace
