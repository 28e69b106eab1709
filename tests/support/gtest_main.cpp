// SPDX-License-Identifier: Apache-2.0
// The main of every test binary but the PAM one (which has its own, tests/pam/main.cpp).
#include <gtest/gtest.h>

#include "support/skip.hpp"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return testsupport::RunAllTestsReportingSkips();
}
