// SPDX-License-Identifier: Apache-2.0
#pragma once
// How a GoogleTest binary tells ctest that a case did not run.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/test_support.hpp"

namespace testsupport {

// The exit status of a test binary whose cases all passed or skipped, some skipped: ctest
// reports it as skipped (SKIP_RETURN_CODE), not as passed.
inline constexpr int kSkippedExitCode = 77;

// RUN_ALL_TESTS, with kSkippedExitCode when nothing failed and a case skipped.
inline int RunAllTestsReportingSkips() {
  const int failed = RUN_ALL_TESTS();
  if (failed != 0) return failed;
  const int skipped = ::testing::UnitTest::GetInstance()->skipped_test_count();
  if (skipped == 0) return 0;
  std::printf("%d case(s) skipped: exit status %d, which ctest reports as skipped\n", skipped, kSkippedExitCode);
  return kSkippedExitCode;
}

}  // namespace testsupport

// Skips the case for want of root or of ../shared, except in CI, which has both: there it fails.
#define SKIP_OR_FAIL_IN_CI(why)                        \
  do {                                                 \
    if (::testsupport::InCi()) {                       \
      FAIL() << "must run in CI (CI=true): " << (why); \
    }                                                  \
    GTEST_SKIP() << (why);                             \
  } while (0)
