// SPDX-License-Identifier: Apache-2.0
// korvelctl's commands called in this process, as its main calls them once the command line
// is parsed: what they print, what they write and the status they return.
#include "commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "signer.hpp"
#include "support/signing.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::StdoutCapture;
using testsupport::WriteFile;

class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest() { WriteFile(dir_ / "public.pem", key_.PublicPem()); }

  struct Shown {
    int status;
    std::vector<std::string> lines;
  };
  static Shown run(int (*command)(const korvelctl::Args&), const korvelctl::Args& args) {
    // Must be in place before the command runs, since it collects only what is printed during its
    // lifetime.
    StdoutCapture capture;
    const int status = command(args);
    return {status, capture.Lines()};
  }

  korvelctl::Args verifyArgs(const std::string& envelope) const {
    korvelctl::Args a;
    a.publicKeys = {(dir_ / "public.pem").string()};
    a.positional = {(dir_ / envelope).string()};
    return a;
  }

  testsupport::SigningKey key_;
  testsupport::TempDir tmp_{"korvelctl-commands"};
  // Initialized from tmp_, so it must stay declared after it.
  fs::path dir_ = tmp_.path();
};

TEST_F(CommandsTest, VerifyShowsTheDecodedCommandAndNamesTampering) {
  const std::string payload = korvelctl::CommandPayloadText("/bin/echo", {"a\nb", "\x1b[2Jc"});
  WriteFile(dir_ / "command.json", key_.Envelope(payload));
  Shown ok = run(korvelctl::Verify, verifyArgs("command.json"));
  EXPECT_EQ(ok.status, 0);
  // Signature, payload, command and two arguments make five. Printed raw, the newline in the first
  // argument would add a sixth line, and the escape sequence in the second would clear a terminal.
  ASSERT_EQ(ok.lines.size(), 5u);
  EXPECT_EQ(ok.lines[0], "signature: valid");
  EXPECT_EQ(ok.lines[2], "command: /bin/echo");
  EXPECT_EQ(ok.lines[3], "arg: a\\nb");
  EXPECT_EQ(ok.lines[4], "arg: \\x1b[2Jc");

  WriteFile(dir_ / "tampered.json",
            testsupport::EnvelopeJson(korvelctl::CommandPayloadText("/bin/sh", {}), key_.Sign(payload)));
  Shown bad = run(korvelctl::Verify, verifyArgs("tampered.json"));
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.lines, std::vector<std::string>{"signature: signature mismatch"});
}

// Revoked on this machine, the same envelope is judged dead here, and a second revoke says so.
TEST_F(CommandsTest, RevokeRecordsTheJtiThatVerifyHereThenRefuses) {
  const std::string payload = R"({"command":"/bin/true","args":[],"jti":"id-1"})";
  WriteFile(dir_ / "once.json", key_.Envelope(payload));
  const std::string store = (dir_ / "jti").string();

  korvelctl::Args revoke;
  revoke.store = store;
  revoke.positional = {(dir_ / "once.json").string()};
  Shown first = run(korvelctl::Revoke, revoke);
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.lines, std::vector<std::string>{"revoked jti id-1 in " + store});
  EXPECT_EQ(ReadFile(store), "id-1\n");
  Shown again = run(korvelctl::Revoke, revoke);
  EXPECT_EQ(again.lines, std::vector<std::string>{"jti id-1 was already used in " + store});
  EXPECT_EQ(ReadFile(store), "id-1\n");

  korvelctl::Args here = verifyArgs("once.json");
  here.here = true;
  here.store = store;
  Shown judged = run(korvelctl::Verify, here);
  EXPECT_EQ(judged.status, 1);
  ASSERT_FALSE(judged.lines.empty());
  EXPECT_EQ(judged.lines.back(), "here: would refuse it: command already run");
}

TEST_F(CommandsTest, RunCommandRefusesWhatNoCommandTakesBeforeTouchingAnything) {
  korvelctl::Args twoKeys;
  twoKeys.pkcs11 = "pkcs11:token=t";
  twoKeys.privateKey = dir_ / "k.pem";
  korvelctl::Args pinAlone;
  pinAlone.pinStdin = true;
  pinAlone.privateKey = dir_ / "k.pem";
  EXPECT_EQ(korvelctl::RunCommand("keygen", twoKeys), 2);
  EXPECT_EQ(korvelctl::RunCommand("keygen", pinAlone), 2);
  EXPECT_EQ(korvelctl::RunCommand("frobnicate", korvelctl::Args{}), 2);
  EXPECT_FALSE(fs::exists(dir_ / "k.pem"));
}

}  // namespace
