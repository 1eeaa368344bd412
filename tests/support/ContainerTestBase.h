#pragma once
// What every container test runs under: UTC, so that the DOS stamps of the
// images and archives made at test time are known; mtools without its
// check of the disk's geometry.

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include "tests/support/HostTestTree.h"
#include "tests/support/ScopedEnvironmentVariable.h"

namespace ContainerTest {

class ContainerTestBase : public ::testing::Test {
protected:
    void SetUp() override { tzset(); }
    void TearDown() override { tzset(); }

    HostTest::ScopedEnvironmentVariable m_zone{"TZ", "UTC0"};
    HostTest::ScopedEnvironmentVariable m_mtools{"MTOOLS_SKIP_CHECK", "1"};
    HostTest::TestTree m_tree;
};

}  // namespace ContainerTest
