// SPDX-License-Identifier: Apache-2.0
// korvelctl receipts: the fleet's machine keys as --print-machine-id printed them, and what a
// directory of receipts proves: receipts signed here at test time with a fresh machine key.
#include "receipts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "commons/crypto/digest.hpp"
#include "commons/verdict/keyring.hpp"
#include "commons/crypto/private_key.hpp"
#include "commons/stick/envelope.hpp"
#include "support/test_support.hpp"

namespace korvelctl {
namespace {

using ::testing::HasSubstr;
using testsupport::TempDir;
using testsupport::WriteFile;

// Judges a directory of receipts against the keys of a fleet, with P-521 keys generated anew in
// each test. One test feeds identity records to ParseMachines and expects the parsed order or an
// exact message. The other signs receipts into a temporary directory, parses the signer's record
// as the fleet, and passes both to CheckReceipts and then ReceiptTable. Every machine shares this
// one identity, so only keys and fingerprints tell them apart.
constexpr const char* kIdentity = "0123456789abcdef0123456789abcdef";

// The members initialise in the order declared: pem is derived from key and fingerprint from pem,
// so they must not be reordered.
struct Machine {
  commons::PrivateKey key = *commons::GenerateP521Key();
  std::string pem = *commons::PublicKeyPem(key.get());
  std::string fingerprint = commons::KeyFingerprint(**commons::ParsePublicKeyPem(pem));
  std::string Printed() const { return std::string(kIdentity) + "\n" + fingerprint + "\n" + pem; }
};

TEST(ReceiptsTest, MachinesFileIsWhatPrintMachineIdPrintedOnEach) {
  Machine a, b;
  auto both = ParseMachines(a.Printed() + "\n" + b.Printed(), "fleet");
  ASSERT_TRUE(both) << both.error().message;
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[1].fingerprint, b.fingerprint);

  const struct {
    std::string text;
    std::string error;
  } bad[] = {
      {"kiosk1\n", "fleet: line 1: not a machine identity"},
      {std::string(kIdentity) + "\nxyz\n", "fleet: line 2: not a key fingerprint"},
      {std::string(kIdentity) + "\n" + a.fingerprint + "\n", "fleet: line 3: not the start of a public key"},
      {a.Printed().substr(0, a.Printed().size() - 26), "fleet: line 3: public key without its end line"},
      {std::string(kIdentity) + "\n" + b.fingerprint + "\n" + a.pem,
       "fleet: the key of " + std::string(kIdentity) + " has fingerprint " + a.fingerprint + ", not " + b.fingerprint},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseMachines(c.text, "fleet");
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message, c.error);
  }
}

TEST(ReceiptsTest, EachReceiptAndLogIsJudgedAndAFaultFailsTheWhole) {
  Machine m, stranger;
  TempDir stick;
  // Hash and size come from the log argument, not from a file, so a test can store a different log
  // or none.
  auto write = [&](const Machine& by, const std::string& n, const std::string& log, std::int64_t start) {
    commons::Receipt r;
    r.machine = kIdentity;
    r.key = by.fingerprint;
    r.counter = start;
    r.start = r.end = start;
    r.outcome = "<nil>";
    r.exit = 0;
    r.command = "/bin/echo";
    r.log = "log_command." + n + ".log";
    r.logSha256 = commons::Sha256Hex(log);
    r.logSize = static_cast<std::int64_t>(log.size());
    const std::string payload = commons::ReceiptPayloadText(r);
    WriteFile(stick / ("receipt." + n + ".json"),
              commons::EnvelopeText(payload, *commons::SignES512(by.key.get(), payload)));
  };
  // Receipt 1 matches its log, 2 was signed over other text than its file holds, and 3 has no log
  // file.
  write(m, "1", "kept\n", 10);
  WriteFile(stick / "log_command.1.log", "kept\n");
  write(m, "2", "said\n", 20);
  WriteFile(stick / "log_command.2.log", "edited\n");
  write(m, "3", "gone\n", 30);
  // The stranger claims the same identity, but its key is not in the fleet parsed below.
  write(stranger, "4", "x", 40);
  // 132 bytes is the length of a raw P-521 signature, so the payload's missing key is what gets
  // reported.
  WriteFile(stick / "receipt.5.json", commons::EnvelopeText(R"({"counter":1})", std::string(132, 'x')));

  auto machines = ParseMachines(m.Printed(), "fleet");
  ASSERT_TRUE(machines);
  auto checks = CheckReceipts(stick.path(), *machines);
  ASSERT_TRUE(checks) << checks.error().message;
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& c : *checks) got.emplace_back(c.verdict, c.log);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"verified", "verified"},
                                                                   {"verified", "altered"},
                                                                   {"verified", "missing"},
                                                                   {"unknown machine", "missing"},
                                                                   {"unreadable: receipt without key", "-"}}));
  // A valid signature is not enough for Good(): the second receipt is verified but its log is
  // altered.
  EXPECT_TRUE((*checks)[0].Good());
  EXPECT_FALSE((*checks)[1].Good());
  const std::string table = ReceiptTable(*checks);
  EXPECT_THAT(table, HasSubstr("1970-01-01T00:00:10Z  0     log verified\n"));
  EXPECT_THAT(table, HasSubstr("receipt.5.json: receipt unreadable: receipt without key\n"));
}

}  // namespace
}  // namespace korvelctl
