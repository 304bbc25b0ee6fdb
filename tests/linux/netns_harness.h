// The shared namespace harness, and the skip a real-host test takes where it cannot run.
#pragma once

#include <gtest/gtest.h>

#include "testsupport/netns_harness.h"

#define LINUX_TEST_PREREQUISITES()                                  \
    do {                                                            \
        std::string why_not = ::linux_test::missing_prerequisite(); \
        if (!why_not.empty()) GTEST_SKIP() << why_not;              \
    } while (0)
