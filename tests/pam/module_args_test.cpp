// SPDX-License-Identifier: Apache-2.0
// The module arguments as the PAM line gives them, the names that count as this machine, and
// how a line becomes a conversation message. What they do in a pass is in pam_stack_test.cpp.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <security/_pam_types.h>
#include <unistd.h>
#include <utmp.h>

#include <cstring>

#include <string>
#include <vector>

#include "pam-tovra/args.hpp"
#include "pam-tovra/outcome.hpp"
#include "pam-tovra/remote.hpp"
#include "support/test_support.hpp"

namespace tovra {
namespace {

// One row holds an argument list and all that the parser must make of it. The name becomes part of
// the test's name, so it may hold only letters, digits and underscores and must be unique. wait is
// in seconds, 0 when no valid wait was given, and ignored holds whole messages in the order of the
// arguments.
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
  // The row without arguments passes a count of 0 with a data() pointer that may be null, so the
  // parser must go by the count before it reads an entry.
  const ModuleArgs args = ParseModuleArgs(static_cast<int>(c.argv.size()), c.argv.data());
  EXPECT_EQ(args.denyRemote, c.denyRemote);
  EXPECT_EQ(args.conv, c.conv);
  EXPECT_EQ(args.debug, c.debug);
  EXPECT_EQ(args.wait.count(), c.wait);
  EXPECT_EQ(args.ignored, c.ignored);
}

// A std::string, since a literal plus another literal would not compile. Only arguments that begin
// with "wait=" get this ending; a bare "wait" is reported as unknown.
const std::string kBadWait = ": SECONDS must be 1 to 120";

// A refused value leaves the earlier one standing: "wait=5" then "wait=121" gives 5 and one
// message. The number must be plain digits without sign, blank, unit or leading zeros, so
// "wait=0003" is refused although 3 is in range. Names match exactly and in lower case, so
// "deny_remote=1" does not switch deny_remote on.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseModuleArgsTest,
    ::testing::Values(
        ArgsCase{"none", {}, false, false, false, 0, {}},
        ArgsCase{"all", {"deny_remote", "conv", "debug", "wait=30"}, true, true, true, 30, {}},
        ArgsCase{"wait_bounds", {"wait=1"}, false, false, false, 1, {}},
        ArgsCase{"wait_upper_bound", {"wait=120"}, false, false, false, 120, {}},
        ArgsCase{"later_wait_wins", {"wait=5", "wait=9"}, false, false, false, 9, {}},
        ArgsCase{"bad_wait_keeps_the_earlier",
                 {"wait=5", "wait=121"},
                 false,
                 false,
                 false,
                 5,
                 {"Ignoring module argument wait=121" + kBadWait}},
        ArgsCase{"bad_waits",
                 {"wait=0", "wait=", "wait=-3", "wait=+3", "wait=3s", "wait= 3", "wait=0003", "wait"},
                 false,
                 false,
                 false,
                 0,
                 {"Ignoring module argument wait=0" + kBadWait, "Ignoring module argument wait=" + kBadWait,
                  "Ignoring module argument wait=-3" + kBadWait, "Ignoring module argument wait=+3" + kBadWait,
                  "Ignoring module argument wait=3s" + kBadWait, "Ignoring module argument wait= 3" + kBadWait,
                  "Ignoring module argument wait=0003" + kBadWait, "Ignoring unknown module argument wait"}},
        ArgsCase{"unknown_and_case",
                 {"Debug", "deny_remote=1", "nullok", "conv"},
                 false,
                 true,
                 false,
                 0,
                 {"Ignoring unknown module argument Debug", "Ignoring unknown module argument deny_remote=1",
                  "Ignoring unknown module argument nullok"}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(ParseModuleArgs, NullArgumentVectorOrEntries) {
  // A null vector counts as no arguments, whatever the count says, and leaves no message.
  EXPECT_EQ(ParseModuleArgs(3, nullptr).ignored, std::vector<std::string>{});
  const char* argv[] = {nullptr, "conv"};
  // A null entry is skipped and does not end the list, so the "conv" after it still counts.
  EXPECT_TRUE(ParseModuleArgs(2, argv).conv);
}

TEST(IsLocalName, LoopbackNamesAddressesAndThisHost) {
  // Addresses count by value, not by spelling: in "::ffff:7f00:1" the last 32 bits are 7f 00 00
  // 01, which is 127.0.0.1. Names are compared without regard to case.
  for (const char* local : {"localhost", "LOCALHOST", "localhost.localdomain", "ip6-localhost", "127.0.0.1",
                            "127.1.2.3", "::1", "0:0:0:0:0:0:0:1", "::ffff:127.0.0.1", "kiosk", "Kiosk",
                            // the same loopbacks, IPv4-mapped in hexadecimal and compressed otherwise
                            "::ffff:7f00:1", "::FFFF:127.0.0.1", "0:0:0:0:0:ffff:127.0.0.1", "0::1", "::0:1",
                            "0000:0000:0000:0000:0000:0000:0000:0001"}) {
    EXPECT_TRUE(IsLocalName(local, "kiosk")) << local;
  }
  for (const char* remote : {"kiosk.example.org", "192.0.2.1", "128.0.0.1", "::2", "::ffff:10.0.0.1", "localhost.",
                             "127.0.0.1.example.org", "kios", "",
                             // a zone names a link, and no loopback has one; nor is an
                             // IPv4-compatible or translated address a mapped one
                             "fe80::1%eth0", "::1%lo", "127.0.0.1%lo", "::127.0.0.1", "::ffff:0:127.0.0.1", "[::1]",
                             "0x7f.0.0.1", "2130706433"}) {
    EXPECT_FALSE(IsLocalName(remote, "kiosk")) << remote;
  }
  // Both names are equal here, yet an empty one is never local; a bare comparison would take a
  // missing host name for this machine.
  EXPECT_FALSE(IsLocalName("", ""));
  // The length 11 keeps the NUL and the "x" after the nine characters of the address. Code that
  // passed the view on as a C string would stop at the NUL and see the loopback.
  EXPECT_FALSE(IsLocalName(std::string_view("127.0.0.1\0x", 11), "kiosk"));
}

// One record of a utmp file, as a login program writes it.
utmp sessionRecord(short type, const char* line, const char* host, const char* address) {
  // Zeroed first, so the address words stay zero where no address is given or an IPv4 one fills
  // only the first.
  utmp record{};
  record.ut_type = type;
  // The full field size is right here: a utmp field that is filled to its end carries no
  // terminating NUL.
  std::strncpy(record.ut_line, line, sizeof record.ut_line);
  std::strncpy(record.ut_host, host, sizeof record.ut_host);
  if (address == nullptr) return record;
  // IPv4 goes into the first of the four words, IPv6 into all four. inet_pton returns 0 for text
  // of the other family, which leads on to the second try.
  if (::inet_pton(AF_INET, address, &record.ut_addr_v6[0]) != 1 &&
      ::inet_pton(AF_INET6, address, record.ut_addr_v6) != 1)
    ADD_FAILURE() << "not an address: " << address;
  return record;
}

// The sessions of su's and sudo's terminals, as sshd, login -h and terminal programs record them.
TEST(IsNetworkTerminal, TheSessionsRecordedClientAddress) {
  const testsupport::TempDir dir;
  const utmp records[] = {
      sessionRecord(USER_PROCESS, "pts/3", "client.example.org", "192.0.2.7"),  // sshd
      sessionRecord(USER_PROCESS, "pts/4", "localhost", "127.0.0.1"),           // ssh localhost
      sessionRecord(USER_PROCESS, "pts/5", "tmux(1234).%0", nullptr),           // tmux, utempter
      sessionRecord(USER_PROCESS, "pts/6", "2001:db8::7", "2001:db8::7"),       // sshd over IPv6
      sessionRecord(USER_PROCESS, "pts/7", "::1", "::1"),
      sessionRecord(DEAD_PROCESS, "pts/8", "192.0.2.8", "192.0.2.8"),  // a session that has ended
      sessionRecord(LOGIN_PROCESS, "tty1", "", nullptr),               // getty
      sessionRecord(USER_PROCESS, "tty2", "", nullptr),                // login on a console
  };
  const std::string path = dir / "utmp";
  // A utmp file is nothing but fixed-size records in a row, so the array's bytes are the file. The
  // explicit size keeps the zero bytes in them.
  testsupport::WriteFile(path, std::string_view(reinterpret_cast<const char*>(records), sizeof records));
  for (const char* tty : {"pts/3", "/dev/pts/3", "pts/6"}) EXPECT_TRUE(IsNetworkTerminal(tty, path)) << tty;
  // The tmux row has host text but no address, so the text alone does not make a terminal remote.
  // "pts/9" has no record, and "/dev/" leaves no name once its prefix is gone.
  for (const char* tty : {"pts/4", "pts/5", "pts/7", "pts/8", "tty1", "tty2", "pts/9", "", "ssh", "/dev/"})
    EXPECT_FALSE(IsNetworkTerminal(tty, path)) << tty;
  EXPECT_FALSE(IsNetworkTerminal("pts/3", dir / "absent"));
  // Asserted, because without the link the next check would pass merely for a missing file.
  ASSERT_EQ(::symlink(path.c_str(), (dir / "link").c_str()), 0);
  // The same file answers true for "pts/3" under its own path, so this shows that a symbolic link
  // is not followed.
  EXPECT_FALSE(IsNetworkTerminal("pts/3", dir / "link"));
  // A torn last record is left out; the whole ones before it count.
  testsupport::WriteFile(path, std::string_view(reinterpret_cast<const char*>(records), sizeof(utmp) + 100));
  // The file now holds the first record, that of pts/3, and 100 bytes of the second.
  EXPECT_TRUE(IsNetworkTerminal("pts/3", path));
}

TEST(IsLocalConsoleOrDisplay, VirtualConsolesAndDisplaysOfThisMachine) {
  for (const char* local : {"tty1", "/dev/tty1", "tty63", "/dev/tty12", ":0", ":1", ":0.0", ":10.1"})
    EXPECT_TRUE(IsLocalConsoleOrDisplay(local)) << local;
  // tty0 is the kernel's name for whichever console is in front, not a console of its own. At most
  // one exact "/dev/" prefix is taken off, and a display may carry one screen number after its
  // dot, not two.
  for (const char* other :
       {"",       "tty",        "tty0",          "/dev/tty0", "tty01",      "ttyS0",    "/dev/ttyS0", "ttyUSB0",
        "pts/0",  "/dev/pts/0", "ssh",           ":",         ":x",         ":0.",      "host:0",     "localhost:0",
        "unix:0", "/dev/tty1x", "tty1/../pts/0", "dev/tty1",  "/dev//tty1", "tty12345", ":0.0.0"})
    EXPECT_FALSE(IsLocalConsoleOrDisplay(other)) << other;
}

// What counts as a local session once no sign marks the transaction as remote.
TEST(WhyNotLocal, OnlyPositiveEvidenceOfALocalSession) {
  const LoginSession seated{"3", false, "wayland", true};
  // The evidence is the terminal, the multiplexer's variable and the logind session. The rows also
  // fix which reason wins: the multiplexer comes before even a seated session, a remote session is
  // called remote whether or not it has a seat, and the terminal decides only when there is no
  // session.
  const struct {
    const char* name;
    LocalEvidence evidence;
    std::optional<std::string> why;  // none: local
  } cases[] = {
      {"a console without logind", {"tty1", "", std::nullopt}, std::nullopt},
      {"a display without logind", {":0", "", std::nullopt}, std::nullopt},
      {"a seated session", {"", "", seated}, std::nullopt},
      {"a seated tty session", {"pts/2", "", LoginSession{"c1", false, "tty", true}}, std::nullopt},
      {"no terminal, no session",
       {"", "", std::nullopt},
       "no evidence of a local session: no logind session, and PAM_TTY is neither a virtual console nor a local "
       "display"},
      {"a pseudo-terminal, no session",
       {"pts/0", "", std::nullopt},
       "no evidence of a local session: no logind session, and PAM_TTY is neither a virtual console nor a local "
       "display"},
      {"a serial console, no session",
       {"ttyS0", "", std::nullopt},
       "no evidence of a local session: no logind session, and PAM_TTY is neither a virtual console nor a local "
       "display"},
      // logind's view wins over the terminal's name.
      {"an ssh session", {"tty1", "", LoginSession{"7", true, "tty", false}}, "logind session 7 is remote"},
      {"a remote session at a seat", {"", "", LoginSession{"7", true, "x11", true}}, "logind session 7 is remote"},
      {"a session without a seat",
       {"tty1", "", LoginSession{"8", false, "tty", false}},
       "logind session 8 has no seat"},
      {"a seated session of no terminal",
       {"", "", LoginSession{"9", false, "unspecified", true}},
       "logind session 9 is of type unspecified"},
      {"a session of unknown type",
       {"", "", LoginSession{"9", false, "", true}},
       "logind session 9 is of type unknown"},
      {"tmux on a console",
       {"tty1", "TMUX", std::nullopt},
       "TMUX set: a terminal multiplexer's session, which may be attached from anywhere"},
      {"screen in a seated session",
       {"pts/1", "STY", seated},
       "STY set: a terminal multiplexer's session, which may be attached from anywhere"},
  };
  for (const auto& c : cases) EXPECT_EQ(WhyNotLocal(c.evidence), c.why) << c.name;
}

TEST(ConversationText, EscapedAndCutToTheMessageLimit) {
  EXPECT_EQ(ConversationText("token already used"), "token already used");
  // The escape byte becomes the four characters \x1b and the carriage return \x0d, while "%s"
  // stays as it is.
  EXPECT_EQ(ConversationText("a\x1b[2Jb\r%s"), "a\\x1b[2Jb\\x0d%s");
  // One less than PAM_MAX_MSG_SIZE, which leaves room for the terminating NUL.
  const std::string limit(PAM_MAX_MSG_SIZE - 1, 'x');
  EXPECT_EQ(ConversationText(limit), limit);
  EXPECT_EQ(ConversationText(limit + "y"), limit);
  // A two-byte character across the limit goes whole, not in half.
  const std::string before(PAM_MAX_MSG_SIZE - 2, 'x');
  // The text is one byte short of the limit and the character needs two, so it is dropped, and the
  // "z" after it does not move up into the free byte.
  EXPECT_EQ(ConversationText(before + "\xc3\xa9z"), before);
  // With one "x" fewer the two bytes end exactly at the limit: the character stays and only the
  // "z" is cut.
  EXPECT_EQ(ConversationText(before.substr(1) + "\xc3\xa9z"), before.substr(1) + "\xc3\xa9");
}

}  // namespace
}  // namespace tovra
