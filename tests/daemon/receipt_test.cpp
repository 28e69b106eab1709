// SPDX-License-Identifier: Apache-2.0
// Receipts (RECEIPTS=on): the machine key made once and kept root's alone, the counter that only
// grows, and the signed receipt a session leaves beside the log copy or for a refused envelope.
#include "korvel/receipt.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "commons/crypto/digest.hpp"
#include "commons/crypto/machine_id.hpp"
#include "commons/crypto/signature.hpp"
#include "commons/stick/envelope.hpp"
#include "commons/verdict/keyring.hpp"
#include "daemon_test_support.hpp"
#include "korvel/device_session.hpp"
#include "korvel/machine_key.hpp"
#include "korvel/state.hpp"
#include "support/signing.hpp"
#include "support/test_support.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace testsupport;

TEST(MachineKeyTest, MadeOnceRootsAloneThenLoadedAsItIs) {
  TempDir dir;
  const std::string path = dir / "machine-key.pem";
  auto made = LoadOrMakeMachineKey(path);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  auto loaded = LoadOrMakeMachineKey(path);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->fingerprint, made->fingerprint);
  EXPECT_EQ(loaded->publicPem, made->publicPem);
  EXPECT_THAT(made->publicPem, ::testing::StartsWith("-----BEGIN PUBLIC KEY-----\n"));

  ::chmod(path.c_str(), 0640);
  auto exposed = LoadOrMakeMachineKey(path);
  ASSERT_FALSE(exposed);
  EXPECT_EQ(exposed.error().message, path + ": readable by group or others");
  WriteFile(path, "not a key", 0600);
  auto garbage = LoadOrMakeMachineKey(path);
  ASSERT_FALSE(garbage);
  EXPECT_THAT(garbage.error().message, ::testing::StartsWith(path + ": not a PEM private key"));
}

TEST(MachineKeyTest, CounterOnlyGrowsAndRefusesWhatIsNoCounter) {
  TempDir dir;
  const std::string path = dir / "receipt-counter";
  for (std::uint64_t expected : {1u, 2u, 3u}) {
    auto next = NextCounter(path);
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(*next, expected);
  }
  EXPECT_EQ(ReadFile(path), "3\n");
  for (const char* bad : {"", "x\n", "-1\n", "3 \n", "18446744073709551615\n"}) {
    SCOPED_TRACE(bad);
    WriteFile(path, bad);
    auto next = NextCounter(path);
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().message, path + ": not a counter");
    EXPECT_EQ(ReadFile(path), bad);
  }
}

// A stick directory searched with receipts on; the receipts' payloads checked by their text.
class ReceiptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pub = commons::ParsePublicKeyPem(holder_.PublicPem());
    ASSERT_TRUE(pub);
    fs::create_directory(host_ / "logs");
    WriteFile(host_ / "machine-id", "0123456789abcdef0123456789abcdef\n");
    // Every file of the host's beside these in host_ too: the revoked keys are read at each search.
    state = SessionStateIn(host_.path(), *pub);
    auto key = LoadOrMakeMachineKey(host_ / "machine-key.pem");
    ASSERT_TRUE(key) << key.error().message;
    state.machineKey = std::move(*key);
    identity_ = *commons::ReadMachineIdentity(state.machineIdFile);
  }

  // The session's lines, after the search of a stick holding only this command.json.
  std::vector<std::string> search(const std::string& envelope) {
    for (const auto& e : fs::directory_iterator(stick_.path())) fs::remove(e.path());
    WriteFile(stick_ / "command.json", envelope);
    StdoutCapture capture;
    (void)parseDirToFindJson(state, stick_.path());
    return capture.Lines();
  }

  std::vector<std::string> namesOnStick() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(stick_.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // The one receipt's payload, once its signature verifies with the machine's public key.
  std::string verifiedPayload() {
    std::vector<std::string> receipts;
    for (const auto& name : namesOnStick())
      if (name.starts_with("receipt.")) receipts.push_back(name);
    EXPECT_EQ(receipts.size(), 1u);
    if (receipts.size() != 1) return "";
    auto envelope = commons::DecodeEnvelope(ReadFile(stick_ / receipts[0]));
    EXPECT_TRUE(envelope.value && !envelope.error);
    if (!envelope.value) return "";
    auto pub = commons::ParsePublicKeyPem(state.machineKey->publicPem);
    EXPECT_TRUE(envelope.value->CheckSign(**pub));
    // The times are the clock's: shown as T once they are numbers.
    static const std::regex kTime(R"x("(start|end|time)":[0-9]+)x");
    return std::regex_replace(envelope.value->Payload, kTime, "\"$1\":T");
  }

  std::string head(int counter, const std::string& envelope) const {
    return R"({"machine":")" + identity_ + R"(","key":")" + state.machineKey->fingerprint + R"(","counter":)" +
           std::to_string(counter) + R"(,"command_sha256":")" + commons::Sha256Hex(envelope) + R"(")";
  }

  SigningKey holder_;
  TempDir host_;
  TempDir stick_;
  std::string identity_;
  State state;  // what start-up would hand a session: receipts on, this host's files
};

