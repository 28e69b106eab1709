// SPDX-License-Identifier: Apache-2.0
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdio.h>

#include <array>
#include <chrono>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "commons/crypto/machine_id.hpp"
#include "commons/util/version.hpp"
#include "daemon_test_support.hpp"

namespace korvel {
namespace {

using namespace testsupport;

// Runs the korvel binary to its end and compares what it prints and how it exits. Each startup row
// gives the files for the child's /etc/korvel and the standard output they lead to; the error text
// and status 2 are common to the rows and stand in the test body. The identity test needs no
// namespace: it starts the binary through popen and compares its output with what
// ReadMachineIdentity answers in this process.
struct StartupFailure {
  const char* name;
  std::map<std::string, std::string> etcKorvel;
  std::vector<std::string> stdoutLines;
};

// googletest finds this by overload and prints the row's name instead of a dump of its members.
void PrintTo(const StartupFailure& c, std::ostream* os) { *os << c.name; }

class KorvelStartupTest : public ::testing::TestWithParam<StartupFailure> {};

TEST_P(KorvelStartupTest, StopsWithStatusTwoWhenTheKeyCannotBeLoaded) {
  if (auto why = NamespaceTestsUnavailable()) SKIP_OR_FAIL_IN_CI(*why);
  TempDir scratch;
  auto korvel = KorvelProcess::Start(scratch, GetParam().etcKorvel);
  ASSERT_TRUE(korvel) << korvel.error().message;

  KorvelProcess::Exit exit = korvel->WaitForExit(std::chrono::steady_clock::now() + kDeadline);
  EXPECT_EQ(exit.stdoutLines, GetParam().stdoutLines);
  EXPECT_EQ(exit.stderrText, "Error when loading public key\n");
  // A child killed by a signal, or still writing at the deadline, has no exit code, and an empty
  // optional does not equal 2.
  EXPECT_EQ(exit.exitCode, 2);
}

// The row names become part of the test names, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, KorvelStartupTest,
    ::testing::Values(StartupFailure{"NoConfigurationAndNoKey", {}, {"path not set, use default instead"}},
                      StartupFailure{"ConfiguredKeyMissingAndNoDefault",
                                     {{"korvel.conf", "PUBLIC_KEY=/etc/korvel/absent.pem\n"}},
                                     {"/etc/korvel/absent.pem doesn't exists, use default instead"}},
                      StartupFailure{
                          "ConfiguredKeyIsNoKey",
                          {{"korvel.conf", "PUBLIC_KEY = /etc/korvel/other.pem\n"}, {"other.pem", "no key in here\n"}},
                          {"Load public key /etc/korvel/other.pem"}},
                      StartupFailure{"DefaultKeyIsNoKey",
                                     {{"public.pem", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"}},
                                     {"path not set, use default instead"}}),
    [](const auto& row) { return std::string(row.param.name); });

// The one option: this machine's identity, as envelopes name it, then the daemon exits at once.
TEST(KorvelBinary, PrintsTheMachineIdentity) {
  // The expected value is taken from this host, so the test holds on any machine that has an id.
  auto expected = commons::ReadMachineIdentity();
  if (!expected) GTEST_SKIP() << "no machine id here: " << expected.error().message;
  FILE* pipe = ::popen(KORVEL_BINARY " --print-machine-id", "r");
  ASSERT_NE(pipe, nullptr);
  // fgets hands over at most 255 characters a round; the loop joins longer output.
  std::array<char, 256> buffer{};
  std::string printed;
  while (::fgets(buffer.data(), buffer.size(), pipe)) printed += buffer.data();
  // pclose returns the wait status, and 0 stands for a normal exit with status 0.
  EXPECT_EQ(::pclose(pipe), 0);
  EXPECT_EQ(printed, *expected + "\n");
}

// Probing the program must not start a root daemon: these print and exit at once, whatever
// the machine's key and configuration.
TEST(KorvelBinary, HelpAndVersionPrintAndExit) {
  const struct {
    const char* option;
    std::string expected;
  } rows[] = {
      {" --version", std::string("korvel ") + commons::kVersion + "\n"},
      {" --help", "usage: korvel\n       korvel --print-machine-id\n       korvel --help | --version\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.option);
    FILE* pipe = ::popen((std::string(KORVEL_BINARY) + row.option + " 2>&1").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::array<char, 256> buffer{};
    std::string printed;
    while (::fgets(buffer.data(), buffer.size(), pipe)) printed += buffer.data();
    EXPECT_EQ(::pclose(pipe), 0);
    EXPECT_EQ(printed.substr(0, row.expected.size()), row.expected);
  }
}

}  // namespace
}  // namespace korvel
