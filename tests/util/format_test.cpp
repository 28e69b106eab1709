// SPDX-License-Identifier: Apache-2.0
#include "commons/util/format.hpp"

#include <gtest/gtest.h>

namespace commons {
namespace {

// Pins the text Format gives for numbers, strings, errors, statuses and optionals, and that a
// percent sign inside an argument is copied as it stands. A successful Status and an empty
// optional print as nil in angle brackets, a failed Status as its error's message.
TEST(Format, PlaceholdersPrintTheirNaturalForm) {
  const Error err{"signature mismatch"};
  const Status ok{};
  const Status failed = std::unexpected(err);
  EXPECT_EQ(Format("PId %d : %s", 812, std::string("812")), "PId 812 : 812");
  EXPECT_EQ(Format("%s:%s", "add", std::string_view("/dev/sdb1")), "add:/dev/sdb1");
  EXPECT_EQ(Format("err : %s", err), "err : signature mismatch");
  EXPECT_EQ(Format("command finished with %v", ok), "command finished with <nil>");
  EXPECT_EQ(Format("command finished with %v", failed), "command finished with signature mismatch");
  EXPECT_EQ(Format("%v|%v", std::optional<Error>{}, -7), "<nil>|-7");
  EXPECT_EQ(Format("Error during mkdir %s ", Error{"mkdir /tmp/usb1: file exists"}),
            "Error during mkdir mkdir /tmp/usb1: file exists ");
  EXPECT_EQ(Format("100%% %s", "sure"), "100% sure");
  EXPECT_EQ(Format("no placeholders"), "no placeholders");
  // The largest 32-bit unsigned value: read as signed it would print as -1.
  EXPECT_EQ(Format("%d", 4294967295u), "4294967295");
}

// Texts that hold '%' are passed as arguments, never as formats, so they print unchanged.
TEST(Format, ArgumentsAreNeverReinterpreted) { EXPECT_EQ(Format("%s", "%s %d %v %"), "%s %d %v %"); }

}  // namespace
}  // namespace commons
