// The test fixture over TestNetns: the whole test runs inside a namespace of its own.
#pragma once

#include <gtest/gtest.h>

#include "testsupport/test_netns.h"

namespace mirlts::testing {

class ScratchNetns : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = ns_.enter();
        if (why.rfind("needs root", 0) == 0) GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
    }

    TestNetns ns_;
};

}  // namespace mirlts::testing
