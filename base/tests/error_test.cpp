#include "base/error/error.hpp"

#include <gtest/gtest.h>

TEST(Error, ReportWithoutCause) { EXPECT_EQ(base::Error("boom").report(), "boom"); }
