// SPDX-License-Identifier: Apache-2.0
// The README's Quick start, followed literally and in order by the built korvelctl, with the
// test's directory as the key holder's and a directory in it as the mounted stick: an example
// that no longer works fails here, not in a new user's hands.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "korvelctl_fixture.hpp"
#include "support/skip.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;

using testsupport::KorvelctlTest;
using testsupport::Outcome;
using testsupport::ReadFile;
using testsupport::WriteFile;

// The lines of the ```sh blocks between the two headings, continuation lines joined.
std::vector<std::string> shellLines(const std::string& readme, const std::string& from, const std::string& to) {
  const auto begin = readme.find(from);
  const std::string section = readme.substr(begin, readme.find(to, begin) - begin);
  std::vector<std::string> lines;
  std::istringstream in(section);
  bool inBlock = false;
  std::string pending;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("```")) {
      inBlock = line == "```sh";
      continue;
    }
    if (!inBlock) continue;
    pending += line;
    if (pending.ends_with("\\")) {
      pending.pop_back();
      continue;
    }
    lines.push_back(pending);
    pending.clear();
  }
  return lines;
}

// What the machines' side of the Quick start does as root (keys installed, services, mounts,
// ssh to a fleet) is not the key holder's tool: those lines are left to the system tests.
bool onTheMachines(const std::string& line) {
  for (const char* first : {"install ", "systemctl ", "umount ", "for ", "mkdir -p /media/"})
    if (line.starts_with(first)) return true;
  return false;
}

// A line as the script runs it. Only what a person would type differs: a secret asked for on
// the terminal comes from standard input (the options that read it are added right after the
// command's name), and revoke records into a store of the test's own, not the host's.
std::string scripted(std::string line) {
  line = std::regex_replace(line, std::regex("/media/stick"), "stick");
  if (!line.starts_with("korvelctl ")) return line;
  const auto name = line.find(' ', 10);
  std::string added, input;
  if (line.find("--pkcs11") != std::string::npos && line.find("--pin-stdin") == std::string::npos) {
    added += " --pin-stdin";
    input += " 4321";
  }
  if (line.starts_with("korvelctl sign-auth") && line.find("--password-stdin") == std::string::npos) {
    added += " --password-stdin";
    input += " alice-password";
  }
  if (line.starts_with("korvelctl revoke")) added += " --store revoked";
  line.insert(name, added);
  if (!input.empty()) line = "printf '%s\\n'" + input + " | " + line;
  return line;
}

TEST_F(KorvelctlTest, QuickStartWorksWhenFollowedLiterallyInOrder) {
  if (std::system("command -v softhsm2-util >/dev/null") != 0)
    SKIP_OR_FAIL_IN_CI("SoftHSM2 is not installed (scripts/setup.sh installs it)");
  const std::string readme = ReadFile(std::string(KORVEL_SOURCE_DIR) + "/README.md");
  const std::vector<std::string> lines = shellLines(readme, "\n## Quick start", "\n### Module arguments");
  ASSERT_GT(lines.size(), 10u);

  // What the key holder has at hand beside the tool: the stick, a password file, the fleet's
  // identities, and a copy of the envelope to revoke.
  fs::create_directory(dir_ / "stick");
  WriteFile(dir_ / "alice.password", "alice-password\n");
  WriteFile(dir_ / "fleet.ids", "kiosk1 0747fff30b0648a5afcf8cb8b7214f49\nkiosk2 7e93e4a1b0cb4624a83751fa5629a789\n");
  // SoftHSM2 goes to the README's own configuration or nowhere: never to the host's tokens.
  std::string script = "export HOME=\"$PWD\" SOFTHSM2_CONF=\"$PWD/unset.conf\" PATH='" +
                       fs::path(KORVELCTL).parent_path().string() + "':\"$PATH\"\n";
  int ran = 0;
  for (const std::string& line : lines) {
    if (onTheMachines(line)) continue;
    ++ran;
    const std::string quoted = std::regex_replace(line, std::regex("'"), "'\\''");
    if (line.starts_with("korvelctl revoke command.json")) script += "cp stick/command.json command.json\n";
    // verify --here exits 1 when this machine would refuse the envelope, as this one does.
    const std::string allowed = line.find("--here") != std::string::npos ? "[ $? -le 1 ]" : "false";
    // In this shell, so that an export holds for the lines after it; the line may end in a
    // comment, so what follows it goes on a line of its own.
    script +=
        "{ " + scripted(line) + "\n} >.out || " + allowed + " || { echo 'failed: " + quoted + "' >&2; exit 1; }\n";
    if (line.starts_with("korvelctl verify"))
      script += "head -n1 .out | grep -qx 'signature: valid' || { echo 'not valid: " + quoted + "' >&2; exit 1; }\n";
  }
  WriteFile(dir_ / "quick-start.sh", script);
  Outcome r = run("sh quick-start.sh");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_GE(ran, 15);
  EXPECT_TRUE(fs::exists(dir_ / "stick/command.json"));
  EXPECT_TRUE(fs::exists(dir_ / "stick/auth.json"));
  EXPECT_NE(ReadFile(dir_ / "public.pem"), ReadFile(dir_ / "token-public.pem"));
}

}  // namespace
