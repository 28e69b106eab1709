// SPDX-License-Identifier: Apache-2.0
// The module arguments as the PAM line gives them, the names that count as this machine, and
// how a line becomes a conversation message. What they do in a pass is in pam_stack_test.cpp.
#include <gtest/gtest.h>
#include <security/_pam_types.h>

#include <string>
#include <vector>

#include "pam-tovra/args.hpp"
#include "pam-tovra/outcome.hpp"
#include "pam-tovra/remote.hpp"

namespace tovra {
namespace {

struct ArgsCase {
  const char* name;
  std::vector<const char*> argv;
  bool denyRemote, conv, debug;
  int wait;
  std::vector<std::string> ignored;
};

class ParseModuleArgsTest : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(ParseModuleArgsTest, TakesWhatItKnowsAndNamesTheRest) {
  const ArgsCase& c = GetParam();
  const ModuleArgs args = ParseModuleArgs(static_cast<int>(c.argv.size()), c.argv.data());
  EXPECT_EQ(args.denyRemote, c.denyRemote);
  EXPECT_EQ(args.conv, c.conv);
  EXPECT_EQ(args.debug, c.debug);
  EXPECT_EQ(args.wait.count(), c.wait);
  EXPECT_EQ(args.ignored, c.ignored);
}

const std::string kBadWait = ": SECONDS must be 1 to 120";

INSTANTIATE_TEST_SUITE_P(
    Lines, ParseModuleArgsTest,
    ::testing::Values(
        ArgsCase{"none", {}, false, false, false, 0, {}},
        ArgsCase{"all", {"deny_remote", "conv", "debug", "wait=30"}, true, true, true, 30, {}},
        ArgsCase{"wait_bounds", {"wait=1"}, false, false, false, 1, {}},
        ArgsCase{"wait_upper_bound", {"wait=120"}, false, false, false, 120, {}},
        ArgsCase{"later_wait_wins", {"wait=5", "wait=9"}, false, false, false, 9, {}},
        ArgsCase{"bad_wait_keeps_the_earlier", {"wait=5", "wait=121"}, false, false, false, 5,
                 {"Ignoring module argument wait=121" + kBadWait}},
        ArgsCase{"bad_waits",
                 {"wait=0", "wait=", "wait=-3", "wait=+3", "wait=3s", "wait= 3", "wait=0003", "wait"},
                 false, false, false, 0,
                 {"Ignoring module argument wait=0" + kBadWait, "Ignoring module argument wait=" + kBadWait,
                  "Ignoring module argument wait=-3" + kBadWait, "Ignoring module argument wait=+3" + kBadWait,
                  "Ignoring module argument wait=3s" + kBadWait, "Ignoring module argument wait= 3" + kBadWait,
                  "Ignoring module argument wait=0003" + kBadWait, "Ignoring unknown module argument wait"}},
        ArgsCase{"unknown_and_case",
                 {"Debug", "deny_remote=1", "nullok", "conv"},
                 false, true, false, 0,
                 {"Ignoring unknown module argument Debug", "Ignoring unknown module argument deny_remote=1",
                  "Ignoring unknown module argument nullok"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseModuleArgs, NullArgumentVectorOrEntries) {
  EXPECT_EQ(ParseModuleArgs(3, nullptr).ignored, std::vector<std::string>{});
  const char* argv[] = {nullptr, "conv"};
  EXPECT_TRUE(ParseModuleArgs(2, argv).conv);
}

TEST(IsLocalName, LoopbackNamesAddressesAndThisHost) {
  for (const char* local : {"localhost", "LOCALHOST", "localhost.localdomain", "ip6-localhost", "127.0.0.1",
                            "127.1.2.3", "::1", "0:0:0:0:0:0:0:1", "::ffff:127.0.0.1", "kiosk", "Kiosk"}) {
    EXPECT_TRUE(IsLocalName(local, "kiosk")) << local;
  }
  for (const char* remote : {"kiosk.example.org", "192.0.2.1", "128.0.0.1", "::2", "::ffff:10.0.0.1", "localhost.",
                             "127.0.0.1.example.org", "kios", ""}) {
    EXPECT_FALSE(IsLocalName(remote, "kiosk")) << remote;
  }
  EXPECT_FALSE(IsLocalName("", ""));
  EXPECT_FALSE(IsLocalName(std::string_view("127.0.0.1\0x", 11), "kiosk"));
}

TEST(ConversationText, EscapedAndCutToTheMessageLimit) {
  EXPECT_EQ(ConversationText("token already used"), "token already used");
  EXPECT_EQ(ConversationText("a\x1b[2Jb\r%s"), "a\\x1b[2Jb\\x0d%s");
  const std::string limit(PAM_MAX_MSG_SIZE - 1, 'x');
  EXPECT_EQ(ConversationText(limit), limit);
  EXPECT_EQ(ConversationText(limit + "y"), limit);
  // A two-byte character across the limit goes whole, not in half.
  const std::string before(PAM_MAX_MSG_SIZE - 2, 'x');
  EXPECT_EQ(ConversationText(before + "\xc3\xa9z"), before);
  EXPECT_EQ(ConversationText(before.substr(1) + "\xc3\xa9z"), before.substr(1) + "\xc3\xa9");
}

}  // namespace
}  // namespace tovra
