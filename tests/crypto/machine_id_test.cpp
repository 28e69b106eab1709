// SPDX-License-Identifier: Apache-2.0
// The machine identity that "aud" names: derived from the machine id, never the id itself.
#include <gtest/gtest.h>
#include <stdio.h>

#include <array>
#include <string>

#include "commons/crypto/machine_id.hpp"
#include "support/test_support.hpp"

namespace commons {
namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

// Worked out with systemd-id128 machine-id --app-specific=<kMachineIdentityAppId> on a machine
// whose /etc/machine-id held the id.
TEST(DeriveMachineIdentity, IsTheApplicationSpecificIdOfTheMachineId) {
  // The first three rows differ in the line end and in letter case and must give one identity. The
  // last row has another id and must give another identity.
  const struct {
    std::string text;
    std::string identity;
  } cases[] = {
      {"0123456789abcdef0123456789abcdef\n", "0747fff30b0648a5afcf8cb8b7214f49"},
      {"0123456789abcdef0123456789abcdef", "0747fff30b0648a5afcf8cb8b7214f49"},
      {"0123456789ABCDEF0123456789ABCDEF\n", "0747fff30b0648a5afcf8cb8b7214f49"},
      {"fedcba9876543210fedcba9876543210\n", "7e93e4a1b0cb4624a83751fa5629a789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The text is handed over directly; the path serves the messages, which begin with it.
    Result<std::string> got = DeriveMachineIdentity(c.text, "/etc/machine-id");
    // Stops here on failure, because the next line reads the value.
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.identity);
  }
}

TEST(DeriveMachineIdentity, RefusesWhatIsNoMachineId) {
  // Two kinds of refusal. "uninitialized" and an id of 32 zeros have the form of a machine-id file
  // but name no machine, so they count as not set. The others break the form: no text, 31 or 33
  // digits, a "g", a second line end, a leading space, dashes.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"uninitialized\n", "/etc/machine-id: machine id not set"},
      {std::string(32, '0') + "\n", "/etc/machine-id: machine id not set"},
      {"", "/etc/machine-id: not a machine id"},
      {"0123456789abcdef0123456789abcde\n", "/etc/machine-id: not a machine id"},
      {"0123456789abcdef0123456789abcdef0\n", "/etc/machine-id: not a machine id"},
      {"0123456789abcdef0123456789abcdeg\n", "/etc/machine-id: not a machine id"},
      {"0123456789abcdef0123456789abcdef\n\n", "/etc/machine-id: not a machine id"},
      {" 0123456789abcdef0123456789abcdef\n", "/etc/machine-id: not a machine id"},
      {"01234567-89ab-cdef-0123-456789abcdef\n", "/etc/machine-id: not a machine id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::string> got = DeriveMachineIdentity(c.text, "/etc/machine-id");
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().message, c.error);
  }
}

TEST(ReadMachineIdentity, ReadsTheFileAndNamesItInErrors) {
  TempDir dir;
  // Read-only mode is enough, as the file is only read.
  WriteFile(dir / "machine-id", "0123456789abcdef0123456789abcdef\n", 0444);
  // Compares whole results, so an error here fails the check instead of being dereferenced.
  EXPECT_EQ(ReadMachineIdentity(dir / "machine-id"), Result<std::string>("0747fff30b0648a5afcf8cb8b7214f49"));
  EXPECT_EQ(ReadMachineIdentity(dir / "none").error().message,
            "open " + (dir / "none") + ": no such file or directory");
  // 5000 bytes against a limit of 4096. The expected message speaks of reading, so the size is
  // judged before the content is looked at as an id.
  WriteFile(dir / "big", std::string(5000, '0'));
  EXPECT_EQ(ReadMachineIdentity(dir / "big").error().message,
            "read " + (dir / "big") + ": file is larger than 4096 bytes");
}

// A second opinion on this very machine, where its tools and its machine id are there.
TEST(ReadMachineIdentity, AgreesWithSystemdId128Here) {
  // Called without a path, so it reads the machine's own id. A container or build root may have
  // none, and that is a skip, not a failure.
  Result<std::string> ours = ReadMachineIdentity();
  if (!ours) GTEST_SKIP() << "no machine id here: " << ours.error().message;
  // The shell drops the tool's error output, so a machine without the tool does not clutter the
  // test log.
  const std::string command =
      "systemd-id128 machine-id --app-specific=" + std::string(kMachineIdentityAppId) + " 2>/dev/null";
  // popen starts a shell, which succeeds even if the tool is missing. That absence shows up later,
  // as a non-zero status from pclose.
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  // fgets takes at most 127 characters a turn and the loop joins the pieces, so the buffer's size
  // does not limit the answer.
  std::array<char, 128> buffer{};
  std::string theirs;
  while (::fgets(buffer.data(), buffer.size(), pipe)) theirs += buffer.data();
  // Called once the output is read to its end, and before the comparison, so that output of a
  // failed command is not compared.
  if (::pclose(pipe) != 0) GTEST_SKIP() << "systemd-id128 is not available here";
  // The tool ends its answer with a line end, which the identity lacks.
  EXPECT_EQ(*ours + "\n", theirs);
}

}  // namespace
}  // namespace commons
