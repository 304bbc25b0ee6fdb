// Every test starts from a fresh platform, as it does when ctest runs it in a process of its own, so
// the suite binary also runs whole, or filtered, in one process.
#include <gtest/gtest.h>

#include <platform/testing.h>

namespace {

class FreshPlatform : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { platform::testing::Reset(); }
};

const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshPlatform);
    return true;
}();

}  // namespace