TEST_F(ReceiptTest, RunLeavesASignedReceiptBesideItsLogCopy) {
  const std::string envelope = holder_.Envelope(R"({"command":"/bin/sh","args":["-c","echo from-stick"],"jti":"r-1"})");
  std::vector<std::string> lines = search(envelope);
  auto names = namesOnStick();
  ASSERT_EQ(names.size(), 3u);  // command.json, log_command.N.log, receipt.N.json
  std::smatch n;
  ASSERT_TRUE(std::regex_match(names[1], n, std::regex(R"(log_command\.([0-9]+)\.log)"))) << names[1];
  EXPECT_EQ(names[2], "receipt." + n[1].str() + ".json");
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 2], "Receipt 1 : " + stick_ / names[2]);
  EXPECT_EQ(lines.back(), "command finished with <nil>");

  EXPECT_EQ(verifiedPayload(),
            head(1, envelope) +
                R"(,"jti":"r-1","command":"/bin/sh","args":["-c","echo from-stick"],"start":T,"end":T,)" +
                R"("outcome":"<nil>","exit":0,"log":")" + names[1] +
                R"(","log_sha256":"dba62c4733a8c1b3e5a97b538f2cc6dfee58cc69a8729c3f159f8c5b1f56de45","log_size":11})");
}

TEST_F(ReceiptTest, HowTheRunEndedAndTheCounterAcrossRuns) {
  struct Case {
    const char* script;
    std::string end;  // the payload's members after "outcome"
  };
  const Case cases[] = {
      {"exit 3", R"("outcome":"exit status 3","exit":3,)"},
      {"kill -TERM $$", R"("outcome":"signal: terminated","signal":"terminated",)"},
  };
  int counter = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const std::string envelope =
        holder_.Envelope(std::string(R"({"command":"/bin/sh","args":["-c",")") + c.script + "\"]}");
    search(envelope);
    const std::string payload = verifiedPayload();
    EXPECT_THAT(payload, ::testing::StartsWith(head(++counter, envelope) + ",\"command\":\"/bin/sh\""));
    EXPECT_THAT(payload, ::testing::HasSubstr(c.end));
  }
}

TEST_F(ReceiptTest, RefusedEnvelopeGetsAReceiptGivingTheReason) {
  struct Case {
    std::string envelope;
    std::string tail;  // the payload after its head
  };
  const std::string expired = holder_.Envelope(R"({"command":"/bin/true","args":[],"exp":1700000000})");
  const std::string once = holder_.Envelope(R"({"command":"/bin/true","args":[],"jti":"r-2"})");
  const Case cases[] = {
      {commons::EnvelopeText(R"({"command":"/bin/true","args":[]})", std::string(132, 'x')),
       R"(,"time":T,"refused":"signature mismatch"})"},
      {expired, R"(,"command":"/bin/true","args":[],"time":T,"refused":"command expired"})"},
  };
  int counter = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    search(c.envelope);
    EXPECT_EQ(verifiedPayload(), head(++counter, c.envelope) + c.tail);
  }
  // A key that verified but is revoked here is named, as the log line names it.
  const std::string fingerprint = commons::KeyFingerprint(*state.publicKey);
  WriteFile(host_ / "revoked-keys", fingerprint + "\nversion 1\n");
  state.props.Set("REVOKED_KEYS", host_ / "revoked-keys");
  const std::string revoked = holder_.Envelope(R"({"command":"/bin/true","args":[]})");
  search(revoked);
  EXPECT_EQ(verifiedPayload(), head(++counter, revoked) + R"(,"time":T,"refused":"signature mismatch : key )" +
                                   fingerprint + R"( is revoked"})");
  state.props.Set("REVOKED_KEYS", host_ / "none");

  search(once);
  search(once);  // the second plug is refused, and its receipt names the jti
  EXPECT_EQ(verifiedPayload(), head(counter + 2, once) + R"(,"jti":"r-2","command":"/bin/true","args":[],)"
                                                         R"("time":T,"refused":"command already run"})");
  EXPECT_EQ(namesOnStick().size(), 2u);  // command.json and the receipt: no log copy
}

}  // namespace
}  // namespace korvel
